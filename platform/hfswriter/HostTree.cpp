// Host folder <-> volume tree.
#include "HostTree.h"

#include "SystemPaths.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace hfswriter {

namespace {

QString sysError() {
    return QString::fromLocal8Bit(strerror(errno));
}

QByteArray encoded(const QString &path) {
    return QFile::encodeName(path);
}

uint32_t timeOf(const struct timespec &ts) {
    return hfsTime(int64_t(ts.tv_sec));
}

// Keeps one host file open at a time and reuses it while reads stay on the same item, so reading a
// file in pieces costs one open().
class HostData : public DataSource {
  public:
    explicit HostData(const HostTree &t) : m_tree(t) {}
    ~HostData() override {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool read(uint32_t index, uint64_t offset, char *buf, size_t len, QString *error) override {
        if (index != m_index) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_index = index;
            m_fd = ::open(encoded(m_tree.paths[index]).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (m_fd < 0)
                m_why = sysError();
        }
        // A failed open is remembered with its reason: further reads of the same item skip the
        // open above and report m_why again.
        if (m_fd < 0) {
            *error = m_why;
            return false;
        }
        size_t done = 0;
        while (done < len) {
            const ssize_t n = ::pread(m_fd, buf + done, len - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = sysError();
                return false;
            }
            // End of file before `len` bytes is a failure; without this test the loop would never
            // finish, since pread() would keep returning 0.
            if (n == 0) {
                *error = QStringLiteral("the file became shorter while it was being written");
                return false;
            }
            done += size_t(n);
        }
        return true;
    }

  private:
    const HostTree &m_tree;
    uint32_t m_index = UINT32_MAX;
    int m_fd = -1;
    QString m_why;
};

} // namespace

bool scanHostTree(const QString &dir, HostTree *out, QString *error) {
    *out = HostTree();
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // Files with several links are known by device and inode: the first such file gets group 0,
    // the next new inode group 1, and later names of a seen inode reuse its group.
    std::map<std::pair<dev_t, ino_t>, int32_t> linkGroups;
    auto addItem = [&](const QString &path, uint32_t parent, const QString &name, const struct stat &st) {
        TreeItem it;
        it.parent = parent;
        it.name = name;
        uint32_t uid = st.st_uid, gid = st.st_gid;
        kplatform::systemOwner(path, &uid, &gid);
        it.uid = uid;
        it.gid = gid;
        it.mode = uint16_t(st.st_mode & 07777);
        it.modifyDate = timeOf(st.st_mtim);
        it.createDate = it.modifyDate;
        it.changeDate = timeOf(st.st_ctim);
        it.accessDate = timeOf(st.st_atim);
        if (S_ISDIR(st.st_mode)) {
            it.kind = TreeItem::Folder;
        } else if (S_ISLNK(st.st_mode)) {
            it.kind = TreeItem::Symlink;
            QByteArray target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(encoded(path).constData(), target.data(), size_t(target.size()));
            if (n < 0)
                return fail(QStringLiteral("%1: %2").arg(path, sysError()));
            target.resize(n);
            it.linkTarget = target;
        } else {
            it.kind = TreeItem::File;
            it.size = uint64_t(st.st_size);
            if (st.st_nlink > 1) {
                const auto key = std::make_pair(st.st_dev, st.st_ino);
                auto g = linkGroups.find(key);
                if (g == linkGroups.end())
                    g = linkGroups.emplace(key, int32_t(linkGroups.size())).first;
                it.linkGroup = g->second;
            }
        }
        out->tree.items.push_back(std::move(it));
        out->paths.push_back(path);
        return true;
    };

    struct stat st {};
    if (::lstat(encoded(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(QStringLiteral("%1: not a folder").arg(dir));
    if (!addItem(dir, 0, QString(), st))
        return false;
    // Depth first; each folder's entries in name order.
    std::vector<uint32_t> stack{0};
    // All entries of a popped folder are added before any subfolder is entered. For a root with
    // folders a and b and file c the items are 0 root, 1 a, 2 b, 3 c, and then the contents of a
    // from 4. A parent thus comes before its children, as the tree requires. Subfolders are pushed
    // in reverse so that the first by name is popped first.
    while (!stack.empty()) {
        const uint32_t folder = stack.back();
        stack.pop_back();
        // A copy, because addItem appends to out->paths and could move its elements.
        const QString path = out->paths[folder];
        DIR *d = ::opendir(encoded(path).constData());
        if (!d)
            return fail(QStringLiteral("%1: %2").arg(path, sysError()));
        // Names are gathered and the folder closed before the entries are handled, so a single
        // directory is open however deep the tree is.
        std::vector<QByteArray> names;
        while (const dirent *e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        std::vector<uint32_t> subfolders;
        for (const QByteArray &raw : names) {
            const QString name = QString::fromUtf8(raw);
            const QByteArray childBytes = encoded(path) + '/' + raw;
            const QString child = QFile::decodeName(childBytes);
            // fromUtf8() puts U+FFFD in place of invalid bytes, so a name that was not valid UTF-8
            // does not convert back to the same bytes.
            if (name.toUtf8() != raw)
                return fail(QStringLiteral("%1: the name is not UTF-8").arg(child));
            struct stat cs {};
            if (::lstat(childBytes.constData(), &cs) != 0)
                return fail(QStringLiteral("%1: %2").arg(child, sysError()));
            if (!S_ISDIR(cs.st_mode) && !S_ISREG(cs.st_mode) && !S_ISLNK(cs.st_mode)) {
                out->skipped << QStringLiteral("%1 (not a file, folder or link)").arg(child);
                continue;
            }
            if (!addItem(child, folder, name, cs))
                return false;
            if (S_ISDIR(cs.st_mode))
                subfolders.push_back(uint32_t(out->tree.items.size() - 1));
        }
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            stack.push_back(*it);
    }
    return true;
}

// The result refers to `tree` and must not be used after it is gone.
std::unique_ptr<DataSource> hostDataSource(const HostTree &tree) {
    return std::make_unique<HostData>(tree);
}

std::vector<QString> itemPaths(const Tree &tree) {
    std::vector<QString> paths(tree.items.size());
    // Needs parents before children, so that the parent's path is already built. The root's entry
    // stays empty, and items directly under it get no leading slash.
    for (size_t i = 1; i < tree.items.size(); ++i) {
        const QString &parent = paths[tree.items[i].parent];
        paths[i] = parent.isEmpty() ? tree.items[i].name : parent + QLatin1Char('/') + tree.items[i].name;
    }
    return paths;
}

// Works in two passes: the first creates folders and files with owner-only access so that contents
// can be written, the second applies owners, modes and dates from the last item back to the root.
// A failure returns at once and leaves what was already made in `dir`.
bool extractTree(const VolumeTree &vt, DataSource *data, const QString &dir, QStringList *skipped,
                 QString *error) {
    const Tree &tree = vt.tree;
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const std::vector<QString> rel = itemPaths(tree);
    // An item left out keeps false here, which leaves out its whole subtree: its children see the
    // flag and stay false too.
    std::vector<bool> made(tree.items.size(), false);
    made[0] = true;
    std::map<int32_t, QString> firstLink;
    std::vector<char> buf;
    for (size_t i = 1; i < tree.items.size(); ++i) {
        const TreeItem &it = tree.items[i];
        if (!made[it.parent])
            continue; // inside a folder that was left out
        const QByteArray name = it.name.toUtf8();
        // The limit is in bytes: on Linux NAME_MAX is 255, so 200 letters of two bytes each are
        // too long. The conversion back to QString catches names that UTF-8 can't carry, such as a
        // lone surrogate.
        if (name.isEmpty() || name == "." || name == ".." || name.contains('\0') || name.contains('/') ||
            name.size() > NAME_MAX || QString::fromUtf8(name) != it.name) {
            if (skipped)
                *skipped << QStringLiteral("%1 (a name this host can't hold)").arg(rel[i]);
            continue;
        }
        const QString path = dir + QLatin1Char('/') + rel[i];
        const QByteArray p = encoded(path);
        switch (it.kind) {
        case TreeItem::Folder:
            if (::mkdir(p.constData(), 0700) != 0)
                return fail(QStringLiteral("%1: %2").arg(path, sysError()));
            break;
        case TreeItem::Symlink:
            if (::symlink(it.linkTarget.constData(), p.constData()) != 0)
                return fail(QStringLiteral("%1: %2").arg(path, sysError()));
            break;
        case TreeItem::File: {
            // The first member of a group to get this far is written with its data, and later
            // members become links to it. A member left out for its name is never the link source,
            // as that check comes earlier.
            if (it.linkGroup >= 0) {
                const auto first = firstLink.find(it.linkGroup);
                if (first != firstLink.end()) {
                    if (::link(encoded(first->second).constData(), p.constData()) != 0)
                        return fail(QStringLiteral("%1: %2").arg(path, sysError()));
                    made[i] = true;
                    continue;
                }
                firstLink[it.linkGroup] = path;
            }
            const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
                return fail(QStringLiteral("%1: %2").arg(path, sysError()));
            bool ok = true;
            QString why;
            for (uint64_t at = 0; ok && at < it.size;) {
                // Data moves in pieces of up to 1 MiB: 2.5 MiB takes reads of 1, 1 and 0.5 MiB. A
                // null `data` fails on the first file that has bytes, while empty files need none.
                const size_t n = size_t(std::min<uint64_t>(it.size - at, 1 << 20));
                buf.resize(n);
                ok = data && data->read(uint32_t(i), at, buf.data(), n, &why);
                // Runs of zeros stay holes.
                if (ok && std::all_of(buf.begin(), buf.end(), [](char c) { return c == 0; })) {
                    at += n;
                    continue;
                }
                if (ok && ::pwrite(fd, buf.data(), n, off_t(at)) != ssize_t(n)) {
                    why = sysError();
                    ok = false;
                }
                at += n;
            }
            // Sets the full length, which the writes alone miss when the last piece was zeros and
            // skipped.
            if (ok && ::ftruncate(fd, off_t(it.size)) != 0) {
                why = sysError();
                ok = false;
            }
            ::close(fd);
            if (!ok)
                return fail(QStringLiteral("%1: %2").arg(path, why));
            break;
        }
        }
        made[i] = true;
    }
    // Owners, modes and dates, each folder after its contents (and the root folder last).
    for (size_t k = tree.items.size(); k-- > 0;) {
        // Parents have lower indexes than their children, so counting down finishes a folder's
        // contents before its final mode can deny access to them.
        if (!made[k])
            continue;
        const TreeItem &it = tree.items[k];
        const QString path = k == 0 ? dir : dir + QLatin1Char('/') + rel[k];
        const QByteArray p = encoded(path);
        QString why;
        // An owner the host can neither set nor record (a link's, for a normal user) is listed:
        // the folder no longer holds all of the volume.
        if (!kplatform::setSystemOwner(path, it.uid, it.gid, &why) && skipped)
            *skipped << QStringLiteral("the owner of %1 (%2:%3)")
                            .arg(k ? rel[k] : QStringLiteral("/"))
                            .arg(it.uid)
                            .arg(it.gid);
        // Set after the owner, since changing an owner can clear setuid and setgid bits. Symbolic
        // links are passed over because chmod() would act on their targets.
        if (it.kind != TreeItem::Symlink && ::chmod(p.constData(), it.mode & 07777) != 0)
            return fail(QStringLiteral("%1: %2").arg(path, sysError()));
        struct timespec times[2] = {{unixTime(it.accessDate), 0}, {unixTime(it.modifyDate), 0}};
        if (::utimensat(AT_FDCWD, p.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(QStringLiteral("%1: %2").arg(path, sysError()));
    }
    return true;
}

namespace {

QByteArray &undeletableName() {
    static QByteArray name;
    return name;
}

// Removes `path` and everything in it, following no link and entering no other file system than
// `dev`. A folder is given owner rwx before it is read, so that one the user made read-only can
// be emptied. Goes on past a failure; the first one is kept in *failure.
void removeEntry(const QByteArray &path, dev_t dev, int *failure) {
    auto failed = [&](int e) {
        if (*failure == 0)
            *failure = e;
    };
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        failed(errno);
        return;
    }
    // Compares the last path component before the type is looked at, so a folder of this name
    // stays with all its contents.
    if (!undeletableName().isEmpty() && path.mid(path.lastIndexOf('/') + 1) == undeletableName()) {
        failed(EPERM);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.constData()) != 0)
            failed(errno);
        return;
    }
    // A folder on another device than the starting one is a mount point: it is kept, and EXDEV is
    // noted.
    if (st.st_dev != dev) {
        failed(EXDEV);
        return;
    }
    // Mode 0555 becomes 0755, as just the owner's bits are added. A failed chmod() is not noted
    // here; opendir() or the removals below report what follows from it.
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        ::chmod(path.constData(), (st.st_mode & 07777) | S_IRWXU);
    DIR *d = ::opendir(path.constData());
    if (!d) {
        failed(errno);
        return;
    }
    std::vector<QByteArray> entries;
    while (const dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.push_back(path + '/' + e->d_name);
    ::closedir(d);
    // The directory is closed by now, so the recursion holds no descriptors open and nothing is
    // removed during readdir().
    for (const QByteArray &entry : entries)
        removeEntry(entry, dev, failure);
    // If an entry stayed, this fails too, but the entry's own error came first and is the one
    // kept.
    if (::rmdir(path.constData()) != 0)
        failed(errno);
}

} // namespace

void setUndeletableName(const QString &name) {
    undeletableName() = encoded(name);
}

bool removeTree(const QString &dir, QString *error) {
    const QByteArray path = encoded(dir);
    struct stat st {};
    // A missing `dir` is a failure, not success. The device of `dir` becomes the limit for the
    // walk; if `dir` is a symbolic link, the link alone is removed.
    int failure = ::lstat(path.constData(), &st) == 0 ? 0 : errno;
    if (failure == 0)
        removeEntry(path, st.st_dev, &failure);
    if (failure) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(dir, QString::fromLocal8Bit(strerror(failure)));
        return false;
    }
    return true;
}

} // namespace hfswriter
