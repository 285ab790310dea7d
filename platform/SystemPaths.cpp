// Resolution of tool paths under the host root, and owners that survive a normal user's run.
#include "SystemPaths.h"

#include "HostRoot.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kplatform {

namespace {

constexpr int kMaxLinks = 40; // as the kernel's limit on links followed in one lookup
const char kOwnerAttr[] = "user.kestrune.owner";

// Gives the host root with its own links resolved, "/" when none is set, and an empty string when
// realpath fails, which resolveSystemPath takes as a missing root.
QString realRoot()
{
    const QString root = hostRoot();
    if (root.isEmpty())
        return QStringLiteral("/");
    char buf[PATH_MAX];
    if (!::realpath(QFile::encodeName(root).constData(), buf))
        return QString();
    return QFile::decodeName(buf);
}

// The slash added to the root keeps a sibling out: with root "/srv/host", "/srv/host/a" is under
// it and "/srv/host2" is not.
bool isUnder(const QString &path, const QString &root)
{
    if (root == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

// The parent of "/a/b" is "/a"; "/a" and "/" both give "/", so going up never yields an empty
// path.
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The root already ends in a slash, so it is treated apart to avoid "//name".
QString joined(const QString &dir, const QString &name)
{
    return dir == QLatin1String("/") ? QLatin1Char('/') + name : dir + QLatin1Char('/') + name;
}

} // namespace

// Walks the path one component at a time with a queue of names still to visit and the folder
// reached so far. Links put their target's names back at the front of the queue, and the place
// reached is compared with the real root at the end. *resolved is written only on success.
bool resolveSystemPath(const QString &path, QString *resolved, QString *error, bool followLast)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (path.isEmpty())
        return fail(QStringLiteral("empty path"));
    const QString root = realRoot();
    if (root.isEmpty())
        return fail(QStringLiteral("the host root %1 does not exist").arg(hostRoot()));

    // A relative path is taken from the current folder; an absolute one names the system's
    // path and goes under the host root (unless it is under it already).
    QString start = path;
    if (!start.startsWith(QLatin1Char('/')))
        start = QDir::currentPath() + QLatin1Char('/') + start;
    else
        start = hostPath(start);
    // The host root as given may itself lie behind links; walk from its real form.
    const QString givenRoot = hostRoot();
    // Swaps the given root for its real form. If "/h" is a link to "/data/h", "/h/etc" becomes
    // "/data/h/etc"; without this the walk would still arrive there, but would spend link steps on
    // the root itself.
    if (!givenRoot.isEmpty() && (start == givenRoot || start.startsWith(givenRoot + QLatin1Char('/'))))
        start = root + start.mid(givenRoot.size());

    // Component by component, as the kernel looks a path up: ".." goes up from the folder
    // reached so far (never from the text), every link on the way is followed and its target
    // walked the same way. A component that doesn't exist stays as its name, and every later
    // one is still looked at (a ".." can lead back to folders that exist, and to links in them).
    // What is reached at the end must lie under the root.
    QStringList pending = start.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The walk starts at the machine's "/" and goes through the root's own components too, so
    // current is above the root for the first steps.
    QString current = QStringLiteral("/");
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // Going up from the root is refused at once, even if later names would lead back in.
            // When the root is "/", ".." simply stays at "/", as in the kernel.
            if (current == root && root != QLatin1String("/"))
                return fail(QStringLiteral("%1: the path leaves the host root").arg(path));
            current = parentOf(current);
            continue;
        }
        const QString next = joined(current, part);
        struct stat st;
        // A failed lstat, whatever the reason, keeps the name and goes on, which is what lets
        // callers resolve files that don't exist yet.
        if (::lstat(QFile::encodeName(next).constData(), &st) != 0) {
            current = next;
            continue;
        }
        // pending is empty only at the last component, so with followLast false a final link stays
        // as itself while links in the middle are still followed. A trailing slash makes no
        // difference, since empty parts were dropped by the split.
        if (S_ISLNK(st.st_mode) && (followLast || !pending.isEmpty())) {
            // Counts links over the whole walk, so a loop such as a -> b -> a ends here with an
            // error: the 41st link is refused.
            if (++links > kMaxLinks)
                return fail(QStringLiteral("%1: too many levels of symbolic links").arg(path));
            QByteArray buf(PATH_MAX, '\0');
            // readlink adds no terminator, so the returned length alone marks the end of the
            // target.
            const ssize_t n = ::readlink(QFile::encodeName(next).constData(), buf.data(), size_t(buf.size()) - 1);
            const QString target = n > 0 ? QFile::decodeName(buf.left(int(n))) : QString();
            if (target.isEmpty())
                return fail(QStringLiteral("%1: unreadable symbolic link").arg(path));
            // The kernel reads an absolute target from the machine's own "/".
            QStringList rest = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            // An absolute target restarts from "/". A relative one goes on from current, which is
            // still the folder holding the link because next was not yet stored in it.
            if (target.startsWith(QLatin1Char('/')))
                current = QStringLiteral("/");
            // The target's names go before the remaining ones. For "/h/a/x" with a -> "b/c", the
            // queue [x] becomes [b, c, x] and the walk reaches "/h/b/c/x".
            pending = rest + pending;
            continue;
        }
        current = next;
    }
    // Only the end point is compared, since an absolute link may pass through folders outside the
    // root and come back. A link to "/etc" ends at the machine's "/etc" and is refused when the
    // root is "/srv/host".
    if (!isUnder(current, root))
        return fail(QStringLiteral("%1: the path leaves the host root").arg(path));
    if (resolved)
        *resolved = current;
    return true;
}

namespace {

// The id of `name` in the host's own account file ("name:...:id:..." lines, the id in field
// `field`), for the accounts a system has beside the well-known ones.
bool idFromHostAccounts(const char *file, int field, const QString &name, uint32_t *id)
{
    // Without a host root set, the account files are not consulted and only the built-in names and
    // numbers count.
    if (hostRoot().isEmpty() || name.isEmpty())
        return false;
    QFile f(hostPath(QLatin1String(file)));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // The colon makes the whole name match: "lp:" doesn't match a line that starts with
    // "lpadmin:".
    const QByteArray wanted = name.toUtf8() + ':';
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.startsWith(wanted))
            continue;
        bool ok = false;
        // For "staff:*:20:" field 2 is "20". A line with too few fields gives an empty value,
        // which fails to parse and leaves *id as it was.
        const uint32_t n = line.split(':').value(field).toUInt(&ok);
        if (ok)
            *id = n;
        // The first line with the name decides, even when its id can't be read; later duplicates
        // are not looked at.
        return ok;
    }
    return false;
}

} // namespace

// Tries a number first, then the table, then the host's account file, so a table entry wins over a
// different id in that file. *uid is written only when true is returned.
bool systemUserId(const QString &name, uint32_t *uid)
{
    static const QHash<QString, uint32_t> users = {
        {QStringLiteral("root"), 0},          {QStringLiteral("daemon"), 1},
        {QStringLiteral("_uucp"), 4},         {QStringLiteral("_lp"), 26},
        {QStringLiteral("_postfix"), 27},     {QStringLiteral("_mcxalr"), 54},
        {QStringLiteral("_pcastagent"), 55},  {QStringLiteral("_serialnumberd"), 58},
        {QStringLiteral("_devdocs"), 59},     {QStringLiteral("_sandbox"), 60},
        {QStringLiteral("_mdnsresponder"), 65}, {QStringLiteral("_ard"), 67},
        {QStringLiteral("_www"), 70},         {QStringLiteral("_eppc"), 71},
        {QStringLiteral("_cvs"), 72},         {QStringLiteral("_svn"), 73},
        {QStringLiteral("_mysql"), 74},       {QStringLiteral("_sshd"), 75},
        {QStringLiteral("_qtss"), 76},        {QStringLiteral("_cyrus"), 77},
        {QStringLiteral("_mailman"), 78},     {QStringLiteral("_appserver"), 79},
        {QStringLiteral("_clamav"), 82},      {QStringLiteral("_amavisd"), 83},
        {QStringLiteral("_jabber"), 84},      {QStringLiteral("_appowner"), 87},
        {QStringLiteral("_windowserver"), 88}, {QStringLiteral("_spotlight"), 89},
        {QStringLiteral("_tokend"), 91},      {QStringLiteral("_securityagent"), 92},
        {QStringLiteral("_calendar"), 93},    {QStringLiteral("_teamsserver"), 94},
        {QStringLiteral("_update_sharing"), 95}, {QStringLiteral("_installer"), 96},
        {QStringLiteral("_atsserver"), 97},   {QStringLiteral("_unknown"), 99},
        {QStringLiteral("_softwareupdate"), 200}, {QStringLiteral("_coreaudiod"), 202},
        {QStringLiteral("_screensaver"), 203}, {QStringLiteral("_locationd"), 205},
        {QStringLiteral("_trustevaluationagent"), 208}, {QStringLiteral("_timezone"), 210},
        {QStringLiteral("_lda"), 211},        {QStringLiteral("_cvmsroot"), 212},
        {QStringLiteral("_usbmuxd"), 213},    {QStringLiteral("_dovecot"), 214},
        {QStringLiteral("_dpaudio"), 215},    {QStringLiteral("_postgres"), 216},
        {QStringLiteral("_krbtgt"), 217},     {QStringLiteral("_kadmin_admin"), 218},
        {QStringLiteral("_kadmin_changepw"), 219}, {QStringLiteral("_devicemgr"), 220},
        {QStringLiteral("_webauthserver"), 221}, {QStringLiteral("_netbios"), 222},
        {QStringLiteral("_warmd"), 224},      {QStringLiteral("_dovenull"), 227},
        {QStringLiteral("_netstatistics"), 228}, {QStringLiteral("nobody"), 4294967294u},
    };
    bool ok = false;
    // Accepts 0 to 4294967295. "501" gives 501, while "-2" doesn't parse as unsigned and goes on
    // to be looked up as a name.
    const uint32_t n = name.toUInt(&ok);
    if (ok) {
        *uid = n;
        return true;
    }
    const auto it = users.constFind(name);
    if (it == users.constEnd())
        return idFromHostAccounts("/private/etc/master.passwd", 2, name, uid);
    *uid = it.value();
    return true;
}

// Same order as systemUserId: number, table, then the group file. The two tables must stay
// separate, as a name can have different ids in them: "_unknown" is 99 in both, but "daemon" or
// "_lp" need not stay equal.
bool systemGroupId(const QString &name, uint32_t *gid)
{
    static const QHash<QString, uint32_t> groups = {
        {QStringLiteral("wheel"), 0},        {QStringLiteral("daemon"), 1},
        {QStringLiteral("kmem"), 2},         {QStringLiteral("sys"), 3},
        {QStringLiteral("tty"), 4},          {QStringLiteral("operator"), 5},
        {QStringLiteral("mail"), 6},         {QStringLiteral("bin"), 7},
        {QStringLiteral("procview"), 8},     {QStringLiteral("procmod"), 9},
        {QStringLiteral("owner"), 10},       {QStringLiteral("everyone"), 12},
        {QStringLiteral("_taskgated"), 13},  {QStringLiteral("group"), 16},
        {QStringLiteral("staff"), 20},       {QStringLiteral("_lp"), 26},
        {QStringLiteral("_postfix"), 27},    {QStringLiteral("_postdrop"), 28},
        {QStringLiteral("certusers"), 29},   {QStringLiteral("_keytabusers"), 30},
        {QStringLiteral("utmp"), 45},        {QStringLiteral("_mdnsresponder"), 65},
        {QStringLiteral("_www"), 70},        {QStringLiteral("_mysql"), 74},
        {QStringLiteral("_sshd"), 75},       {QStringLiteral("admin"), 80},
        {QStringLiteral("_windowserver"), 88}, {QStringLiteral("_spotlight"), 89},
        {QStringLiteral("accessibility"), 90}, {QStringLiteral("_securityagent"), 92},
        {QStringLiteral("_installer"), 96},  {QStringLiteral("_lpadmin"), 98},
        {QStringLiteral("_unknown"), 99},    {QStringLiteral("_lpoperator"), 100},
        {QStringLiteral("_softwareupdate"), 200}, {QStringLiteral("_guest"), 201},
        {QStringLiteral("_coreaudiod"), 202}, {QStringLiteral("_locationd"), 205},
        {QStringLiteral("nobody"), 4294967294u}, {QStringLiteral("nogroup"), 4294967295u},
    };
    bool ok = false;
    const uint32_t n = name.toUInt(&ok);
    if (ok) {
        *gid = n;
        return true;
    }
    const auto it = groups.constFind(name);
    if (it == groups.constEnd())
        return idFromHostAccounts("/private/etc/group", 2, name, gid);
    *gid = it.value();
    return true;
}

// Works out the full new pair of ids, tries to set it on the file itself, and only on a permission
// refusal stores it in the attribute that systemOwner reads.
bool setSystemOwner(const QString &hostFile, int64_t uid, int64_t gid, QString *error)
{
    const QByteArray file = QFile::encodeName(hostFile);
    struct stat st;
    if (::lstat(file.constData(), &st) != 0) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(hostFile, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    uint32_t curUid = st.st_uid;
    uint32_t curGid = st.st_gid;
    // Replaces the lstat ids with the recorded ones, if present, so that changing one id keeps the
    // other. A file held by 501:20 with record "0:0" and a new gid of 80 becomes 0:80, not 501:80.
    // If the call fails, the lstat values remain.
    systemOwner(hostFile, &curUid, &curGid);
    // The 64-bit parameters leave room for both a negative "keep" and large ids: nobody,
    // 4294967294, stays positive and is applied.
    const uint32_t newUid = uid < 0 ? curUid : uint32_t(uid);
    const uint32_t newGid = gid < 0 ? curGid : uint32_t(gid);
    // Once the real owner is set the old record must go, because systemOwner prefers it and would
    // keep reporting the former ids.
    if (::lchown(file.constData(), newUid, newGid) == 0) {
        ::lremovexattr(file.constData(), kOwnerAttr);
        return true;
    }
    // Only EPERM leads to the record; other errors, such as a read-only file system, are reported
    // to the caller.
    if (errno != EPERM) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(hostFile, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The form is "uid:gid" in decimal, for example "0:80"; systemOwner parses exactly this, so
    // both have to change together.
    const QByteArray value = QByteArray::number(newUid) + ':' + QByteArray::number(newGid);
    if (::lsetxattr(file.constData(), kOwnerAttr, value.constData(), size_t(value.size()), 0) != 0) {
        if (error)
            *error = QStringLiteral("%1: the owner can't be set or recorded (%2)")
                         .arg(hostFile, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// Leaves *uid and *gid untouched when it returns false, which setSystemOwner relies on for its
// fallback values.
bool systemOwner(const QString &hostFile, uint32_t *uid, uint32_t *gid)
{
    const QByteArray file = QFile::encodeName(hostFile);
    char buf[64];
    // Two 32-bit ids and the colon take at most 21 bytes, so the buffer holds a valid record. A
    // longer value makes the call fail, and the file's own owner is used.
    const ssize_t n = ::lgetxattr(file.constData(), kOwnerAttr, buf, sizeof buf - 1);
    if (n > 0) {
        const QList<QByteArray> ids = QByteArray(buf, int(n)).split(':');
        bool okU = false, okG = false;
        // A record that isn't exactly two numbers is ignored as a whole, so a recorded uid is
        // never paired with the file's own gid.
        if (ids.size() == 2) {
            const uint32_t u = ids[0].toUInt(&okU);
            const uint32_t g = ids[1].toUInt(&okG);
            if (okU && okG) {
                *uid = u;
                *gid = g;
                return true;
            }
        }
    }
    struct stat st;
    if (::lstat(file.constData(), &st) != 0)
        return false;
    *uid = st.st_uid;
    *gid = st.st_gid;
    return true;
}

} // namespace kplatform
