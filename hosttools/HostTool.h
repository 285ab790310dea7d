// Shared pieces of the stand-in tools: naming a disk or volume the way the system's tools accept
// it, and the texts they print sizes and columns with.
#pragma once

#include "HfsWriter.h"
#include "HostDescription.h"
#include "PartitionMap.h"
#include "VolumeProbe.h"

#include <QString>
#include <QStringList>

namespace hosttool {

// A disk or volume named on a command line, resolved to its bytes.
struct Target {
    kplatform::HostDescription desc;
    kplatform::HostDisk disk;
    QString bsd;             // "disk1s2", or "disk1" for a whole disk
    bool whole = false;      // names the whole disk
    bool bareVolume = false; // whole disk that is itself a volume (no partition map)
    kplatform::PartitionMap map;
    kplatform::PartitionEntry entry; // the partition (when !whole)
    bool overlapsOther = false;      // the map makes the partition overlap another one
    QString backing;         // path of the backing file
    quint64 offset = 0;      // volume's byte range in the backing file
    quint64 length = 0;
    kplatform::VolumeProbe probe;
    QString mountPoint;      // fixed path, empty when not mounted
    bool startup = false;

    bool isVolume() const { return !whole || bareVolume; }
};

// Accepts "disk1s2", "/dev/disk1s2", "/dev/rdisk1s2" (fixed or under the host root), a mount
// point ("/", "/Volumes/NAME"). False when no such disk or volume exists, or the partition is
// empty or lies past the disk's end; a partition that runs past the end is cut at it.
bool resolveTarget(const QString &arg, Target *t);

// The byte range of the HFS Plus volume of a target (inside its wrapper, when it has one; no
// further than its own blocks in a partition larger than it). False, with the reason, for a
// wrapper whose embedded volume reaches outside the wrapper or its partition: nothing is mounted
// or written on its word.
bool volumeTarget(const Target &t, hfswriter::VolumeTarget *target, QString *why);

// The folder that holds the backups of in-place volume changes ("/var/tmp/.KZTTemp" under the
// host root).
QString volumeBackupDir();

// Puts back what an interrupted in-place change of a volume in the file or device `path` left in
// the backup folder (hfswriter::restoreVolumeBackups), telling so on standard error under the
// tool's name. False, with the reason, when it can't be put back.
bool restoreInterruptedChanges(const QString &tool, const QString &path, QString *why);

// A name (a volume's, a partition's) as one line of a tool's output carries it: each control
// character shown as "?" (a newline would split the line for whoever reads it).
QString printableName(const QString &name);

// Sizes as diskutil prints them: decimal units, one decimal ("16.8 MB").
QString decimalSize(quint64 bytes);

// A byte count with an optional binary unit: "512", "64k", "100m", "4g", "1t".
bool parseByteSize(const QString &text, qint64 *bytes);

// "   Key:                      value" (value at column 29).
QString infoLine(const QString &key, const QString &value);

// Prints to standard output / standard error (UTF-8).
void out(const QString &text);
void err(const QString &text);

// Mounts the volume `bsd` as diskutil mount does (only when it verifies): records
// "/Volumes/NAME" in the host description. The mount point chosen goes to `mountPoint`.
bool mountVolume(const QString &bsd, QString *mountPoint);

// The tools, by the name they are started under. Each returns the exit status.
int diskutilMain(const QStringList &args);
// diskutil verifyPermissions (repair false) and repairPermissions.
int permissionsMain(const QStringList &args, bool repair);
int fsckHfsMain(const QStringList &args);
int swVersMain(const QStringList &args);
int pdiskMain(const QStringList &args);
int gptMain(const QStringList &args);
int fdiskMain(const QStringList &args);
int hdiutilMain(const QStringList &args);
int newfsHfsMain(const QStringList &args);
int cpMain(const QStringList &args);
int dittoMain(const QStringList &args);
int mvMain(const QStringList &args);
int mkdirMain(const QStringList &args);
int rmMain(const QStringList &args);
int chmodMain(const QStringList &args);
int chownMain(const QStringList &args);
int chgrpMain(const QStringList &args);
int kextcacheMain(const QStringList &args);
int blessMain(const QStringList &args);
int vsdbutilMain(const QStringList &args);
int osascriptMain(const QStringList &args);

} // namespace hosttool
