// Reading Apple partition maps, GUID partition tables and MBRs (with their extended chains).
//
// Counts taken from the disk are bounded: at most 256 Apple map entries, 1024 GPT entries of at
// most 1 KiB each, 128 extended boot records with loop detection. A GPT entry whose last sector
// lies below its first is skipped.
#include "PartitionMap.h"

#include <QFile>
#include <QSet>

#include <limits>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kplatform {

// Reads a disk's or image's partition table into one common list of entries, whichever of three
// formats it uses. readPartitionMap() opens the source through Disk and tries the Apple, GUID and
// MBR readers in turn; the first to recognise its signature fills the map and sets the scheme.
// Positions are counted in sectors of the map's block size, so a wrong block size makes the
// readers look in the wrong place. The lookup, overlap and naming functions then work on the
// finished map without touching the disk.
const char *const kGptTypeEfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char *const kGptTypeHfsPlus = "48465300-0000-11AA-AA11-00306543ECAC";
const char *const kGptTypeBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char *const kGptTypeAppleBoot = "426F6F74-0000-11AA-AA11-00306543ECAC";

namespace {

// Numbers are assembled byte by byte, so neither the host's byte order nor the alignment of the
// pointer matters. The caller must make sure that enough bytes follow it.
quint16 le16(const uchar *p) { return quint16(p[0] | (p[1] << 8)); }
quint32 le32(const uchar *p) { return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24); }
quint64 le64(const uchar *p) { return quint64(le32(p)) | (quint64(le32(p + 4)) << 32); }
quint32 be32(const uchar *p) { return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]; }

// Owns a read-only descriptor for the length of one read and closes it on destruction. A failed
// open leaves ok() false and the size at zero.
class Disk
{
public:
    Disk(const QString &path, quint32 bs) : m_bs(bs)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        struct stat st;
        if (::fstat(m_fd, &st) == 0) {
            // fstat() reports no useful length for a block device, so the kernel is asked for it;
            // an ordinary image file has it in st_size.
            if (S_ISBLK(st.st_mode)) {
                quint64 b = 0;
                if (::ioctl(m_fd, BLKGETSIZE64, &b) == 0)
                    m_bytes = b;
            } else {
                m_bytes = quint64(st.st_size);
            }
        }
    }
    ~Disk()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    // Rounds down, so a trailing part of a sector isn't counted: 1300 bytes at 512 give 2. The
    // divisor must not be zero, which readPartitionMap() ensures.
    quint64 sectors() const { return m_bytes / m_bs; }
    // One sector; empty when it can't be read whole.
    QByteArray sector(quint64 n, quint32 count = 1) const
    {
        QByteArray buf(int(m_bs * count), '\0');
        if (n > sectors())
            return QByteArray();
        const ssize_t got = ::pread(m_fd, buf.data(), size_t(buf.size()), off_t(n * m_bs));
        // A short read counts as a failure, so callers that find the result non-empty can index
        // the full sector.
        if (got != buf.size())
            return QByteArray();
        return buf;
    }

private:
    int m_fd = -1;
    quint32 m_bs;
    quint64 m_bytes = 0;
};

// Stops at the first NUL or at max, since a name that fills its field has no terminator.
QString asciiField(const char *p, int max)
{
    int n = 0;
    while (n < max && p[n])
        ++n;
    return QString::fromLatin1(p, n);
}

// The first three fields are stored little-endian and the last two in written order: the leading
// bytes 28 73 2A C1 give "C12A7328". Upper case is needed for the comparisons with the constants
// above.
QString guidText(const uchar *g)
{
    return QStringLiteral("%1-%2-%3-%4-%5")
        .arg(le32(g), 8, 16, QLatin1Char('0'))
        .arg(le16(g + 4), 4, 16, QLatin1Char('0'))
        .arg(le16(g + 6), 4, 16, QLatin1Char('0'))
        .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(g + 8), 2).toHex()))
        .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(g + 10), 6).toHex()))
        .toUpper();
}

// Entries start at sector 1, and each takes one sector. The first one's count says how many to
// read.
bool readApple(const Disk &disk, PartitionMap &map)
{
    const QByteArray first = disk.sector(1);
    if (first.isEmpty() || first[0] != 'P' || first[1] != 'M')
        return false;
    const quint32 count = qMin<quint32>(be32(reinterpret_cast<const uchar *>(first.constData()) + 4), 256);
    if (count == 0)
        return false;
    for (quint32 i = 1; i <= count; ++i) {
        const QByteArray s = disk.sector(i);
        // A damaged entry is passed over without renumbering the rest: if entry 3 is bad, the
        // slices are 1, 2, 4.
        if (s.isEmpty() || s[0] != 'P' || s[1] != 'M')
            continue;
        const auto *u = reinterpret_cast<const uchar *>(s.constData());
        PartitionEntry e;
        e.slice = int(i);
        e.startSector = be32(u + 8);
        e.sectorCount = be32(u + 12);
        e.name = asciiField(s.constData() + 16, 32);
        e.type = asciiField(s.constData() + 48, 32);
        // Free space stays in the list, flagged, so callers can tell it from a real partition.
        e.free = e.type == QLatin1String("Apple_Free");
        map.entries.append(e);
    }
    map.scheme = MapScheme::Apple;
    return true;
}

// Uses the primary header and its entry array; neither checksum is verified. False means that the
// map hasn't been changed.
bool readGpt(const Disk &disk, PartitionMap &map)
{
    const QByteArray hdr = disk.sector(1);
    if (hdr.isEmpty() || !hdr.startsWith("EFI PART"))
        return false;
    const auto *h = reinterpret_cast<const uchar *>(hdr.constData());
    const quint64 entriesLba = le64(h + 72);
    const quint64 lastUsable = le64(h + 48);
    const quint32 count = qMin<quint32>(le32(h + 80), 1024);
    const quint32 esize = le32(h + 84);
    // The lower limit of 128 matters for memory: the name read below ends at byte 56 + 2 * 36 =
    // 128 of an entry. Sectors 0 and 1 hold the MBR and this header, so the array can't start
    // there.
    if (esize < 128 || esize > 1024 || esize % 8 || entriesLba < 2 || entriesLba >= disk.sectors())
        return false;
    map.scheme = MapScheme::Gpt;
    const quint64 bytes = quint64(count) * esize;
    // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, 32 sectors of 512 or
    // 4 of 4096.
    const quint32 sectors = quint32((bytes + map.blockSize - 1) / map.blockSize);
    QByteArray arr;
    for (quint32 s = 0; s < sectors; ++s) {
        const QByteArray one = disk.sector(entriesLba + s);
        // A failed read ends the array early; the loop below checks against the bytes actually
        // read and keeps the complete entries.
        if (one.isEmpty())
            break;
        arr += one;
    }
    for (quint32 i = 0; i < count && quint64(i + 1) * esize <= quint64(arr.size()); ++i) {
        const auto *p = reinterpret_cast<const uchar *>(arr.constData()) + quint64(i) * esize;
        bool empty = true;
        for (int b = 0; b < 16; ++b)
            empty = empty && p[b] == 0;
        // A type of sixteen zero bytes marks an unused slot. Its number is still used up, so slot
        // 3 is slice 3 even when slot 2 is empty.
        if (empty)
            continue;
        // An entry whose sectors lie where no byte offset reaches (its offset would wrap round
        // into the disk) is no partition.
        const quint64 first = le64(p + 32);
        quint64 last = le64(p + 40);
        if (last < first || last >= std::numeric_limits<quint64>::max() / map.blockSize)
            continue;
        // Nor past the last sector the header gives partitions: the backup table lies there.
        if (last > lastUsable && lastUsable >= first)
            last = lastUsable;
        PartitionEntry e;
        e.slice = int(i + 1);
        e.startSector = first;
        // Both ends are inclusive: first 40 and last 409639 make 409600 sectors.
        e.sectorCount = last - first + 1;
        e.type = guidText(p);
        QString name;
        for (int c = 0; c < 36; ++c) {
            const quint16 unit = le16(p + 56 + 2 * c);
            if (!unit)
                break;
            name += QChar(unit);
        }
        e.name = name;
        map.entries.append(e);
    }
    return true;
}

// These types mark a container for logical partitions, not a volume.
bool isExtended(quint8 t) { return t == 0x05 || t == 0x0F || t == 0x85; }

// Lists the four primary slots and, right after an extended one, the logical partitions found in
// its chain.
bool readMbr(const Disk &disk, PartitionMap &map)
{
    const QByteArray mbr = disk.sector(0);
    if (mbr.size() < 512 || uchar(mbr[510]) != 0x55 || uchar(mbr[511]) != 0xAA)
        return false;
    const auto *u = reinterpret_cast<const uchar *>(mbr.constData());
    bool any = false;
    // Slices 1 to 4 belong to the primary slots even when some are empty, so logical ones count
    // from 5, across all chains.
    int logical = 5;
    for (int i = 0; i < 4; ++i) {
        // The table starts at byte 446 with 16 bytes a slot: type at 4, start at 8, sector count
        // at 12.
        const uchar *pe = u + 446 + 16 * i;
        const quint8 t = pe[4];
        if (t == 0)
            continue;
        any = true;
        PartitionEntry e;
        e.slice = i + 1;
        e.mbrType = t;
        // toUpper() also raises the prefix, so it is put back: "0x0c" becomes "0X0C", then "0x0C".
        e.type = QStringLiteral("0x%1").arg(t, 2, 16, QLatin1Char('0')).toUpper().replace(QLatin1String("0X"), QLatin1String("0x"));
        e.startSector = le32(pe + 8);
        e.sectorCount = le32(pe + 12);
        e.extended = isExtended(t);
        map.entries.append(e);
        if (!e.extended)
            continue;
        // Walk the chain of extended boot records, each holding one logical partition and a
        // link to the next record (relative to the first extended partition).
        const quint64 base = e.startSector;
        quint64 ebr = base;
        QSet<quint64> seen;
        for (int hops = 0; hops < 128 && ebr < disk.sectors() && !seen.contains(ebr); ++hops) {
            seen.insert(ebr);
            const QByteArray s = disk.sector(ebr);
            // A broken record ends the chain, but the logical partitions found before it are kept.
            if (s.size() < 512 || uchar(s[510]) != 0x55 || uchar(s[511]) != 0xAA)
                break;
            const auto *b = reinterpret_cast<const uchar *>(s.constData());
            quint64 next = 0;
            for (int k = 0; k < 4; ++k) {
                const uchar *le = b + 446 + 16 * k;
                const quint8 lt = le[4];
                if (lt == 0)
                    continue;
                if (isExtended(lt)) {
                    // Just the first link in a record is followed; zero means none has been found
                    // yet.
                    if (!next)
                        next = base + le32(le + 8);
                    continue;
                }
                PartitionEntry l;
                l.slice = logical++;
                l.mbrType = lt;
                l.type = QStringLiteral("0x%1").arg(lt, 2, 16, QLatin1Char('0')).toUpper().replace(QLatin1String("0X"), QLatin1String("0x"));
                // A logical start counts from its own record, while a link counts from the first.
                // With base 2048 and a link of 1000, the next record is at 3048, and a start of 63
                // in it gives sector 3111.
                l.startSector = ebr + le32(le + 8);
                l.sectorCount = le32(le + 12);
                map.entries.append(l);
            }
            if (!next)
                break;
            ebr = next;
        }
    }
    // The signature alone isn't enough: a boot sector whose four slots are empty isn't taken for a
    // partition map.
    if (!any)
        return false;
    map.scheme = MapScheme::Mbr;
    return true;
}

} // namespace

// The pointer leads into entries, so it is valid only while the map lives and its list isn't
// changed.
const PartitionEntry *PartitionMap::bySlice(int slice) const
{
    for (const PartitionEntry &e : entries)
        if (e.slice == slice)
            return &e;
    return nullptr;
}

// Offset and length are in bytes and form a half-open range, so merely touching isn't overlap.
// Against a partition at bytes 1000 to 2000, the range 1500 to 2500 overlaps, 2000 to 2500
// doesn't, and 1200 to 1800 lies inside and is accepted.
bool overlapsAnotherPartition(const PartitionMap &map, quint64 offset, quint64 length)
{
    if (length == 0)
        return false;
    for (const PartitionEntry &e : map.entries) {
        if (e.free || e.sectorCount == 0)
            continue;
        const quint64 start = e.startSector * map.blockSize;
        const quint64 end = start + e.sectorCount * map.blockSize;
        // Its own partition, the extended partition of a logical one, a wrapper's partition.
        if (start <= offset && offset + length <= end)
            continue;
        if (start < offset + length && offset < end)
            return true;
    }
    return false;
}

// The order matters: a GUID disk normally also carries a protective MBR, which readMbr() would
// accept as one partition of type 0xEE. A source that can't be opened gives no entries and leaves
// diskSectors unset by this function.
PartitionMap readPartitionMap(const QString &path, quint32 blockSize)
{
    PartitionMap map;
    map.blockSize = blockSize ? blockSize : 512;
    Disk disk(path, map.blockSize);
    if (!disk.ok())
        return map;
    map.diskSectors = disk.sectors();
    if (readApple(disk, map))
        return map;
    // Each further attempt starts from an empty list, so entries from two formats can't mix.
    map.entries.clear();
    if (readGpt(disk, map))
        return map;
    map.entries.clear();
    map.scheme = MapScheme::None;
    if (readMbr(disk, map))
        return map;
    map.entries.clear();
    // diskSectors stays set here, so a disk without a recognised map still reports its length.
    map.scheme = MapScheme::None;
    return map;
}

// Apple types are already names and pass through; a GUID not listed here is returned as its text.
QString partitionTypeName(MapScheme scheme, const PartitionEntry &e)
{
    switch (scheme) {
    case MapScheme::Apple:
        return e.type;
    case MapScheme::Gpt:
        if (e.type == QLatin1String(kGptTypeEfiSystem))
            return QStringLiteral("EFI");
        if (e.type == QLatin1String(kGptTypeHfsPlus))
            return QStringLiteral("Apple_HFS");
        if (e.type == QLatin1String(kGptTypeBasicData))
            return QStringLiteral("Microsoft Basic Data");
        if (e.type == QLatin1String(kGptTypeAppleBoot))
            return QStringLiteral("Apple_Boot");
        if (e.type == QLatin1String("53746F72-6167-11AA-AA11-00306543ECAC"))
            return QStringLiteral("Apple_CoreStorage");
        return e.type;
    case MapScheme::Mbr:
        // Several codes share one name, so the result can't be turned back into the type byte; use
        // mbrType for that.
        switch (e.mbrType) {
        case 0x01: return QStringLiteral("DOS_FAT_12");
        case 0x04: case 0x06: case 0x0E: return QStringLiteral("DOS_FAT_16");
        case 0x0B: case 0x0C: return QStringLiteral("DOS_FAT_32");
        case 0x07: return QStringLiteral("Windows_NTFS");
        case 0x05: case 0x0F: case 0x85: return QStringLiteral("DOS_Extended");
        case 0xAF: return QStringLiteral("Apple_HFS");
        case 0xAB: return QStringLiteral("Apple_Boot");
        case 0xEE: return QStringLiteral("EFI");
        default: return QStringLiteral("0x%1").arg(e.mbrType, 2, 16, QLatin1Char('0')).toUpper();
        }
    case MapScheme::None:
        break;
    }
    return QString();
}

} // namespace kplatform
