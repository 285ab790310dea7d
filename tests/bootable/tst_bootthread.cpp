// The build thread and its step interpreter, on a build host with a fake hdiutil (no image is
// formatted here; the sheet's test builds a real one): the order of progress texts, trace lines
// and tools; the mounted name; the failures of essential steps; the stop points; the bundle that
// is never changed; and the account data that never reaches the image.
#include "BootTestSupport.h"
#include "ProcessState.h"
#include "SystemPaths.h"
#include "ThreadBootableTool.h"

#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kImage = QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg");

// The frame of every test table: create, attach and the name lookup.
const QString kFrame = QStringLiteral("reserved 10.9\n"
                                      "prefix \"Creating Image at destination\"\n"
                                      "* | /usr/bin/hdiutil create -quiet -layout SPUD -megabytes 4400 -fs "
                                      "HFS+ -volname {name} {image} | create trace\n"
                                      "plainprefix \"Mounting Image...\"\n"
                                      "* | /usr/bin/hdiutil attach -owners on {image} | attach\n");

struct Build {
    QString outcome; // finish, abort or failed
    QString failure;
    QStringList progress;
    QStringList traces;
    QStringList tools; // "tool arg|arg|..."
    int steps = 0;
};

// Runs `table` as the 10.9 script; `onTool(n)` is called as the n-th tool (from 1) is about to run.
Build build(const QString &table, const std::function<void(int)> &onTool = {}) {
    bootscript::setScriptOverride(QStringLiteral("10.9"), table);
    ThreadBootableTool thread;
    Build b;
    int n = 0;
    thread.SetObserver([&](const ScriptEvent &e) {
        if (e.kind == ScriptEvent::Kind::Trace)
            b.traces << e.text;
        if (e.kind == ScriptEvent::Kind::Tool) {
            b.tools << e.tool + QLatin1Char(' ') + e.args.join(QLatin1Char('|'));
            if (onTool)
                onTool(++n);
        }
    });
    m_MountedImageName = QStringLiteral("VelmoraBootDVD");
    const boottest::BuildOutcome o = boottest::runBuild(
        thread, [&]() { thread.ItemCopyInBootableImageForMaverick(kImage, m_MountedImageName); });
    b.outcome = o.outcome;
    b.failure = o.failure;
    b.progress = o.progress;
    b.steps = o.steps;
    bootscript::setScriptOverride(QStringLiteral("10.9"), QString());
    return b;
}

// Binary property lists made and judged by Python's own plistlib, apart from the program's reader
// and writer. "make KEY SECRET" writes a user record with the secret under KEY (a passwd text,
// else data) beside values of every kind; "check KEY SECRET" reads a record from standard input
// and prints "same" when it is that record with KEY's value "*" (passwd) or without KEY.
const char kPlistTool[] = R"(
import datetime, plistlib, sys
mode, key, secret = sys.argv[1], sys.argv[2], sys.argv[3]
record = {"name": ["kz"], "uid": ["501"], "realname": ["Gr\u00fc\u00dfe \u2713 Kz"],
          "numbers": [0, 7, -3, 2**40, 1.5, True, False],
          "when": datetime.datetime(2013, 10, 22, 12, 0, 0),
          "nested": {"a": {"b": [b"\x00" * 40, "x" * 20]}},
          "many": ["item %d" % i for i in range(300)]}
record[key] = [secret] if key == "passwd" else [secret.encode()]
if mode == "make":
    sys.stdout.buffer.write(plistlib.dumps(record, fmt=plistlib.FMT_BINARY, sort_keys=False))
else:
    if key == "passwd":
        record[key] = ["*"]
    else:
        del record[key]
    got = plistlib.loads(sys.stdin.buffer.read())
    print("same" if got == record else "differs: %r" % got)
)";

QByteArray plistTool(const QString &mode, const QString &key, const QString &secret, const QByteArray &input = {}) {
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QLatin1String(kPlistTool), mode, key, secret});
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return "python3 failed: " + p.readAllStandardError();
    return p.readAllStandardOutput();
}

QString readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

class TestBootThread : public QObject {
    Q_OBJECT

    QTemporaryDir *m_dir = nullptr;
    QString host(const QString &fixed) const { return m_dir->path() + QStringLiteral("/host") + fixed; }
    QString fakes(const QString &name) const { return m_dir->path() + QStringLiteral("/fakes/") + name; }
    void touch(const QString &path) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

  private slots:
    void init() {
        m_dir = new QTemporaryDir;
        QString error;
        QVERIFY2(boottest::makeHost(m_dir->path(), QStringLiteral("10.9.5"), true, &error),
                 qPrintable(error));
    }
    void cleanup() {
        delete m_dir;
        m_dir = nullptr;
    }

    // Progress texts, trace lines and tools come out in the table's order, placeholders replaced
    // (a bundle name with a blank stays one argument); the attach output goes to a private file
    // that is gone afterwards; the image gets mode 0600; run() detaches it and reports success.
    void runsTheTableInOrder() {
        QStringList captureModes;
        const Build b = build(
            kFrame +
                QStringLiteral(
                    "prefix \"Copying item from \"\n"
                    "/bin | ditto -rsrc /bin {root}/bin\n"
                    "     | mkdir {root}/Applications | nostop trace\n"
                    "plainprefix \"Copying reserved items to \"\n"
                    "\"/Applications \" | ditto -rsrc {bundle} {root}/Applications/{bundlename} | texttest\n"
                    "     | @emptyfile {root}/private/var/log/system.log\n"),
            [&](int n) {
                if (n != 2)
                    return;
                QDirIterator it(strDestinationPath, {QStringLiteral("DeviceName.*")},
                                QDir::Files | QDir::Hidden);
                while (it.hasNext())
                    captureModes << QString::number(boottest::modeOf(it.next()) & 0777, 8);
            });
        QCOMPARE(b.outcome, QStringLiteral("finish+success"));
        QCOMPARE(b.progress,
                 (QStringList{"Creating Image at destination", "Mounting Image...", "Copying item from /bin",
                              "Copying reserved items to /Applications "}));
        const QString bundle = QStringLiteral("/Applications/Velmora Kestrune.app");
        QCOMPARE(
            b.tools,
            (QStringList{
                "/usr/bin/hdiutil "
                "create|-quiet|-layout|SPUD|-megabytes|4400|-fs|HFS+|-volname|VelmoraBootDVD|" +
                    kImage,
                "/usr/bin/hdiutil attach|-owners|on|" + kImage,
                "ditto -rsrc|/bin|/Volumes/VelmoraBootDVD/bin", "mkdir /Volumes/VelmoraBootDVD/Applications",
                "ditto -rsrc|" + bundle + "|/Volumes/VelmoraBootDVD/Applications/Velmora Kestrune.app",
                "@emptyfile /Volumes/VelmoraBootDVD/private/var/log/system.log"}));
        QCOMPARE(b.steps, 6);
        QCOMPARE(b.traces,
                 (QStringList{"/usr/bin/hdiutil create -quiet -layout SPUD -megabytes 4400 -fs HFS+ -volname "
                              "'VelmoraBootDVD' '" +
                                  kImage + "'",
                              "mkdir '/Volumes/VelmoraBootDVD/Applications'"}));
        QCOMPARE(captureModes, QStringList{QStringLiteral("600")});
        QCOMPARE(
            QDir(strDestinationPath).entryList({QStringLiteral("DeviceName.*")}, QDir::Files | QDir::Hidden),
            QStringList());
        QCOMPARE(boottest::modeOf(host(kImage)) & 07777, mode_t(0600));
        QCOMPARE(readAll(fakes(QStringLiteral("detached"))),
                 QStringLiteral("-quiet|/Volumes/VelmoraBootDVD|-force|\n"));
        QVERIFY(QFileInfo::exists(
            host("/Volumes/VelmoraBootDVD/Applications/Velmora Kestrune.app/Contents/Resources")));
        QVERIFY(QFileInfo::exists(host("/Volumes/VelmoraBootDVD/private/var/log/system.log")));
        QVERIFY(!bStopFlag && !bProcessStarted);
    }

    // A volume of the requested name is mounted already: the steps after the attach and the
    // detach use the name the image got, and the other volume is not touched.
    void mountedNameDiffers() {
        QVERIFY(QDir().mkpath(host("/Volumes/VelmoraBootDVD")));
        const Build b = build(kFrame + QStringLiteral("| mkdir {root}/made\n"));
        QCOMPARE(b.outcome, QStringLiteral("finish+success"));
        QVERIFY(b.tools.contains(QStringLiteral("mkdir /Volumes/VelmoraBootDVD 1/made")));
        QVERIFY(QFileInfo::exists(host("/Volumes/VelmoraBootDVD 1/made")));
        QVERIFY(!QFileInfo::exists(host("/Volumes/VelmoraBootDVD/made")));
        QCOMPARE(readAll(fakes(QStringLiteral("detached"))),
                 QStringLiteral("-quiet|/Volumes/VelmoraBootDVD 1|-force|\n"));
    }

    // A mounted name and a destination folder that hold placeholders' texts reach the tools as
    // they are.
    void placeholderTextsInNames() {
        QVERIFY(QDir().mkpath(host("/Users/Shared/{name}")));
        QFile name(fakes(QStringLiteral("mount-name")));
        QVERIFY(name.open(QIODevice::WriteOnly));
        name.write("Disk {root} {image}");
        name.close();
        bootscript::setScriptOverride(QStringLiteral("10.9"), kFrame + QStringLiteral("| mkdir {root}/made\n"));
        ThreadBootableTool thread;
        QStringList tools;
        thread.SetObserver([&](const ScriptEvent &e) {
            if (e.kind == ScriptEvent::Kind::Tool)
                tools << e.args.last();
        });
        const QString image = QStringLiteral("/Users/Shared/{name}/VelmoraBootDVD.dmg");
        m_MountedImageName = QStringLiteral("VelmoraBootDVD");
        const boottest::BuildOutcome o = boottest::runBuild(
            thread, [&]() { thread.ItemCopyInBootableImageForMaverick(image, m_MountedImageName); });
        bootscript::setScriptOverride(QStringLiteral("10.9"), QString());
        QCOMPARE(o.outcome, QStringLiteral("finish+success"));
        QCOMPARE(tools, (QStringList{image, image, "/Volumes/Disk {root} {image}/made"}));
        QVERIFY(QFileInfo::exists(host("/Volumes/Disk {root} {image}/made")));
    }

    // An essential step that fails ends the build as failed, with the step named and the place of
    // the image; an attached image is detached first. Other failures are passed over.
    void failures_data() {
        QTest::addColumn<QString>("fake");  // flag file for the fake hdiutil
        QTest::addColumn<QString>("steps"); // the table after the frame
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("named"); // in the failure text
        QTest::addColumn<bool>("detached");
        const QString after = QStringLiteral("| mkdir {root}/after\n");
        QTest::newRow("create") << "fail-create" << after << "failed"
                                << "/usr/bin/hdiutil create" << false;
        QTest::newRow("attach") << "fail-attach" << after << "failed"
                                << "/usr/bin/hdiutil attach" << false;
        QTest::newRow("no mount point") << "no-volumes-line" << after << "failed"
                                        << "volume name could not be found" << false;
        QTest::newRow("core folder") << ""
                                     << "| ditto -rsrc /System/none {root}/System | essential\n" + after
                                     << "failed"
                                     << "ditto -rsrc /System/none /Volumes/VelmoraBootDVD/System" << true;
        QTest::newRow("bless") << ""
                               << "| /usr/sbin/bless --folder {root}/none | essential\n" + after << "failed"
                               << "/usr/sbin/bless --folder /Volumes/VelmoraBootDVD/none" << true;
        QTest::newRow("other step") << ""
                                    << "| ditto -rsrc /none {root}/none\n" + after << "finish+success"
                                    << "" << true;
    }
    void failures() {
        QFETCH(QString, fake);
        QFETCH(QString, steps);
        QFETCH(QString, outcome);
        QFETCH(QString, named);
        QFETCH(bool, detached);
        if (!fake.isEmpty())
            touch(fakes(fake));
        const Build b = build(kFrame + steps);
        QCOMPARE(b.outcome, outcome);
        QVERIFY2(b.failure.contains(named), qPrintable(b.failure));
        QCOMPARE(QFileInfo::exists(fakes(QStringLiteral("detached"))), detached);
        QCOMPARE(b.tools.last() == QStringLiteral("mkdir /Volumes/VelmoraBootDVD/after"), named.isEmpty());
        // A failed build's image is never left under the final name.
        QVERIFY(!QFileInfo::exists(host(kImage)) || outcome != QLatin1String("failed"));
        if (outcome == QLatin1String("failed")) {
            const QString kept = host(boottest::incompletePath(kImage));
            QVERIFY2(b.failure.contains(QFileInfo::exists(kept)
                                            ? QStringLiteral("The unfinished image is kept as ") + kept
                                            : QStringLiteral("No image file was made.")),
                     qPrintable(b.failure));
            QCOMPARE(QFileInfo::exists(kept), fake != QLatin1String("fail-create"));
        }
    }

    // A stop request made while the n-th tool runs ends the script at the next stop test (text
    // tests included); an attached image is then detached and the build reported as aborted.
    void stopPoints_data() {
        QTest::addColumn<int>("stopAt");
        QTest::addColumn<int>("lastTool");
        QTest::addColumn<QStringList>("lastProgress");
        QTest::addColumn<bool>("detached");
        QTest::newRow("create") << 1 << 1 << QStringList{"Creating Image at destination"} << false;
        QTest::newRow("attach") << 2 << 2 << QStringList{"Mounting Image..."} << true;
        QTest::newRow("steps without a stop test") << 3 << 5 << QStringList{"Mounting Image..."} << true;
        QTest::newRow("stop test after a step") << 5 << 5 << QStringList{"Mounting Image..."} << true;
        QTest::newRow("before a text test") << 6 << 6 << QStringList{"Copying item from /c"} << true;
        QTest::newRow("last step") << 7 << 7 << QStringList{"Copying item from /c"} << true;
    }
    void stopPoints() {
        QFETCH(int, stopAt);
        QFETCH(int, lastTool);
        QFETCH(QStringList, lastProgress);
        QFETCH(bool, detached);
        const Build b = build(kFrame + QStringLiteral("| mkdir {root}/a | nostop\n"
                                                      "| mkdir {root}/b | nostop\n"
                                                      "| mkdir {root}/b/c\n"
                                                      "| mkdir {root}/b/d | nostop\n"
                                                      "prefix \"Copying item from \"\n"
                                                      "/c | mkdir {root}/c | texttest\n"),
                              [&](int n) {
                                  if (n == stopAt)
                                      bStopFlag = true;
                              });
        QCOMPARE(b.outcome, QStringLiteral("abort"));
        QCOMPARE(b.tools.size(), lastTool);
        QCOMPARE(b.progress.mid(b.progress.size() - 1), lastProgress);
        QCOMPARE(QFileInfo::exists(fakes(QStringLiteral("detached"))), detached);
        QVERIFY(!QFileInfo::exists(host(kImage)));
        QVERIFY(QFileInfo::exists(host(boottest::incompletePath(kImage))));
        QVERIFY(!bStopFlag);
    }

    // A stopped or failed build keeps the image it made under a name of its own that says it is
    // unfinished; a file that was there before the build is never renamed or removed.
    void unfinishedImageKeptApart_data() {
        QTest::addColumn<QString>("before"); // a file there before the build: "", image, incomplete
        QTest::addColumn<bool>("failCreate");
        QTest::addColumn<QString>("kept"); // where the build's image is afterwards ("" none)
        const QString incomplete = boottest::incompletePath(kImage);
        QTest::newRow("stopped") << "" << false << incomplete;
        QTest::newRow("an earlier unfinished image") << incomplete << false
                                                     << QString(incomplete).replace("-incomplete", "-incomplete-2");
        QTest::newRow("create fails on an older image") << kImage << true << "";
    }
    void unfinishedImageKeptApart() {
        QFETCH(QString, before);
        QFETCH(bool, failCreate);
        QFETCH(QString, kept);
        if (!before.isEmpty()) {
            QFile f(host(before));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("older");
        }
        if (failCreate)
            touch(fakes(QStringLiteral("fail-create")));
        const Build b = build(kFrame + QStringLiteral("| mkdir {root}/a\n"), [](int n) {
            if (n == 3)
                bStopFlag = true;
        });
        QCOMPARE(b.outcome, failCreate ? QStringLiteral("failed") : QStringLiteral("abort"));
        if (!before.isEmpty())
            QCOMPARE(boottest::readFile(host(before)), QByteArray("older"));
        if (!kept.isEmpty()) {
            QVERIFY(QFileInfo::exists(host(kept)));
            QVERIFY(!QFileInfo::exists(host(kImage)));
        }
        QCOMPARE(QDir(host("/Users/Shared")).entryList({QStringLiteral("VelmoraBootDVD*")}).size(),
                 int(!before.isEmpty()) + int(!kept.isEmpty()));
    }

    // Mode and owner changes the script makes to the application's reserved items reach only
    // the copies inside the image; the installed program stays as it was.
    void bundleIsNeverChanged() {
        const QString bundle = host("/Applications/Velmora Kestrune.app");
        auto state = [](const QString &dir) {
            QStringList lines;
            QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString p = it.next();
                uint32_t uid = 0, gid = 0;
                kplatform::systemOwner(p, &uid, &gid);
                lines
                    << QStringLiteral("%1 %2 %3:%4").arg(p).arg(boottest::modeOf(p), 0, 8).arg(uid).arg(gid);
            }
            lines.sort();
            return lines;
        };
        const QStringList before = state(bundle);
        const Build b =
            build(kFrame +
                  QStringLiteral("| chmod -R 700 {common} | nostop\n"
                                 "| chown -R daemon {version}/private/etc | nostop\n"
                                 "| chgrp -R admin {version}/private/etc\n"
                                 "| ditto -rsrc {version}/private/etc/rc.cdrom {root}/private/etc/rc.cdrom\n"
                                 "| cp -R -p \"{common}/Util/Startup Disk.app\" {root}/Util\n"));
        QCOMPARE(b.outcome, QStringLiteral("finish+success"));
        QCOMPARE(state(bundle), before);
        QVERIFY(b.tools.contains(
            "chmod -R|700|/Applications/Velmora Kestrune.app/Contents/Resources/KestruneCore.app/"
            "Contents/Resources/.proddb.bundle"));
        const QString rc = host("/Volumes/VelmoraBootDVD/private/etc/rc.cdrom");
        QCOMPARE(boottest::modeOf(rc) & 07777, mode_t(0700));
        uint32_t uid = 0, gid = 0;
        QVERIFY(kplatform::systemOwner(rc, &uid, &gid));
        QCOMPARE(uid, 1u);
        QCOMPARE(gid, 80u);
        QCOMPARE(boottest::modeOf(host("/Volumes/VelmoraBootDVD/Util/Contents/Info.plist")) & 07777,
                 mode_t(0700));
        QCOMPARE(boottest::modeOf(host("/Volumes/VelmoraBootDVD/Util/Contents")) & 07777, mode_t(0700));
    }

    // The account file, the directory database and the password folders are copied in their safe
    // forms; the running system's files stay byte for byte as they were.
    void accountDataNeverReachesTheImage() {
        const QString passwd = QStringLiteral("/private/etc/master.passwd");
        const QString users = QStringLiteral("/private/var/db/dslocal/nodes/Default/users");
        const QString systemPasswd = readAll(host(passwd));
        const QString systemRecord = readAll(host(users + "/kestrune.plist"));
        const Build b =
            build(kFrame +
                  QStringLiteral(
                      "| ditto -rsrc /private/etc/master.passwd {root}/private/etc/master.passwd | passwd\n"
                      "| ditto -rsrc /private/var/db/dslocal {root}/private/var/db/dslocal | dirdb\n"
                      "| ditto -rsrc /private/var/db/samba {root}/private/var/db/samba | empty\n"));
        QCOMPARE(b.outcome, QStringLiteral("finish+success"));
        QVERIFY(b.tools.contains(
            "ditto -rsrc|/private/etc/master.passwd|/Volumes/VelmoraBootDVD/private/etc/master.passwd"));

        const QString image = QStringLiteral("/Volumes/VelmoraBootDVD");
        const QStringList was = systemPasswd.split(QLatin1Char('\n'));
        const QStringList now = readAll(host(image + passwd)).split(QLatin1Char('\n'));
        QCOMPARE(now.size(), was.size());
        int accounts = 0;
        for (int i = 0; i < was.size(); ++i) {
            if (was[i].startsWith(QLatin1Char('#')) || !was[i].contains(QLatin1Char(':'))) {
                QCOMPARE(now[i], was[i]);
                continue;
            }
            QStringList fields = was[i].split(QLatin1Char(':'));
            fields[1] = QStringLiteral("*");
            QCOMPARE(now[i], fields.join(QLatin1Char(':')));
            ++accounts;
        }
        QVERIFY(accounts >= 2);
        QCOMPARE(boottest::modeOf(host(image + passwd)) & 07777, mode_t(0600));

        const QString record = readAll(host(image + users + "/kestrune.plist"));
        QVERIFY2(record.contains(QLatin1String("<string>kestrune</string>")), qPrintable(record));
        QVERIFY(!record.contains(QLatin1String("ShadowHashData")));
        QVERIFY(!record.contains(QLatin1String("$1$")));
        QVERIFY(record.contains(QLatin1String("<key>passwd</key>")));
        QVERIFY(QFileInfo::exists(host(image + "/private/var/db/dslocal/nodes/Default/groups/admin.plist")));

        const QString samba = host(image + "/private/var/db/samba");
        QVERIFY(QFileInfo(samba).isDir());
        QCOMPARE(QDir(samba).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                 QStringList());
        QCOMPARE(boottest::modeOf(samba) & 07777, mode_t(0700));

        QCOMPARE(readAll(host(passwd)), systemPasswd);
        QCOMPARE(readAll(host(users + "/kestrune.plist")), systemRecord);
    }

    // The directory data as the image gets it, one secret kind in each form a record may take: a
    // readable XML or binary property list loses the secret and keeps all else in its own form;
    // anything else (the NetInfo store's files, a damaged record) may hold it unseen and is left
    // out, named in the outcome, without failing the step.
    void directoryDataScrub_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("format");
        for (const char *key : {"passwd", "ShadowHashData", "KerberosKeys", "HeimdalSRPKey"})
            for (const char *format : {"XML plist", "binary plist", "NetInfo store file", "unparsable XML plist"})
                QTest::addRow("%s, %s", key, format) << QString::fromLatin1(key) << QString::fromLatin1(format);
    }
    void directoryDataScrub() {
        QFETCH(QString, key);
        QFETCH(QString, format);
        const QByteArray secret = "KZSECRET" + key.toLatin1().toHex().left(24);
        const QString users = QStringLiteral("/private/var/db/kzstore/users");
        const bool store = format == QLatin1String("NetInfo store file");
        const QString file = users + (store ? QStringLiteral("/Store.64") : QStringLiteral("/kz.plist"));
        QByteArray record;
        if (format == QLatin1String("binary plist")) {
            record = plistTool(QStringLiteral("make"), key, QString::fromLatin1(secret));
            QVERIFY2(record.startsWith("bplist00"), record.constData());
        } else if (store) {
            record = "NetInfo store\0kz\0" + secret + '\0';
        } else {
            const QByteArray value = key == QLatin1String("passwd") ? "<string>" + secret + "</string>"
                                                                     : "<data>" + secret.toBase64() + "</data>";
            record = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                     "\t<key>name</key>\n\t<array><string>kz</string></array>\n\t<key>" +
                     key.toLatin1() + "</key>\n\t<array>" + value + "</array>\n</dict>\n" +
                     (format == QLatin1String("XML plist") ? "</plist>\n" : "");
        }
        QVERIFY(QDir().mkpath(host(users)));
        QFile f(host(file));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(record);
        f.close();

        ThreadBootableTool thread;
        bootscript::setScriptOverride(
            QStringLiteral("10.9"),
            kFrame + QStringLiteral("| ditto -rsrc /private/var/db/kzstore {root}/private/var/db/kzstore | dirdb\n"));
        m_MountedImageName = QStringLiteral("VelmoraBootDVD");
        const boottest::BuildOutcome o = boottest::runBuild(
            thread, [&]() { thread.ItemCopyInBootableImageForMaverick(kImage, m_MountedImageName); });
        bootscript::setScriptOverride(QStringLiteral("10.9"), QString());
        QCOMPARE(o.outcome, QStringLiteral("finish+success"));
        QCOMPARE(o.failedSteps, QStringList());

        const QString copy = host(QStringLiteral("/Volumes/VelmoraBootDVD") + file);
        QDirIterator it(host(QStringLiteral("/Volumes/VelmoraBootDVD")), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QByteArray bytes = boottest::readFile(it.next());
            QVERIFY2(!bytes.contains(secret) && !bytes.contains(secret.toBase64()), qPrintable(it.filePath()));
        }
        if (format == QLatin1String("XML plist")) {
            const QByteArray clean = boottest::readFile(copy);
            QVERIFY2(clean.contains("<string>kz</string>"), clean.constData());
            QCOMPARE(clean.contains("<string>*</string>"), key == QLatin1String("passwd"));
            QCOMPARE(o.leftOut, QStringList());
        } else if (format == QLatin1String("binary plist")) {
            const QByteArray clean = boottest::readFile(copy);
            QCOMPARE(plistTool(QStringLiteral("check"), key, QString::fromLatin1(secret), clean).trimmed(),
                     QByteArray("same"));
            QCOMPARE(o.leftOut, QStringList());
        } else {
            QVERIFY(!QFileInfo::exists(copy));
            QCOMPARE(o.leftOut, QStringList{file});
        }
        QCOMPARE(boottest::readFile(host(file)), record);
    }

    // A batch copy with passwd: every source lands in the folder as cp puts it (a link as a link,
    // a folder whole), a missing one is passed over, and only the account file loses its passwords.
    void batchCopyOfTheAccountFile() {
        const QString etc = QStringLiteral("/private/etc");
        const Build b =
            build(kFrame + QStringLiteral("| mkdir {root}/private | nostop\n"
                                          "| mkdir {root}/private/etc | nostop\n"
                                          "| cp -R /private/etc/hosts /private/etc/none "
                                          "/private/etc/localtime /private/etc/pam.d "
                                          "/private/etc/master.passwd {root}/private/etc | passwd\n"
                                          "| mkdir {root}/after\n"));
        QCOMPARE(b.outcome, QStringLiteral("finish+success"));
        const QString image = QStringLiteral("/Volumes/VelmoraBootDVD");
        QVERIFY(QFileInfo::exists(host(image + "/after")));
        QCOMPARE(readAll(host(image + etc + "/hosts")), readAll(host(etc + "/hosts")));
        QVERIFY(QFileInfo(host(image + etc + "/localtime")).isSymLink());
        QVERIFY(QFileInfo::exists(host(image + etc + "/pam.d/sshd")));
        QVERIFY(!QFileInfo::exists(host(image + etc + "/none")));
        const QString system = readAll(host(etc + "/master.passwd"));
        const QString copy = readAll(host(image + etc + "/master.passwd"));
        QVERIFY(system.contains(QLatin1String("root:$1$")));
        QVERIFY2(copy.contains(QLatin1String("\nroot:*:0:0:")) && !copy.contains(QLatin1String("$1$")),
                 qPrintable(copy));
        QCOMPARE(copy.count(QLatin1Char('\n')), system.count(QLatin1Char('\n')));
    }
};

QTEST_GUILESS_MAIN(TestBootThread)
#include "tst_bootthread.moc"
