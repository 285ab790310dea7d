// The stand-in hdiutil.
//   create  makes a raw, sparse disk image (mode 0600) whatever -type asks, with an Apple
//           partition map (-layout SPUD, the default) or none (-layout NONE), and formats its
//           volume with the volume writer.
//   attach  puts back what an interrupted in-place change of the image's volume left in its
//           backup, adds the image to the host description as a new disk and mounts each volume
//           that verifies at "/Volumes/NAME" (under the host root) as a folder holding its tree.
//   detach  writes each such folder's tree back into the image, then removes the folders and
//           the disk.
// Paths on the command line are system paths, resolved under the host root.
#include "HostTool.h"

#include "DiskImage.h"
#include "HostRoot.h"
#include "MountedVolume.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace hosttool {

using namespace kplatform;

namespace {

// Runs one hdiutil verb: hdiutilMain picks create, attach or detach from the first argument and
// passes on the rest. The state that attach and detach share is the saved HostDescription, where
// attach adds a disk entry and detach finds and removes it; create leaves it alone and just makes
// the image. Attach must register the disk before attachLines can resolve and mount its volumes by
// name. Detach goes the other way, writing mounted folders back into the image before the entry
// and the folders go. Failures are told on standard error and return 1.
bool resolvePath(const QString &given, QString *host) {
    QString why;
    if (resolveSystemPath(given, host, &why))
        return true;
    err(QStringLiteral("hdiutil: %1\n").arg(why));
    return false;
}

// Clears a volume's mount point again (a mount whose folder couldn't be filled).
void unmountVolume(const QString &bsd) {
    QString mountPoint;
    // The mount point is copied out before it is cleared, because the folder is removed after the
    // update has ended. An unknown disk or volume returns false and leaves mountPoint empty, so
    // nothing is removed below.
    HostDescription::update([&](HostDescription &desc) {
        HostDisk *d = desc.disk(wholeDiskName(bsd));
        if (!d || !d->volumes.contains(bsd))
            return false;
        mountPoint = d->volumes[bsd].mountPoint;
        d->volumes[bsd].mountPoint.clear();
        return true;
    });
    // A folder is removed just when it lies under /Volumes/ and a host root is set. QDir::rmdir
    // removes an empty directory and fails on one with content, so files left in it stay.
    if (mountPoint.startsWith(QLatin1String("/Volumes/")) && !hostRoot().isEmpty())
        QDir().rmdir(hostPath(mountPoint));
}

// The device lines the system prints for an attached disk, mounting each volume on the way.
QString attachLines(const QString &disk, bool mount, bool readOnly) {
    // Builds the line of one device. Mounting comes first because the mount point, when there is
    // one, forms the last column.
    auto line = [&](const QString &bsd, const QString &content) {
        QString mp;
        if (mount && mountVolume(bsd, &mp)) {
            hfswriter::MountRecord existing;
            Target t;
            const auto hfsPlus = [](VolumeKind k) {
                return k == VolumeKind::HfsPlus || k == VolumeKind::Hfsx || k == VolumeKind::HfsWrapper;
            };
            // An existing mount record means that the folder already stands for this volume, as
            // when an attached image is attached again; filling it again could replace changes
            // made there. Other file systems keep the mount point without a folder being filled.
            if (!hfswriter::loadMountRecord(bsd, &existing) && resolveTarget(bsd, &t) &&
                hfsPlus(t.probe.kind)) {
                QStringList notes;
                QString why;
                hfswriter::VolumeTarget target;
                // The order matters: volumeTarget fills the range that mountAsFolder reads, and
                // the short circuit keeps mountAsFolder from running on a refused volume. Either
                // one leaves its reason in why.
                if (!volumeTarget(t, &target, &why) || !hfswriter::mountAsFolder(bsd, target, mp, &notes, &why)) {
                    err(QStringLiteral("hdiutil: attach: %1 could not be mounted: %2\n").arg(bsd, why));
                    // mountVolume has already recorded the mount point, so it is taken back here;
                    // otherwise the description would show a mounted volume with no tree behind
                    // it. Clearing mp also drops the column from the printed line.
                    unmountVolume(bsd);
                    mp.clear();
                } else {
                    if (!notes.isEmpty())
                        err(QStringLiteral(
                                "hdiutil: attach: %1 is mounted read-only; its folder can't hold: %2\n")
                                .arg(mp, notes.join(QStringLiteral("; "))));
                    // The record is loaded again because the load above found none; mountAsFolder
                    // has run since then. With notes the mount is already read-only, so the flag
                    // is set here just for a folder that could hold the whole tree.
                    if (readOnly && notes.isEmpty() && hfswriter::loadMountRecord(bsd, &existing)) {
                        existing.readOnly = true;
                        hfswriter::saveMountRecord(existing, nullptr);
                    }
                }
            }
        }
        // Columns are padded to fixed widths: "/dev/disk2s1" has 12 characters and gets 8 spaces
        // before the tab. The final trim removes the padding after the content type when no mount
        // point follows.
        QString l = QStringLiteral("/dev/%1").arg(bsd).leftJustified(20) + QLatin1Char('\t') +
                    content.leftJustified(32);
        if (!mp.isEmpty())
            l += QLatin1Char('\t') + mp;
        return l.trimmed() + QLatin1Char('\n');
    };
    Target t;
    if (!resolveTarget(disk, &t))
        return QString();
    // Without a partition map the disk is either one bare volume, which gets a full line and may
    // be mounted, or unrecognised content, which gets its device name alone.
    if (t.map.scheme == MapScheme::None)
        return t.bareVolume ? line(disk, QStringLiteral("Apple_HFS")) : QStringLiteral("/dev/%1\n").arg(disk);
    QString text = QStringLiteral("/dev/%1").arg(disk).leftJustified(20) + QLatin1Char('\t') +
                   (t.map.scheme == MapScheme::Gpt     ? QStringLiteral("GUID_partition_scheme")
                    : t.map.scheme == MapScheme::Apple ? QStringLiteral("Apple_partition_scheme")
                                                       : QStringLiteral("FDisk_partition_scheme")) +
                   QLatin1Char('\n');
    // Free space and extended containers hold no volume of their own. The slice number comes from
    // the map entry and not from the loop position, so skipped entries leave gaps: slice 3 of
    // disk2 is "disk2s3".
    for (const PartitionEntry &e : t.map.entries)
        if (!e.free && !e.extended)
            text += line(QStringLiteral("%1s%2").arg(disk).arg(e.slice), partitionTypeName(t.map.scheme, e));
    return text;
}

// Finds or creates the disk entry for an image, then mounts and lists its volumes. Attaching the
// same image twice reuses the entry, so the image never gets a second disk name this way. When
// several image names are given, the last one counts.
int attach(const QStringList &args) {
    QString image;
    bool noMount = false, quiet = false, readOnly = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("-nomount"))
            noMount = true;
        else if (a == QLatin1String("-quiet"))
            quiet = true;
        else if (a == QLatin1String("-readonly"))
            readOnly = true;
        else if (a == QLatin1String("-owners") && i + 1 < args.size())
            ++i; // owners are always honoured
        else if (a.startsWith(QLatin1Char('-')))
            continue; // -noverify, -noautoopen, ...: nothing to do here
        else
            image = a;
    }
    if (image.isEmpty()) {
        err(QStringLiteral("Usage: hdiutil attach [options] <image>\n"));
        return 1;
    }
    QString host;
    if (!resolvePath(image, &host))
        return 1;
    const QFileInfo fi(host);
    if (!fi.isFile()) {
        err(QStringLiteral("hdiutil: attach failed - No such file or directory\n"));
        return 1;
    }
    // A change of its volume that was interrupted is undone before the image is read.
    QString why;
    if (!restoreInterruptedChanges(QStringLiteral("hdiutil"), fi.absoluteFilePath(), &why)) {
        err(QStringLiteral("hdiutil: attach failed - %1\n").arg(why));
        return 1;
    }
    // An image that is attached already gives its disk again.
    QString name;
    // Canonical paths are compared, so a symbolic link or another spelling of the path finds the
    // same disk. The image is known to exist here, so its canonical path isn't empty and can't
    // match an entry whose backing file is gone, for which Qt returns an empty path.
    for (const HostDisk &d : HostDescription::load().disks)
        if (d.diskImage && QFileInfo(d.backingPath()).canonicalFilePath() == fi.canonicalFilePath())
            name = d.bsdName;
    if (name.isEmpty()) {
        QString error;
        // The disk name is chosen inside the update, from the description being changed, and not
        // from the copy loaded for the search above. It is carried out through name for the
        // mounting step.
        const bool ok = HostDescription::update(
            [&](HostDescription &desc) {
                HostDisk d;
                d.bsdName = desc.nextDiskName();
                d.backingFile = fi.absoluteFilePath();
                d.registryName = QStringLiteral("Apple Disk Image Media");
                d.mediaName = d.registryName;
                d.protocol = QStringLiteral("Disk Image");
                d.smartStatus = QStringLiteral("Not Supported");
                d.diskImage = true;
                d.removable = true;
                d.ejectable = true;
                d.internal = false;
                desc.disks.append(d);
                name = d.bsdName;
                return true;
            },
            &error);
        if (!ok) {
            err(QStringLiteral("hdiutil: attach failed - %1\n").arg(error));
            return 1;
        }
    }
    // This runs after the update because resolveTarget loads the description afresh and must find
    // the new disk in it. It is called even with -quiet, since building the text is what mounts
    // the volumes.
    const QString text = attachLines(name, !noMount, readOnly);
    if (!quiet)
        out(text);
    return 0;
}

// Writes back and removes a whole disk, even when one slice or mount point was named. The steps
// run from refusal to write-back to removal, so a busy disk is turned down before anything
// changes.
int detach(const QStringList &args) {
    QString dev;
    bool quiet = false;
    for (const QString &a : args) {
        if (a == QLatin1String("-quiet"))
            quiet = true;
        else if (!a.startsWith(QLatin1Char('-')))
            dev = a;
    }
    // A device ("/dev/disk2", "disk2s2") or a mount point ("/Volumes/NAME").
    QString name = wholeDiskName(fixedPath(dev));
    // The argument wasn't a device name, so it is looked up as a mount point. cleanPath drops a
    // trailing slash: "/Volumes/Work/" is looked up as "/Volumes/Work", and a volume "disk2s2"
    // found there leads to "disk2".
    if (name.isEmpty() && !dev.isEmpty()) {
        QString mp = QDir::cleanPath(fixedPath(dev));
        name = wholeDiskName(HostDescription::load().volumeMountedAt(mp));
    }
    // The snapshot must outlive the two loops below, since disk points into it. Updates made
    // meanwhile don't show in it.
    const HostDescription before = HostDescription::load();
    const HostDisk *disk = name.isEmpty() ? nullptr : before.disk(name);
    if (!disk) {
        err(QStringLiteral("hdiutil: detach failed - No such file or directory\n"));
        return 1;
    }
    // One startup volume, or one mounted at "/", refuses the whole disk. This has its own loop so
    // that no other volume is written back before the refusal.
    for (auto v = disk->volumes.begin(); v != disk->volumes.end(); ++v) {
        if (v->startup || v->mountPoint == QLatin1String("/")) {
            err(QStringLiteral("hdiutil: detach failed - Resource busy\n"));
            return 1;
        }
    }
    // Each volume mounted as a folder goes back into the image first; a failure keeps everything.
    for (auto v = disk->volumes.begin(); v != disk->volumes.end(); ++v) {
        // A volume without a record has no folder to write back. The record is loaded before the
        // write-back so that a warning can still name the mount point.
        hfswriter::MountRecord r;
        if (!hfswriter::loadMountRecord(v.key(), &r))
            continue;
        QString why, warning;
        // Returning here leaves the disk entry and the folders in place, so the changes in this
        // folder aren't lost. Volumes earlier in the loop have already been written back by then.
        if (!hfswriter::writeBackMount(v.key(), &why, &warning)) {
            err(QStringLiteral("hdiutil: detach failed - %1\n").arg(why));
            return 1;
        }
        if (!warning.isEmpty())
            err(QStringLiteral("hdiutil: detach: %1: %2\n").arg(r.mountPoint, warning));
    }
    QStringList mountPoints;
    QString error;
    HostDescription::update(
        [&](HostDescription &desc) {
            for (int i = 0; i < desc.disks.size(); ++i) {
                if (desc.disks[i].bsdName != name)
                    continue;
                // The mount points are gathered before removeAt drops the entry that holds them.
                // The folders themselves are removed after the update.
                for (const HostVolume &v : desc.disks[i].volumes)
                    if (!v.mountPoint.isEmpty())
                        mountPoints << v.mountPoint;
                desc.disks.removeAt(i);
                return true;
            }
            return false;
        },
        &error);
    // The same limits as in unmountVolume: a host root must be set and the path must lie under
    // /Volumes/. A folder that still has content stays.
    if (!hostRoot().isEmpty())
        for (const QString &mp : mountPoints)
            if (mp.startsWith(QLatin1String("/Volumes/")))
                QDir().rmdir(hostPath(mp));
    if (!quiet)
        out(QStringLiteral("\"%1\" unmounted.\n\"%1\" ejected.\n").arg(name));
    return 0;
}

// -fs names the system's hdiutil takes for HFS Plus.
bool fileSystem(const QString &fs, hfswriter::FormatOptions *f) {
    // Each name sets both flags, so a later -fs fully replaces an earlier one: "JHFSX" followed by
    // "HFS+" ends up neither journaled nor case-sensitive. Letter case is ignored, and an unknown
    // name returns false with the options untouched.
    static const struct {
        const char *name;
        bool journaled, caseSensitive;
    } known[] = {{"HFS+", false, false},
                 {"HFS+J", true, false},
                 {"JHFS+", true, false},
                 {"Journaled HFS+", true, false},
                 {"HFSX", false, true},
                 {"JHFSX", true, true},
                 {"JHFS+X", true, true},
                 {"Case-sensitive HFS+", false, true},
                 {"Case-sensitive Journaled HFS+", true, true}};
    for (const auto &k : known) {
        if (fs.compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0) {
            f->journaled = k.journaled;
            f->caseSensitive = k.caseSensitive;
            return true;
        }
    }
    return false;
}

// Parses the options in one pass, later ones overriding earlier ones, and leaves the making and
// formatting of the image to createDiskImage. Nothing is written until the whole command line has
// been accepted.
int create(const QStringList &args) {
    qint64 size = 0;
    QString path, type = QStringLiteral("UDIF");
    bool quiet = false, overwrite = false;
    hfswriter::ImageLayout layout = hfswriter::ImageLayout::SPUD;
    hfswriter::FormatOptions f;
    // The volume's root folder belongs to the effective user and group unless -uid or -gid says
    // otherwise.
    f.rootUid = uint32_t(::geteuid());
    f.rootGid = uint32_t(::getegid());
    auto bad = [](const QString &why) {
        err(QStringLiteral("hdiutil: create failed - %1\n").arg(why));
        return 1;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        const QString value = hasValue ? args[i + 1] : QString();
        if (a == QLatin1String("-quiet")) {
            quiet = true;
        } else if (a == QLatin1String("-ov")) {
            overwrite = true;
        } else if (!a.startsWith(QLatin1Char('-'))) {
            path = a;
        } else if (!hasValue) {
            // The options tested below each take a value, so this check must stay ahead of them:
            // they step to args[i + 1] without testing again. An unknown option in last place is
            // therefore reported as needing a value.
            return bad(QStringLiteral("option %1 needs a value").arg(a));
        } else if (a == QLatin1String("-size")) {
            ++i;
            // A count of sectors ("100b") or of bytes with an optional unit; a size no file can
            // have is refused, never wrapped around.
            qint64 count = 0;
            // The text before the "b" may carry a unit of its own: "100b" is 100 * 512 = 51200
            // bytes, while "2kb" is 2048 sectors, or 1048576 bytes. Without a "b", "100m" is
            // 104857600 bytes.
            const bool sectors = value.endsWith(QLatin1Char('b'), Qt::CaseInsensitive) &&
                                 parseByteSize(value.chopped(1), &count);
            if (!sectors && !parseByteSize(value, &count))
                return bad(QStringLiteral("invalid size %1").arg(value));
            // The built-in returns true when the product doesn't fit a qint64. With 2^54 sectors
            // the size would be 2^63, one more than the largest value, and is refused.
            if (__builtin_mul_overflow(count, sectors ? 512 : 1, &size))
                return bad(QStringLiteral("invalid size %1: too large").arg(value));
        } else if (a == QLatin1String("-megabytes") || a == QLatin1String("-sectors")) {
            ++i;
            bool ok = false;
            const qint64 n = value.toLongLong(&ok);
            if (!ok || n <= 0)
                return bad(QStringLiteral("invalid size %1").arg(value));
            // The multiplier is 2^20 or 512, so "-megabytes 64" gives 67108864 bytes.
            if (__builtin_mul_overflow(n, a == QLatin1String("-megabytes") ? qint64(1) << 20 : qint64(512), &size))
                return bad(QStringLiteral("invalid size %1: too large").arg(value));
        } else if (a == QLatin1String("-fs")) {
            ++i;
            if (!fileSystem(value, &f))
                return bad(QStringLiteral("the file system %1 is not supported").arg(value));
        } else if (a == QLatin1String("-volname")) {
            f.volumeName = args[++i];
        } else if (a == QLatin1String("-layout")) {
            ++i;
            if (value.compare(QLatin1String("SPUD"), Qt::CaseInsensitive) == 0)
                layout = hfswriter::ImageLayout::SPUD;
            else if (value.compare(QLatin1String("NONE"), Qt::CaseInsensitive) == 0)
                layout = hfswriter::ImageLayout::None;
            else
                return bad(QStringLiteral("the layout %1 is not supported").arg(value));
        } else if (a == QLatin1String("-type")) {
            // Upper case lets "sparse" match the comparisons that choose the suffix. An unknown
            // type isn't refused; it gets ".dmg".
            type = args[++i].toUpper();
        } else if (a == QLatin1String("-uid") || a == QLatin1String("-gid")) {
            ++i;
            uint32_t id = 0;
            const bool ok = a == QLatin1String("-uid") ? systemUserId(value, &id) : systemGroupId(value, &id);
            if (!ok)
                return bad(QStringLiteral("unknown %1 %2").arg(a.mid(1), value));
            (a == QLatin1String("-uid") ? f.rootUid : f.rootGid) = id;
        } else {
            return bad(QStringLiteral("unknown option %1").arg(a));
        }
    }
    // "-size 0" parses without error and is caught here, together with a missing size or path.
    if (path.isEmpty() || size <= 0) {
        err(QStringLiteral("Usage: hdiutil create [-size <size> | -megabytes <n>] [options] <image>\n"));
        return 1;
    }
    // The image file name ends as the type asks; the image is a raw sparse file whatever the type.
    const QString suffix = type == QLatin1String("SPARSE")         ? QStringLiteral(".sparseimage")
                           : type == QLatin1String("SPARSEBUNDLE") ? QStringLiteral(".sparsebundle")
                                                                   : QStringLiteral(".dmg");
    // The test is case-sensitive and looks for the chosen suffix alone: "a.dmg" with type SPARSE
    // becomes "a.dmg.sparseimage". It comes before the path is resolved, so the final name is the
    // one checked and created.
    if (!path.endsWith(suffix))
        path += suffix;
    QString host;
    if (!resolvePath(path, &host))
        return 1;
    QString error;
    if (!hfswriter::createDiskImage(host, quint64(size), layout, overwrite, f, &error))
        return bad(error);
    if (!quiet)
        out(QStringLiteral("created: %1\n").arg(fixedPath(QFileInfo(host).absoluteFilePath())));
    return 0;
}

} // namespace

// value(0) gives an empty string for an empty list, where indexing would be out of range, so a
// call without arguments ends at the unknown verb message.
int hdiutilMain(const QStringList &args) {
    const QString verb = args.value(0);
    if (verb == QLatin1String("attach") || verb == QLatin1String("mount"))
        return attach(args.mid(1));
    if (verb == QLatin1String("detach") || verb == QLatin1String("eject"))
        return detach(args.mid(1));
    if (verb == QLatin1String("create"))
        return create(args.mid(1));
    err(QStringLiteral("hdiutil: unknown verb \"%1\"\n").arg(verb));
    return 1;
}

} // namespace hosttool
