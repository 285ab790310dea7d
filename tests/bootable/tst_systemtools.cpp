// The stand-in tools that act on system paths, run as the image scripts run them, on a host root
// of their own: no path leaves the root (one table over every tool), copies keep what the
// system's tools keep, recursive changes never follow a link, kextcache lists what it was given,
// sw_vers answers the host's version, and the system-root generator lays out what its listing says.
#include "HfsTestReader.h"
#include "HostDescription.h"
#include "SystemPaths.h"
#include "TestFixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Run = testfix::ToolRun;

// name, mode, owner and content of everything under `dir`: what must not change.
QStringList snapshot(const QString &dir) {
    // `dir` itself is not among the lines, only what lies below it, and times are not recorded, so
    // two snapshots can agree although a date changed.
    QStringList lines;
    // Without QDir::System a link whose target is missing would be passed over. Subdirectories
    // alone, without FollowSymlinks, lists a linked folder as an entry but does not descend into
    // it.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // lstat, not stat, so a link is described by its own mode and owner and not by those of
        // its target.
        struct stat st;
        ::lstat(QFile::encodeName(path).constData(), &st);
        // The real owner is the starting value. systemOwner gets pointers to both numbers and can
        // put the owner the host is meant to show in their place.
        uint32_t uid = st.st_uid, gid = st.st_gid;
        kplatform::systemOwner(path, &uid, &gid);
        QFile f(path);
        QByteArray sum;
        // Only regular files are opened, because opening a link would read its target. Folders and
        // links therefore end in an empty sum.
        if (S_ISREG(st.st_mode) && f.open(QIODevice::ReadOnly))
            sum = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
        lines << QStringLiteral("%1 %2 %3:%4 %5")
                     .arg(path)
                     .arg(st.st_mode, 0, 8)
                     .arg(uid)
                     .arg(gid)
                     .arg(QString::fromLatin1(sum));
    }
    // Directory order is not specified, so the lines are sorted to let two snapshots of an
    // unchanged tree compare equal.
    lines.sort();
    return lines;
}

} // namespace

// All cases share one host root that initTestCase builds once, and Qt Test runs the slots in the
// order they are declared. Most cases work in a subtree of their own (/src and /dst, /cp, /tree),
// so a new case should choose a fresh folder too. /Users/x/file and the disk9 entry of the host
// description are shared and must outlive the case that uses them. A slot ending in _data supplies
// the rows for the slot of the same name without that ending.
class TestSystemTools : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_root;    // the host root
    QString m_outside; // beside it, never to be touched
    QString m_sibling; // beside it too, named as the root with "-x" after it
    QString m_tools;

    // Arguments are passed on unchanged, so paths in them are written as the host sees them
    // ("/Users/x/file"). Passing a host() result here would name the root twice.
    Run tool(const QString &name, const QStringList &args) {
        return testfix::runStandInTool(name, args, m_root);
    }

    // Plain concatenation: "/Users/x" becomes "<temp>/host/Users/x". The argument needs its
    // leading slash, and neither ".." nor links are resolved.
    QString host(const QString &fixed) const { return m_root + fixed; }

    // Creates missing parent folders and replaces an existing file. The check macros return from
    // this helper alone, so after a failure in here the calling test is marked failed but still
    // runs on.
    void write(const QString &fixed, const QByteArray &data, int mode = 0644) {
        QDir().mkpath(QFileInfo(host(fixed)).path());
        QFile f(host(fixed));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
        f.close();
        // The mode is set explicitly because the one given at creation is cut by the umask, and
        // set-id bits such as 04755 have to arrive whole.
        QCOMPARE(::chmod(QFile::encodeName(host(fixed)).constData(), mode), 0);
    }

    // Gives the type bits along with the permissions, for the path itself and not a link's target.
    // Callers mask with 07777 for permissions or use S_ISLNK for the type; 0 means lstat failed,
    // as for a missing path.
    static mode_t modeOf(const QString &path) {
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
    }

  private slots:
    // Qt Test calls this once before the first case, and a failed check here keeps the others from
    // running.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // KESTRUNE_BIN_DIR has to be set to the folder that holds hosttools. Looking for ditto at
        // once turns a wrong setting into one clear failure that shows the path tried.
        m_tools = qEnvironmentVariable("KESTRUNE_BIN_DIR") + QStringLiteral("/hosttools");
        QVERIFY2(QFileInfo::exists(m_tools + QStringLiteral("/ditto")), qPrintable(m_tools));
        m_root = m_dir.path() + QStringLiteral("/host");
        m_outside = m_dir.path() + QStringLiteral("/outside");
        QDir().mkpath(m_outside);
        QFile secret(m_outside + QStringLiteral("/secret"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("not the host's\n");
        secret.close();

        // A mounted image volume, and a link planted in the host that leads out of it.
        for (const char *d :
             {"/Volumes/Img/System/Library/CoreServices", "/System/Library/Extensions", "/Users/x"})
            QVERIFY(QDir().mkpath(host(QLatin1String(d))));
        // Counted from /Users/x, the three ".." reach /Users, the host root and the temporary
        // folder, and "outside" there is m_outside.
        QVERIFY(QFile::link(QStringLiteral("../../../outside"), host(QStringLiteral("/Users/x/out"))));
        // Links that lead out only once a missing component and ".." are taken as the kernel
        // takes them, one in the host and one in the mounted volume; and one to the root's sibling.
        QVERIFY(QFile::link(m_outside, host(QStringLiteral("/escape"))));
        // There is no "nx" in the volume. With "nx/.." cancelled the link names /Volumes/Img/out,
        // which is itself a link to m_outside, so the way out takes two hops.
        QVERIFY(QFile::link(QStringLiteral("nx/../out"), host(QStringLiteral("/Volumes/Img/l"))));
        QVERIFY(QFile::link(m_outside, host(QStringLiteral("/Volumes/Img/out"))));
        // "<temp>/host-x" begins with the very text "<temp>/host", so a check that compares
        // prefixes without the separating slash would take it for a path inside the root.
        m_sibling = m_root + QStringLiteral("-x");
        QDir().mkpath(m_sibling);
        // The sibling needs a real file of this name, or the rows that read from it could fail
        // merely because nothing is there.
        QFile::copy(m_outside + QStringLiteral("/secret"), m_sibling + QStringLiteral("/secret"));
        QVERIFY(QFile::link(m_sibling, host(QStringLiteral("/Users/x/sibling"))));
        write(QStringLiteral("/Users/x/file"), "inside\n");
        // Set before the description is saved, since neither save() here nor load() in the later
        // version case is told a path.
        qputenv("KESTRUNE_HOST_ROOT", QFile::encodeName(m_root));
        // Declares /Volumes/Img as a mounted disk image without attaching one: disk9 is backed by
        // images/img.dmg, the same file that is written below as /images/img.dmg. Its content is
        // 4096 zero bytes, so it serves as a backing file by name and not as a readable volume.
        kplatform::HostDescription desc;
        kplatform::HostDisk disk;
        disk.bsdName = QStringLiteral("disk9");
        disk.backingFile = QStringLiteral("images/img.dmg");
        disk.diskImage = true;
        disk.volumes.insert(QStringLiteral("disk9"),
                            kplatform::HostVolume{QStringLiteral("/Volumes/Img"), false});
        desc.disks << disk;
        QDir().mkpath(host(QStringLiteral("/images")));
        write(QStringLiteral("/images/img.dmg"), QByteArray(4096, '\0'));
        QString error;
        QVERIFY2(desc.save(&error), qPrintable(error));
    }

    // Every stand-in that takes a path refuses one that leaves the host root, through a planted
    // link, through "..", through a missing component and ".." before a link (in the host and
    // in a mounted volume) or to the root's sibling, and leaves everything outside as it was.
    void escapesAreRefused_data() {
        // Each way of leaving the root is crossed with each tool and argument position, so a new
        // tool needs one row() line per path argument and a new escape one entry in `forms`.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("args");
        const QString viaLink = QStringLiteral("/Users/x/out/secret");
        // "/Users/.." is the host root and the next ".." the temporary folder, which leaves
        // outside/secret.
        const QString viaDots = QStringLiteral("/Users/../../outside/secret");
        const QString inside = QStringLiteral("/Users/x/file");
        // In the third form "nx" does not exist: once "/nx/.." is cancelled the path is
        // /escape/secret, and /escape is an absolute link to m_outside.
        const std::pair<const char *, QString> forms[] = {
            {"link", viaLink},
            {"dots", viaDots},
            {"missing dots link", QStringLiteral("/nx/../escape/secret")},
            {"volume link", QStringLiteral("/Volumes/Img/l/secret")},
            {"sibling", QStringLiteral("/Users/x/sibling/secret")}};
        for (const auto &[how, path] : forms) {
            // The first word of `name` is the program to run and the rest is only a label: "cp -R
            // destination" with "link" runs cp and titles the row "cp -R destination link".
            auto row = [&](const char *name, const QStringList &args) {
                QTest::addRow("%s %s", name, how)
                    << QString::fromLatin1(name).section(QLatin1Char(' '), 0, 0) << args;
            };
            // In the rows with two paths the other one lies within the root, so the refusal can
            // only be due to the path under test.
            row("cp source", {path, QStringLiteral("/Users/x/copy")});
            row("cp destination", {inside, path});
            row("cp -R destination", {QStringLiteral("-R"), QStringLiteral("/Users/x"), path});
            row("ditto source", {QStringLiteral("-rsrc"), path, QStringLiteral("/Users/x/copy")});
            row("ditto destination", {QStringLiteral("-rsrc"), inside, path});
            row("mv source", {QStringLiteral("-f"), path, QStringLiteral("/Users/x/moved")});
            row("mv destination", {QStringLiteral("-f"), QStringLiteral("/Users/x/file"), path});
            // The folder to be made does not exist yet, so the refusal has to come from the
            // existing part of the path in front of it.
            row("mkdir", {QStringLiteral("-p"), path + QStringLiteral("/new")});
            row("rm", {QStringLiteral("-rf"), path});
            row("chmod", {QStringLiteral("-R"), QStringLiteral("777"), path});
            row("chown", {QStringLiteral("-R"), QStringLiteral("daemon:admin"), path});
            row("chgrp", {QStringLiteral("-R"), QStringLiteral("admin"), path});
            row("kextcache extensions", {QStringLiteral("-m"), QStringLiteral("/Users/x/cache"), path});
            row("kextcache cache",
                {QStringLiteral("-m"), path, QStringLiteral("/System/Library/Extensions")});
            row("bless", {QStringLiteral("--folder"), path});
            row("vsdbutil", {QStringLiteral("-a"), path});
            // The suffix makes this secret.dmg, a name not yet present outside, so an image
            // wrongly created there would show up as a new entry.
            row("hdiutil create",
                {QStringLiteral("create"), QStringLiteral("-megabytes"), QStringLiteral("8"),
                 QStringLiteral("-fs"), QStringLiteral("HFS+"), QStringLiteral("-volname"),
                 QStringLiteral("X"), path + QStringLiteral(".dmg")});
            row("hdiutil attach",
                {QStringLiteral("attach"), QStringLiteral("-owners"), QStringLiteral("on"), path});
        }
        // A source whose last name is "..", copied into the root: the copy would land beside it.
        QTest::addRow("cp dot-dot source into the root")
            << QStringLiteral("cp") << QStringList{QStringLiteral("-R"), QStringLiteral("/Users/.."), QStringLiteral("/")};
        // /Users/x/.. is /Users and so inside the root, but its last name joined to the
        // destination "/" gives "/..", the folder around the root.
        QTest::addRow("mv dot-dot source into the root")
            << QStringLiteral("mv") << QStringList{QStringLiteral("/Users/x/.."), QStringLiteral("/")};
        // The disk name is the way out here: counted from /Volumes, "../../outside" goes up to the
        // root, then to the temporary folder, then into m_outside.
        QTest::addRow("osascript dots")
            << QStringLiteral("osascript")
            << QStringList{QStringLiteral("-e"),
                           QStringLiteral("on run argv"),
                           QStringLiteral("-e"),
                           QStringLiteral("tell application \"Finder\""),
                           QStringLiteral("-e"),
                           QStringLiteral("set ignore privileges of disk (item 1 of argv) to false"),
                           QStringLiteral("-e"),
                           QStringLiteral("end tell"),
                           QStringLiteral("-e"),
                           QStringLiteral("end run"),
                           QStringLiteral("../../outside")};
    }
    void escapesAreRefused() {
        QFETCH(QString, name);
        QFETCH(QStringList, args);
        // snapshot() leaves out the folder it is given, so the names in the temporary folder are
        // added. They reveal anything new that lands directly beside the root, as the ".." sources
        // would.
        const auto outside = [&] {
            return snapshot(m_outside) + snapshot(m_sibling) +
                   QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        };
        // Has to be taken before the tool runs; calling the same lambda afterwards reads the disk
        // afresh.
        const QStringList before = outside();
        const Run r = tool(name, args);
        // A negative code does not count as a refusal; the tool has to have ended with a positive
        // one.
        QVERIFY2(r.code > 0, qPrintable(r.err));
        // The message is checked as well, because a missing file or a bad option would also give a
        // positive code without showing that the root was guarded.
        QVERIFY2(r.err.contains(QLatin1String("leaves the host root")), qPrintable(r.err));
        QCOMPARE(outside(), before);
        // A refused mv must not have removed its source, and the following rows use this file
        // again.
        QVERIFY(QFile::exists(host(QStringLiteral("/Users/x/file"))));
    }

    // osascript takes a script as the system's does: argv is named only inside an "on run argv"
    // handler, which must be closed; the disk must be a mounted volume.
    void osascriptScripts_data() {
        // `disk` becomes the script's first argument, and an empty one means that no argument is
        // passed.
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<QString>("disk");
        QTest::addColumn<QString>("error"); // "" when it succeeds
        const QString tell = QStringLiteral("tell application \"Finder\"");
        const QString byArgv = QStringLiteral("set ignore privileges of disk (item 1 of argv) to false");
        const QString end = QStringLiteral("end tell");
        const QString run = QStringLiteral("on run argv"), endRun = QStringLiteral("end run");
        QTest::newRow("argv in a run handler") << QStringList{run, tell, byArgv, end, endRun} << "Img" << "";
        QTest::newRow("argv without a handler")
            << QStringList{tell, byArgv, end} << "Img" << "The variable argv is not defined";
        QTest::newRow("handler not closed") << QStringList{run, tell, byArgv, end} << "Img" << "Expected";
        // The disk is named in the script itself, so this row needs neither the handler nor an
        // argument.
        QTest::newRow("disk named in quotes")
            << QStringList{tell, QStringLiteral("set ignore privileges of disk \"Img\" to false"), end} << ""
            << "";
        // The expected text has a typographic apostrophe, so a message with the plain ASCII one
        // would not match.
        QTest::newRow("no such disk") << QStringList{run, tell, byArgv, end, endRun} << "None"
                                      << "Can’t get disk";
    }
    void osascriptScripts() {
        QFETCH(QStringList, statements);
        QFETCH(QString, disk);
        QFETCH(QString, error);
        // Every statement gets its own -e, and the disk follows them all, where the script reads
        // it as item 1 of argv.
        QStringList args;
        for (const QString &s : statements)
            args << QStringLiteral("-e") << s;
        if (!disk.isEmpty())
            args << disk;
        const Run r = tool(QStringLiteral("osascript"), args);
        // Success is expected exactly when no error text is given. The next check then passes for
        // any output, since every string contains the empty one.
        QCOMPARE(r.code == 0, error.isEmpty());
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
    }

    // ditto keeps modes (set-id bits too), owners, links and dates, and merges into a folder.
    void dittoKeepsTheTree() {
        write(QStringLiteral("/src/bin/tool"), "#!/bin/sh\n", 04755);
        write(QStringLiteral("/src/etc/conf"), "x=1\n", 0640);
        QVERIFY(QFile::link(QStringLiteral("bin/tool"), host(QStringLiteral("/src/current"))));
        // -h makes chown act on the link /src/current itself; without it the owner of bin/tool
        // would change.
        QCOMPARE(
            tool(QStringLiteral("chown"), {QStringLiteral("-h"), QStringLiteral("daemon:admin"),
                                           QStringLiteral("/src/etc/conf"), QStringLiteral("/src/current")})
                .code,
            0);
        QCOMPARE(
            tool(QStringLiteral("chmod"), {QStringLiteral("04755"), QStringLiteral("/src/bin/tool")}).code,
            0);
        // Access and modification time, both 1000000000 seconds after the epoch. This has to
        // follow the write of the file, which would set the modification time to now.
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(host(QStringLiteral("/src/etc/conf"))).constData(), old, 0);
        // Puts a file into the destination beforehand, to tell merging from replacing.
        write(QStringLiteral("/dst/keep"), "kept\n");

        const Run r = tool(QStringLiteral("ditto"),
                           {QStringLiteral("-rsrc"), QStringLiteral("/src"), QStringLiteral("/dst")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(QFile::exists(host(QStringLiteral("/dst/keep"))));
        QCOMPARE(modeOf(host(QStringLiteral("/dst/bin/tool"))) & 07777, mode_t(04755));
        QCOMPARE(modeOf(host(QStringLiteral("/dst/etc/conf"))) & 07777, mode_t(0640));
        // symLinkTarget answers with an absolute path: the stored "bin/tool" is read from /dst and
        // gives /dst/bin/tool. A link rewritten to point back into /src would fail here.
        QCOMPARE(QFile::symLinkTarget(host(QStringLiteral("/dst/current"))),
                 host(QStringLiteral("/dst/bin/tool")));
        QVERIFY(S_ISLNK(modeOf(host(QStringLiteral("/dst/current")))));
        uint32_t uid = 0, gid = 0;
        QVERIFY(kplatform::systemOwner(host(QStringLiteral("/dst/etc/conf")), &uid, &gid));
        // daemon is user 1 and admin is group 80, the owner given to the source above.
        QCOMPARE(uid, 1u);
        QCOMPARE(gid, 80u);
        // A normal user's host can neither set nor record a link's owner.
        QVERIFY(kplatform::systemOwner(host(QStringLiteral("/dst/current")), &uid, &gid));
        if (::geteuid() == 0)
            QCOMPARE(uid, 1u);
        QCOMPARE(QFileInfo(host(QStringLiteral("/dst/etc/conf"))).lastModified().toSecsSinceEpoch(),
                 qint64(1000000000));
    }

    // cp as the system's: into a folder, a folder's contents with "dir/", links kept with -R and
    // followed without it, and the other sources still copied when one is missing.
    void cpForms_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("expected"); // paths that must exist afterwards ("@" marks a link)
        QTest::addColumn<int>("code");
        // The slash decides where the file lands: "/cp/a" arrives as /cp/to/a/f, "/cp/a/" as
        // /cp/to/f.
        QTest::newRow("folder into folder")
            << QStringList{"-R", "/cp/a", "/cp/to"} << QStringList{"/cp/to/a/f"} << 0;
        QTest::newRow("folder contents")
            << QStringList{"-R", "/cp/a/", "/cp/to"} << QStringList{"/cp/to/f"} << 0;
        QTest::newRow("link kept") << QStringList{"-R", "/cp/l", "/cp/to"} << QStringList{"@/cp/to/l"} << 0;
        QTest::newRow("link followed") << QStringList{"/cp/l", "/cp/to/g"} << QStringList{"/cp/to/g"} << 0;
        // The code is 1 because of /cp/none, yet /cp/b, which comes after it, must still have been
        // copied.
        QTest::newRow("missing source") << QStringList{"-R", "/cp/a", "/cp/none", "/cp/b", "/cp/to"}
                                        << QStringList{"/cp/to/a/f", "/cp/to/b"} << 1;
        // An empty list of expected paths asks for more than the code: the target folder must have
        // stayed empty.
        QTest::newRow("folder without -R") << QStringList{"/cp/a", "/cp/to"} << QStringList{} << 1;
    }
    void cpForms() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, expected);
        QFETCH(int, code);
        // The rows share /cp, so it is rebuilt for each one; otherwise a file left by an earlier
        // row could satisfy a later one.
        QDir(host(QStringLiteral("/cp"))).removeRecursively();
        write(QStringLiteral("/cp/a/f"), "f\n");
        write(QStringLiteral("/cp/b"), "b\n");
        QDir().mkpath(host(QStringLiteral("/cp/to")));
        QVERIFY(QFile::link(QStringLiteral("b"), host(QStringLiteral("/cp/l"))));
        const Run r = tool(QStringLiteral("cp"), args);
        QCOMPARE(r.code, code);
        for (QString path : expected) {
            // remove() drops every "@", so an expected path cannot contain one of its own.
            const bool link = path.startsWith(QLatin1Char('@'));
            path.remove(QLatin1Char('@'));
            // exists() follows links and is false for a dangling one. The kept link /cp/to/l
            // points at "b", which is not in /cp/to, so isSymLink() has to be asked too.
            QVERIFY2(QFileInfo(host(path)).exists() || QFileInfo(host(path)).isSymLink(), qPrintable(path));
            QCOMPARE(QFileInfo(host(path)).isSymLink(), link);
        }
        if (expected.isEmpty())
            QCOMPARE(QDir(host(QStringLiteral("/cp/to")))
                         .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                         .size(),
                     0);
    }

    // chmod -R, chown -R and chgrp -R change a link in the tree, never what it points at.
    void recursiveChangesStayInTheTree() {
        write(QStringLiteral("/tree/a/file"), "a\n", 0644);
        write(QStringLiteral("/other"), "o\n", 0644);
        // From /tree/a the two ".." lead to the host root, so the link points at /other, outside
        // the tree being changed but inside the host.
        QVERIFY(QFile::link(QStringLiteral("../../other"), host(QStringLiteral("/tree/a/link"))));
        const QStringList before = snapshot(host(QStringLiteral("/other")).section(QLatin1Char('/'), 0, -2) +
                                            QStringLiteral("/other"));
        // The owner before the changes depends on who runs the test, so it is read here and
        // compared later instead of being written in.
        uint32_t uid0 = 0, gid0 = 0;
        QVERIFY(kplatform::systemOwner(host(QStringLiteral("/other")), &uid0, &gid0));
        QCOMPARE(tool(QStringLiteral("chmod"),
                      {QStringLiteral("-R"), QStringLiteral("700"), QStringLiteral("/tree")})
                     .code,
                 0);
        QCOMPARE(tool(QStringLiteral("chown"),
                      {QStringLiteral("-R"), QStringLiteral("daemon"), QStringLiteral("/tree")})
                     .code,
                 0);
        QCOMPARE(tool(QStringLiteral("chgrp"),
                      {QStringLiteral("-R"), QStringLiteral("admin"), QStringLiteral("/tree")})
                     .code,
                 0);
        // Had chmod -R gone through the link, this would now be 0700.
        QCOMPARE(modeOf(host(QStringLiteral("/other"))) & 07777, mode_t(0644));
        uint32_t uid = 0, gid = 0;
        QVERIFY(kplatform::systemOwner(host(QStringLiteral("/other")), &uid, &gid));
        QCOMPARE(uid, uid0);
        QCOMPARE(gid, gid0);
        QVERIFY(kplatform::systemOwner(host(QStringLiteral("/tree/a/link")), &uid, &gid));
        if (::geteuid() == 0) {
            QCOMPARE(uid, 1u);
            QCOMPARE(gid, 80u);
        }
        // Shows that the recursion did reach the tree: without this, a chmod that did nothing
        // would pass the checks on /other.
        QCOMPARE(modeOf(host(QStringLiteral("/tree/a/file"))) & 07777, mode_t(0700));
    }

    // kextcache writes a cache naming every extension it was given (plug-ins included), as the
    // volume sees them; without its kernel it writes nothing and fails.
    void kextcacheListsExtensions() {
        // B.kext sits in A.kext's PlugIns folder, so it is found only by looking inside a bundle.
        // The bundles are bare folders without any files.
        for (const char *d :
             {"/Volumes/Img/System/Library/Extensions/A.kext/Contents/PlugIns/B.kext/Contents",
              "/Volumes/Img/System/Library/Extensions/C.kext/Contents"})
            QVERIFY(QDir().mkpath(host(QLatin1String(d))));
        write(QStringLiteral("/Volumes/Img/mach_kernel"), "kernel");
        // The test does not create Caches or the folders below it, so kextcache has to make them
        // for the cache to be written.
        const QString cache =
            QStringLiteral("/Volumes/Img/System/Library/Caches/com.apple.kext.caches/Startup/kernelcache");
        Run r =
            tool(QStringLiteral("kextcache"),
                 {QStringLiteral("-K"), QStringLiteral("/Volumes/Img/mach_kernel"),
                  QStringLiteral("-prelinked-kernel"), cache, QStringLiteral("-volume-root"),
                  QStringLiteral("/Volumes/Img"), QStringLiteral("/Volumes/Img/System/Library/Extensions")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QFile f(host(cache));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        // The line break at the end matters: without it the line for the plug-in B.kext, which
        // begins with the same path, would match even if A.kext had no line of its own.
        QVERIFY(text.contains(QLatin1String("extension: /System/Library/Extensions/A.kext\n")));
        QVERIFY(text.contains(
            QLatin1String("extension: /System/Library/Extensions/A.kext/Contents/PlugIns/B.kext\n")));
        QVERIFY(text.contains(QLatin1String("extension: /System/Library/Extensions/C.kext\n")));
        // The kernel is named by the path it was given with, while the extensions lose the
        // /Volumes/Img prefix of the volume root.
        QVERIFY(text.contains(QLatin1String("kernel: /Volumes/Img/mach_kernel")));

        const QString other = QStringLiteral("/Volumes/Img/other.mkext");
        // /Volumes/Img/none was never created. The output has a new name, so the cache from the
        // first run cannot be mistaken for a result of this one.
        r = tool(QStringLiteral("kextcache"),
                 {QStringLiteral("-K"), QStringLiteral("/Volumes/Img/none"), QStringLiteral("-m"), other,
                  QStringLiteral("/Volumes/Img/System/Library/Extensions")});
        QVERIFY(r.code != 0);
        QVERIFY(!QFile::exists(host(other)));
    }

    // bless blesses only a folder of a mounted image volume, with a boot file of that same volume,
    // and the detach writes both into the volume header's Finder info.
    void blessReachesTheVolumeHeader() {
        const QString image = QStringLiteral("/Users/x/bless.dmg");
        // Layout NONE means no partition map, so the volume starts at byte 0 of the image, which
        // the fixed offset further down relies on.
        Run r = tool(QStringLiteral("hdiutil"),
                     {QStringLiteral("create"), QStringLiteral("-layout"), QStringLiteral("NONE"),
                      QStringLiteral("-megabytes"), QStringLiteral("8"), QStringLiteral("-fs"),
                      QStringLiteral("HFS+"), QStringLiteral("-volname"), QStringLiteral("Blessed"), image});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        r = tool(QStringLiteral("hdiutil"), {QStringLiteral("attach"), image});
        QVERIFY2(r.code == 0 && r.out.contains(QLatin1String("/Volumes/Blessed")), qPrintable(r.out + r.err));
        const QString folder = QStringLiteral("/Volumes/Blessed/System/Library/CoreServices");
        QVERIFY(QDir().mkpath(host(folder)));
        write(folder + QStringLiteral("/boot.efi"), "efi");
        write(QStringLiteral("/Users/x/boot.efi"), "efi");

        // /Users/x exists but lies on the host itself, not on a mounted image volume.
        QVERIFY(
            tool(QStringLiteral("bless"), {QStringLiteral("--folder"), QStringLiteral("/Users/x")}).code !=
            0);
        // The folder is acceptable this time and only the boot file is on the wrong volume, so the
        // failure is due to that alone.
        QVERIFY(
            tool(QStringLiteral("bless"), {QStringLiteral("--folder"), folder, QStringLiteral("--bootefi"),
                                           QStringLiteral("/Users/x/boot.efi")})
                .code != 0);
        r = tool(QStringLiteral("bless"), {QStringLiteral("--folder"), folder, QStringLiteral("--bootefi"),
                                           folder + QStringLiteral("/boot.efi")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The image is read only after this, since the blessing reaches the header when the volume
        // is detached.
        r = tool(QStringLiteral("hdiutil"), {QStringLiteral("detach"), QStringLiteral("/Volumes/Blessed")});
        QVERIFY2(r.code == 0, qPrintable(r.err));

        const testfix::HfsListing listing = testfix::listHfsVolume(host(image));
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QFile f(host(image));
        // An HFS+ volume header starts at byte 1024 and its Finder info lies 80 bytes into it: 32
        // bytes, or eight big-endian 32-bit words.
        QVERIFY(f.open(QIODevice::ReadOnly) && f.seek(1024 + 80));
        const QByteArray info = f.read(32);
        auto word = [&](int i) { return qFromBigEndian<quint32>(info.constData() + 4 * i); };
        // value() gives 0 for a path that is not listed, and an unblessed header holds 0 too, so
        // without this check the comparison below could pass with two zeros.
        QVERIFY(listing.ids.value(QStringLiteral("System/Library/CoreServices")) != 0);
        // Word 0 must be the catalog id of the blessed folder and word 1 that of the boot file.
        // Paths in the listing have no leading slash.
        QCOMPARE(word(0), listing.ids.value(QStringLiteral("System/Library/CoreServices")));
        QCOMPARE(word(1), listing.ids.value(QStringLiteral("System/Library/CoreServices/boot.efi")));
    }

    void swVersAnswersTheHostVersion_data() {
        QTest::addColumn<QString>("version");
        QTest::newRow("10.4") << "10.4.11";
        QTest::newRow("10.9") << "10.9.5";
    }
    void swVersAnswersTheHostVersion() {
        QFETCH(QString, version);
        // Loaded and changed instead of built anew, so the disk entry from initTestCase is kept.
        // The last version saved stays in force for whatever runs later.
        kplatform::HostDescription desc = kplatform::HostDescription::load();
        desc.system.productVersion = version;
        QVERIFY(desc.save());
        const Run r = tool(QStringLiteral("sw_vers"), {});
        QCOMPARE(r.code, 0);
        // The line break after the version ensures that a longer answer, such as 10.4.110 for
        // 10.4.11, does not match.
        QVERIFY2(r.out.contains(QStringLiteral("ProductVersion:\t%1\n").arg(version)), qPrintable(r.out));
    }

    // The generated system root holds what its listing says: the links, owners and modes of the
    // system, the version's own directory database, and password data for the scrubbing to remove.
    void systemRoot_data() {
        // `database` is a file that must exist for this version, and `absent` the folder of the
        // other version's database, which must not.
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("absent");
        QTest::newRow("10.4") << "10.4.11"
                              << "/private/var/db/netinfo/local.nidb/users/root.plist"
                              << "/private/var/db/dslocal";
        QTest::newRow("10.9") << "10.9.5"
                              << "/private/var/db/dslocal/nodes/Default/users/root.plist"
                              << "/private/var/db/netinfo";
    }
    void systemRoot() {
        QFETCH(QString, version);
        QFETCH(QString, database);
        QFETCH(QString, absent);
        // The generator fills a folder of its own, so nothing here depends on the shared host
        // root.
        QTemporaryDir dir;
        const QString root = dir.path();
        QProcess gen;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRUNE_TOOLS_DIR"), m_tools);
        gen.setProcessEnvironment(env);
        // Error output is merged into standard output so that readAll() shows the script's own
        // messages when it fails.
        gen.setProcessChannelMode(QProcess::MergedChannels);
        gen.start(QStringLiteral("python3"),
                  {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-system-root.py"), root, version});
        QVERIFY(gen.waitForFinished(120000));
        QVERIFY2(gen.exitCode() == 0, gen.readAll().constData());

        auto owner = [](const QString &path) {
            // 99 is in none of the expected owners, so a lookup that leaves the numbers alone
            // shows up as "99:99" and fails the comparison.
            uint32_t uid = 99, gid = 99;
            kplatform::systemOwner(path, &uid, &gid);
            return QStringLiteral("%1:%2").arg(uid).arg(gid);
        };
        QCOMPARE(QFileInfo(root + "/etc").symLinkTarget(), root + "/private/etc");
        // readlink does not end its result with a zero byte, so the buffer starts out zeroed and
        // one byte is held back.
        char target[64] = {};
        // Reads the stored text itself, which must be exactly "A". symLinkTarget, used for /etc
        // above, would turn it into an absolute path and hide how the link was written.
        QCOMPARE(
            ::readlink(QFile::encodeName(root + "/System/Library/Frameworks/IOKit.framework/Versions/Current")
                           .constData(),
                       target, sizeof target - 1),
            ssize_t(1));
        QCOMPARE(target[0], 'A');
        // Set-user-id with read and execute for all; together with owner 0:0 below it makes login
        // run as root.
        QCOMPARE(modeOf(root + "/usr/bin/login") & 07777, mode_t(04555));
        QCOMPARE(owner(root + "/usr/bin/login"), QStringLiteral("0:0"));
        QCOMPARE(modeOf(root + "/private/etc/master.passwd") & 07777, mode_t(0600));
        QCOMPARE(owner(root + "/Applications"), QStringLiteral("0:80"));
        QCOMPARE(owner(root + "/Users/kestrune"), QStringLiteral("501:20"));
        // The leading 1 is the sticky bit: everyone may write in the folder, but only an owner may
        // remove an entry.
        QCOMPARE(modeOf(root + "/private/tmp") & 07777, mode_t(01777));

        QFile passwd(root + "/private/etc/master.passwd");
        QVERIFY(passwd.open(QIODevice::ReadOnly));
        // The line break in front ties the match to the start of a line, so root's entry has to
        // follow at least one other line, and its password field has to begin with $1$.
        QVERIFY(passwd.readAll().contains("\nroot:$1$"));
        QFile record(root + database);
        QVERIFY(record.open(QIODevice::ReadOnly));
        QVERIFY(record.readAll().contains("<key>ShadowHashData</key>"));
        QVERIFY(!QFileInfo::exists(root + absent));
        QFile sv(root + "/System/Library/CoreServices/SystemVersion.plist");
        QVERIFY(sv.open(QIODevice::ReadOnly));
        QVERIFY(sv.readAll().contains(QStringLiteral("<string>%1</string>").arg(version).toUtf8()));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSystemTools)
#include "tst_systemtools.moc"
