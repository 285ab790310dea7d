// Volume discovery: the partition map of each block-storage disk, read from the raw device.
//
// An Apple partition map is tried first; a disk without one is read as a GPT or an MBR (with
// its chain of extended boot records), or as a FAT volume that fills the disk. Every count and
// position that comes from the disk is bounded before it drives a loop: the Apple map's entry
// count, the extended chain (each record read once, a fixed depth), and GPT entries whose last
// sector lies below their first.
#include "DiskIO.h"
#include "DriveInfo.h"
#include "GetVolume.h"

#include "Gestalt.h"

#include <QSet>
#include <cstdlib>
#include <cstring>
#include <vector>

// Found partitions of the disk being scanned: the GPT, MBR and FAT readers append at Efs, and
// partitionsToRecords turns the list into records and frees it. Nothing here locks this state, so
// two scans must not overlap.
PartitionInfo *StartEfs = nullptr;
PartitionInfo *Efs = nullptr;
// Sector of the boot record being read, 0 for the MBR itself; partition starts in a record are
// relative to it.
uint32_t dwSectorNo = 0;
// Start of the first extended partition, to which the links of the chain are relative; 0 means
// that none has been met in this walk.
uint32_t dwFirstExtendedOffset = 0;

namespace {

// Upper bounds for what a damaged disk could ask for.
constexpr uint32_t kMaxApmEntries = 512;
constexpr int kMaxExtendedDepth = 128;
constexpr int kPcSchemeSectors = 1000;

// Extended boot records already read during the current MBR walk (loop guard).
QSet<uint32_t> visitedBootRecords;
// Current recursion depth of ReturnLogicalDrivesInfo; each level holds a sector buffer of its own,
// so the limit bounds memory as well as time.
int extendedDepth = 0;

const unsigned char kGuidEfiSystem[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                          0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const unsigned char kGuidBasicData8[8] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44};
const unsigned char kGuidHfsPlus8[8] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11};

void appendPartition(uint64_t start, uint64_t end, uint8_t kind, uint8_t scheme, const uint16_t *name, int units)
{
    // calloc leaves next null and pads a name shorter than 32 units with zeros.
    auto *p = static_cast<PartitionInfo *>(calloc(1, sizeof(PartitionInfo)));
    if (!p)
        return;
    p->startSector = start;
    p->endSector = end;
    p->volumeKind = kind;
    p->mapScheme = scheme;
    if (name)
        memcpy(p->name, name, size_t(qMin(units, 32)) * 2);
    // Appending at the tail keeps the partitions in the order in which the map lists them.
    if (Efs)
        Efs->next = p;
    else
        StartEfs = p;
    Efs = p;
}

void appendPartitionLatin(uint64_t start, uint64_t end, uint8_t kind, uint8_t scheme, const QByteArray &name)
{
    uint16_t units[32] = {};
    // Each Latin-1 byte becomes one UTF-16 unit of the same value, so no conversion is needed.
    for (int i = 0; i < name.size() && i < 32; ++i)
        units[i] = uint8_t(name[i]);
    appendPartition(start, end, kind, scheme, units, 32);
}

void freePartitions()
{
    PartitionInfo *p = StartEfs;
    while (p) {
        PartitionInfo *n = p->next;
        free(p);
        p = n;
    }
    // Both ends are cleared together: appendPartition looks at Efs to decide whether the list is
    // empty, and a stale tail would make it write to freed memory.
    StartEfs = Efs = nullptr;
}

// A new volume record with the values every record of `disk` shares.
DriveInfo *newVolumeRecord(const DriveInfo *disk)
{
    DriveInfo *r = NewDriveInfo();
    if (!r)
        return nullptr;
    // The parent's id ties the volume to its disk. Code that walks the drive list takes parentId 0
    // for a whole disk, so the disk's own id must not be 0.
    r->parentId = disk->driveId;
    r->driveId = dwGlobalId++;
    memcpy(r->devicePath, disk->devicePath, sizeof r->devicePath);
    r->sectorSize = SECTSIZE;
    r->isRemovable = disk->isRemovable;
    if (disk->isRemovable)
        r->isIpod = disk->isIpod;
    return r;
}

// Reads a fixed-width text field that ends at its first zero byte or, when it is completely
// filled, at max.
QByteArray asciiField(const unsigned char *p, int max)
{
    int n = 0;
    while (n < max && p[n])
        ++n;
    return QByteArray(reinterpret_cast<const char *>(p), n);
}

bool beginsWith(const unsigned char *field, const char *text, int count)
{
    return memcmp(field, text, size_t(count)) == 0;
}

void setLatinName(DriveInfo *r, const QByteArray &name)
{
    SetDriveVolumeName(r, QString::fromLatin1(name));
}

// Fills an HFS-family record of the Apple map from the header at its partition's third sector.
void settleHfsFamily(DriveInfo *r, const QByteArray &keptName, const char *path)
{
    // The header is read two sectors into the partition. The buffer holds at least 512 bytes even
    // for a smaller sector size, so the fixed offsets below stay inside it.
    std::vector<unsigned char> buf(qMax<unsigned int>(SECTSIZE, 512), 0);
    if (ReadDisk(path, (long long)r->startSector + 2, buf.data(), SECTSIZE) <= 0)
        return; // listed with its map data and no name
    const unsigned char *b = buf.data();
    if (b[0] == 'B' && b[1] == 'D') {
        unsigned char mdb[162];
        memcpy(mdb, b, sizeof mdb);
        if (!HostIsBigEndian)
            Convert_MDB(mdb);
        uint16_t embedSig;
        memcpy(&embedSig, mdb + 124, 2);
        uint16_t firstAllocSector;
        memcpy(&firstAllocSector, mdb + 28, 2);
        // 0x482B is "H+", the signature of an embedded HFS Plus volume; 0x2B48 is the same pair in
        // the other byte order.
        if (embedSig == 0x482B || embedSig == 0x2B48) {
            // HFS wrapper around an HFS Plus volume.
            const QByteArray hfsName = asciiField(mdb + 37, 27);
            uint32_t allocBlockSize;
            memcpy(&allocBlockSize, mdb + 20, 4);
            uint16_t embedStart;
            memcpy(&embedStart, mdb + 126, 2);
            // Sector of the embedded volume's header. With 512-byte sectors, a partition at 64, a
            // first allocation sector of 16, an embedded start of block 2 and 4096-byte blocks,
            // this is 64 + 16 + 16 + 2 = 98, and the volume itself starts at 96.
            const uint64_t h = r->startSector + firstAllocSector
                + (uint64_t(embedStart) * allocBlockSize) / (SECTSIZE ? SECTSIZE : 512) + 2;
            std::vector<unsigned char> vh(qMax<unsigned int>(SECTSIZE, 512), 0);
            // After a failed read the buffer is zeroed, so that partly read bytes are not used as
            // block size and count.
            if (ReadDisk(path, (long long)h, vh.data(), SECTSIZE) <= 0)
                std::fill(vh.begin(), vh.end(), 0);
            if (!HostIsBigEndian)
                Convert_Vib(vh.data());
            uint32_t blockSize, blockCount;
            memcpy(&blockSize, vh.data() + 40, 4);
            memcpy(&blockCount, vh.data() + 44, 4);
            // The partition's end has to be taken before startSector and sectorCount are
            // overwritten, because it is the limit for the embedded volume.
            const uint64_t partitionEnd = r->startSector + r->sectorCount;
            r->startSector = h - 2;
            // Blocks are turned into sectors: 4096-byte blocks on 512-byte sectors give 8 per
            // block, so 1000 blocks are 8000 sectors. The 64-bit cast keeps the product from
            // overflowing.
            r->sectorCount = uint64_t(blockSize / (SECTSIZE ? SECTSIZE : 512)) * blockCount;
            // The embedded volume lies inside its partition; a damaged header must not widen
            // the range that later reads and writes of the volume are held to.
            if (r->startSector >= partitionEnd)
                r->sectorCount = 0;
            else if (r->sectorCount > partitionEnd - r->startSector)
                r->sectorCount = partitionEnd - r->startSector;
            r->fileSystemKind = kFsHfsPlus;
            setLatinName(r, hfsName);
        } else {
            r->fileSystemKind = kFsHfs;
            setLatinName(r, keptName);
            // Only startSector moves to the first allocation block; baseSector keeps the
            // partition's start, on which the volume is later matched in pdisk's output.
            r->startSector += firstAllocSector;
        }
    } else if ((b[0] == 'H' && b[1] == '+') || (b[0] == 'H' && b[1] == 'X')) {
        r->fileSystemKind = kFsHfsPlus;
        // With baseSector 0, FillIdentifierIntoList falls back on startSector, which is still the
        // partition's start here.
        r->baseSector = 0;
        setLatinName(r, keptName);
    } else {
        setLatinName(r, keptName);
    }
}

// A partition the map places past the disk's end is cut at it (one wholly past it keeps no
// sectors): the volume's reads and writes are held to its record's range.
void clipToDisk(const DriveInfo *disk, DriveInfo *r)
{
    // A disk without a known size can't limit anything. Otherwise, on a disk of 1000 sectors, a
    // partition at 900 with 300 sectors keeps 100, and one at 1200 is moved to 1000 with none.
    if (!disk->sectorCount)
        return;
    // The start is limited first, so that the subtraction in the next line can't go below zero.
    r->startSector = qMin<uint64_t>(r->startSector, disk->sectorCount);
    r->sectorCount = qMin<uint64_t>(r->sectorCount, disk->sectorCount - r->startSector);
}

// Turns the found-partition list into volume records appended to `local`.
void partitionsToRecords(const DriveInfo *disk, DriveInfo *&localStart, DriveInfo *&localEnd)
{
    for (PartitionInfo *p = StartEfs; p; p = p->next) {
        DriveInfo *r = newVolumeRecord(disk);
        if (!r)
            break;
        r->mapScheme = p->mapScheme;
        r->startSector = p->startSector;
        r->sectorCount = p->endSector - p->startSector;
        clipToDisk(disk, r);
        memcpy(r->volumeName, p->name, sizeof p->name);
        // The length is in bytes and covers the whole field, 32 units of 2 bytes, including any
        // zero padding.
        r->volumeNameLength = 64;
        r->baseSector = uint32_t(p->startSector);
        GetSizeString((long long)r->sectorCount, reinterpret_cast<unsigned char *>(r->sizeText), SECTSIZE);
        // HFS Plus and HFSX (0 and 1) share one file system kind; 2 and 3 are stored as they are.
        r->fileSystemKind = p->volumeKind <= 1 ? uint8_t(kFsHfsPlus) : p->volumeKind;
        if (localEnd)
            localEnd->next = r;
        else
            localStart = r;
        localEnd = r;
    }
    // The list is freed even when the loop stopped early for lack of memory, so no partition is
    // left over for the next disk.
    freePartitions();
}

// Works on the sectors already read by SearchVolumeStandard: header at sector 1, entries of 128
// bytes from sector 2 on. The disk is read again only to tell HFSX from HFS Plus and exFAT from
// FAT.
void readGpt(const char *path, const unsigned char *buf, size_t bufSize)
{
    const size_t entriesAt = size_t(2) * SECTSIZE;
    auto entry = [&](int k) -> const unsigned char * {
        // With 512-byte sectors, entry 3 lies at 1024 + 384 = 1408. An entry that would run past
        // the buffer gives null, which ends the loop below whatever the table contains.
        const size_t off = entriesAt + size_t(k) * 128;
        return off + 128 <= bufSize ? buf + off : nullptr;
    };
    const unsigned char *e0 = entry(0);
    if (!e0)
        return;
    const uint64_t lastUsable = GetLargeInteger(buf + SECTSIZE + 48, 0);
    int first;
    bool efiFirst = false;
    // The first entry decides whether the table is read at all: an EFI system partition is stepped
    // over, a basic data or HFS Plus partition is listed itself, and with any other type nothing
    // is listed.
    if (memcmp(e0, kGuidEfiSystem, 16) == 0) {
        first = 1;
        efiFirst = true;
    } else if (memcmp(e0, kGuidBasicData8, 8) == 0 || memcmp(e0, kGuidHfsPlus8, 8) == 0) {
        first = 0;
    } else {
        return;
    }
    static const unsigned char zero[16] = {};
    for (int k = first;; ++k) {
        const unsigned char *e = entry(k);
        if (!e)
            break;
        if (efiFirst && memcmp(e, zero, 16) == 0) {
            // An entry with an empty type ends the table only if the two bytes after the type are
            // zero too; otherwise just this entry is skipped.
            if (e[16] == 0 && e[17] == 0)
                break;
            continue;
        }
        // Both bytes must be tested, because the HFS Plus type itself begins with a zero byte (00
        // 53).
        if (e[0] == 0 && e[1] == 0)
            break;
        const uint64_t firstLba = GetLargeInteger(e + 32, 0);
        uint64_t lastLba = GetLargeInteger(e + 40, 0);
        if (lastLba < firstLba)
            continue; // a damaged entry: no volume of negative size
        // Nor past the last sector the header gives partitions: the backup table lies there.
        if (lastLba > lastUsable && lastUsable >= firstLba)
            lastLba = lastUsable;
        uint16_t name[32];
        // Only the first 32 of the entry's 36 name units fit into PartitionInfo.
        memcpy(name, e + 56, sizeof name);
        if (HostIsBigEndian)
            GetUnicodeStringForPowerPC(reinterpret_cast<unsigned char *>(name), 64);
        uint8_t kind = 0;
        std::vector<unsigned char> sec(qMax<unsigned int>(SECTSIZE, 512), 0);
        if (memcmp(e, kGuidHfsPlus8, 8) == 0) {
            // HFSX differs from HFS Plus by the "HX" signature in the volume header, two sectors
            // into the partition. If the read fails, the kind stays HFS Plus.
            if (ReadDisk(path, (long long)firstLba + 2, sec.data(), SECTSIZE) > 0 && sec[0] == 'H' && sec[1] == 'X')
                kind = 1;
        } else if (memcmp(e, kGuidBasicData8, 8) == 0) {
            // FAT and exFAT share the basic data type, so "EXFAT" at byte 3 of the boot sector
            // decides; without it, or without a readable sector, the partition counts as FAT.
            kind = 2;
            if (ReadDisk(path, (long long)firstLba, sec.data(), SECTSIZE) > 0 && memcmp(sec.data() + 3, "EXFAT", 5) == 0)
                kind = 3;
        }
        // GPT gives the last sector inclusively, while endSector is the first one after: 40 to
        // 409639 becomes an end of 409640 and thus 409600 sectors.
        appendPartition(firstLba, lastLba + 1, kind, kMapGpt, name, 32);
    }
}

// Checks boot sector fields for plausible FAT values, since a 55 AA signature alone doesn't show a
// file system. The two bytes at 17 and 18 form the root entry count, accepted as 0 or 512.
void readBareFat(const unsigned char *s0)
{
    static const int clusters[] = {4, 8, 16, 32, 64, 128};
    bool clusterOk = false;
    for (int c : clusters)
        clusterOk = clusterOk || s0[13] == c;
    if (s0[17] != 0 || (s0[18] != 0 && s0[18] != 2) || (s0[21] != 0xF8 && s0[21] != 0xF0) || !clusterOk)
        return;
    uint32_t total;
    memcpy(&total, s0 + 32, 4);
    if (HostIsBigEndian)
        total = GetDword(s0 + 32);
    QByteArray name;
    if (memcmp(s0 + 82, "FAT32", 5) == 0)
        name = QByteArray(reinterpret_cast<const char *>(s0 + 71), 11);
    else if (memcmp(s0 + 54, "FAT16", 5) == 0)
        name = QByteArray(reinterpret_cast<const char *>(s0 + 43), 11);
    // A start of 0 marks a volume that fills the disk: the identifier code then skips fdisk and
    // gives the volume the disk's own BSD name.
    appendPartitionLatin(0, total, 2, kMapMbr, name);
}

} // namespace

// Calls itself for every link of the extended chain. With an extended partition at 1000, the
// record there is read with dwSectorNo 1000, so its entry at 63 starts at 1063. Its link of 500
// leads to 1500, counted from the first extended partition, and an entry at 63 there starts at
// 1563.
bool ReturnLogicalDrivesInfo(unsigned char *path, unsigned long sector)
{
    if (SECTSIZE < 512)
        return false;
    // Each call has its own buffer, so the loop can go on with this record's entries after a
    // nested call.
    std::vector<unsigned char> buf(SECTSIZE, 0);
    if (ReadDisk(path, (long long)sector, buf.data(), SECTSIZE) < 512)
        return false;
    bool any = false;
    int counter = 1;
    for (int i = 0; i < 4; ++i) {
        const unsigned char *e = buf.data() + 446 + 16 * i;
        const uint8_t t = e[4];
        const uint32_t rel = ReturnRelativeSector(e);
        uint32_t count;
        memcpy(&count, e + 12, 4);
        if (HostIsBigEndian)
            count = GetDword(e + 12);
        switch (t) {
        case 1: case 4: case 6: case 7: case 11: case 12: case 14: case 0xAF: {
            const uint64_t start = uint64_t(rel) + dwSectorNo;
            // Type 0xAF is HFS, 7 is listed as exFAT, and the remaining types are FAT.
            const uint8_t kind = t == 0xAF ? 0 : (t == 7 ? 3 : 2);
            appendPartitionLatin(start, start + count, kind, kMapMbr, QByteArray("Drive ") + QByteArray::number(counter++));
            any = true;
            break;
        }
        case 5: case 15: {
            uint64_t next;
            if (dwFirstExtendedOffset == 0) {
                dwFirstExtendedOffset = rel;
                next = rel;
            } else {
                next = uint64_t(rel) + dwFirstExtendedOffset;
            }
            // A link counts as an entry even if it isn't followed, which keeps the caller from
            // trying the disk as a bare FAT volume.
            any = true;
            // A chain that leads back to a record already read, or runs on without end, stops.
            if (next > 0xFFFFFFFFull || next == 0 || visitedBootRecords.contains(uint32_t(next))
                || extendedDepth >= kMaxExtendedDepth)
                break;
            // Noted before the nested call, so that a record that links to itself is caught there.
            visitedBootRecords.insert(uint32_t(next));
            const uint32_t saved = dwSectorNo;
            dwSectorNo = uint32_t(next);
            ++extendedDepth;
            ReturnLogicalDrivesInfo(path, dwSectorNo);
            --extendedDepth;
            // Later entries of this record are again relative to its own sector.
            dwSectorNo = saved;
            break;
        }
        default:
            break;
        }
    }
    return any;
}

void GetVol::SearchVolumeStandard(void *diskPtr)
{
    auto *disk = static_cast<DriveInfo *>(diskPtr);
    if (!disk)
        return;
    // SECTSIZE is shared with the helpers above and has to be set for this disk before the first
    // read.
    SECTSIZE = disk->sectorSize ? disk->sectorSize : 512;
    const char *path = disk->devicePath;
    DriveInfo *localStart = nullptr;
    DriveInfo *localEnd = nullptr;
    int freeCounter = 0;
    bool found = false;
    const size_t sect = qMax<unsigned int>(SECTSIZE, 512);

    // Apple partition map.
    std::vector<unsigned char> buf(sect, 0);
    uint32_t entries = 0;
    if (ReadDisk(path, 1, buf.data(), SECTSIZE) > 0 && beginsWith(buf.data() + 48, "Apple_partition_map", 19)) {
        entries = GetDword(buf.data() + 4);
        // The map can't hold more entries than it has sectors; a damaged count is cut down.
        const uint32_t mapSectors = GetDword(buf.data() + 12);
        if (mapSectors && entries > mapSectors)
            entries = mapSectors;
        if (entries > kMaxApmEntries)
            entries = kMaxApmEntries;
    }
    // Entry i lies in sector i, so the count is included: 4 entries are read from sectors 1 to 4.
    // Sector 0 is read too but has to pass the same "PM" test.
    for (uint32_t i = 0; entries && i <= entries; ++i) {
        std::fill(buf.begin(), buf.end(), 0);
        if (ReadDisk(path, i, buf.data(), SECTSIZE) <= 0)
            continue;
        const unsigned char *b = buf.data();
        if (b[0] != 'P' || b[1] != 'M')
            continue;
        const unsigned char *type = b + 48;
        // The types are compared as prefixes, so "Apple_HFS" also takes in "Apple_HFSX".
        const bool isFree = beginsWith(type, "Apple_Free", 10);
        const bool isFat = beginsWith(type, "DOS_FAT_32", 10);
        const bool isNtfs = beginsWith(type, "Windows_NTFS", 12);
        const bool isHfs = beginsWith(type, "Apple_HFS", 9);
        if (!isFree && !isFat && !isNtfs && !isHfs)
            continue;
        DriveInfo *r = newVolumeRecord(disk);
        if (!r)
            break;
        r->startSector = GetDword(b + 8);
        r->sectorCount = GetDword(b + 12);
        // Must come before settleHfsFamily, which takes the record's range as the limit for an
        // embedded volume.
        clipToDisk(disk, r);
        QByteArray kept;
        if (isFree) {
            r->isFreeSpace = true;
            setLatinName(r, QByteArray("FreeSpace") + QByteArray::number(freeCounter++));
        } else {
            kept = asciiField(b + 16, 32);
        }
        // Recorded while startSector is still the partition's start; settleHfsFamily may move it
        // afterwards.
        r->baseSector = uint32_t(r->startSector);
        r->mapScheme = kMapApple;
        GetSizeString((long long)r->sectorCount, reinterpret_cast<unsigned char *>(r->sizeText), SECTSIZE);
        if (isFat) {
            r->fileSystemKind = kFsFat;
            r->baseSector = 0;
            setLatinName(r, kept);
        } else if (isNtfs) {
            r->fileSystemKind = kFsExFat;
            r->baseSector = 0;
            setLatinName(r, kept);
        } else if (!isFree) {
            settleHfsFamily(r, kept, path);
        }
        found = true;
        if (localEnd)
            localEnd->next = r;
        else
            localStart = r;
        localEnd = r;
    }

    // Also reached when there is an Apple map but it yielded no volume record.
    if (!found) {
        // PC schemes: the first 1000 sectors in one read.
        const size_t size = size_t(kPcSchemeSectors) * SECTSIZE;
        std::vector<unsigned char> pc(qMax(size, size_t(1024)), 0);
        ReadDisk(path, 0, pc.data(), (unsigned int)size);
        // The buffer starts out zeroed, so a read that delivers nothing fails this test.
        if (pc[510] == 0x55 && pc[511] == 0xAA) {
            freePartitions();
            // Tested before the MBR walk because a GPT disk carries a protective MBR with the same
            // 55 AA signature.
            if (memcmp(pc.data() + SECTSIZE, "EFI PART", 8) == 0) {
                readGpt(path, pc.data(), size);
            } else {
                // The walk's state is global and must start fresh: an extended offset left from
                // another disk would misplace this one's chain.
                dwSectorNo = 0;
                dwFirstExtendedOffset = 0;
                visitedBootRecords.clear();
                extendedDepth = 0;
                if (!ReturnLogicalDrivesInfo(reinterpret_cast<unsigned char *>(disk->devicePath), 0))
                    readBareFat(pc.data());
            }
            partitionsToRecords(disk, localStart, localEnd);
        }
    }

    if (!localStart)
        return;
    DriveInfo *last = pDriveListStart;
    if (!last) {
        pDriveListStart = localStart;
        return;
    }
    while (last->next)
        last = last->next;
    // The whole chain is attached at once, behind every disk and volume already listed.
    last->next = localStart;
}

GetVol::GetVol()
    : QObject(nullptr)
{
    GetSystemInfo();
}

GetVol::~GetVol() = default;

int GetVol::GetSystemInfo()
{
    int32_t arch = 0;
    const int16_t err = kplatform::Gestalt(kplatform::gestaltSysArchitecture, &arch);
    if (err != kplatform::noErr)
        return err;
    // An architecture other than these, like a failed call, leaves the flag as it was.
    if (arch == kplatform::gestalt68k || arch == kplatform::gestaltPowerPC)
        ProgramRunningOnPowerPc = true;
    else if (arch == kplatform::gestaltIntel)
        ProgramRunningOnPowerPc = false;
    return err;
}

void GetVol::GetLogicalVolumes()
{
    // The list grows during this walk. The new volume records are reached as well, but their
    // parentId, the id of their disk, keeps them from being scanned.
    for (DriveInfo *p = pDriveListStart; p; p = p->next)
        if (p->parentId == 0 && p->diskType == 1)
            SearchVolumeStandard(p);
    // The order matters: the first call collects the system's names by BSD name, the second gives
    // the volumes their BSD names, and the third joins the two and emits OnLoadingFinish.
    GetCorrectNames();
    FillIdentifierIntoList();
    ReplaceCorrectNames();
}
