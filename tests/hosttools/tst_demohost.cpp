// The demo host laid out by scripts/make-demo-host.sh: a startup volume on "/", the fixture disks,
// a damaged volume, and a second run that leaves it as it was.
#include "HostDescription.h"
#include "HostRoot.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace kplatform;

class TstDemoHost : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Lies inside m_dir, so it is deleted along with that temporary directory. Empty until
    // initTestCase sets it.
    QString m_root;

    // An empty root stands for m_root, and an empty system leaves KESTRUNE_DEMO_SYSTEM as it was
    // inherited. The result is the program's whole output; code, when given, receives the exit
    // status.
    QString run(const QString &program, const QStringList &args, int *code = nullptr, const QString &root = QString(),
                const QString &system = QString())
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRUNE_HOST_ROOT"), root.isEmpty() ? m_root : root);
        if (!system.isEmpty())
            env.insert(QStringLiteral("KESTRUNE_DEMO_SYSTEM"), system);
        p.setProcessEnvironment(env);
        // Error messages arrive in the returned text too, which lets damagedVolumeDoesNotMount
        // find its message there.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        p.waitForFinished(120000);
        // A crash gives -1, so it can't be mistaken for an exit code the tests expect, 0 or 1.
        if (code)
            *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromUtf8(p.readAll());
    }
    QString diskutil(const QStringList &args, int *code = nullptr, const QString &root = QString())
    {
        return run(qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/hosttools/diskutil", args, code, root);
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        m_root = m_dir.path() + "/demo-host";
        // run sets the variable only for its children; HostDescription::load and hostPath are
        // called in this process and need it here as well.
        qputenv("KESTRUNE_HOST_ROOT", m_root.toLocal8Bit());
        int code = -1;
        const QString out = run("bash", {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-demo-host.sh"), m_root}, &code);
        QVERIFY2(code == 0, qPrintable(out));
    }

    void hostHasTheDisks()
    {
        const HostDescription d = HostDescription::load();
        QStringList names;
        for (const HostDisk &k : d.disks) {
            names << k.bsdName;
            // QFileInfo gives size 0 for a missing file, so this catches an absent backing file as
            // well as an empty one.
            QVERIFY2(QFileInfo(k.backingPath()).size() > 0, qPrintable(k.backingPath()));
        }
        QCOMPARE(names.join(','), QStringLiteral("disk0,disk1,disk2,disk3,disk4,disk5,disk6"));
        QCOMPARE(d.volumeMountedAt("/"), QStringLiteral("disk0s1"));
        QVERIFY(d.volume("disk0s1")->startup);
        QVERIFY(QFileInfo(hostPath("/dev/rdisk4")).isSymLink());
    }

    // Each verdict is a part of the verifier's closing message. The two damaged rows differ: one
    // check can't be completed, the other finishes and finds corruption.
    void volumesAreWhatTheySeem_data()
    {
        QTest::addColumn<QString>("volume");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("startup") << "/" << "appears to be OK";
        QTest::newRow("gpt") << "disk1s2" << "appears to be OK";
        QTest::newRow("apm hfsx") << "disk2s3" << "appears to be OK";
        QTest::newRow("mbr") << "disk3s2" << "appears to be OK";
        QTest::newRow("journaled") << "disk5s1" << "appears to be OK";
        QTest::newRow("damaged") << "disk4s2" << "could not be verified completely";
        QTest::newRow("damaged plain hfs") << "disk6s2" << "was found corrupt and needs to be repaired";
    }
    void volumesAreWhatTheySeem()
    {
        QFETCH(QString, volume);
        QFETCH(QString, verdict);
        const QString out = diskutil({"verifyVolume", volume});
        QVERIFY2(out.contains(verdict), qPrintable(out));
    }

    void logicalPartitionsAreNamedFromFive()
    {
        // The MBR disk's logical partitions, numbered from 5 in the chain's order.
        const QString list = diskutil({"list", "disk3"});
        // The dot doesn't match a line break, and the closing \n ties the identifier to the end of
        // its line: disk3s50 would not pass for disk3s5.
        QVERIFY2(list.contains(QRegularExpression("\\b5:\\s+DOS_FAT_16\\s.*disk3s5\n")), qPrintable(list));
        QVERIFY2(list.contains(QRegularExpression("\\b6:\\s+Apple_HFS\\s.*disk3s6\n")), qPrintable(list));
        int code = -1;
        const QString info = diskutil({"info", "disk3s5"}, &code);
        QCOMPARE(code, 0);
        QVERIFY2(info.contains(QRegularExpression("Device Identifier:\\s+disk3s5\n")), qPrintable(info));
        QVERIFY2(info.contains(QRegularExpression("Partition Type:\\s+DOS_FAT_16\n")), qPrintable(info));
    }

    void damagedVolumeDoesNotMount()
    {
        // Starts at the value the test doesn't expect, so a code that was never written fails the
        // comparison.
        int code = 0;
        const QString out = diskutil({"mount", "disk4s2"}, &code);
        QCOMPARE(code, 1);
        QVERIFY2(out.contains("Volume on disk4s2 failed to mount"), qPrintable(out));
    }

    // For every system version the host's files agree with its receipts but for the items
    // planted on purpose: verify finds exactly those, repair mends them all, and verify again
    // finds nothing.
    void receiptsAgreeWithTheSystem_data()
    {
        QTest::addColumn<QString>("version");
        for (const char *v : {"10.4.11", "10.5.8", "10.6.8", "10.7.5", "10.8.5", "10.9.5"})
            QTest::newRow(v) << QString::fromLatin1(v);
    }
    void receiptsAgreeWithTheSystem()
    {
        QFETCH(QString, version);
        QTemporaryDir dir;
        // A root of its own for each row: the repair below changes this host and leaves the shared
        // one alone.
        const QString root = dir.path() + "/host";
        int code = -1;
        const QString made =
            run("bash", {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-demo-host.sh"), root}, &code, root, version);
        QVERIFY2(code == 0, qPrintable(made));
        // Exit code 0 is not enough; a "could not" anywhere in the script's output fails the row
        // too.
        QVERIFY2(!made.contains("could not"), qPrintable(made));
        // Keeps the lines with " differ", which covers both "differs on" and "differ on", and
        // drops the rest. Sorting makes the order of the report irrelevant, but a line reported
        // twice still counts twice.
        auto differences = [&](const QString &out) {
            QStringList found;
            for (const QString &line : out.split('\n'))
                if (line.contains(" differ"))
                    found << line;
            found.sort();
            return found;
        };
        // Eight lines for seven paths, as install.log has both a wrong user and a wrong group. The
        // modes read as usual: sudo should be 4511 and is 0511, having lost its setuid bit;
        // sudoers should be 0440 and is 0644. The same list holds for every version.
        QStringList planted = {
            "Group differs on \"Applications/Utilities/Terminal.app\", should be 0, group is 20.",
            "Permissions differ on \"usr/bin/sudo\"; should be -r-s--x--x , they are -r-x--x--x .",
            "Permissions differ on \"Library/Logs\"; should be drwxrwxr-x , they are drwxr-xr-x .",
            "Permissions differ on \"Library/Preferences/com.apple.loginwindow.plist\"; should be -rw-r--r-- , they "
            "are -rw-rw-rw- .",
            "User differs on \"System/Library/CoreServices/Finder.app/Contents/MacOS/Finder\", should be 0, user is 501.",
            "Permissions differ on \"private/etc/sudoers\"; should be -r--r----- , they are -rw-r--r-- .",
            "User differs on \"private/var/log/install.log\", should be 0, user is 501.",
            "Group differs on \"private/var/log/install.log\", should be 80, group is 20.",
        };
        planted.sort();
        QCOMPARE(differences(diskutil({"verifyPermissions", "/"}, &code, root)), planted);
        // Differences are a finding, not a failure: verifyPermissions still exits with 0.
        QCOMPARE(code, 0);
        const QString repaired = diskutil({"repairPermissions", "/"}, &code, root);
        QVERIFY2(code == 0, qPrintable(repaired));
        QCOMPARE(differences(diskutil({"verifyPermissions", "/"}, &code, root)), QStringList());
    }

    void secondRunKeepsItSane()
    {
        // Change things a run of the program might change, then lay the host out again.
        QVERIFY(HostDescription::update([](HostDescription &d) {
            // One of two things the second run must put back: this mount point, and the rdisk2
            // link removed below.
            d.disk("disk1")->volumes["disk1s2"].mountPoint.clear();
            return true;
        }));
        QFile::remove(hostPath("/dev/rdisk2"));
        int code = -1;
        const QString out = run("bash", {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-demo-host.sh"), m_root}, &code);
        QCOMPARE(code, 0);
        QVERIFY2(!out.contains("writing images"), qPrintable(out)); // nothing to remake
        // Loaded afresh, because the script changed the description from another process.
        const HostDescription d = HostDescription::load();
        QCOMPARE(d.volume("disk1s2")->mountPoint, QStringLiteral("/Volumes/plain"));
        QVERIFY(QFileInfo(hostPath("/dev/rdisk2")).isSymLink());
    }
};

QTEST_GUILESS_MAIN(TstDemoHost)
#include "tst_demohost.moc"
