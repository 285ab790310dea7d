// Volumes mounted as host folders: the stand-in hdiutil attach fills a volume's mount folder
// ("/Volumes/NAME" under the host root) with the volume's tree, and detach writes the folder's
// tree back into the volume. What the folder can't hold is kept in a record beside the host
// description, <host root>/.host/mounts/<BSD name>.json: where the volume lies, its settings,
// the blessed folder and boot file, and items' Finder info, BSD flags and creation dates by path.
//
// The blessed folder: `bless` records it here for the volume mounted at a mount point, and the
// write-back puts its CNID into the volume header's Finder info ([0] and [5] the folder, [1] the
// boot file):
//     hfswriter::setBlessedFolder("/Volumes/Boot", "/Volumes/Boot/System/Library/CoreServices",
//                                 "/Volumes/Boot/System/Library/CoreServices/boot.efi", &error);
#pragma once

#include "HfsWriter.h"

#include <QString>
#include <QStringList>
#include <map>

namespace hfswriter {

struct MountRecord {
    QString bsdName;    // "disk2s2"
    QString mountPoint; // "/Volumes/NAME"
    VolumeTarget target;
    FormatOptions format;
    bool readOnly = false; // the folder doesn't hold all of the volume: it is never written back
    QStringList notes;     // why it is read-only
    QString blessedFolder; // paths inside the volume ("/System/Library/CoreServices"); empty: none
    QString bootFile;
    std::map<QString, ItemExtras> extras; // by path inside the volume ("a/b")
};

// <host root>/.host/mounts/<bsdName>.json
QString mountRecordPath(const QString &bsdName);
bool loadMountRecord(const QString &bsdName, MountRecord *record);
bool saveMountRecord(const MountRecord &record, QString *error);

// Records the blessed folder and boot file of the volume mounted at `mountPoint`. Each is a path
// inside the volume, or a system path under the mount point; an empty path blesses nothing.
// False when no volume is mounted there as a folder, or a path lies outside it.
bool setBlessedFolder(const QString &mountPoint, const QString &folder, const QString &bootFile,
                      QString *error);
// What setBlessedFolder recorded (paths inside the volume); false when nothing is mounted there.
bool blessedFolder(const QString &mountPoint, QString *folder, QString *bootFile);

// Fills the empty mount folder of the volume `bsdName` (mounted at `mountPoint`) with the
// volume's tree and records the mount. A volume the folder can't hold whole (resource forks,
// extended attributes, names the host can't take) is mounted read-only, with the reasons in
// `notes`.
bool mountAsFolder(const QString &bsdName, const VolumeTarget &target, const QString &mountPoint,
                   QStringList *notes, QString *error);

// Writes the mount folder's tree back into the volume: a new image file is written whole beside
// the old one and takes its place only when complete, so a failure changes nothing. Then the
// mount is dropped. A read-only mount is not written. A folder that can't be removed whole once
// the image is in place doesn't fail the write-back: *warning tells of it.
bool writeBackMount(const QString &bsdName, QString *error, QString *warning = nullptr);

// Forgets a mount without writing it back: removes its record, then its folder; *warning tells
// of a folder that could not be removed whole.
void dropMount(const QString &bsdName, QString *warning);

} // namespace hfswriter
