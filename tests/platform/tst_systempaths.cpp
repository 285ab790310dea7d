// Paths the stand-in tools are given: resolved under the host root with the kernel's meaning of
// ".." and links, refused when they leave it; and owners recorded where the host refuses them.
#include "HostRoot.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace kplatform;

// Builds a small fake host tree inside a temporary folder and checks path resolution, account
// lookup and file ownership against it. initTestCase runs first and makes the folders, links and
// account files, then names the tree as host root through the environment; the later tests rely on
// that state. The root sits one level below the temporary folder, so links and ".." have real
// places outside it to reach. The two _data methods supply rows to the test of the same name, with
// an empty path or an id of -1 meaning that the call must fail.
class TestSystemPaths : public QObject {
    Q_OBJECT
    QTemporaryDir m_outside;
    QString m_root;

    // The target is stored as given and only the link's own place is put under the root, so an
    // absolute target means the real file system. A failed check here leaves only this helper; the
    // caller goes on.
    void link(const QString &target, const QString &at)
    {
        QVERIFY2(QFile::link(target, m_root + at), qPrintable(at));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_outside.isValid());
        m_root = m_outside.path() + QStringLiteral("/host");
        for (const char *dir : {"/System/Library/Frameworks/A.framework/Versions/A", "/private/etc",
                                "/Volumes/Boot", "/Users/x"})
            QVERIFY(QDir().mkpath(m_root + QLatin1String(dir)));
        // The target exists, so refusing a path that leads here can't be put down to a missing
        // file.
        QDir().mkpath(m_outside.path() + QStringLiteral("/secret"));
        // A sibling of the root whose name starts with the root's.
        QDir().mkpath(m_root + QStringLiteral("-x"));
        link(QStringLiteral("A"), QStringLiteral("/System/Library/Frameworks/A.framework/Versions/Current"));
        link(QStringLiteral("private/etc"), QStringLiteral("/etc"));
        link(QStringLiteral("/tmp"), QStringLiteral("/Users/x/abs"));
        // Three steps up from /Users/x: /Users, the root, then the folder holding the root, where
        // "secret" lies.
        link(QStringLiteral("../../../secret"), QStringLiteral("/Users/x/rel"));
        // The two links name each other, so following either never ends. A link can be made before
        // its target exists.
        link(QStringLiteral("loop2"), QStringLiteral("/Users/x/loop1"));
        link(QStringLiteral("loop1"), QStringLiteral("/Users/x/loop2"));
        link(m_outside.path() + QStringLiteral("/secret"), QStringLiteral("/escape"));
        // "nx" is never created: the walk enters it, steps back to /Volumes/Boot and then meets
        // "out", which leaves the root.
        link(QStringLiteral("nx/../out/file"), QStringLiteral("/Volumes/Boot/l"));
        link(m_outside.path() + QStringLiteral("/secret"), QStringLiteral("/Volumes/Boot/out"));
        link(m_root + QStringLiteral("-x"), QStringLiteral("/Users/x/sibling"));
        link(QStringLiteral("../../../host-x"), QStringLiteral("/Users/x/sibling-rel"));
        // Must come before the first lookup or resolution in the tests; the variable holds for the
        // whole process.
        qputenv("KESTRUNE_HOST_ROOT", m_root.toLocal8Bit());
        // The host's own accounts beside the well-known ones.
        QFile accounts(m_root + QStringLiteral("/private/etc/master.passwd"));
        QVERIFY(accounts.open(QIODevice::WriteOnly));
        accounts.write("##\n# User Database\nsystem:*:300:300::0:0:System:/var/empty:/usr/bin/false\n");
        accounts.close();
        QFile groups(m_root + QStringLiteral("/private/etc/group"));
        QVERIFY(groups.open(QIODevice::WriteOnly));
        // The entry with the negative id stands before hostgroup, which must still be found as
        // 310.
        groups.write("nogroup:*:-1:\nhostgroup:*:310:root\n");
        groups.close();
    }

    void resolution_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("followLast");
        QTest::addColumn<QString>("expected"); // under the root; empty: refused
        QTest::newRow("system path") << "/System/Library" << true << "/System/Library";
        QTest::newRow("missing file in a folder") << "/Volumes/Boot/new/file" << true << "/Volumes/Boot/new/file";
        QTest::newRow("relative link inside") << "/etc/master.passwd" << true << "/private/etc/master.passwd";
        QTest::newRow("framework current") << "/System/Library/Frameworks/A.framework/Versions/Current/x" << true
                                           << "/System/Library/Frameworks/A.framework/Versions/A/x";
        // With followLast false the link itself is the result; following it would give
        // /private/etc.
        QTest::newRow("last link kept") << "/etc" << false << "/etc";
        QTest::newRow("dot-dot inside") << "/Users/x/../../private/etc" << true << "/private/etc";
        // At a real "/" the kernel stays put on "..", but here a step above the host root is
        // refused.
        QTest::newRow("dot-dot past the root") << "/../../etc/passwd" << true << "";
        // The first ".." only returns to the root; the second one leaves it.
        QTest::newRow("dot-dot past the root later") << "/Users/../../secret" << true << "";
        QTest::newRow("absolute link out") << "/Users/x/abs/file" << true << "";
        QTest::newRow("relative link out") << "/Users/x/rel" << true << "";
        // The link lies inside the root and isn't followed, so where it points doesn't matter.
        QTest::newRow("relative link out, kept") << "/Users/x/rel" << false << "/Users/x/rel";
        QTest::newRow("link loop") << "/Users/x/loop1" << true << "";
        // A path that already starts with the root isn't prefixed a second time.
        QTest::newRow("already under the root") << m_root + "/Users/x" << true << "/Users/x";
        // A missing folder followed by ".." cancels out, where the kernel would report that "nx"
        // doesn't exist.
        QTest::newRow("missing component, dot-dot") << "/nx/../private/etc" << true << "/private/etc";
        // Links must still be followed after a missing component; joining the rest as plain text
        // would let "escape" through.
        QTest::newRow("missing component, dot-dot, link out") << "/nx/../escape/file" << true << "";
        QTest::newRow("missing components, dot-dots, link out") << "/a/b/../../escape" << true << "";
        QTest::newRow("link to a missing component, dot-dot, link out") << "/Volumes/Boot/l" << true << "";
        QTest::newRow("sibling of the root through an absolute link") << "/Users/x/sibling/file" << true << "";
        QTest::newRow("sibling of the root through a relative link") << "/Users/x/sibling-rel/file" << true << "";
        // A path naming the sibling is a system path like any other: it goes under the root.
        QTest::newRow("sibling of the root named as resolved") << m_root + "-x/file" << true << m_root + "-x/file";
    }
    void resolution()
    {
        QFETCH(QString, path);
        QFETCH(bool, followLast);
        QFETCH(QString, expected);
        QString resolved, error;
        const bool ok = resolveSystemPath(path, &resolved, &error, followLast);
        if (expected.isEmpty()) {
            QVERIFY2(!ok, qPrintable(resolved));
            QVERIFY(!error.isEmpty());
        } else {
            QVERIFY2(ok, qPrintable(error));
            // The temporary folder may itself be reached through a link, so the expected path is
            // built on the root's real path.
            char real[PATH_MAX];
            QVERIFY(::realpath(QFile::encodeName(m_root).constData(), real));
            QCOMPARE(resolved, QFile::decodeName(real) + expected);
        }
    }

    void relativePathFromCurrentFolder()
    {
        const QString saved = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_root + QStringLiteral("/Users/x")));
        QString resolved, error;
        QVERIFY2(resolveSystemPath(QStringLiteral("../x/file"), &resolved, &error), qPrintable(error));
        QVERIFY(resolved.endsWith(QStringLiteral("/Users/x/file")));
        QVERIFY(!resolveSystemPath(QStringLiteral("../../../secret"), &resolved, &error));
        QVERIFY(!resolveSystemPath(QStringLiteral("../../../host-x/file"), &resolved, &error));
        // From a current folder outside the root: the root's sibling named directly.
        QVERIFY(QDir::setCurrent(m_outside.path()));
        // Becomes the sibling's full path through the current folder and is refused, though the
        // same path given as absolute goes under the root.
        QVERIFY(!resolveSystemPath(QStringLiteral("host-x/file"), &resolved, &error));
        // The current folder belongs to the process, so the tests that follow would inherit the
        // change.
        QDir::setCurrent(saved);
    }

    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("user");
        QTest::addColumn<qint64>("id"); // -1: unknown
        QTest::newRow("root") << "root" << true << qint64(0);
        QTest::newRow("www user") << "_www" << true << qint64(70);
        // No account written by initTestCase has this id: the digits themselves are taken as the
        // id.
        QTest::newRow("numeric user") << "501" << true << qint64(501);
        QTest::newRow("unknown user") << "nosuchuser" << true << qint64(-1);
        QTest::newRow("host's own user") << "system" << true << qint64(300);
        QTest::newRow("host's own group") << "hostgroup" << false << qint64(310);
        QTest::newRow("wheel") << "wheel" << false << qint64(0);
        QTest::newRow("admin") << "admin" << false << qint64(80);
        QTest::newRow("staff") << "staff" << false << qint64(20);
        QTest::newRow("unknown group") << "nosuchgroup" << false << qint64(-1);
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(bool, user);
        QFETCH(qint64, id);
        // Matches no expected id, so a lookup that reports success without storing a result fails
        // the comparison.
        uint32_t got = 12345;
        const bool ok = user ? systemUserId(name, &got) : systemGroupId(name, &got);
        QCOMPARE(ok, id >= 0);
        if (ok)
            QCOMPARE(qint64(got), id);
    }

    void ownersSetOrRecorded()
    {
        const QString file = m_root + QStringLiteral("/Users/x/owned");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QString error;
        // A normal user can't give a file to uid 0, so the call must succeed there by recording
        // the owner; systemOwner has to report 0 and 80 either way.
        QVERIFY2(setSystemOwner(file, 0, 80, &error), qPrintable(error));
        // Start values differ from the expected 0 and 80, so an untouched output shows up.
        uint32_t uid = 1, gid = 1;
        QVERIFY(systemOwner(file, &uid, &gid));
        QCOMPARE(uid, 0u);
        QCOMPARE(gid, 80u);
        // -1 keeps the one not named.
        QVERIFY2(setSystemOwner(file, 70, -1, &error), qPrintable(error));
        QVERIFY(systemOwner(file, &uid, &gid));
        QCOMPARE(uid, 70u);
        QCOMPARE(gid, 80u);
        // A record beside the file wins over the host's owner (what a normal user's run leaves).
        const QByteArray rec("99:20");
        // The record is "uid:gid" in decimal, without a closing zero byte. Flags of 0 create the
        // attribute or replace one left by the calls above.
        if (::setxattr(QFile::encodeName(file).constData(), "user.kestrune.owner", rec.constData(), rec.size(), 0) != 0)
            QSKIP("this file system keeps no user extended attributes");
        QVERIFY(systemOwner(file, &uid, &gid));
        QCOMPARE(uid, 99u);
        QCOMPARE(gid, 20u);
        // With no file there is nothing to own or to attach a record to, so the call must fail.
        // The skip above ends the test before this check.
        QVERIFY(!setSystemOwner(file + QStringLiteral(".missing"), 0, 0, &error));
    }
};

QTEST_GUILESS_MAIN(TestSystemPaths)
#include "tst_systempaths.moc"
