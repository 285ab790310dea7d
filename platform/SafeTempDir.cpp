// The temporary folder's safety checks and link-refusing file access.
//
// The folder is checked with lstat, so a symbolic link in its place is seen as a link and never
// followed; its files are opened with O_NOFOLLOW, so a link planted in place of a file is refused.
#include "SafeTempDir.h"

#include "HostRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kplatform {

// The checks build on one lstat result: a missing folder is created and examined again, then link,
// type, owner and mode are tested in that order.
bool ensureSafeTempDir(const QString &dirArg, QString *error)
{
    QString dir = hostPath(dirArg);
    // With a trailing slash lstat would follow a link and report its target, so "/tmp/x/" is cut
    // to "/tmp/x"; a lone "/" is kept.
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    const QByteArray native = QFile::encodeName(dir);
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };

    struct stat st;
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            return fail(QStringLiteral("The temporary folder %1 can't be examined: %2.").arg(dir, QString::fromLocal8Bit(strerror(errno))));
        // Checked before mkpath, which would otherwise create a missing host root along with the
        // parents.
        if (!hostRootExists())
            return fail(QStringLiteral("The host root %1 does not exist.").arg(hostRoot()));
        QDir().mkpath(QFileInfo(dir).absolutePath());
        // EEXIST means something appeared at the path since the lstat above; it isn't an error
        // here because the second lstat feeds the same checks.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return fail(QStringLiteral("The temporary folder %1 can't be created: %2.").arg(dir, QString::fromLocal8Bit(strerror(errno))));
        if (::lstat(native.constData(), &st) != 0)
            return fail(QStringLiteral("The temporary folder %1 can't be examined: %2.").arg(dir, QString::fromLocal8Bit(strerror(errno))));
    }
    if (S_ISLNK(st.st_mode))
        return fail(QStringLiteral("The temporary folder %1 is a symbolic link. It is not used, for safety; remove it and start the program again.").arg(dir));
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("The temporary folder %1 is not a folder. Remove it and start the program again.").arg(dir));
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("The temporary folder %1 belongs to another user. It is not used, for safety; remove it and start the program again.").arg(dir));
    // The mask includes the setuid, setgid and sticky bits, so 01700 is also reset to 0700. chmod
    // follows links, so the link test has to come before it.
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return fail(QStringLiteral("The temporary folder %1 can't be made private: %2.").arg(dir, QString::fromLocal8Bit(strerror(errno))));
    return true;
}

int openNoFollow(const QString &path, int flags, int mode)
{
    return ::open(QFile::encodeName(hostPath(path)).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool openFileNoFollow(QFile &file, QIODevice::OpenMode mode)
{
    int flags = 0;
    // ReadWrite is the ReadOnly and WriteOnly bits together, so it must be tested whole and first;
    // otherwise the WriteOnly branch would take it and reads would fail.
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        flags = O_RDWR | O_CREAT;
    else if (mode & QIODevice::WriteOnly)
        flags = O_WRONLY | O_CREAT;
    else
        flags = O_RDONLY;
    if (mode & QIODevice::Append)
        flags |= O_APPEND | O_CREAT;
    // Plain WriteOnly empties the file, as QFile does by itself; WriteOnly with Append, or
    // ReadWrite, keeps the content unless Truncate is given.
    if ((mode & QIODevice::Truncate) || ((mode & QIODevice::WriteOnly) && !(mode & (QIODevice::Append | QIODevice::ReadOnly))))
        flags |= O_TRUNC;
    const int fd = openNoFollow(file.fileName(), flags, 0600);
    if (fd < 0)
        return false;
    // AutoCloseHandle passes the descriptor to the QFile only when open succeeds, so the failure
    // path closes it here.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

QByteArray readFileNoFollow(const QString &path)
{
    QFile f(path);
    if (!openFileNoFollow(f, QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool removeFileNoFollow(const QString &path)
{
    const QByteArray native = QFile::encodeName(hostPath(path));
    if (::unlink(native.constData()) == 0)
        return true;
    // A file that was already missing counts as removed; other errors give false.
    return errno == ENOENT;
}

} // namespace kplatform
