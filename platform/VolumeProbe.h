// What a volume's own bytes say about it: file system, name, size, journal, clean state.
#pragma once

#include <QString>
#include <QtGlobal>

namespace kplatform {

enum class VolumeKind { Unknown, HfsPlus, Hfsx, HfsWrapper, Hfs, Fat12, Fat16, Fat32, ExFat, Ntfs };

struct VolumeProbe {
    VolumeKind kind = VolumeKind::Unknown;
    QString name;           // volume name (HFS+: the root folder's name in the catalog; FAT: label)
    bool journaled = false; // HFS+ journal bit
    bool cleanUnmount = true;
    quint32 blockSize = 0;  // allocation block size
    quint64 totalBlocks = 0;
    quint64 freeBlocks = 0;
    quint64 hfsPlusOffset = 0; // byte offset of the HFS+ volume inside the range (wrapper: embedded)
    quint64 hfsPlusLength = 0;
    // A wrapper whose embedded volume reaches past the wrapper's own allocation blocks or past
    // the range looked at: its header can't be trusted to place the volume.
    bool embeddedOutside = false;
};

// Looks at the volume that lies at `offset`, `length` bytes (0: to the end) in the file or
// device at `path`. Reads only; never fails loudly (Unknown when nothing is recognised).
VolumeProbe probeVolume(const QString &path, quint64 offset, quint64 length);

// The system's personality text: "Journaled HFS+", "Mac OS Extended (Journaled)", "MS-DOS FAT32", ...
QString fileSystemPersonality(const VolumeProbe &probe);
// The short file system name diskutil shows in "Type (Bundle):": "hfs", "msdos", "exfat", "ntfs".
QString fileSystemBundle(const VolumeProbe &probe);

} // namespace kplatform
