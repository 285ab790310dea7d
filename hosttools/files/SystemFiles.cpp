// Copies, mode and owner changes and removals of system paths, never through a link.
//
// Every walk uses lstat and opens files with O_NOFOLLOW: once a tool's argument has been resolved
// under the host root, nothing below it can lead outside. Links with -L (cp) are the exception:
// each target is resolved under the host root again, as an argument would be.
#include "SystemFiles.h"

#include "HostRoot.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysfiles {

namespace {

// Copies, changes, removes and writes items of the host's file system for tools that speak in
// system paths. An argument goes through resolveArg once; the other functions take the resulting
// host path, and systemPath turns it back for messages. The tree functions handle one item, then
// call themselves for each name that entries returns, so the kind of every item is looked up anew
// with lstat. Failures of single items collect in the shared Errors object, which lets a walk go
// on with the siblings and still gives the run a failing exit status. Owners are read and set
// through kplatform, while modes and dates go directly to the host.
QByteArray native(const QString &path) {
    return QFile::encodeName(path);
}

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The names in a folder, "." and ".." left out, sorted (so copies are made in a stable order).
QStringList entries(const QString &dir, QString *error) {
    // The whole list is read and the folder closed before a caller descends, so a deep tree holds
    // no chain of open folders and removeItem doesn't delete from a folder still being read.
    // *error is set only when opening fails; callers pass an empty string and test it afterwards,
    // since an empty list may just be an empty folder.
    QStringList names;
    DIR *d = ::opendir(native(dir).constData());
    if (!d) {
        *error = errnoText();
        return names;
    }
    while (dirent *e = ::readdir(d)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names << name;
    }
    ::closedir(d);
    names.sort();
    return names;
}

QString readLink(const QString &path) {
    QByteArray buf(PATH_MAX, '\0');
    // readlink adds no terminating zero, so the returned count marks the end of the target. A
    // failure gives an empty string.
    const ssize_t n = ::readlink(native(path).constData(), buf.data(), size_t(buf.size()) - 1);
    return n > 0 ? QFile::decodeName(buf.left(int(n))) : QString();
}

void copyDates(const QString &dest, const struct stat &st) {
    // utimensat expects the access time first, then the modification time. The flag on the call
    // dates a link itself, not its target.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, native(dest).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// A normal user can neither give a link another owner nor record one beside it (the host takes
// no extended attribute on a link): such a link keeps the user's own, without an error.
bool setOwner(const QString &path, int64_t uid, int64_t gid, Errors &errors) {
    QString error;
    if (kplatform::setSystemOwner(path, uid, gid, &error))
        return true;
    struct stat st;
    // Only a normal user's failure on a link is forgiven; for root, or for a file or folder, the
    // error is recorded.
    if (::geteuid() != 0 && ::lstat(native(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
        return true;
    errors.add(error);
    return false;
}

void copyOwner(const QString &source, const QString &dest, Errors &errors) {
    // Unsigned 32-bit ids widen to int64_t without turning negative, so no copied id can be
    // mistaken for the -1 that means "keep". When the source's owner can't be read, the
    // destination is left as it is.
    uint32_t uid = 0, gid = 0;
    if (kplatform::systemOwner(source, &uid, &gid))
        setOwner(dest, uid, gid, errors);
}

mode_t currentUmask() {
    // The umask can be read only by setting it, so the old value is put back at once. It belongs
    // to the whole process, not to one thread.
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

// Copies the bytes only; copyItem sets owner, mode and dates afterwards.
bool copyFileData(const QString &source, const QString &dest, const CopyOptions &options, Errors &errors) {
    const int in = ::open(native(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        errors.add(QStringLiteral("%1: %2").arg(systemPath(source), errnoText()));
        return false;
    }
    // With a transform, the whole file is held in memory, because the callback rewrites it in one
    // piece.
    QByteArray data;
    if (options.transform) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(in, buf, sizeof buf)) > 0)
            data.append(buf, int(n));
        // A refusal returns before the destination is touched, so an item already there survives.
        // No error is added here: dropping a file is a valid answer, not a failure.
        if (!options.transform(source, &data)) {
            ::close(in);
            return false;
        }
    }
    // A link or a read-only file in the way is replaced, never written through.
    struct stat dst;
    // Unlinking also detaches the name from any other hard links, whose contents then stay as they
    // were. A folder is left in place, and the open below fails on it and reports the error.
    if (::lstat(native(dest).constData(), &dst) == 0 && !S_ISDIR(dst.st_mode))
        ::unlink(native(dest).constData());
    // The file starts as 0600, so nobody else can open it by its mode while it is half written;
    // copyItem widens the mode at the end.
    const int out =
        ::open(native(dest).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        errors.add(QStringLiteral("%1: %2").arg(systemPath(dest), errnoText()));
        ::close(in);
        return false;
    }
    bool ok = true;
    if (options.transform) {
        ok = ::write(out, data.constData(), size_t(data.size())) == data.size();
    } else {
        char buf[65536];
        ssize_t n;
        while (ok && (n = ::read(in, buf, sizeof buf)) > 0)
            ok = ::write(out, buf, size_t(n)) == n;
    }
    ::close(in);
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(out) != 0)
        ok = false;
    if (!ok) {
        errors.add(QStringLiteral("%1: %2").arg(systemPath(dest), errnoText()));
        return false;
    }
    return true;
}

// The item a link in a copied tree stands for, with -L: its target resolved under the host root.
bool followedItem(const QString &link, QString *target, struct stat *st, Errors &errors) {
    QString error;
    // The link is first turned back into a system path, because the resolver takes paths as seen
    // under the host root. The final true makes it follow the last component too.
    if (!kplatform::resolveSystemPath(systemPath(link), target, &error, true)) {
        errors.add(error);
        return false;
    }
    if (::lstat(native(*target).constData(), st) != 0) {
        errors.add(QStringLiteral("%1: %2").arg(systemPath(link), errnoText()));
        return false;
    }
    return true;
}

} // namespace

bool resolveArg(const QString &arg, QString *hostPath, QString *error, bool followLast) {
    return kplatform::resolveSystemPath(arg, hostPath, error, followLast);
}

QString systemPath(const QString &hostPath) {
    QString root;
    // The root is resolved by the same function as the arguments, so both have the same form when
    // compared, even if the root was given through a link. Without a host root, host path and
    // system path are the same.
    if (kplatform::hostRoot().isEmpty() || !kplatform::resolveSystemPath(QStringLiteral("/"), &root, nullptr))
        return hostPath;
    if (hostPath == root)
        return QStringLiteral("/");
    // The added slash keeps a sibling out: with root "/srv/r", "/srv/r/Volumes/X" becomes
    // "/Volumes/X", but "/srv/r2/a" doesn't match.
    if (hostPath.startsWith(root + QLatin1Char('/')))
        return hostPath.mid(root.size());
    return kplatform::fixedPath(hostPath);
}

void Errors::add(const QString &message) {
    // Counted before the quiet test, so a silent run still ends with exit status 1.
    ++m_count;
    if (!m_quiet)
        std::fprintf(stderr, "%s: %s\n", qPrintable(m_tool), qPrintable(message));
}

Kind kindOf(const QString &hostPath) {
    struct stat st;
    // Any lstat failure reads as Missing, including a parent folder that may not be searched.
    if (::lstat(native(hostPath).constData(), &st) != 0)
        return Kind::Missing;
    if (S_ISLNK(st.st_mode))
        return Kind::Link;
    if (S_ISDIR(st.st_mode))
        return Kind::Folder;
    if (S_ISREG(st.st_mode))
        return Kind::File;
    return Kind::Other;
}

void copyItem(const QString &sourceIn, const QString &dest, const CopyOptions &options, Errors &errors) {
    QString source = sourceIn;
    struct stat st;
    if (::lstat(native(source).constData(), &st) != 0) {
        errors.add(QStringLiteral("%1: %2").arg(systemPath(source), errnoText()));
        return;
    }
    if (S_ISLNK(st.st_mode) && options.followLinks) {
        QString target;
        if (!followedItem(source, &target, &st, errors))
            return;
        // From here on both the path and `st` describe the target, so a link to a folder is copied
        // as a folder and its children are read from the target's path.
        source = target;
    }

    // Reached with a link only when links are not followed. The target text is copied as it
    // stands, so a relative link points relative to its new place.
    if (S_ISLNK(st.st_mode)) {
        const QString target = readLink(source);
        struct stat dst;
        // symlink fails on an existing name, so a file or link in the way goes first. A folder is
        // refused rather than removed with all it holds.
        if (::lstat(native(dest).constData(), &dst) == 0) {
            if (S_ISDIR(dst.st_mode)) {
                errors.add(QStringLiteral("%1: can't replace a folder with a link").arg(systemPath(dest)));
                return;
            }
            ::unlink(native(dest).constData());
        }
        if (::symlink(native(target).constData(), native(dest).constData()) != 0) {
            errors.add(QStringLiteral("%1: %2").arg(systemPath(dest), errnoText()));
            return;
        }
        if (options.preserve) {
            copyOwner(source, dest, errors);
            copyDates(dest, st);
        }
        return;
    }

    if (S_ISDIR(st.st_mode)) {
        struct stat dst;
        // lstat sees a link to a folder as a link, so merging through one is refused. A new folder
        // starts as 0700 so that its children can be written whatever mode it ends with.
        if (::lstat(native(dest).constData(), &dst) == 0) {
            if (!S_ISDIR(dst.st_mode)) {
                errors.add(QStringLiteral("%1: not a folder").arg(systemPath(dest)));
                return;
            }
        } else if (::mkdir(native(dest).constData(), 0700) != 0) {
            errors.add(QStringLiteral("%1: %2").arg(systemPath(dest), errnoText()));
            return;
        }
        QString error;
        const QStringList names = entries(source, &error);
        // An unreadable source folder is reported, yet its copy still gets its mode, owner and
        // dates.
        if (!error.isEmpty())
            errors.add(QStringLiteral("%1: %2").arg(systemPath(source), error));
        for (const QString &name : names)
            copyItem(source + QLatin1Char('/') + name, dest + QLatin1Char('/') + name, options, errors);
        // The folder's own mode, owner and dates last: a read-only mode would block its children,
        // and adding them would change its dates.
        const mode_t mode = options.preserve ? (st.st_mode & 07777) : (st.st_mode & 0777 & ~currentUmask());
        ::chmod(native(dest).constData(), mode);
        if (options.preserve) {
            copyOwner(source, dest, errors);
            copyDates(dest, st);
        }
        return;
    }

    if (!S_ISREG(st.st_mode)) {
        errors.add(QStringLiteral("%1: not a file, folder or link; not copied").arg(systemPath(source)));
        return;
    }
    // Files without `preserve` lose the set-id and sticky bits and pass through the umask: 04755
    // with umask 022 gives 0755, and 0666 gives 0644. Dates come last, after everything that
    // changes the file's contents.
    if (!copyFileData(source, dest, options, errors))
        return;
    // The mode after the owner: a change of owner clears the set-id bits.
    if (options.preserve)
        copyOwner(source, dest, errors);
    ::chmod(native(dest).constData(),
            options.preserve ? (st.st_mode & 07777) : (st.st_mode & 0777 & ~currentUmask()));
    if (options.preserve)
        copyDates(dest, st);
}

// Creates the folders above `hostPath`, not the item itself. It climbs until it meets an existing
// folder and makes the missing ones on the way back: for "/a/b/c" with only "/a" present, it makes
// "/a/b". A link in a parent's place counts as "not a folder".
bool makeParents(const QString &hostPath, QString *error) {
    const int slash = hostPath.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return true;
    const QString parent = hostPath.left(slash);
    struct stat st;
    if (::lstat(native(parent).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        *error = QStringLiteral("%1: not a folder").arg(systemPath(parent));
        return false;
    }
    if (!makeParents(parent, error))
        return false;
    // EEXIST is accepted because another process may have made the folder since the lstat.
    if (::mkdir(native(parent).constData(), 0755) != 0 && errno != EEXIST) {
        *error = QStringLiteral("%1: %2").arg(systemPath(parent), errnoText());
        return false;
    }
    return true;
}

// Tries octal first, then comma-separated clauses. A value above 07777 or a digit 8 or 9 falls
// through and fails as a clause. Clauses read before a bad one stay stored, so apply may be used
// only after a true return.
bool ModeChange::parse(const QString &spec) {
    m_clauses.clear();
    bool ok = false;
    const uint octal = spec.toUInt(&ok, 8);
    if (ok && !spec.isEmpty() && octal <= 07777) {
        m_octal = true;
        m_mode = mode_t(octal);
        return true;
    }
    m_octal = false;
    for (const QString &clause : spec.split(QLatin1Char(','))) {
        int i = 0;
        mode_t who = 0;
        for (; i < clause.size() && QStringLiteral("ugoa").contains(clause[i]); ++i) {
            const QChar c = clause[i];
            // Each class carries its special bit with its rwx bits: set-user-id for u,
            // set-group-id for g, sticky for o. That is how "u+s" yields 04000 alone, once apply
            // masks 06000 with 04700.
            who |= c == QLatin1Char('u')   ? 04700
                   : c == QLatin1Char('g') ? 02070
                   : c == QLatin1Char('o') ? 01007
                                           : 07777;
        }
        // One operator per clause: "u+x-w" fails because "-" is no permission letter. Empty
        // permissions are allowed, so "go=" clears everything for group and others.
        if (i >= clause.size() || !QStringLiteral("+-=").contains(clause[i]))
            return false;
        const QChar op = clause[i++];
        const QString perms = clause.mid(i);
        for (const QChar c : perms)
            if (!QStringLiteral("rwxXst").contains(c))
                return false;
        m_clauses.append({who, op, perms});
    }
    return !m_clauses.isEmpty();
}

mode_t ModeChange::apply(mode_t current, bool isFolder) const {
    if (m_octal)
        return m_mode;
    // Clauses act in order on the running mode. "u+x,go-w" on 0664 first adds 0100, giving 0764,
    // then removes 0022, giving 0744. The file type bits of st_mode are masked off here.
    mode_t mode = current & 07777;
    for (const Clause &c : m_clauses) {
        // Without a class letter the clause applies to all, less the umask: with umask 022, "+w"
        // adds only 0200.
        const mode_t who = c.who ? c.who : (07777 & ~currentUmask());
        mode_t bits = 0;
        // "X" looks at the mode before any clause ran, so "a=rX" turns a 0640 file into 0444, a
        // 0750 file into 0555 and any folder into 0555.
        for (const QChar p : c.perms) {
            if (p == QLatin1Char('r'))
                bits |= 0444;
            else if (p == QLatin1Char('w'))
                bits |= 0222;
            else if (p == QLatin1Char('x'))
                bits |= 0111;
            else if (p == QLatin1Char('X') && (isFolder || (current & 0111)))
                bits |= 0111;
            else if (p == QLatin1Char('s'))
                bits |= 06000;
            else if (p == QLatin1Char('t'))
                bits |= 01000;
        }
        bits &= who;
        if (c.op == QLatin1Char('+'))
            mode |= bits;
        else if (c.op == QLatin1Char('-'))
            mode &= ~bits;
        else
            mode = (mode & ~(who & 07777)) | bits;
    }
    return mode;
}

void changeMode(const QString &hostPath, const ModeChange &change, bool recursive, Errors &errors) {
    struct stat st;
    if (::lstat(native(hostPath).constData(), &st) != 0) {
        errors.add(QStringLiteral("%1: %2").arg(systemPath(hostPath), errnoText()));
        return;
    }
    if (S_ISLNK(st.st_mode))
        return;
    const bool folder = S_ISDIR(st.st_mode);
    // Worked out for each item from its own bits, so a symbolic change can give different results
    // across one tree. A recursive 0500 holds the folder at 0700 during the walk and sets 0500 at
    // the end.
    const mode_t mode = change.apply(st.st_mode, folder);
    // A folder is opened up before its children are reached and closed down after.
    if (::chmod(native(hostPath).constData(), folder && recursive ? (mode | 0700) : mode) != 0) {
        errors.add(QStringLiteral("%1: %2").arg(systemPath(hostPath), errnoText()));
        return;
    }
    if (folder && recursive) {
        QString error;
        for (const QString &name : entries(hostPath, &error))
            changeMode(hostPath + QLatin1Char('/') + name, change, true, errors);
        if (!error.isEmpty())
            errors.add(QStringLiteral("%1: %2").arg(systemPath(hostPath), error));
        ::chmod(native(hostPath).constData(), mode);
    }
}

void changeOwner(const QString &hostPath, int64_t uid, int64_t gid, bool recursive, Errors &errors) {
    QString error;
    struct stat st;
    // The mode has to be read before the owner changes, because afterwards the set-id bits may
    // already be gone.
    const bool known = ::lstat(native(hostPath).constData(), &st) == 0;
    // A folder whose owner can't be changed is not entered; the walk goes on with its siblings.
    if (!setOwner(hostPath, uid, gid, errors))
        return;
    // The host clears the set-id bits of a file whose owner changes; the system's root keeps them.
    if (known && S_ISREG(st.st_mode) && (st.st_mode & 06000))
        ::chmod(native(hostPath).constData(), st.st_mode & 07777);
    if (recursive && kindOf(hostPath) == Kind::Folder) {
        for (const QString &name : entries(hostPath, &error))
            changeOwner(hostPath + QLatin1Char('/') + name, uid, gid, true, errors);
        if (!error.isEmpty())
            errors.add(QStringLiteral("%1: %2").arg(systemPath(hostPath), error));
    }
}

// A link is of kind Link, even when it points at a folder, so only the link is unlinked. Folders
// are first set to 0700 so their owner can list and empty them.
void removeItem(const QString &hostPath, bool recursive, Errors &errors) {
    const Kind kind = kindOf(hostPath);
    if (kind == Kind::Missing) {
        errors.add(QStringLiteral("%1: No such file or directory").arg(systemPath(hostPath)));
        return;
    }
    if (kind == Kind::Folder) {
        if (!recursive) {
            errors.add(QStringLiteral("%1: is a directory").arg(systemPath(hostPath)));
            return;
        }
        ::chmod(native(hostPath).constData(), 0700);
        QString error;
        for (const QString &name : entries(hostPath, &error))
            removeItem(hostPath + QLatin1Char('/') + name, true, errors);
        // A child that could not be removed keeps its folder from being empty, so this fails too
        // and each level above adds its own error.
        if (::rmdir(native(hostPath).constData()) != 0)
            errors.add(QStringLiteral("%1: %2").arg(systemPath(hostPath), errnoText()));
        return;
    }
    if (::unlink(native(hostPath).constData()) != 0)
        errors.add(QStringLiteral("%1: %2").arg(systemPath(hostPath), errnoText()));
}

bool itemStatus(const QString &hostPath, mode_t *mode, uint32_t *uid, uint32_t *gid) {
    struct stat st;
    if (::lstat(native(hostPath).constData(), &st) != 0)
        return false;
    if (mode)
        *mode = st.st_mode;
    // The host's owner is the starting value, and systemOwner may replace it with the recorded
    // one. Each output pointer may be null; the mode includes the file type bits.
    uint32_t u = st.st_uid, g = st.st_gid;
    kplatform::systemOwner(hostPath, &u, &g);
    if (uid)
        *uid = u;
    if (gid)
        *gid = g;
    return true;
}

bool writeFile(const QString &hostPath, const QByteArray &data, mode_t mode, QString *error) {
    struct stat st;
    // The open below refuses a link, so one in the way is removed and a regular file takes its
    // place.
    if (::lstat(native(hostPath).constData(), &st) == 0 && S_ISLNK(st.st_mode))
        ::unlink(native(hostPath).constData());
    const int fd =
        ::open(native(hostPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(systemPath(hostPath), errnoText());
        return false;
    }
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    ::close(fd);
    if (!ok)
        *error = QStringLiteral("%1: %2").arg(systemPath(hostPath), errnoText());
    return ok;
}

} // namespace sysfiles
