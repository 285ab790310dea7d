// Resolution of the program's fixed paths under the host root.
#include "HostRoot.h"

#include "HostDescription.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace kplatform {

// Maps the program's fixed absolute paths to and from a folder that stands for "/", checks that
// this folder and its description are usable, and finds the helper tools. hostRoot() is the base:
// an empty result means the real root, so the other functions can join strings without doubling
// the slash. hostPath() and fixedPath() are inverses built on it. Nothing is cached, so a changed
// environment variable takes effect at the next call.
QString hostRoot()
{
    QString root = QString::fromLocal8Bit(qgetenv("KESTRUNE_HOST_ROOT"));
    if (root.isEmpty())
        return QString();
    root = QDir::cleanPath(root);
    if (root == QLatin1String("/"))
        return QString();
    return root;
}

// With the root /srv/h, "/dev/rdisk1" and "dev/rdisk1" both become "/srv/h/dev/rdisk1".
QString hostPath(const QString &path)
{
    QString fixed = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    const QString root = hostRoot();
    if (root.isEmpty())
        return fixed;
    // The slash in the comparison keeps a sibling such as /srv/h2 from passing as a path under
    // /srv/h. Returning such paths unchanged makes a second call harmless.
    if (fixed == root || fixed.startsWith(root + QLatin1Char('/')))
        return fixed;
    return root + fixed;
}

QString fixedPath(const QString &resolved)
{
    const QString root = hostRoot();
    if (root.isEmpty())
        return resolved;
    if (resolved == root)
        return QStringLiteral("/");
    // Cutting exactly the root's length leaves the leading slash: "/srv/h/dev/disk1" gives
    // "/dev/disk1".
    if (resolved.startsWith(root + QLatin1Char('/')))
        return resolved.mid(root.size());
    return resolved;
}

bool hostRootExists()
{
    const QString root = hostRoot();
    return root.isEmpty() || QFileInfo(root).isDir();
}

bool checkHostDescription(QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QString root = hostRoot();
    if (!root.isEmpty()) {
        const QFileInfo fi(root);
        if (!fi.exists())
            return fail(QStringLiteral("The host root %1 (KESTRUNE_HOST_ROOT) does not exist. Check the path: "
                                       "the program does not create a host root.").arg(root));
        if (!fi.isDir())
            return fail(QStringLiteral("The host root %1 (KESTRUNE_HOST_ROOT) is not a folder.").arg(root));
    }
    const QString path = hostDescriptionPath();
    // Tested before loading, because loadFrom() treats a missing file as success with a default
    // system.
    if (!QFileInfo::exists(path))
        return fail(QStringLiteral("The host description %1 was not found. Set KESTRUNE_HOST_ROOT to a host root "
                                   "that holds one (scripts/make-demo-host.sh lays one out).").arg(path));
    bool ok = true;
    QString why;
    HostDescription::loadFrom(path, &ok, &why);
    if (!ok) {
        // The message below names the path itself, so a leading "path: " is cut from the reason.
        if (why.startsWith(path + QStringLiteral(": ")))
            why.remove(0, path.size() + 2);
        return fail(QStringLiteral("The host description %1 can't be read: %2.").arg(path, why));
    }
    return true;
}

QString hostDescriptionDir()
{
    return hostPath(QStringLiteral("/.host"));
}

QString hostDescriptionPath()
{
    return hostPath(QStringLiteral("/.host/machine.json"));
}

QString standInToolsDir()
{
    const QString env = QString::fromLocal8Bit(qgetenv("KESTRUNE_TOOLS_DIR"));
    if (!env.isEmpty())
        return QDir::cleanPath(env);
    QString binDir;
    // applicationDirPath() needs an application object; before one exists, the link to the running
    // executable gives the folder.
    if (QCoreApplication::instance())
        binDir = QCoreApplication::applicationDirPath();
    else
        binDir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
    return binDir + QStringLiteral("/hosttools");
}

void prependStandInToolsToPath(const QString &dirArg)
{
    const QString dir = QDir::cleanPath(dirArg.isEmpty() ? standInToolsDir() : dirArg);
    if (!QFileInfo(dir).isDir())
        return;
    const QString path = QString::fromLocal8Bit(qgetenv("PATH"));
    QStringList parts = path.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // Already first: PATH stays as it is, so repeated calls don't make it grow.
    if (!parts.isEmpty() && QDir::cleanPath(parts.first()) == dir)
        return;
    // Dropping later copies before prepending leaves the folder in the list once.
    parts.removeAll(dir);
    parts.prepend(dir);
    qputenv("PATH", parts.join(QLatin1Char(':')).toLocal8Bit());
}

} // namespace kplatform
