// Shared set-up of the build tests: a build host (a system root and the installed application) and,
// where a test needs to steer them, stand-in tools replaced by small fakes:
//  - hdiutil: create makes an empty file, attach makes the mount folder and prints the system's
//    attach lines ("VelmoraBootDVD 1" when "VelmoraBootDVD" is taken, the content of
//    <fakes>/mount-name when that file exists), detach logs its arguments to <fakes>/detached and
//    adds the line "written" to the attached image file; the files fail-create, fail-attach and
//    no-volumes-line in <fakes> make it fail or print no mount point; with hold-create or
//    hold-detach, that verb writes <fakes>/started-create (-detach) and waits for <fakes>/gate;
//  - ditto: with the source "/slow" it writes <fakes>/started and blocks until <fakes>/gate is
//    written (a FIFO); any other copy is the real stand-in's.
// Every other tool is the real stand-in.
#pragma once

#include "BuildHost.h"
#include "HfsCheck.h"
#include "HostRoot.h"
#include "PartitionMap.h"
#include "SystemPaths.h"
#include "ThreadBootableTool.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <QRegularExpression>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boottest {

inline QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The name a failed or stopped build keeps its image under ("X.dmg" -> "X-incomplete.dmg").
inline QString incompletePath(const QString &image) {
    const int dot = int(image.lastIndexOf(QLatin1Char('.')));
    return image.left(dot) + QStringLiteral("-incomplete") + image.mid(dot);
}

inline QString realTools() {
    return qEnvironmentVariable("KESTRUNE_BIN_DIR") + QStringLiteral("/hosttools");
}

inline bool writeScript(const QString &path, const QByteArray &text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return false;
    f.close();
    return f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A folder of tools: links to the real stand-ins, with hdiutil and ditto replaced by the fakes.
inline bool makeFakeTools(const QString &dir) {
    QDir().mkpath(dir);
    const QStringList names = QDir(realTools()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        if (name != QLatin1String("hdiutil") && name != QLatin1String("ditto") &&
            !QFile::link(realTools() + QLatin1Char('/') + name, dir + QLatin1Char('/') + name))
            return false;
    const QByteArray fakes = QFile::encodeName(dir);
    const QByteArray real = QFile::encodeName(realTools());
    return writeScript(dir + QStringLiteral("/hdiutil"),
                       "#!/bin/sh\n"
                       "fakes='" +
                           fakes +
                           "'\n"
                           "verb=\"$1\"; shift\n"
                           "for last; do :; done\n"
                           "case \"$verb\" in\n"
                           "create)\n"
                           "  [ -e \"$fakes/fail-create\" ] && { echo 'hdiutil: create failed - Permission "
                           "denied' >&2; exit 1; }\n"
                           "  [ -e \"$fakes/hold-create\" ] && { : > \"$fakes/started-create\"; read line < "
                           "\"$fakes/gate\"; }\n"
                           "  : > \"$KESTRUNE_HOST_ROOT$last\" ;;\n"
                           "attach)\n"
                           "  [ -e \"$fakes/fail-attach\" ] && { echo 'hdiutil: attach failed - not "
                           "recognized' >&2; exit 1; }\n"
                           "  [ -e \"$fakes/no-volumes-line\" ] && { printf "
                           "'/dev/disk9\\tGUID_partition_scheme\\n'; exit 0; }\n"
                           "  name=VelmoraBootDVD\n"
                           "  [ -d \"$KESTRUNE_HOST_ROOT/Volumes/$name\" ] && name='VelmoraBootDVD 1'\n"
                           "  [ -e \"$fakes/mount-name\" ] && name=$(cat \"$fakes/mount-name\")\n"
                           "  mkdir -p \"$KESTRUNE_HOST_ROOT/Volumes/$name\"\n"
                           "  printf '%s' \"$KESTRUNE_HOST_ROOT$last\" > \"$fakes/attached-image\"\n"
                           "  printf "
                           "'/dev/disk9\\tGUID_partition_scheme\\n/dev/disk9s1\\tApple_HFS\\t/Volumes/%s\\n' "
                           "\"$name\" ;;\n"
                           "detach)\n"
                           "  [ -e \"$fakes/hold-detach\" ] && { : > \"$fakes/started-detach\"; read line < "
                           "\"$fakes/gate\"; }\n"
                           "  printf '%s|' \"$@\" >> \"$fakes/detached\"; echo >> \"$fakes/detached\"\n"
                           "  if [ -e \"$fakes/attached-image\" ]; then echo written >> \"$(cat "
                           "\"$fakes/attached-image\")\"; fi ;;\n"
                           "esac\n") &&
           writeScript(dir + QStringLiteral("/ditto"), "#!/bin/sh\n"
                                                       "fakes='" +
                                                           fakes +
                                                           "'\n"
                                                           "if [ \"$2\" = /slow ]; then\n"
                                                           "  : > \"$fakes/started.$$\"\n"
                                                           "  read line < \"$fakes/gate\"\n"
                                                           "  exit 0\n"
                                                           "fi\n"
                                                           "exec '" +
                                                           real + "/ditto' \"$@\"\n");
}

// Lets every fake waiting at the gate FIFO go on (without waiting for a reader).
inline void openGate(const QString &gate) {
    const int fd = ::open(QFile::encodeName(gate).constData(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        (void)!::write(fd, "go\n", 3);
        ::close(fd);
    }
}

// A build host in `dir`/host whose tools are the fakes in `dir`/fakes (fakes false: the real
// stand-ins), a PowerPC Mac when `powerPc`. Sets the executable folder of the build thread.
inline bool makeHost(const QString &dir, const QString &version, bool fakes, QString *error,
                     bool powerPc = false) {
    if (fakes) {
        if (!makeFakeTools(dir + QStringLiteral("/fakes")))
            return false;
        qputenv("KESTRUNE_TOOLS_DIR", QFile::encodeName(dir + QStringLiteral("/fakes")));
    } else {
        qputenv("KESTRUNE_TOOLS_DIR", QFile::encodeName(realTools()));
    }
    buildhost::Options options;
    options.productVersion = version;
    options.powerPc = powerPc;
    QString exe;
    if (!buildhost::makeBuildHost(dir + QStringLiteral("/host"), options, &exe, error))
        return false;
    ThreadBootableTool::SetExecutableFolder(exe);
    return true;
}

// Where the image's HFS+ volume lies: the first HFS+ partition of a map, or the whole file.
inline void volumeRange(const QString &image, quint64 *offset, quint64 *length) {
    *offset = 0;
    *length = 0;
    const kplatform::PartitionMap map = kplatform::readPartitionMap(image, 512);
    for (const kplatform::PartitionEntry &e : map.entries)
        if (!e.free &&
            (e.type == QLatin1String(kplatform::kGptTypeHfsPlus) || e.type == QLatin1String("Apple_HFS"))) {
            *offset = e.startSector * map.blockSize;
            *length = e.sectorCount * map.blockSize;
            return;
        }
}

// The stand-in verifier's verdict on an image's HFS+ volume; *offset is where the volume starts.
inline hfscheck::CheckReport checkImage(const QString &image, quint64 *offset) {
    hfscheck::VolumeLocation where;
    where.path = image.toStdString();
    quint64 length = 0;
    volumeRange(image, offset, &length);
    where.offset = *offset;
    where.length = length;
    return hfscheck::checkVolume(where);
}

// Word `index` (0 to 7) of the Finder info in the volume header of the volume at `offset`: 0 the
// blessed folder, 1 the boot file (0 when it can't be read).
inline quint32 finderInfoWord(const QString &image, quint64 offset, int index) {
    QFile f(image);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(qint64(offset) + 1024 + 80 + 4 * index))
        return 0;
    const QByteArray b = f.read(4);
    return b.size() < 4 ? 0
                        : quint32(uchar(b[0])) << 24 | quint32(uchar(b[1])) << 16 |
                              quint32(uchar(b[2])) << 8 | quint32(uchar(b[3]));
}

// The folder ID that the volume header's Finder info names as blessed (0 when it can't be read).
inline quint32 blessedFolder(const QString &image, quint64 volumeOffset) {
    return finderInfoWord(image, volumeOffset, 0);
}

inline mode_t modeOf(const QString &path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// Every item of a host root but those under `skipped` (fixed paths: where a build may write, such
// as the mounted image, the image's folder, the host description), sorted, one line each: path,
// mode, system owner, and content (a file's SHA-256, a link's target).
inline QStringList hostState(const QString &root, const QStringList &skipped) {
    QStringList state;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(root.size());
        if (std::any_of(skipped.begin(), skipped.end(),
                        [&](const QString &s) { return rel == s || rel.startsWith(s + QLatin1Char('/')); }))
            continue;
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        uint32_t uid = 0, gid = 0;
        kplatform::systemOwner(path, &uid, &gid);
        QString content;
        if (S_ISLNK(st.st_mode)) {
            content = QFile::symLinkTarget(path);
        } else if (S_ISREG(st.st_mode)) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                content = QString::fromLatin1(
                    QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
        }
        state
            << QStringLiteral("%1 %2 %3:%4 %5").arg(rel).arg(st.st_mode, 0, 8).arg(uid).arg(gid).arg(content);
    }
    state.sort();
    return state;
}

// The running system's password data, found in its files without the program's readers: the
// account file's password fields, the "passwd" values of the XML user records, and every planted
// hash ("KZSECRET" and 24 hexadecimal digits) in the directory stores' files, raw (binary records,
// the NetInfo store) or base64-encoded in an XML record's data.
inline QList<QByteArray> plantedSecrets(const QString &root) {
    QList<QByteArray> secrets;
    auto add = [&](const QByteArray &s) {
        if (!s.isEmpty() && s != "*" && !secrets.contains(s))
            secrets << s;
    };
    for (const QByteArray &line : readFile(root + QStringLiteral("/private/etc/master.passwd")).split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (!line.startsWith('#') && fields.size() > 1)
            add(fields[1]);
    }
    static const QRegularExpression hash(QStringLiteral("KZSECRET[0-9a-f]{24}"));
    static const QRegularExpression data(QStringLiteral("<data>\\s*([A-Za-z0-9+/=\\s]+)</data>"));
    static const QRegularExpression passwd(
        QStringLiteral("<key>passwd</key>\\s*<array>\\s*<string>([^<]+)</string>"));
    for (const char *store : {"/private/var/db/dslocal", "/private/var/db/netinfo"}) {
        QDirIterator it(root + QLatin1String(store), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QByteArray bytes = readFile(it.next());
            QString text = QString::fromLatin1(bytes);
            for (auto m = data.globalMatch(text); m.hasNext();)
                text += QString::fromLatin1(
                    QByteArray::fromBase64(m.next().captured(1).remove(QRegularExpression(QStringLiteral("\\s")))
                                               .toLatin1()));
            for (auto m = hash.globalMatch(text); m.hasNext();)
                add(m.next().captured().toLatin1());
            for (auto m = passwd.globalMatch(text); m.hasNext();)
                add(m.next().captured(1).toLatin1());
        }
    }
    return secrets;
}

// The secrets found in a file's data (its holes hold nothing), as they are or base64-encoded.
inline QStringList secretsInImage(const QString &image, const QList<QByteArray> &secrets) {
    QList<QByteArray> forms;
    for (const QByteArray &s : secrets)
        forms << s << s.toBase64();
    QStringList found;
    const int fd = ::open(QFile::encodeName(image).constData(), O_RDONLY);
    if (fd < 0)
        return {QStringLiteral("(the image can't be read)")};
    int longest = 1;
    for (const QByteArray &s : forms)
        longest = qMax(longest, int(s.size()));
    QByteArray buffer;
    off_t pos = 0;
    for (;;) {
        const off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        QByteArray tail;
        for (off_t at = data; at < hole;) {
            buffer.resize(int(qMin<off_t>(hole - at, 1 << 20)));
            const ssize_t n = ::pread(fd, buffer.data(), size_t(buffer.size()), at);
            if (n <= 0)
                break;
            const QByteArray window = tail + buffer.left(int(n));
            for (int i = 0; i < forms.size(); ++i)
                if (window.contains(forms[i]) && !found.contains(QString::fromUtf8(secrets[i / 2])))
                    found << QString::fromUtf8(secrets[i / 2]);
            tail = window.right(longest - 1);
            at += n;
        }
        pos = hole;
    }
    ::close(fd);
    return found;
}

// One build on `thread`, begun by `start` and waited for, as its signals told it.
struct BuildOutcome {
    QString outcome; // "finish+success", "abort" or "failed"
    QString failure;
    QStringList progress; // the CopyInfo texts
    int steps = 0;
    QStringList failedSteps; // the commands that failed and were passed over
    QStringList leftOut;     // the directory data files left out of the image
};
inline BuildOutcome runBuild(ThreadBootableTool &thread, const std::function<void()> &start) {
    BuildOutcome b;
    QObject::connect(&thread, &ThreadBootableTool::CopyInfo, &thread,
                     [&](const QString &t) { b.progress << t; });
    QObject::connect(&thread, &ThreadBootableTool::DataCopyFinish, &thread,
                     [&]() { b.outcome += QStringLiteral("finish"); });
    QObject::connect(&thread, &ThreadBootableTool::SuccessfullyBuildDMG, &thread,
                     [&]() { b.outcome += QStringLiteral("+success"); });
    QObject::connect(&thread, &ThreadBootableTool::DataCopyAbort, &thread,
                     [&]() { b.outcome += QStringLiteral("abort"); });
    QObject::connect(&thread, &ThreadBootableTool::DataCopyFailed, &thread, [&](const QString &t) {
        b.outcome += QStringLiteral("failed");
        b.failure = t;
    });
    QSignalSpy finished(&thread, &QThread::finished);
    start();
    if (!finished.wait(600000))
        qWarning("the build did not end");
    thread.wait();
    QCoreApplication::processEvents(); // the queued signals
    b.steps = thread.StepsRun();
    b.failedSteps = thread.FailedSteps();
    b.leftOut = thread.LeftOutItems();
    return b;
}

} // namespace boottest
