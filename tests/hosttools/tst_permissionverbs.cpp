// diskutil verifyPermissions and repairPermissions on a small host: the differences from the
// receipts in the system's words, a repair that mends them and nothing outside the volume, and
// the answers for volumes that have no system to check.
#include "HostDescription.h"
#include "HostRoot.h"
#include "SystemPaths.h"
#include "TestFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kplatform;

class TstPermissionVerbs : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // A separate temporary folder, so a repair that follows a link out of m_root changes a file
    // the test can inspect.
    QTemporaryDir m_outside; // stands for the machine's own files beyond the host root

    testfix::ToolRun diskutil(const QStringList &args) {
        return testfix::runStandInTool("diskutil", args, m_root.path());
    }

    // An item of the startup volume (the host root) with the given mode and owner.
    static bool make(const QString &path, char type, uint mode, uint32_t uid, uint32_t gid) {
        // Missing parents are created with default modes, so a parent whose mode matters needs its
        // own earlier call, as /Library has before its contents.
        const QString file = hostPath(path);
        QDir().mkpath(QFileInfo(file).path());
        if (type == 'd') {
            if (!QDir().mkpath(file))
                return false;
        } else {
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly) || f.write("stand-in\n") < 0)
                return false;
        }
        QString error;
        // The mode is set last, after the content is written, because a mode such as 0555 would
        // deny an ordinary user the write. An explicit chmod also keeps the umask out of the
        // result.
        return setSystemOwner(file, uid, gid, &error) &&
               ::chmod(QFile::encodeName(file).constData(), mode) == 0;
    }

    static uint modeOf(const QString &path) {
        struct stat st;
        // lstat looks at a link itself, not its target. The mask keeps the set-ID bits, so 04555
        // and 0555 stay distinct, and 0xffff lies above any masked mode and cannot pass for one.
        return ::lstat(QFile::encodeName(hostPath(path)).constData(), &st) == 0 ? uint(st.st_mode & 07777)
                                                                                : 0xffff;
    }

    static void writeReceipts(const QByteArray &text) {
        // Opening does not create the .host folder, so it must exist by now. A failed QVERIFY here
        // leaves only this helper, not the calling test function.
        QFile f(hostPath("/.host/receipts"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    static HostDescription host(bool withReceipts) {
        HostDescription d;
        HostDisk startup;
        startup.bsdName = "disk1";
        startup.backingFile = "images/plain.img";
        startup.registryName = startup.mediaName = "Startup Media";
        startup.volumes["disk1"] = HostVolume{"/", true};
        // The other disks start as copies of the startup disk, so their volumes are cleared first;
        // otherwise they would also claim disk1 mounted at "/".
        HostDisk data = startup;
        data.bsdName = "disk2";
        data.backingFile = "images/casesens.img";
        data.volumes.clear();
        data.volumes["disk2"] = HostVolume{"/Volumes/casesens", false};
        HostDisk loose = startup;
        loose.bsdName = "disk3";
        // With no volumes entry, disk3 is the disk that is not mounted.
        loose.volumes.clear();
        d.disks << startup << data << loose;
        if (withReceipts)
            d.system.receipts = ".host/receipts";
        return d;
    }

  private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_root.isValid() && m_outside.isValid());
        // Comes before the first save() and hostPath() call, so that the host is built under the
        // temporary root.
        qputenv("KESTRUNE_HOST_ROOT", m_root.path().toLocal8Bit());
        const QString images = m_root.path() + "/images";
        QDir().mkpath(images);
        for (const char *img : {"volumes/plain", "volumes/casesens"})
            QVERIFY2(!testfix::decompressImage(QLatin1String(img), images).isEmpty(), img);
        QVERIFY(host(true).save());

        // Group 80 is the receipts' admin, and 0 is root and wheel. This folder, Safe.app and
        // /Library agree with their receipts and must produce no line.
        QVERIFY(make("/Applications", 'd', 0755, 0, 80));
        QVERIFY(make("/Applications/Safe.app", 'd', 0755, 0, 0));
        QVERIFY(make("/Library", 'd', 0755, 0, 80));
        QVERIFY(make("/Library/Folder with blank", 'd', 0700, 0, 0));
        QVERIFY(make("/Library/file.plist", 'f', 0666, 0, 0));
        // Lacks only the set-user-ID bit: the receipt asks for 4555, which the report shows as an
        // "s" in -r-sr-xr-x.
        QVERIFY(make("/usr/bin/login", 'f', 0555, 0, 0));
        // The mode matches the receipt's 640, but 501:20 against root:admin gives two separate
        // lines, one for the user and one for the group.
        QVERIFY(make("/private/install.log", 'f', 0640, 501, 20));
        QVERIFY(QFile::link("libSystem.dylib", hostPath("/usr/bin/libc.dylib")));
        // Beyond the volume: a folder the receipts reach through a link, and a file that a link
        // stands in for.
        QVERIFY(QFile(m_outside.path() + "/victim").open(QIODevice::WriteOnly));
        // Both receipts that lead here ask for 644, so 0600 would visibly change if a repair
        // followed either link.
        QVERIFY(::chmod(QFile::encodeName(m_outside.path() + "/victim").constData(), 0600) == 0);
        // Here the link is a folder in the middle of the receipt's path; in the next line it is
        // the last part of the path. The tool answers the two cases differently.
        QVERIFY(QFile::link(m_outside.path(), hostPath("/Library/Escape")));
        QVERIFY(QFile::link(m_outside.path() + "/victim", hostPath("/Library/Linked")));
        // Each entry gives a type, an octal mode, owner:group and a path that may contain blanks;
        // a link adds its target after "->". NotInstalled has a receipt but no file.
        writeReceipts("# receipts of the test system\n"
                      "d 755 root:admin /Applications\n"
                      "d 755 root:wheel /Applications/Safe.app\n"
                      "d 755 root:admin /Library\n"
                      "d 755 root:wheel /Library/Folder with blank\n"
                      "f 644 root:wheel /Library/file.plist\n"
                      "f 4555 root:wheel /usr/bin/login\n"
                      "f 640 root:admin /private/install.log\n"
                      "l 755 root:wheel /usr/bin/libc.dylib -> libSystem.dylib\n"
                      "f 644 root:wheel /Library/NotInstalled\n"
                      "f 644 root:wheel /Library/Escape/victim\n"
                      "f 644 root:wheel /Library/Linked\n");
    }

    void verifyThenRepair() {
        const QString linked =
            "Permissions differ on \"Library/Linked\"; should be -rw-r--r-- , they are lrwxr-xr-x .";
        // The order is that of the receipts, and the final check picks the "Skipped" line by its
        // index, 5, so a new entry above it shifts that number.
        const QStringList differences = {
            "Permissions differ on \"Library/Folder with blank\"; should be drwxr-xr-x , they are drwx------ "
            ".",
            "Permissions differ on \"Library/file.plist\"; should be -rw-r--r-- , they are -rw-rw-rw- .",
            "Permissions differ on \"usr/bin/login\"; should be -r-sr-xr-x , they are -r-xr-xr-x .",
            "User differs on \"private/install.log\", should be 0, user is 501.",
            "Group differs on \"private/install.log\", should be 80, group is 20.",
            "Skipped \"Library/Escape/victim\": it leads outside the volume",
            linked,
        };
        const QString started = "Started verify/repair permissions on disk1 plain";
        const QString finished = "Finished verify/repair permissions on disk1 plain";

        const testfix::ToolRun verify = diskutil({"verifyPermissions", "/"});
        // Differences alone do not make verification fail: the exit code stays 0.
        QCOMPARE(verify.code, 0);
        QCOMPARE(verify.err, QString());
        const QStringList all =
            QStringList(started) + differences + QStringList({"Permissions verification complete", finished});
        // Comparing the whole output also proves that matching items, the libc.dylib link and the
        // missing NotInstalled file add no lines.
        QCOMPARE(verify.out.split('\n', Qt::SkipEmptyParts), all);

        // Every difference is mended but the link, which is not what the receipt names.
        const testfix::ToolRun repair = diskutil({"repairPermissions", "disk1"});
        // One item left unrepaired is enough for exit code 1, though the others are mended and the
        // closing lines still appear. The skipped path adds nothing to the error text.
        QCOMPARE(repair.code, 1);
        QCOMPARE(repair.err,
                 QString("Could not repair \"Library/Linked\": it is a symbolic link, should be a file\n"));
        for (const char *path :
             {"Library/Folder with blank", "Library/file.plist", "usr/bin/login", "private/install.log"})
            QVERIFY2(repair.out.contains(QString("Repaired \"%1\"\n").arg(path)), qPrintable(repair.out));
        QVERIFY(repair.out.endsWith("Permissions repair complete\n" + finished + "\n"));
        QCOMPARE(modeOf("/Library/Folder with blank"), 0755u);
        QCOMPARE(modeOf("/Library/file.plist"), 0644u);
        QCOMPARE(modeOf("/usr/bin/login"), 04555u);
        // Both start at 1, which is neither expected value, so a lookup that left them untouched
        // could not pass.
        uint32_t uid = 1, gid = 1;
        QVERIFY(systemOwner(hostPath("/private/install.log"), &uid, &gid));
        QCOMPARE(uid, 0u);
        QCOMPARE(gid, 80u);
        // The link must survive as a link, and the file behind it must keep its 0600.
        QVERIFY(QFileInfo(hostPath("/Library/Linked")).isSymLink());
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(m_outside.path() + "/victim").constData(), &st), 0);
        QCOMPARE(uint(st.st_mode & 07777), 0600u);
        // A repair does not create items that only the receipts know.
        QVERIFY(!QFile::exists(hostPath("/Library/NotInstalled")));

        const testfix::ToolRun again = diskutil({"verifyPermissions", "disk1"});
        // The five mended differences are gone; the path outside the volume and the link are
        // reported again.
        const QStringList left = {started, differences[5], linked, "Permissions verification complete",
                                  finished};
        QCOMPARE(again.out.split('\n', Qt::SkipEmptyParts), left);
    }

    void volumesWithoutASystem_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("receipts");
        QTest::addColumn<QString>("error");
        // Receipts are present in this row, so the refusal comes from the volume and not from a
        // missing receipts file.
        QTest::newRow("data volume") << "/Volumes/casesens" << true
                                     << "Error: -69841: Permissions verify/repair failed: no Mac OS X system "
                                        "is installed on this volume\n";
        QTest::newRow("not mounted") << "disk3" << true << "Error: -69842: The volume must be mounted\n";
        QTest::newRow("system without receipts")
            << "/" << false
            << "Error: -69841: Permissions verify/repair failed: the system on this volume has no receipts\n";
        QTest::newRow("no such disk") << "disk9s2" << true << "Could not find disk: disk9s2\n";
    }
    void volumesWithoutASystem() {
        QFETCH(QString, target);
        QFETCH(bool, receipts);
        QFETCH(QString, error);
        // The tool reads a saved description, so each row saves its own before running; only the
        // receipts entry varies, while the file itself stays on disk.
        QVERIFY(host(receipts).save());
        // Both verbs must refuse with the same text and code.
        for (const char *verb : {"verifyPermissions", "repairPermissions"}) {
            const testfix::ToolRun r = diskutil({verb, target});
            QCOMPARE(r.code, 1);
            QCOMPARE(r.err, error);
        }
        QVERIFY(host(true).save());
    }
};

// No window system is needed. The moc output is included below because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(TstPermissionVerbs)
#include "tst_permissionverbs.moc"
