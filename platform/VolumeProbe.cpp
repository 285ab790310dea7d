// Recognising a volume from its first sectors and, for HFS+, its name from the catalog.
//
// The HFS+ volume name is the key of the root folder record (parent ID 1), the first record of
// the catalog's first leaf node. When the catalog's header node is unusable the catalog's first
// extent is scanned (bounded) for a leaf node that starts with such a record.
#include "VolumeProbe.h"

#include "HfsFormat.h"

#include <cstring>

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace kplatform {

namespace {

// Positional reads from a base inside the file or device: pread leaves the file position alone,
// and a short read counts as failure, so callers see either all n bytes or false. probeVolume
// moves base to an embedded volume, after which the same offsets work for it.
struct Reader {
    int fd = -1;
    quint64 base = 0;
    bool read(quint64 off, void *buf, size_t n) const
    {
        return ::pread(fd, buf, n, off_t(base + off)) == ssize_t(n);
    }
};

// Gives the name only when the node is a leaf (kind -1, height 1) whose first record is the root
// folder's; anything else gives an empty string, which callers take as "keep looking". The node
// must hold at least the descriptor, since its kind is read before the size check.
QString nameFromLeaf(const QByteArray &node)
{
    const int ns = node.size();
    const auto *u = reinterpret_cast<const uint8_t *>(node.constData());
    if (int8_t(u[8]) != -1 || u[9] != 1)
        return QString();
    const uint16_t nrec = hfs::be16(u + 10);
    if (nrec == 0 || ns < 64)
        return QString();
    // Record offsets are stored backwards from the node's end, so record 0's is in the last two
    // bytes. It can't lie inside the 14-byte descriptor, and eight bytes must follow it: key
    // length, parent ID and name length.
    const uint16_t off = hfs::be16(u + ns - 2);
    if (off < 14 || off + 8 > ns)
        return QString();
    // The key length doesn't count its own two bytes; 6 is the parent ID plus the name length, the
    // key of an empty name.
    const uint16_t keyLen = hfs::be16(u + off);
    if (keyLen < 6 || off + 2 + keyLen > ns)
        return QString();
    if (hfs::be32(u + off + 2) != hfs::kHFSRootParentID)
        return QString();
    const uint16_t len = hfs::be16(u + off + 6);
    // Both sides count from the start of the record: a 5-character name needs 8 + 10 = 18 bytes,
    // so keyLen must be at least 16. As the key was found to end inside the node, the name does
    // too.
    if (len > 255 || 8 + 2 * len > keyLen + 2)
        return QString();
    QString name;
    for (int i = 0; i < len; ++i)
        name += QChar(hfs::be16(u + off + 8 + 2 * i));
    return name;
}

// vh is a 512-byte volume header, and r.base must already be the start of that same volume,
// because extent blocks are counted from there.
QString hfsPlusName(const Reader &r, const uint8_t *vh)
{
    const uint32_t blockSize = hfs::be32(vh + 40);
    if (blockSize < 512 || blockSize > (1u << 20))
        return QString();
    // The catalog's fork data; its eight extents start 16 bytes in, each a four-byte start block
    // and a four-byte block count.
    const uint8_t *fork = vh + 272;
    const uint64_t extStart = uint64_t(hfs::be32(fork + 16)) * blockSize;
    const uint64_t extBytes = uint64_t(hfs::be32(fork + 20)) * blockSize;
    // The node size isn't known yet, but 512 bytes cover the smallest node and the header fields
    // needed here.
    QByteArray head(512, '\0');
    if (!r.read(extStart, head.data(), 512))
        return QString();
    const auto *h = reinterpret_cast<const uint8_t *>(head.constData());
    const uint16_t nodeSize = hfs::be16(h + 14 + 18);
    const uint32_t firstLeaf = hfs::be32(h + 14 + 10);
    if (int8_t(h[8]) == 1 && nodeSize >= 512 && nodeSize <= 32768 && (nodeSize & (nodeSize - 1)) == 0) {
        // The first leaf within the catalog's extents of the volume header.
        uint64_t fileOff = uint64_t(firstLeaf) * nodeSize;
        // Walks the extents until the one that holds fileOff. With 8192-byte nodes, leaf 3 is at
        // 24576; if the first extent has 16384 bytes, 8192 is left to look for in the second.
        for (int i = 0; i < 8; ++i) {
            const uint64_t start = uint64_t(hfs::be32(fork + 16 + 8 * i)) * blockSize;
            const uint64_t bytes = uint64_t(hfs::be32(fork + 20 + 8 * i)) * blockSize;
            if (fileOff < bytes) {
                QByteArray node(nodeSize, '\0');
                if (r.read(start + fileOff, node.data(), nodeSize)) {
                    const QString n = nameFromLeaf(node);
                    if (!n.isEmpty())
                        return n;
                }
                // The right extent was found but gave no name, so later ones can't help; the scan
                // below takes over.
                break;
            }
            fileOff -= bytes;
        }
    }
    // Header node unusable: look through the first extent for the root folder's leaf.
    for (uint32_t step : {4096u, 8192u}) {
        const uint64_t limit = qMin<uint64_t>(extBytes, 64ull << 20);
        for (uint64_t off = step; off + step <= limit; off += step) {
            QByteArray node(int(step), '\0');
            if (!r.read(extStart + off, node.data(), step))
                break;
            const QString n = nameFromLeaf(node);
            if (!n.isEmpty())
                return n;
        }
    }
    return QString();
}

// The field is 11 bytes padded with blanks and has no terminator, hence the explicit length; "NO
// NAME" stands for no label.
QString fatLabel(const char *p)
{
    QString label = QString::fromLatin1(p, 11).trimmed();
    if (label == QLatin1String("NO NAME"))
        return QString();
    return label;
}

} // namespace

// HFS signatures at byte 1024 are tested before the boot sector. Both sectors must be readable, so
// a file ending less than 1536 bytes after offset stays Unknown.
VolumeProbe probeVolume(const QString &path, quint64 offset, quint64 length)
{
    VolumeProbe probe;
    Reader r;
    r.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (r.fd < 0)
        return probe;
    r.base = offset;
    uint8_t boot[512];
    uint8_t vh[512];
    if (!r.read(0, boot, 512) || !r.read(1024, vh, 512)) {
        ::close(r.fd);
        return probe;
    }
    const uint16_t sig = hfs::be16(vh);
    if (sig == hfs::kHFSSigWord) {
        const uint16_t embedSig = hfs::be16(vh + 124);
        const uint32_t alBlkSiz = hfs::be32(vh + 20);
        const uint16_t alBlSt = hfs::be16(vh + 28);
        // A length byte followed by at most 27 characters. For a wrapper this name stays when the
        // embedded volume yields none.
        probe.name = QString::fromLatin1(reinterpret_cast<const char *>(vh + 37), qMin<int>(vh[36], 27));
        if (embedSig == hfs::kHFSPlusSigWord || embedSig == hfs::kHFSXSigWord) {
            // The first allocation block is given in 512-byte sectors, the embedded start in
            // allocation blocks: 16 and 10 with 4096-byte blocks give 8192 + 40960 = 49152.
            const quint64 embOff = quint64(alBlSt) * 512 + quint64(hfs::be16(vh + 126)) * alBlkSiz;
            const quint64 embLen = quint64(hfs::be16(vh + 128)) * alBlkSiz;
            probe.kind = VolumeKind::HfsWrapper;
            probe.hfsPlusOffset = embOff;
            probe.hfsPlusLength = embLen;
            quint64 range = length;
            if (range == 0) {
                // A failed seek (-1) or an offset at or past the end gives a range of 0.
                const off_t end = ::lseek(r.fd, 0, SEEK_END);
                range = end > off_t(offset) ? quint64(end) - offset : 0;
            }
            // embOff > range must be tested before the subtraction, which would otherwise wrap
            // round to a huge unsigned value.
            probe.embeddedOutside = embLen < 2048 || embOff > range || embLen > range - embOff ||
                                    quint32(hfs::be16(vh + 126)) + hfs::be16(vh + 128) > hfs::be16(vh + 18);
            r.base = offset + embOff;
            uint8_t evh[512];
            if (r.read(1024, evh, 512) && (hfs::be16(evh) == hfs::kHFSPlusSigWord || hfs::be16(evh) == hfs::kHFSXSigWord)) {
                const uint32_t attrs = hfs::be32(evh + 4);
                probe.journaled = attrs & (1u << 13);
                probe.cleanUnmount = attrs & (1u << 8);
                probe.blockSize = hfs::be32(evh + 40);
                probe.totalBlocks = hfs::be32(evh + 44);
                probe.freeBlocks = hfs::be32(evh + 48);
                const QString inner = hfsPlusName(r, evh);
                if (!inner.isEmpty())
                    probe.name = inner;
            }
        } else {
            probe.kind = VolumeKind::Hfs;
            probe.blockSize = alBlkSiz;
            probe.totalBlocks = hfs::be16(vh + 18);
            probe.freeBlocks = hfs::be16(vh + 34);
            probe.cleanUnmount = hfs::be16(vh + 10) & (1u << 8);
        }
    } else if (sig == hfs::kHFSPlusSigWord || sig == hfs::kHFSXSigWord) {
        probe.kind = sig == hfs::kHFSXSigWord ? VolumeKind::Hfsx : VolumeKind::HfsPlus;
        const uint32_t attrs = hfs::be32(vh + 4);
        probe.journaled = attrs & (1u << 13);
        probe.cleanUnmount = attrs & (1u << 8);
        probe.blockSize = hfs::be32(vh + 40);
        probe.totalBlocks = hfs::be32(vh + 44);
        probe.freeBlocks = hfs::be32(vh + 48);
        probe.hfsPlusOffset = 0;
        // Stays 0 when the caller passed 0 for "to the end".
        probe.hfsPlusLength = length;
        probe.name = hfsPlusName(r, vh);
    } else if (boot[510] == 0x55 && boot[511] == 0xAA) {
        const char *b = reinterpret_cast<const char *>(boot);
        if (memcmp(b + 3, "EXFAT   ", 8) == 0) {
            probe.kind = VolumeKind::ExFat;
        } else if (memcmp(b + 3, "NTFS    ", 8) == 0) {
            probe.kind = VolumeKind::Ntfs;
        } else if (memcmp(b + 82, "FAT32", 5) == 0) {
            // FAT32's longer parameter block moves the type text to byte 82 and the label to 71,
            // against 54 and 43 for FAT12 and FAT16.
            probe.kind = VolumeKind::Fat32;
            probe.name = fatLabel(b + 71);
        } else if (memcmp(b + 54, "FAT16", 5) == 0) {
            probe.kind = VolumeKind::Fat16;
            probe.name = fatLabel(b + 43);
        } else if (memcmp(b + 54, "FAT12", 5) == 0) {
            probe.kind = VolumeKind::Fat12;
            probe.name = fatLabel(b + 43);
        }
    }
    ::close(r.fd);
    return probe;
}

// A wrapper is described by its embedded volume, whose journal bit probeVolume stored; Unknown
// gives an empty string.
QString fileSystemPersonality(const VolumeProbe &p)
{
    switch (p.kind) {
    case VolumeKind::HfsPlus:
    case VolumeKind::HfsWrapper:
        return p.journaled ? QStringLiteral("Journaled HFS+") : QStringLiteral("HFS+");
    case VolumeKind::Hfsx:
        return p.journaled ? QStringLiteral("Case-sensitive Journaled HFS+") : QStringLiteral("Case-sensitive HFS+");
    case VolumeKind::Hfs: return QStringLiteral("HFS");
    case VolumeKind::Fat12: return QStringLiteral("MS-DOS FAT12");
    case VolumeKind::Fat16: return QStringLiteral("MS-DOS FAT16");
    case VolumeKind::Fat32: return QStringLiteral("MS-DOS FAT32");
    case VolumeKind::ExFat: return QStringLiteral("ExFAT");
    case VolumeKind::Ntfs: return QStringLiteral("NTFS");
    case VolumeKind::Unknown: break;
    }
    return QString();
}

QString fileSystemBundle(const VolumeProbe &p)
{
    switch (p.kind) {
    case VolumeKind::HfsPlus:
    case VolumeKind::HfsWrapper:
    case VolumeKind::Hfsx:
    case VolumeKind::Hfs: return QStringLiteral("hfs");
    case VolumeKind::Fat12:
    case VolumeKind::Fat16:
    case VolumeKind::Fat32: return QStringLiteral("msdos");
    case VolumeKind::ExFat: return QStringLiteral("exfat");
    case VolumeKind::Ntfs: return QStringLiteral("ntfs");
    case VolumeKind::Unknown: break;
    }
    return QString();
}

} // namespace kplatform
