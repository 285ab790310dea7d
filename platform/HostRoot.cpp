// Resolution of the program's fixed paths under the host root.
#include "HostRoot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace kplatform {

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

QString hostPath(const QString &path)
{
    QString fixed = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    const QString root = hostRoot();
    if (root.isEmpty())
        return fixed;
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
    if (resolved.startsWith(root + QLatin1Char('/')))
        return resolved.mid(root.size());
    return resolved;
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
    if (!parts.isEmpty() && QDir::cleanPath(parts.first()) == dir)
        return;
    parts.removeAll(dir);
    parts.prepend(dir);
    qputenv("PATH", parts.join(QLatin1Char(':')).toLocal8Bit());
}

} // namespace kplatform
