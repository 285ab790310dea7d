// Partition maps as the system numbers them, read from the bytes of a whole disk.
//
// Used by the IOKit stand-in (partition media and their BSD names) and by the stand-in tools
// (pdisk, gpt, fdisk, diskutil). Slice numbers follow the system: an Apple map and a GPT number
// a partition by its entry (APM entry 1 is the map itself), an MBR numbers primaries 1-4 and
// logical partitions from 5 on. Every count read from the disk is bounded.
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

namespace kplatform {

enum class MapScheme { None, Apple, Gpt, Mbr };

struct PartitionEntry {
    int slice = 0;             // diskNsM number
    quint64 startSector = 0;   // in the disk's blocks, from the start of the disk
    quint64 sectorCount = 0;
    QString type;              // APM type ("Apple_HFS"), GPT type GUID (upper case), MBR "0xAF"
    QString name;              // APM/GPT partition name; empty for MBR
    quint8 mbrType = 0;        // MBR partition type byte
    bool extended = false;     // MBR extended partition (type 5 or 15)
    bool free = false;         // APM "Apple_Free"
};

struct PartitionMap {
    MapScheme scheme = MapScheme::None;
    quint32 blockSize = 512;
    quint64 diskSectors = 0;
    QList<PartitionEntry> entries; // Apple: every entry (map included); GPT: used entries; MBR:
                                   // primaries and logicals, extended ones included
    // The partition with slice number `slice`; null when there is none.
    const PartitionEntry *bySlice(int slice) const;
};

// Reads the partition map of the whole disk at `path` (file or block device).
PartitionMap readPartitionMap(const QString &path, quint32 blockSize);

// Whether the disk bytes [offset, offset + length) overlap a partition of the map that doesn't
// hold them wholly (free entries aside): a damaged map that makes two partitions overlap, where
// writing one partition's end would write into the other.
bool overlapsAnotherPartition(const PartitionMap &map, quint64 offset, quint64 length);

// Well-known GPT type GUIDs in their text form.
extern const char *const kGptTypeEfiSystem;  // C12A7328-F81F-11D2-BA4B-00A0C93EC93B
extern const char *const kGptTypeHfsPlus;    // 48465300-0000-11AA-AA11-00306543ECAC
extern const char *const kGptTypeBasicData;  // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
extern const char *const kGptTypeAppleBoot;  // 426F6F74-0000-11AA-AA11-00306543ECAC

// The name the system's tools give a partition type: "EFI", "Apple_HFS",
// "Microsoft Basic Data", "DOS_FAT_32", "Apple_Boot", ...
QString partitionTypeName(MapScheme scheme, const PartitionEntry &entry);

} // namespace kplatform
