// Backups of overwritten volume bytes: saved before a change, put back after an interrupted one.
#include "VolumeBackup.h"

#include "HfsFormat.h"
#include "VolumeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hfswriter {

namespace {

// Saves the old bytes of a volume to a file before a change, and writes them back when that file
// is still there later. A caller saves, changes the volume, then removes the backup; the restore
// runs before the volume's next use. The backup file alone carries the state between these calls.
// Saving returns true only after file and folder are flushed, so if callers wait for that, a
// backup cut short means that no change followed it, and the restore relies on this when it
// discards one.
const QByteArray kMagic = "KZTVOLUMEBACKUP2\n";
const QString kNamePrefix = QStringLiteral("VolumeBackup-");
// A longer line comes back without its newline, which the header check in readBackup takes as cut
// short.
constexpr qint64 kMaxLine = 8192;

QString sysError() {
    return QString::fromLocal8Bit(strerror(errno));
}

// Flushes a folder, so that a file made or removed in it stays so after a crash.
bool syncFolder(const QString &dir) {
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool sameFile(const QString &a, const QString &b) {
    struct stat sa {};
    struct stat sb {};
    // stat follows links, so a link and its target count as one file. A path that can't be
    // examined matches nothing.
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// An empty path means that the header could not be read far enough to name a volume; the restore
// then leaves the file alone.
struct Backup {
    QString path; // of the volume's file or device
    VolumeTarget target;
    std::vector<BackupPiece> pieces;
    bool complete = false;
};

// Reads a backup file of this user (no link is followed). False when it is not one.
bool readBackup(const QString &file, Backup *b) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    QFile f;
    // The checks use the open descriptor, not the name, so the file examined is the one read. Once
    // f has opened it, f closes it too; until then it must be closed by hand.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        !f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    if (f.readLine(kMaxLine) != kMagic)
        return false;
    QByteArray path = f.readLine(kMaxLine);
    const QList<QByteArray> range = f.readLine(kMaxLine).trimmed().split(' ');
    const QByteArray countLine = f.readLine(kMaxLine);
    if (!path.endsWith('\n') || range.size() != 2 || !countLine.endsWith('\n'))
        return true; // cut short in its header
    // Only the newline is taken off: trimming would damage a path that ends in a space.
    path.chop(1);
    b->path = QFile::decodeName(path);
    bool ok1 = false, ok2 = false, ok3 = false;
    b->target = {b->path, range[0].toULongLong(&ok1), range[1].toULongLong(&ok2)};
    const qulonglong count = countLine.trimmed().toULongLong(&ok3);
    if (!ok1 || !ok2 || !ok3)
        return false;
    for (qulonglong i = 0; i < count; ++i) {
        char n[16];
        if (f.read(n, 16) != 16)
            return true;
        const uint64_t len = hfs::be64(n + 8);
        // Checked before the read, so that a damaged length can't ask for a huge buffer or turn
        // negative as a qint64. With 100 bytes left, a length of 101 ends the reading with the
        // backup incomplete.
        if (len > uint64_t(f.size() - f.pos()))
            return true;
        BackupPiece p{hfs::be64(n), f.read(qint64(len))};
        if (uint64_t(p.old.size()) != len)
            return true;
        b->pieces.push_back(std::move(p));
    }
    // Bytes left over after the last piece also make the backup incomplete.
    b->complete = f.atEnd();
    return true;
}

} // namespace

bool saveVolumeBackup(const QString &dir, const VolumeTarget &target, const std::vector<BackupPiece> &pieces,
                      QString *path, QString *error) {
    // mkstemp replaces the six X's in this buffer with the name it made, so the buffer must be
    // writable and is read again afterwards.
    QByteArray tmpl = QFile::encodeName(dir + QLatin1Char('/') + kNamePrefix + QStringLiteral("XXXXXX"));
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("can't make a backup in %1: %2").arg(dir, sysError());
        return false;
    }
    *path = QFile::decodeName(tmpl);
    QFile f;
    bool ok = f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    // The path is made absolute because a later run may start in another working folder.
    const QByteArray head = kMagic + QFile::encodeName(QFileInfo(target.path).absoluteFilePath()) + '\n' +
                            QByteArray::number(qulonglong(target.offset)) + ' ' +
                            QByteArray::number(qulonglong(target.length)) + '\n' +
                            QByteArray::number(qulonglong(pieces.size())) + '\n';
    ok = ok && f.write(head) == head.size();
    for (const BackupPiece &p : pieces) {
        char n[16];
        hfs::put64(n, p.pos);
        hfs::put64(n + 8, uint64_t(p.old.size()));
        ok = ok && f.write(n, 16) == 16 && f.write(p.old) == p.old.size();
    }
    // flush hands Qt's buffer to the system and fsync sends it to the disk; the order matters, and
    // both need the file still open.
    ok = ok && f.flush() && ::fsync(f.handle()) == 0;
    f.close();
    ok = ok && syncFolder(dir);
    if (!ok) {
        QFile::remove(*path);
        if (error)
            *error = QStringLiteral("can't write the backup in %1").arg(dir);
    }
    return ok;
}

void removeVolumeBackup(const QString &path) {
    if (QFile::remove(path))
        syncFolder(QFileInfo(path).path());
}

bool restoreVolumeBackups(const QString &path, const QString &dir, QStringList *restored, QString *error) {
    struct stat st {};
    // lstat doesn't follow a link, so a link in place of the folder counts as no folder.
    if (dir.isEmpty() || ::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
        return true; // no backup folder of this user: nothing to put back
    const QStringList names =
        QDir(dir).entryList({kNamePrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        const QString file = dir + QLatin1Char('/') + name;
        Backup b;
        // One cut short before it names its volume is left alone: whoever's it is, nothing was
        // written on its word.
        if (!readBackup(file, &b) || b.path.isEmpty() || !sameFile(b.path, path))
            continue;
        if (!b.complete) {
            removeVolumeBackup(file); // cut short: its change never began
            continue;
        }
        // The range comes from the backup, but the file is opened by the caller's path, since the
        // saved one may be another name for it.
        VolumeTarget target = b.target;
        target.path = path;
        VolumeFile out;
        QString why;
        bool ok = out.open(target, true, &why);
        // Last piece first: where two pieces overlap, the one saved earlier is written last and
        // wins.
        for (auto p = b.pieces.rbegin(); ok && p != b.pieces.rend(); ++p)
            ok = out.write(p->pos, p->old.constData(), uint64_t(p->old.size()));
        // The old bytes must be on the disk before the backup goes, or a crash in between could
        // lose both.
        ok = ok && out.sync();
        if (!ok) {
            if (error)
                *error = QStringLiteral("%1 holds a change that was interrupted, and its old contents "
                                        "could not be put back from %2%3")
                             .arg(path, file, why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why));
            // The first failure ends the loop, so later backups stay untouched as well.
            return false;
        }
        removeVolumeBackup(file);
        if (restored)
            *restored << file;
    }
    return true;
}

} // namespace hfswriter
