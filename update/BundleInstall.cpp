// Staged installation of a bundle. The staging folder and the place the old bundle is moved to
// are made beside the target (".VelmoraKestrune.app.new-XXXXXX", ".old-XXXXXX"), on the same
// file system, so that the swap is one exchange of names or, where the file system has none, two
// plain renames that can't half happen.
#include "BundleInstall.h"

#include "BundleSignature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kupdate {

namespace {

// The hook lives inside the function, so it is constructed on first use. Until
// setInstallFaultHook() stores something it is empty, and stepAllowed() then lets the step go
// ahead.
InstallFaultHook &faultHook() {
    static InstallFaultHook hook;
    return hook;
}

// A refused step sets errno to EIO, because the callers build their messages from errno just as
// they do after a failed system call. A refused CopyEntry thus reads like an ordinary input/output
// error.
bool stepAllowed(InstallStep step, const QString &path) {
    if (faultHook() && !faultHook()(step, path)) {
        errno = EIO;
        return false;
    }
    return true;
}

// Reads errno as it stands, so it must be called before cleanup or another system call can
// overwrite it.
QString errnoText() {
    return QString::fromLocal8Bit(strerror(errno));
}

bool fail(QString *error, const QString &why) {
    if (error)
        *error = why;
    return false;
}

// Copies the content and permission bits of one plain file. O_EXCL refuses a destination that
// already exists, and O_NOFOLLOW refuses a link at either end. On failure a partly written file
// may remain, which InstallBundle() removes together with the staging folder.
bool copyFile(const QByteArray &from, const QByteArray &to, mode_t mode) {
    const int in = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes is the end of the file and counts as success; a negative count is a read
        // error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write() may take less than it is given. With 65536 bytes in the buffer and 40000
        // written, p moves on by 40000 and the next turn writes the remaining 25536. A write of
        // zero bytes ends the copy as a failure, so the loop can't spin.
        for (const char *p = buffer; n > 0 && ok;) {
            const ssize_t w = ::write(out, p, size_t(n));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            p += w;
            n -= w;
        }
        if (!ok)
            break;
    }
    // The mode given to open() is narrowed by the umask, and writing can clear set-id bits, so the
    // exact bits are set once the content is in. VerifyBundle() compares modes, and a deviation
    // here would make the staged copy fail.
    ok = ok && ::fchmod(out, mode & 07777) == 0;
    // The close() calls below may change errno, which copyTree() still needs for its message.
    const int saved = errno;
    ::close(in);
    // Some file systems report a delayed write error only on close, so a failure here makes the
    // copy fail too.
    if (::close(out) != 0)
        ok = false;
    errno = saved;
    return ok;
}

// Recreates one entry and, for a folder, everything below it. shownPath is the path relative to
// the bundle, used in messages; it is empty only for the bundle folder itself. In that case an
// existing destination is accepted, since freshFolderBeside() has already made the staging folder.
bool copyTree(const QByteArray &from, const QByteArray &to, const QString &shownPath, QString *error) {
    struct stat st;
    if (::lstat(from.constData(), &st) != 0)
        return fail(error, QStringLiteral("%1: %2").arg(shownPath, errnoText()));
    if (!stepAllowed(InstallStep::CopyEntry, shownPath))
        return fail(error, QStringLiteral("%1: %2").arg(shownPath, errnoText()));
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        // readlink() doesn't terminate the text, so one byte is held back for the zero that
        // symlink() needs. The target is copied as text, and a relative link keeps its meaning
        // inside the new tree.
        const ssize_t n = ::readlink(from.constData(), target, sizeof target - 1);
        if (n < 0)
            return fail(error, QStringLiteral("%1: %2").arg(shownPath, errnoText()));
        target[n] = '\0';
        if (::symlink(target, to.constData()) != 0)
            return fail(error, QStringLiteral("%1: %2").arg(shownPath, errnoText()));
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        if (!copyFile(from, to, st.st_mode))
            return fail(error, QStringLiteral("%1: %2").arg(shownPath, errnoText()));
        return true;
    }
    if (!S_ISDIR(st.st_mode))
        return fail(error, QStringLiteral("%1 is neither a file, a folder nor a link").arg(shownPath));
    // Private while it is filled; its own mode once everything is in.
    if (::mkdir(to.constData(), 0700) != 0 && !(errno == EEXIST && shownPath.isEmpty()))
        return fail(error, QStringLiteral("%1: %2").arg(shownPath, errnoText()));
    // Hidden brings in dot files and System brings in broken links and special files. An entry
    // missed here would be absent from the copy, and VerifyBundle() would then reject the staging
    // folder.
    const QStringList names =
        QDir(QFile::decodeName(from))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QByteArray n = QFile::encodeName(name);
        if (!copyTree(from + '/' + n, to + '/' + n,
                      shownPath.isEmpty() ? name : shownPath + QLatin1Char('/') + name, error))
            return false;
    }
    if (::chmod(to.constData(), st.st_mode & 07777) != 0)
        return fail(error, QStringLiteral("%1: %2").arg(shownPath, errnoText()));
    return true;
}

// A fresh, empty folder beside `target` whose name starts with ".NAME.<tag>-".
QString freshFolderBeside(const QString &target, const char *tag) {
    // For "/opt/App.app" and the tag "new" the pattern is "/opt/.App.app.new-XXXXXX". `target`
    // must not end in a slash, because fileName() would then be empty. RestoreLeftoverBundle()
    // searches for the same form of name, so the two must change together.
    const QFileInfo info(target);
    QByteArray pattern = QFile::encodeName(info.path() + QStringLiteral("/.") + info.fileName() +
                                           QLatin1Char('.') + QLatin1String(tag) + QStringLiteral("-XXXXXX"));
    // mkdtemp() replaces the six X in the buffer itself and creates the folder with mode 0700.
    if (!::mkdtemp(pattern.data()))
        return QString();
    return QFile::decodeName(pattern);
}

// lstat() looks at the name itself, so a link whose target is gone still counts as existing.
bool exists(const QString &path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Swaps the two names in one step. False with errno EINVAL where the file system can't.
bool exchange(const QString &a, const QString &b) {
    if (!stepAllowed(InstallStep::Exchange, b)) {
        // Replaces the EIO from stepAllowed(): InstallBundle() falls back to two renames on EINVAL
        // but gives up on EIO.
        errno = EINVAL;
        return false;
    }
    // RENAME_EXCHANGE needs both names to exist, which is why InstallBundle() checks the target
    // first.
    return ::renameat2(AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD, QFile::encodeName(b).constData(),
                       RENAME_EXCHANGE) == 0;
}

} // namespace

void setInstallFaultHook(InstallFaultHook hook) {
    faultHook() = std::move(hook);
}

bool RemoveTree(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // A path that is already gone counts as removed; any other lstat() error is a failure.
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(native.constData()) == 0;
    // A folder without write or search permission can't be emptied: open it up first.
    ::chmod(native.constData(), 0700);
    const QStringList names =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool ok = true;
    // The recursive call stands before `&& ok`, so the remaining entries are still removed after
    // one has failed.
    for (const QString &name : names)
        ok = RemoveTree(path + QLatin1Char('/') + name) && ok;
    return ::rmdir(native.constData()) == 0 && ok;
}

bool RestoreLeftoverBundle(const QString &target, const QByteArray &publicKey) {
    // An existing target is never replaced here, whatever state it is in.
    if (exists(target))
        return false;
    const QFileInfo info(target);
    // Hidden is needed because the names begin with a dot. The suffix is random, so the sorting
    // makes the order repeatable but says nothing about age.
    const QStringList leftovers =
        QDir(info.path())
            .entryList({QLatin1Char('.') + info.fileName() + QStringLiteral(".old-*")},
                       QDir::Dirs | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QString &name : leftovers) {
        const QString old = info.path() + QLatin1Char('/') + name;
        QString why;
        // An empty ".old-" folder, left when the process stopped before the old bundle was moved
        // into it, has no signature and is passed over.
        if (VerifyBundle(publicKey, old, &why) &&
            ::rename(QFile::encodeName(old).constData(), QFile::encodeName(target).constData()) == 0)
            return true;
    }
    return false;
}

bool InstallBundle(const QString &newBundle, const QString &target, const QByteArray &publicKey,
                   QString *error) {
    const QString kept = QStringLiteral(" The installed version was kept.");
    // The result doesn't matter: with or without a leftover, the installation goes on. Doing this
    // first gives a target emptied by an interrupted swap its old bundle back before anything new
    // is tried.
    RestoreLeftoverBundle(target, publicKey);
    const QString staging = freshFolderBeside(target, "new");
    if (staging.isEmpty())
        return fail(
            error,
            QStringLiteral("The new version could not be copied beside %1: %2.").arg(target, errnoText()) +
                kept);
    QString why;
    if (!copyTree(QFile::encodeName(newBundle), QFile::encodeName(staging), QString(), &why)) {
        RemoveTree(staging);
        return fail(error,
                    QStringLiteral("The new version could not be copied beside %1 (%2).").arg(target, why) +
                        kept);
    }
    // The check is made on the staged copy and not on newBundle, because these are the very files
    // that will be renamed into place. `why` completes the sentence, as in "it lacks
    // Contents/Info".
    if (!VerifyBundle(publicKey, staging, &why)) {
        RemoveTree(staging);
        return fail(error,
                    QStringLiteral("The copy of the new version is not intact: it %1.").arg(why) + kept);
    }

    // Where the file system can, the two bundles swap names in one step, so that there is never
    // a moment without a bundle at the target; elsewhere the old one is moved aside first.
    if (exists(target)) {
        if (exchange(staging, target)) {
            // After the exchange the staging name holds the old bundle. The new one is already in
            // place, so a failed removal gives only a warning.
            if (!RemoveTree(staging))
                qWarning("The earlier version at %s could not be removed completely.", qPrintable(staging));
            return true;
        }
        // EINVAL and ENOSYS mean that the exchange isn't supported here, and the two renames below
        // take over. Any other error ends the installation with both names unchanged.
        if (errno != EINVAL && errno != ENOSYS) {
            const QString reason = errnoText();
            RemoveTree(staging);
            return fail(error,
                        QStringLiteral("The new version could not be put in place: %1.").arg(reason) + kept);
        }
    }
    // Stays empty when nothing was installed; the steps below use that to tell whether there is a
    // bundle to put back or remove.
    QString old;
    if (exists(target)) {
        old = freshFolderBeside(target, "old");
        // rename() may replace an empty folder with another folder, so the bundle takes over the
        // name mkdtemp() reserved.
        if (old.isEmpty() || !stepAllowed(InstallStep::MoveOldAside, target) ||
            ::rename(QFile::encodeName(target).constData(), QFile::encodeName(old).constData()) != 0) {
            const QString reason = errnoText();
            RemoveTree(staging);
            if (!old.isEmpty())
                ::rmdir(QFile::encodeName(old).constData());
            return fail(error,
                        QStringLiteral("The installed version could not be moved aside: %1.").arg(reason) +
                            kept);
        }
    }
    // From the rename above until this one succeeds there is no bundle at the target. If the
    // process stops in between, the ".old-" folder stays, and RestoreLeftoverBundle() can put it
    // back on the next run.
    if (!stepAllowed(InstallStep::MoveNewIn, target) ||
        ::rename(QFile::encodeName(staging).constData(), QFile::encodeName(target).constData()) != 0) {
        const QString reason = errnoText();
        // Moving the old bundle back is tried before any cleanup. If that fails as well, the
        // message names the folder that now holds it, so that the user can find it.
        if (!old.isEmpty() &&
            ::rename(QFile::encodeName(old).constData(), QFile::encodeName(target).constData()) != 0)
            return fail(error, QStringLiteral("The new version could not be put in place (%1), and the "
                                              "installed version could not be put back: it is now at %2.")
                                   .arg(reason, old));
        RemoveTree(staging);
        return fail(error,
                    QStringLiteral("The new version could not be put in place: %1.").arg(reason) + kept);
    }
    if (!old.isEmpty() && !RemoveTree(old))
        qWarning("The earlier version at %s could not be removed completely.", qPrintable(old));
    return true;
}

} // namespace kupdate
