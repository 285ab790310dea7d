// The host description: the machine's system and disks, kept in <host root>/.host/machine.json.
//
// Both the program and the stand-in tools read it; the tools also change it (mount, unmount,
// attach, detach). Changes go through update(), which holds a lock file beside the description
// and replaces the file atomically, so readers never see half a file.
//
// machine.json:
// {
//   "system": {
//     "productName": "Mac OS X",       // sw_vers ProductName
//     "productVersion": "10.9.5",      // sw_vers ProductVersion, Gestalt 'sysv'/'sys1..3'
//     "buildVersion": "13F34",         // sw_vers BuildVersion
//     "processor": "intel",            // "intel" or "powerpc" (Gestalt 'sysa')
//     "computerName": "Demo Mac",
//     "receipts": ".host/receipts"     // the installed system's receipts (see below); absent: none
//   },
//   "disks": [
//     {
//       "bsdName": "disk1",            // whole disk, "diskN"
//       "backingFile": "images/d1.img",// relative to the host root, or absolute (file or block device)
//       "registryName": "ST500 Media", // IORegistryEntryGetName of the whole media
//       "mediaName": "ST500 Media",    // DiskArbitration media name (and diskutil "Device / Media Name")
//       "size": 67108864,              // bytes; 0 or absent: the backing file's size
//       "blockSize": 512,              // 512 or 4096 (the device's block-size query)
//       "removable": false,
//       "ejectable": false,
//       "mediaKind": "block",          // "block", "cd" or "dvd"
//       "protocol": "SATA",            // "SATA", "USB", "Disk Image", ...
//       "internal": true,              // diskutil "Internal:"
//       "smartStatus": "Verified",     // "Verified", "Failing", "Not Supported"
//       "diskImage": false,            // attached by hdiutil; its backing file is the image
//       "volumes": {                   // per volume by BSD name; a bare-volume image uses "diskN" itself
//         "disk1s2": { "mountPoint": "/Volumes/Macintosh HD", "startup": false }
//       }
//     }
//   ]
// }
//
// The receipts name every item the system's installer put on the startup volume with its
// expected type, mode, owner and group, one a line ("#" starts a comment):
//   TYPE MODE OWNER:GROUP PATH      e.g.  d 755 root:admin /Applications
// TYPE is d (folder), f (file) or l (symbolic link, written "PATH -> TARGET"); MODE is octal;
// OWNER and GROUP are the system's names or ids; PATH is absolute on the volume.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>

namespace kplatform {

struct HostVolume {
    QString mountPoint; // fixed path ("/", "/Volumes/NAME"); empty: not mounted
    bool startup = false;
};

struct HostDisk {
    QString bsdName;
    QString backingFile; // as stored: relative to the host root or absolute
    QString registryName;
    QString mediaName;
    qint64 size = 0;
    quint32 blockSize = 512;
    bool removable = false;
    bool ejectable = false;
    QString mediaKind = QStringLiteral("block");
    QString protocol = QStringLiteral("SATA");
    bool internal = true;
    QString smartStatus = QStringLiteral("Verified");
    bool diskImage = false;
    QMap<QString, HostVolume> volumes;

    // Absolute path of the backing file (relative names are taken from the host root).
    QString backingPath() const;
    // Size in bytes: `size` when set, else the backing file's size (block devices included).
    qint64 byteSize() const;
};

struct HostSystem {
    QString productName = QStringLiteral("Mac OS X");
    QString productVersion = QStringLiteral("10.9.5");
    QString buildVersion = QStringLiteral("13F34");
    QString processor = QStringLiteral("intel");
    QString computerName = QStringLiteral("Velmora Host");
    QString receipts; // as stored: relative to the host root or absolute; empty: no receipts

    // Absolute path of the receipts file; empty when the system has none.
    QString receiptsPath() const;

    bool isPowerPc() const { return processor.compare(QLatin1String("powerpc"), Qt::CaseInsensitive) == 0; }
};

class HostDescription
{
public:
    HostSystem system;
    QList<HostDisk> disks;

    // Reads <host root>/.host/machine.json (or `path`). A missing file gives an empty
    // description with the default system and ok = true; a file that can't be parsed gives
    // ok = false and the reason in `error`.
    static HostDescription load(bool *ok = nullptr, QString *error = nullptr);
    static HostDescription loadFrom(const QString &path, bool *ok = nullptr, QString *error = nullptr);

    // Writes the description atomically under the lock, then refreshes the dev/ links.
    bool save(QString *error = nullptr) const;
    bool saveTo(const QString &path, QString *error = nullptr) const;

    // Reads, changes and writes the description while holding its lock (program and tools
    // may change it at the same time). `change` returns false to leave the file untouched.
    static bool update(const std::function<bool(HostDescription &)> &change, QString *error = nullptr);

    QJsonObject toJson() const;
    static HostDescription fromJson(const QJsonObject &obj);

    // The disk with that whole-disk BSD name ("disk2"); null when there is none.
    const HostDisk *disk(const QString &wholeBsdName) const;
    HostDisk *disk(const QString &wholeBsdName);

    // The volume entry of "diskNsM" (or of a bare-volume disk "diskN"); null when not recorded.
    const HostVolume *volume(const QString &bsdName) const;

    // The BSD name of the volume mounted at `mountPoint` ("/" for the startup volume); empty if none.
    QString volumeMountedAt(const QString &mountPoint) const;

    // The first free "diskN" name.
    QString nextDiskName() const;

    // Makes <host root>/dev/diskN and dev/rdiskN symbolic links to each disk's backing file and,
    // with removeStale, removes links of disks that are gone. save() and update() do both; load()
    // only adds missing links (a reader with an older view must not remove a newer disk's link).
    // Never touches the machine's own /dev (host root "/").
    void syncDeviceLinks(bool removeStale = true) const;
};

// "disk2s3" -> "disk2"; "/dev/rdisk2" -> "disk2"; "disk2" -> "disk2". Empty when not a disk name.
QString wholeDiskName(const QString &bsdNameOrPath);

} // namespace kplatform
