// The stand-ins for the tools that make an image bootable: kextcache (writes a cache file that
// lists the kernel extensions it was given), bless (records the blessed folder and boot files of
// a mounted volume, which hdiutil detach writes into the volume header), vsdbutil (owners on a
// mounted volume) and osascript (the one Finder statement the image scripts send). Every path is
// resolved under the host root; one that leaves it is refused.
#include "HostTool.h"

#include "MountedVolume.h"

#include "HostDescription.h"
#include "HostRoot.h"
#include "SystemFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

namespace hosttool {

using namespace kplatform;
using sysfiles::Errors;
using sysfiles::Kind;

namespace {

bool resolve(const QString &arg, QString *host, Errors &errors) {
    QString error;
    if (!sysfiles::resolveArg(arg, host, &error)) {
        errors.add(error);
        return false;
    }
    return true;
}

// The mount point (fixed path) of the mounted volume that holds `fixed`: the longest one that is
// a prefix of it. Empty when none does.
QString volumeOf(const QString &fixed) {
    const HostDescription desc = HostDescription::load();
    QString best;
    for (const HostDisk &d : desc.disks)
        for (const HostVolume &v : d.volumes) {
            const QString mp = v.mountPoint;
            if (mp.isEmpty())
                continue;
            const bool under =
                mp == QLatin1String("/") || fixed == mp || fixed.startsWith(mp + QLatin1Char('/'));
            if (under && mp.size() > best.size())
                best = mp;
        }
    return best;
}

bool isMountPoint(const QString &fixed) {
    QString p = fixed;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return volumeOf(p) == p;
}

} // namespace

// kextcache [-a arch]... [-k] [-K kernel] [-L] [-N] [-S] [-l] [-n] [-F]
//           [-m | -mkext | -mkext1 | -mkext2 file] [-prelinked-kernel | -c file]
//           [-volume-root dir] [-u | -update-volume dir] [extension-folder | kext]...
//
// Writes each cache it is asked for as a text file: its kind, the kernel, the architectures and
// one line per extension (".kext" folders, their plug-ins included) found in what it was given.
int kextcacheMain(const QStringList &args) {
    Errors errors(QStringLiteral("kextcache"));
    QStringList archs, extensions, caches;
    QString kernel, volumeRoot, updateVolume;
    QStringList kinds;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        auto value = [&]() { return args.value(++i); };
        if (a == QLatin1String("-a") || a == QLatin1String("-arch"))
            archs << value();
        else if (a == QLatin1String("-K") || a == QLatin1String("-kernel"))
            kernel = value();
        else if (a == QLatin1String("-m") || a == QLatin1String("-mkext") || a == QLatin1String("-mkext1") ||
                 a == QLatin1String("-mkext2")) {
            caches << value();
            kinds << QStringLiteral("mkext");
        } else if (a == QLatin1String("-prelinked-kernel") || a == QLatin1String("-c")) {
            caches << value();
            kinds << QStringLiteral("prelinked kernel");
        } else if (a == QLatin1String("-volume-root"))
            volumeRoot = value();
        else if (a == QLatin1String("-u") || a == QLatin1String("-update-volume"))
            updateVolume = value();
        else if (QStringList{"-k", "-L", "-N", "-S", "-l", "-n", "-F", "-q", "-v", "-t", "-z", "-local-root",
                             "-network-root", "-safe-boot", "-all-loaded"}
                     .contains(a))
            continue;
        else if (a.startsWith(QLatin1Char('-'))) {
            errors.add(QStringLiteral("unknown option %1").arg(a));
            return 64;
        } else
            extensions << a;
    }
    if (!updateVolume.isEmpty()) {
        // The volume's own caches, from its own extensions folder.
        volumeRoot = updateVolume;
        extensions << updateVolume + QStringLiteral("/System/Library/Extensions");
        caches << updateVolume +
                      QStringLiteral("/System/Library/Caches/com.apple.kext.caches/Startup/Extensions.mkext");
        kinds << QStringLiteral("mkext");
    }
    if (caches.isEmpty()) {
        errors.add(QStringLiteral("no cache to build (give -m, -mkext2, -prelinked-kernel or -u)"));
        return 64;
    }
    QString rootHost;
    if (!volumeRoot.isEmpty() && !resolve(volumeRoot, &rootHost, errors))
        return errors.exitStatus();
    QString kernelHost;
    if (!kernel.isEmpty()) {
        if (!resolve(kernel, &kernelHost, errors))
            return errors.exitStatus();
        if (sysfiles::kindOf(kernelHost) != Kind::File) {
            errors.add(QStringLiteral("%1: kernel file not found").arg(kernel));
            return errors.exitStatus();
        }
    }
    QStringList found;
    for (const QString &ext : extensions) {
        QString host;
        if (!resolve(ext, &host, errors))
            continue;
        if (sysfiles::kindOf(host) != Kind::Folder) {
            errors.add(QStringLiteral("%1: No such file or directory").arg(ext));
            continue;
        }
        // Names as the system sees them, from the volume root when one is given.
        auto shown = [&](const QString &hostItem) {
            if (!rootHost.isEmpty() && hostItem.startsWith(rootHost + QLatin1Char('/')))
                return hostItem.mid(rootHost.size());
            return sysfiles::systemPath(hostItem);
        };
        if (host.endsWith(QLatin1String(".kext")))
            found << shown(host);
        QDirIterator it(host, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString item = it.next();
            if (item.endsWith(QLatin1String(".kext")))
                found << shown(item);
        }
    }
    if (errors.any())
        return errors.exitStatus();
    found.sort();
    for (int i = 0; i < caches.size(); ++i) {
        QString host;
        if (!resolve(caches[i], &host, errors))
            continue;
        QString text = QStringLiteral("kextcache %1\n").arg(kinds[i]);
        if (!kernel.isEmpty())
            text += QStringLiteral("kernel: %1\n").arg(kernel);
        if (!archs.isEmpty())
            text += QStringLiteral("architectures: %1\n").arg(archs.join(QLatin1Char(' ')));
        for (const QString &k : found)
            text += QStringLiteral("extension: %1\n").arg(k);
        QString error;
        if (!sysfiles::makeParents(host, &error) || !sysfiles::writeFile(host, text.toUtf8(), 0644, &error))
            errors.add(error);
    }
    return errors.exitStatus();
}

// bless --folder DIR [--bootefi FILE] [--bootinfo FILE] [--file FILE] [--setBoot]
//
// Records, for the mounted image volume that holds DIR, the blessed folder and the boot file (the
// EFI booter, else the boot information file, else --file); hdiutil detach writes them into the
// volume header's Finder info. The Open Firmware boot information only serves PowerPC Macs: with
// an EFI booter given, a missing --bootinfo file is reported and the volume is blessed all the
// same, as an Intel-only system has no such file to give.
int blessMain(const QStringList &args) {
    Errors errors(QStringLiteral("bless"));
    QString folder, bootEfi, bootInfo, file;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--folder") || a == QLatin1String("-folder"))
            folder = args.value(++i);
        else if (a == QLatin1String("--bootefi") || a == QLatin1String("-bootefi"))
            bootEfi = args.value(++i);
        else if (a == QLatin1String("--bootinfo") || a == QLatin1String("-bootinfo"))
            bootInfo = args.value(++i);
        else if (a == QLatin1String("--file") || a == QLatin1String("-file"))
            file = args.value(++i);
        else if (a == QLatin1String("--setBoot") || a == QLatin1String("--quiet") ||
                 a == QLatin1String("--verbose"))
            continue;
        else {
            errors.add(QStringLiteral("unknown option %1").arg(a));
            return 64;
        }
    }
    if (folder.isEmpty()) {
        errors.add(QStringLiteral("no folder to bless (give --folder)"));
        return 64;
    }
    QString folderHost;
    if (!resolve(folder, &folderHost, errors))
        return errors.exitStatus();
    if (sysfiles::kindOf(folderHost) != Kind::Folder) {
        errors.add(QStringLiteral("%1: No such directory").arg(folder));
        return errors.exitStatus();
    }
    const QString folderFixed = sysfiles::systemPath(folderHost);
    const QString volume = volumeOf(folderFixed);
    if (volume.isEmpty()) {
        errors.add(QStringLiteral("%1 is not on a mounted volume").arg(folder));
        return errors.exitStatus();
    }
    // Each boot file must lie on the same volume as the folder.
    QString bootFile;
    const QStringList bootFiles = {bootEfi, bootInfo, file};
    for (int k = 0; k < bootFiles.size(); ++k) {
        const QString &given = bootFiles[k];
        if (given.isEmpty())
            continue;
        QString host;
        if (!resolve(given, &host, errors))
            return errors.exitStatus();
        const QString fixed = sysfiles::systemPath(host);
        if (sysfiles::kindOf(host) != Kind::File) {
            if (k == 1 && !bootEfi.isEmpty()) {
                err(QStringLiteral("bless: %1: No such file; no Open Firmware boot information is set\n")
                        .arg(given));
                continue;
            }
            errors.add(QStringLiteral("%1: No such file").arg(given));
            return errors.exitStatus();
        }
        if (volumeOf(fixed) != volume) {
            errors.add(QStringLiteral("%1 is not on the volume of %2").arg(given, folder));
            return errors.exitStatus();
        }
        if (bootFile.isEmpty())
            bootFile = fixed;
    }
    QString error;
    if (!hfswriter::setBlessedFolder(volume, folderFixed, bootFile, &error))
        errors.add(error);
    return errors.exitStatus();
}

// vsdbutil -a | -d | -c PATH: enables, disables or shows owners on a mounted volume.
int vsdbutilMain(const QStringList &args) {
    Errors errors(QStringLiteral("vsdbutil"));
    const QString verb = args.value(0);
    if (args.size() != 2 || !QStringList{"-a", "-d", "-c"}.contains(verb)) {
        std::fprintf(stderr, "usage: vsdbutil -a path | -d path | -c path\n");
        return 64;
    }
    QString host;
    if (!resolve(args[1], &host, errors))
        return errors.exitStatus();
    const QString fixed = sysfiles::systemPath(host);
    if (sysfiles::kindOf(host) != Kind::Folder || !isMountPoint(fixed)) {
        errors.add(QStringLiteral("%1: no such volume").arg(args[1]));
        return errors.exitStatus();
    }
    if (verb == QLatin1String("-c"))
        out(QStringLiteral("Permissions on '%1' are enabled.\n").arg(args[1]));
    return 0;
}

// osascript [-e statement]... [argument...]: the one statement the image scripts send, setting
// "ignore privileges" of a mounted disk, inside a tell block for the Finder. The disk is named in
// quotes, or as (item N of argv) within an "on run argv" handler, which alone names the arguments.
int osascriptMain(const QStringList &args) {
    QStringList statements, argv;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("-e"))
            statements << args.value(++i);
        else
            argv << args[i];
    }
    auto fail = [](const QString &text) {
        err(QStringLiteral("%1\n").arg(text));
        return 1;
    };
    if (statements.isEmpty())
        return fail(QStringLiteral("osascript: no script given (only -e statements are understood)"));
    QStringList body;
    for (const QString &s : statements)
        if (!s.trimmed().isEmpty())
            body << s.trimmed();
    const bool handler = body.value(0) == QLatin1String("on run argv");
    if (handler) {
        if (body.size() < 2 || body.last() != QLatin1String("end run"))
            return fail(QStringLiteral("syntax error: Expected \"end\" but found end of script. (-2741)"));
        body = body.mid(1, body.size() - 2);
    }
    const QRegularExpression setRe(QStringLiteral(
        "^set ignore privileges of disk (?:\\(item (\\d+) of argv\\)|\"([^\"]*)\") to (true|false)$"));
    if (body.size() != 3 || body[0] != QLatin1String("tell application \"Finder\"") ||
        body[2] != QLatin1String("end tell") || !setRe.match(body[1]).hasMatch())
        return fail(QStringLiteral("osascript: syntax error: only the Finder's \"ignore privileges\" of a "
                                   "disk is understood (-2741)"));
    const auto m = setRe.match(body[1]);
    if (!m.captured(1).isEmpty() && !handler)
        return fail(QStringLiteral("execution error: The variable argv is not defined. (-2753)"));
    const QString disk = m.captured(1).isEmpty() ? m.captured(2) : argv.value(m.captured(1).toInt() - 1);
    Errors errors(QStringLiteral("osascript"));
    QString host;
    if (disk.isEmpty() || !resolve(QStringLiteral("/Volumes/") + disk, &host, errors) ||
        !isMountPoint(sysfiles::systemPath(host)) || sysfiles::systemPath(host) == QLatin1String("/"))
        return fail(
            QStringLiteral("execution error: Finder got an error: Can’t get disk \"%1\". (-1728)").arg(disk));
    return 0;
}

} // namespace hosttool
