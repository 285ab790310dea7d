// diskutil verifyPermissions and repairPermissions: the files of the volume's installed system
// compared with the system's receipts (the host description's), one line per difference, in the
// system tool's words; a repair sets each differing owner, group and mode back.
//
// Only the startup volume holds the host's system. Every receipt path is resolved under the
// volume's own folder, and one that leads out of it (through ".." or a link) is never touched;
// the item itself is never followed when it is a link. Lines are flushed one by one, as the work
// goes, so that a reader of the output file can follow the run.
#include "HostTool.h"

#include "HostRoot.h"
#include "SystemPaths.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace hosttool {

using namespace kplatform;

namespace {

struct Receipt {
    char type = 'f'; // 'd', 'f' or 'l'
    uint mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    QString path; // absolute on the volume
};

void say(const QString &text) {
    out(text);
    std::fflush(stdout);
}

void sayError(const QString &text) {
    err(text);
    std::fflush(stderr);
}

bool readReceipts(const QString &file, QList<Receipt> *receipts, QString *error) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(fixedPath(file), f.errorString());
        return false;
    }
    static const QRegularExpression lineRe(
        QStringLiteral("^([dfl])\\s+([0-7]{1,4})\\s+([^\\s:]+):(\\S+)\\s+(/.*)$"));
    int number = 0;
    while (!f.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const auto m = lineRe.match(line);
        Receipt r;
        bool ok = m.hasMatch();
        if (ok) {
            r.type = m.captured(1).at(0).toLatin1();
            r.mode = m.captured(2).toUInt(nullptr, 8);
            r.path = m.captured(5).trimmed();
            if (r.type == 'l') {
                const int arrow = r.path.indexOf(QLatin1String(" -> "));
                if (arrow > 0)
                    r.path = r.path.left(arrow).trimmed();
            }
            const QStringList parts = r.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            ok = systemUserId(m.captured(3), &r.uid) && systemGroupId(m.captured(4), &r.gid) &&
                 !parts.isEmpty() && !parts.contains(QStringLiteral(".")) &&
                 !parts.contains(QStringLiteral(".."));
        }
        if (!ok) {
            *error = QStringLiteral("%1, line %2: not a receipt").arg(fixedPath(file)).arg(number);
            return false;
        }
        receipts->append(r);
    }
    return true;
}

char typeOf(mode_t mode) {
    if (S_ISDIR(mode))
        return 'd';
    if (S_ISLNK(mode))
        return 'l';
    if (S_ISREG(mode))
        return 'f';
    return '?';
}

// "drwxr-xr-x", "-rwsr-xr-x", "drwxrwxrwt" as ls shows them.
QString modeText(char type, uint mode) {
    QString s;
    s += type == 'f' ? QLatin1Char('-') : type == '?' ? QLatin1Char('-') : QLatin1Char(type);
    const char *rwx = "rwx";
    for (int who = 0; who < 3; ++who) {
        const uint bits = (mode >> (6 - 3 * who)) & 7;
        s += bits & 4 ? QLatin1Char(rwx[0]) : QLatin1Char('-');
        s += bits & 2 ? QLatin1Char(rwx[1]) : QLatin1Char('-');
        const bool x = bits & 1;
        const bool special = who == 0 ? (mode & 04000) : who == 1 ? (mode & 02000) : (mode & 01000);
        if (special)
            s += QLatin1Char(who == 2 ? (x ? 't' : 'T') : (x ? 's' : 'S'));
        else
            s += x ? QLatin1Char('x') : QLatin1Char('-');
    }
    return s;
}

QString typeName(char type) {
    switch (type) {
    case 'd':
        return QStringLiteral("a folder");
    case 'l':
        return QStringLiteral("a symbolic link");
    case 'f':
        return QStringLiteral("a file");
    default:
        return QStringLiteral("a special file");
    }
}

bool isUnder(const QString &path, const QString &root) {
    if (root == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

// Checks (and with `repair`, mends) one item. Returns false when a repair failed.
bool checkItem(const Receipt &r, const QString &volumeFolder, const QString &volumeRoot, bool repair) {
    const QString shown = r.path.mid(1); // the system names items from the volume's root
    QString file, why;
    if (!resolveSystemPath(volumeFolder + r.path, &file, &why, false) || !isUnder(file, volumeRoot)) {
        say(QStringLiteral("Skipped \"%1\": it leads outside the volume\n").arg(shown));
        return true;
    }
    const QByteArray name = QFile::encodeName(file);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return true; // not installed (or removed since): nothing to compare
    const char type = typeOf(st.st_mode);
    const uint mode = st.st_mode & 07777;
    uint32_t uid = st.st_uid, gid = st.st_gid;
    systemOwner(file, &uid, &gid);

    // A link's own mode means nothing, and its owner can't always be recorded here: a link is
    // checked for being one.
    const bool compareRights = r.type != 'l' && type == r.type;
    const bool userDiffers = compareRights && uid != r.uid;
    const bool groupDiffers = compareRights && gid != r.gid;
    const bool modeDiffers = type != r.type || (compareRights && mode != r.mode);
    if (userDiffers)
        say(QStringLiteral("User differs on \"%1\", should be %2, user is %3.\n")
                .arg(shown)
                .arg(r.uid)
                .arg(uid));
    if (groupDiffers)
        say(QStringLiteral("Group differs on \"%1\", should be %2, group is %3.\n")
                .arg(shown)
                .arg(r.gid)
                .arg(gid));
    if (modeDiffers)
        say(QStringLiteral("Permissions differ on \"%1\"; should be %2 , they are %3 .\n")
                .arg(shown, modeText(r.type, r.type == 'l' ? 0755 : r.mode),
                     modeText(type, type == 'l' ? 0755 : mode)));
    if (!repair || !(userDiffers || groupDiffers || modeDiffers))
        return true;

    if (type != r.type) {
        sayError(QStringLiteral("Could not repair \"%1\": it is %2, should be %3\n")
                     .arg(shown, typeName(type), typeName(r.type)));
        return false;
    }
    // Owner first: a change of owner clears the set-id bits that the mode then puts back.
    if ((userDiffers || groupDiffers) &&
        !setSystemOwner(file, userDiffers ? int64_t(r.uid) : -1, groupDiffers ? int64_t(r.gid) : -1, &why)) {
        sayError(QStringLiteral("Could not repair \"%1\": %2\n").arg(shown, why));
        return false;
    }
    const bool modeNow =
        ::lstat(name.constData(), &st) == 0 && typeOf(st.st_mode) == r.type && (st.st_mode & 07777) == r.mode;
    if (!modeNow && ::fchmodat(AT_FDCWD, name.constData(), r.mode, AT_SYMLINK_NOFOLLOW) != 0) {
        sayError(QStringLiteral("Could not repair \"%1\": %2\n")
                     .arg(shown, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    say(QStringLiteral("Repaired \"%1\"\n").arg(shown));
    return true;
}

} // namespace

int permissionsMain(const QStringList &args, bool repair) {
    const QString verb = repair ? QStringLiteral("repairPermissions") : QStringLiteral("verifyPermissions");
    if (args.isEmpty()) {
        err(QStringLiteral("Usage:  diskutil %1 MountPoint|DiskIdentifier|DeviceNode\n").arg(verb));
        return 1;
    }
    Target t;
    if (!resolveTarget(args.last(), &t)) {
        err(QStringLiteral("Could not find disk: %1\n").arg(args.last()));
        return 1;
    }
    if (!t.isVolume() || t.mountPoint.isEmpty()) {
        err(QStringLiteral("Error: -69842: The volume must be mounted\n"));
        return 1;
    }
    const QString volumeName = t.probe.name.isEmpty() ? QStringLiteral("Untitled") : printableName(t.probe.name);
    say(QStringLiteral("Started verify/repair permissions on %1 %2\n").arg(t.bsd, volumeName));
    const QString failed = QStringLiteral("Error: -69841: Permissions verify/repair failed: %1\n");
    // The host's system is installed on the startup volume, and only there.
    if (!(t.startup || t.mountPoint == QLatin1String("/"))) {
        sayError(failed.arg(QStringLiteral("no Mac OS X system is installed on this volume")));
        return 1;
    }
    const QString receiptsFile = t.desc.system.receiptsPath();
    if (receiptsFile.isEmpty()) {
        sayError(failed.arg(QStringLiteral("the system on this volume has no receipts")));
        return 1;
    }
    QList<Receipt> receipts;
    QString why;
    if (!readReceipts(receiptsFile, &receipts, &why)) {
        sayError(failed.arg(QStringLiteral("the receipts can't be read (%1)").arg(why)));
        return 1;
    }
    QString volumeRoot;
    if (!resolveSystemPath(t.mountPoint, &volumeRoot, &why)) {
        sayError(failed.arg(why));
        return 1;
    }
    const QString volumeFolder = t.mountPoint == QLatin1String("/") ? QString() : t.mountPoint;
    int unrepaired = 0;
    for (const Receipt &r : receipts)
        if (!checkItem(r, volumeFolder, volumeRoot, repair))
            ++unrepaired;
    say(repair ? QStringLiteral("Permissions repair complete\n")
               : QStringLiteral("Permissions verification complete\n"));
    say(QStringLiteral("Finished verify/repair permissions on %1 %2\n").arg(t.bsd, volumeName));
    return unrepaired ? 1 : 0;
}

} // namespace hosttool
