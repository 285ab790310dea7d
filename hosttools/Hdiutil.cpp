// The stand-in hdiutil: attach adds an image to the host description as a new disk, detach
// removes it, create makes an empty image file of the given size.
#include "HostTool.h"

#include "HostRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace hosttool {

using namespace kplatform;

namespace {

int attach(const QStringList &args)
{
    QString image;
    bool noMount = false;
    for (const QString &a : args) {
        if (a == QLatin1String("-nomount"))
            noMount = true;
        else if (!a.startsWith(QLatin1Char('-')))
            image = a;
    }
    if (image.isEmpty()) {
        err(QStringLiteral("Usage: hdiutil attach <image>\n"));
        return 1;
    }
    const QFileInfo fi(QFileInfo(image).isAbsolute() ? image : QFileInfo(image).absoluteFilePath());
    if (!fi.isFile()) {
        err(QStringLiteral("hdiutil: attach failed - No such file or directory\n"));
        return 1;
    }
    QString name;
    QString error;
    const bool ok = HostDescription::update([&](HostDescription &desc) {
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
    }, &error);
    if (!ok) {
        err(QStringLiteral("hdiutil: attach failed - %1\n").arg(error));
        return 1;
    }
    // One line per device, with the mount point of each volume that mounts (as the system does:
    // a damaged volume stays unmounted).
    auto line = [&](const QString &bsd, const QString &content) {
        QString mp;
        if (!noMount)
            mountVolume(bsd, &mp);
        QString l = QStringLiteral("/dev/%1").arg(bsd).leftJustified(20) + QLatin1Char('\t') + content.leftJustified(32);
        if (!mp.isEmpty())
            l += QLatin1Char('\t') + mp;
        return l.trimmed() + QLatin1Char('\n');
    };
    Target t;
    if (resolveTarget(name, &t)) {
        QString text;
        if (t.map.scheme == MapScheme::None) {
            text += t.bareVolume ? line(name, QStringLiteral("Apple_HFS")) : QStringLiteral("/dev/%1\n").arg(name);
        } else {
            text += QStringLiteral("/dev/%1").arg(name).leftJustified(20) + QLatin1Char('\t')
                    + (t.map.scheme == MapScheme::Gpt ? QStringLiteral("GUID_partition_scheme")
                       : t.map.scheme == MapScheme::Apple ? QStringLiteral("Apple_partition_scheme")
                                                          : QStringLiteral("FDisk_partition_scheme"))
                    + QLatin1Char('\n');
            for (const PartitionEntry &e : t.map.entries)
                if (!e.free && !e.extended)
                    text += line(QStringLiteral("%1s%2").arg(name).arg(e.slice), partitionTypeName(t.map.scheme, e));
        }
        out(text);
    }
    return 0;
}

int detach(const QStringList &args)
{
    QString dev;
    for (const QString &a : args)
        if (!a.startsWith(QLatin1Char('-')))
            dev = a;
    const QString name = wholeDiskName(fixedPath(dev));
    bool found = false;
    QStringList mountPoints;
    QString error;
    HostDescription::update([&](HostDescription &desc) {
        for (int i = 0; i < desc.disks.size(); ++i) {
            if (desc.disks[i].bsdName == name) {
                for (const HostVolume &v : desc.disks[i].volumes)
                    if (v.startup || v.mountPoint == QLatin1String("/"))
                        return false;
                for (const HostVolume &v : desc.disks[i].volumes)
                    if (!v.mountPoint.isEmpty())
                        mountPoints << v.mountPoint;
                desc.disks.removeAt(i);
                found = true;
                return true;
            }
        }
        return false;
    }, &error);
    if (!found) {
        err(QStringLiteral("hdiutil: detach failed - No such file or directory\n"));
        return 1;
    }
    if (!hostRoot().isEmpty())
        for (const QString &mp : mountPoints)
            QDir().rmdir(hostPath(mp));
    out(QStringLiteral("\"%1\" unmounted.\n\"%1\" ejected.\n").arg(name));
    return 0;
}

int create(const QStringList &args)
{
    qint64 size = 0;
    QString path;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("-size") && i + 1 < args.size()) {
            QString s = args[++i].toLower();
            qint64 mult = 1;
            if (s.endsWith(QLatin1Char('k'))) mult = 1024;
            else if (s.endsWith(QLatin1Char('m'))) mult = 1024 * 1024;
            else if (s.endsWith(QLatin1Char('g'))) mult = 1024LL * 1024 * 1024;
            else if (s.endsWith(QLatin1Char('b'))) mult = 512;
            if (mult != 1 || s.endsWith(QLatin1Char('b')))
                s.chop(1);
            size = s.toLongLong() * mult;
        } else if (a.startsWith(QLatin1Char('-'))) {
            if (i + 1 < args.size() && !args[i + 1].startsWith(QLatin1Char('-')) && i + 2 < args.size())
                ++i; // an option's value (-fs HFS+, -volname NAME, -type UDIF ...)
        } else {
            path = a;
        }
    }
    if (path.isEmpty() || size <= 0) {
        err(QStringLiteral("Usage: hdiutil create -size <size> <image>\n"));
        return 1;
    }
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".dmg");
    QFile f(path);
    if (f.exists() || !f.open(QIODevice::WriteOnly) || !f.resize(size)) {
        err(QStringLiteral("hdiutil: create failed - %1\n").arg(f.exists() ? QStringLiteral("File exists") : f.errorString()));
        return 1;
    }
    out(QStringLiteral("created: %1\n").arg(QFileInfo(path).absoluteFilePath()));
    return 0;
}

} // namespace

int hdiutilMain(const QStringList &args)
{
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
