// The image scripts of Mac OS X 10.8 and 10.9, each on a test host of its version with the real
// build thread. The expected tables (data/steps-10.8-10.9.txt) are written apart from the
// program's own: the commands, progress texts and stop tests must follow them row by row, with
// the step count stated for each stretch. A whole build with the real stand-ins leaves an image
// that verifies and that the independent reader shows with the owners and modes the steps set; no
// password of the running system reaches it, and neither the running system nor the installed
// program changes. A stop request ends each script at the stop points of its table.
#include "BootTestSupport.h"
#include "E2eSupport.h"
#include "ProcessState.h"
#include "SystemPaths.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kImage = QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg");
const QString kVolume = QStringLiteral("VelmoraBootDVD");

// One row of the expected tables.
struct Row {
    QString section;
    int step = 0;
    QString versions; // both, 10.8 or 10.9
    bool hasProgress = false;
    QString progress; // the whole text: prefix and path
    QString toolAndOptions;
    QStringList sources;
    QString destination;
    bool stop = false;

    bool runsOn(const QString &version) const {
        return versions == QLatin1String("both") || versions == version;
    }
    QString name() const { return QStringLiteral("%1 %2").arg(section).arg(step); }
};

struct Tables {
    QList<Row> rows;
    QStringList sections;
    QMap<QString, QMap<QString, int>> stated; // section -> version -> step count, where stated
};

Tables readTables(QString *error) {
    Tables t;
    QFile f(QStringLiteral(KESTRUNE_SOURCE_DIR "/tests/bootable/data/steps-10.8-10.9.txt"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = f.errorString();
        return t;
    }
    static const QRegularExpression prefixLine(QStringLiteral("^prefix \"(.*)\"$"));
    QString section, prefix;
    int lineNo = 0;
    for (const QString &raw : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        ++lineNo;
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1String("section "))) {
            const QStringList w = line.split(QLatin1Char(' '));
            section = w.value(1);
            t.sections << section;
            if (w.value(2) != QLatin1String("-"))
                t.stated[section].insert(QStringLiteral("10.8"), w.value(2).toInt());
            if (w.value(3) != QLatin1String("-"))
                t.stated[section].insert(QStringLiteral("10.9"), w.value(3).toInt());
            continue;
        }
        const QRegularExpressionMatch m = prefixLine.match(line);
        if (m.hasMatch()) {
            prefix = m.captured(1);
            continue;
        }
        QStringList c = line.mid(1, line.size() - 2).split(QLatin1Char('|'));
        for (QString &cell : c)
            cell = cell.trimmed();
        if (!line.startsWith(QLatin1Char('|')) || c.size() != 7) {
            *error = QStringLiteral("line %1 is not a row").arg(lineNo);
            return t;
        }
        Row r;
        r.section = section;
        r.step = c[0].toInt();
        r.versions = c[1];
        r.hasProgress = !c[2].isEmpty();
        r.progress = prefix + (c[2] == QLatin1String("prefix alone") ? QString() : c[2]);
        r.toolAndOptions = c[3];
        if (!c[4].isEmpty())
            r.sources = c[4].split(QStringLiteral(", "));
        r.destination = c[5];
        r.stop = c[6] == QLatin1String("yes");
        t.rows << r;
    }
    return t;
}

// Where the build host puts the image and the installed program.
struct Places {
    QString root = QStringLiteral("/Volumes/") + kVolume;
    QString bundle = QStringLiteral("/Applications/") + buildhost::installedBundleName();
    QString reserved =
        bundle + QStringLiteral("/Contents/Resources/KestruneCore.app/Contents/Resources/.proddb.bundle");
};

// A Sources or Destination cell as the tool receives it.
QString placeOf(const QString &cell, const Places &p, bool destination) {
    static const QRegularExpression inReserved(QStringLiteral("^(.*) in the reserved items folder$"));
    static const QRegularExpression inVersion(QStringLiteral("^(.*) in the version folder$"));
    static const QRegularExpression underRoot(QStringLiteral("^image root followed by (/.*)$"));
    if (cell == QLatin1String("image root"))
        return p.root;
    if (cell == QLatin1String("the image file"))
        return kImage;
    if (cell == QLatin1String("the reserved items folder"))
        return p.reserved;
    if (cell == QLatin1String("the outer application bundle"))
        return p.bundle;
    if (cell == QLatin1String("/Applications/ followed by the bundle's folder name"))
        return p.root + QStringLiteral("/Applications/") + QFileInfo(p.bundle).fileName();
    QRegularExpressionMatch m = inReserved.match(cell);
    if (m.hasMatch())
        return p.reserved + QLatin1Char('/') + m.captured(1);
    m = inVersion.match(cell);
    if (m.hasMatch())
        return p.reserved + QStringLiteral("/10.9/") + m.captured(1);
    m = underRoot.match(cell);
    if (m.hasMatch())
        return p.root + m.captured(1);
    if (cell.startsWith(QLatin1Char('/')))
        return destination ? p.root + cell : cell;
    return QStringLiteral("(unknown cell: %1)").arg(cell);
}

// The tool of a row and its arguments: options, sources, destination; the create, the blessing
// and the prelinked kernel as their rows' notes say.
QString commandOf(const Row &r, const Places &p) {
    QString options = r.toolAndOptions;
    const QString volumeName = QStringLiteral(", then the volume name");
    const bool withVolumeName = options.endsWith(volumeName);
    if (withVolumeName)
        options.chop(volumeName.size());
    QStringList args = options.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString tool = args.takeFirst();
    if (tool == QLatin1String("/usr/sbin/bless")) {
        args = QStringList{"--folder",   p.root + "/System/Library/CoreServices",
                           "--bootefi",  p.root + "/System/Library/CoreServices/boot.efi",
                           "--bootinfo", p.root + "/usr/standalone/ppc/bootx.bootinfo"};
    } else if (tool == QLatin1String("/usr/sbin/kextcache") && args.contains(QLatin1String("-K"))) {
        args = QStringList{"-K", "/mach_kernel", "-prelinked-kernel",
                           p.root + "/System/Library/Caches/com.apple.kext.caches/Startup/kernelcache",
                           p.root + "/System/Library/Extensions"};
    } else {
        if (withVolumeName)
            args << kVolume;
        for (const QString &s : r.sources)
            args << placeOf(s, p, false);
        if (!r.destination.isEmpty())
            args << placeOf(r.destination, p, true);
    }
    return QStringLiteral("run ") + tool + QLatin1Char(' ') + args.join(QStringLiteral(" | "));
}

QString eventText(const ScriptEvent &e) {
    switch (e.kind) {
    case ScriptEvent::Kind::Progress:
        return QStringLiteral("text ") + e.text;
    case ScriptEvent::Kind::TextTest:
        return QStringLiteral("text test");
    case ScriptEvent::Kind::Trace:
        return QStringLiteral("trace ") + e.text;
    case ScriptEvent::Kind::Tool:
        return QStringLiteral("run ") + e.tool + QLatin1Char(' ') + e.args.join(QStringLiteral(" | "));
    case ScriptEvent::Kind::StopTest:
        return QStringLiteral("stop test");
    }
    return QString();
}

// What one version's script must do, event by event, and the row of each command.
struct Expected {
    QStringList events;
    QList<const Row *> commands;
    QStringList progress;
};

Expected expectedScript(const Tables &t, const QString &version) {
    Expected e;
    const Places p;
    for (const Row &r : t.rows) {
        if (!r.runsOn(version))
            continue;
        if (r.hasProgress) {
            e.events << QStringLiteral("text ") + r.progress;
            e.progress << r.progress;
        }
        e.events << commandOf(r, p);
        e.commands << &r;
        if (r.stop)
            e.events << QStringLiteral("stop test");
    }
    return e;
}

// The first place where two event lists part, or "" when they are equal.
QString firstDifference(const QStringList &got, const QStringList &want) {
    for (int i = 0; i < qMax(got.size(), want.size()); ++i)
        if (got.value(i) != want.value(i))
            return QStringLiteral("event %1:\n  got:      %2\n  expected: %3")
                .arg(i)
                .arg(i < got.size() ? got[i] : QStringLiteral("(none)"),
                     i < want.size() ? want[i] : QStringLiteral("(none)"));
    return QString();
}

struct Build {
    boottest::BuildOutcome outcome;
    QStringList events;
};

// One build of `version`'s script; `onTool(n)` runs on the build thread as the n-th command (from 1)
// is about to start.
Build build(const QString &version, const std::function<void(int)> &onTool = {}) {
    ThreadBootableTool thread;
    Build b;
    int n = 0;
    thread.SetObserver([&](const ScriptEvent &e) {
        b.events << eventText(e);
        if (e.kind == ScriptEvent::Kind::Tool && onTool)
            onTool(++n);
    });
    m_MountedImageName = kVolume;
    b.outcome = boottest::runBuild(
        thread, [&]() { (thread.*ThreadBootableTool::StartCallFor(version))(kImage, m_MountedImageName); });
    return b;
}

QString sha256(const QByteArray &data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Where a build may write: the mounted image, the image's folder, the temporary folder, the host
// description.
const QStringList kBuildWrites = {"/Volumes", "/Users/Shared", "/private/var/tmp", "/.host"};

// The account file as the image must hold it: every password field "*", nothing else changed.
QByteArray withPasswordsDisabled(const QByteArray &file) {
    QList<QByteArray> lines = file.split('\n');
    for (QByteArray &line : lines) {
        QList<QByteArray> fields = line.split(':');
        if (!line.startsWith('#') && fields.size() > 1) {
            fields[1] = "*";
            line = fields.join(':');
        }
    }
    return lines.join('\n');
}

// Items the independent reader must show: "TYPE MODE UID GID", "TYPE" alone, "l TARGET" for a
// link, or "-" for an item that must not be there; per version.
struct Item {
    const char *path;
    const char *on108;
    const char *on109;
};
const Item kItems[] = {
    // The root's folders, the kernel and the command-line tree.
    {".vol", "d", "d"},
    {"dev", "d", "d"},
    {"Volumes", "d", "d"},
    {"etc", "l private/etc", "l private/etc"},
    {"tmp", "l private/tmp", "l private/tmp"},
    {"var", "l private/var", "l private/var"},
    {"mach_kernel", "f 644 0 0", "f 644 0 0"},
    {"bin/sh", "f 555 0 0", "f 555 0 0"},
    {"sbin/launchd", "f 555 0 0", "f 555 0 0"},
    {"usr/bin/login", "f 4555 0 0", "f 4555 0 0"},
    {"usr/lib/libSystem.dylib", "l libSystem.B.dylib", "l libSystem.B.dylib"},
    {"usr/libexec/authopen", "f 555 0 0", "f 555 0 0"}, // cp without -p keeps no set-id bit
    {"usr/libexec/ApplicationFirewall/socketfilterfw", "f", "f"},
    {"usr/libexec/postfix-watch", "-", "-"},
    {"usr/share/groff/1.19.2/tmac/an.tmac", "f", "f"},
    {"usr/share/groff/site-tmac/man.local", "f", "f"},
    {"usr/share/man/man8/pam_nologin.8", "f", "f"},
    {"usr/share/man/man1/ls.1", "-", "-"},
    {"usr/share/mecabra/common/descriptions/ja.plist", "-", "f"},
    {"usr/share/sandbox/rtspproxy.sb", "f", "-"},
    {"usr/share/sandbox/webdav_agent.sb", "-", "f"},
    {"usr/share/zoneinfo/US/Pacific", "f 644 0 0", "f 644 0 0"},
    {"usr/share/zoneinfo/US/Eastern", "-", "-"},
    {"usr/standalone/ppc/bootx.bootinfo", "f", "f"},
    // /Library.
    {"Library/Application Support/Apple/ParentalControls/ALRHelperJobs/com.apple.ParentalControls.plist", "f",
     "f"},
    {"Library/Scripts/VoiceOver/Time Of Day.applescript", "f 644 0 0", "f 644 0 0"},
    {"Library/Preferences/com.apple.Bluetooth.plist", "f 644 0 0", "f 644 0 0"},
    {"Library/Keychains", "d", "d"},
    {"Library/Keychains/System.keychain", "-", "-"},
    {"Library/Logs/Xsan/debug", "-", "d"},
    {"Library/Logs/PostgreSQL", "d", "-"},
    {"Library/Receipts/db", "d", "d"},
    // /private.
    {"private/etc/master.passwd", "f 600 0 0", "f 600 0 0"},
    {"private/etc/localtime", "l ../../usr/share/zoneinfo/US/Pacific",
     "l ../../usr/share/zoneinfo/US/Pacific"},
    {"private/etc/pam.d/sshd", "f", "f"},
    {"private/etc/authorization", "f", "-"},
    {"private/etc/ssh_host_rsa_key", "-", "-"},
    {"private/etc/ssh_host_dsa_key", "-", "-"},
    {"private/var/db/dslocal/nodes/Default/users/kestrune.plist", "f 600 0 0", "f 600 0 0"},
    {"private/var/db/lockdown", "d", "d"},
    {"private/var/db/lockdown/pairing.plist", "-", "-"},
    {"private/var/log/asl/2014.06.30.asl", "-", "-"},
    {"private/var/log/emond/StoreData", "f", "f"},
    {"private/var/named/named.ca", "f", "-"},
    {"private/var/yp/Makefile.yp", "-", "f"},
    {"private/var/jabberd/ChatHome", "d", "-"},
    {"private/var/spool/uucp", "d 775 0 0", "d 775 0 0"},
    {"private/var/vm/swapfile0", "-", "-"},
    // /System, all of it mode 755 after the last steps.
    {"System/Library/CoreServices/boot.efi", "f 755 0 0", "f 755 0 0"},
    {"System/Library/CoreServices/.disk_label", "-", "f"},
    {"System/Library/CoreServices/SecurityAgent.app/Contents/MacOS/SecurityAgent", "f", "-"},
    {"System/Library/CoreServices/Applications/RAID Utility.app/Contents/Info.plist", "-", "f"},
    {"System/Library/Frameworks/IOKit.framework/Versions/Current", "l A", "l A"},
    {"System/Library/Extensions/IOStorageFamily.kext/Contents/PlugIns/AppleHFS.kext/Contents/Info.plist", "f",
     "f"},
    {"System/Library/Perl/5.10/AutoLoader.pm", "f", "-"},
    {"System/Library/Perl/5.16/warnings.pm", "-", "f"},
    {"System/Library/Perl/5.12/Carp/Heavy.pm", "f 755 0 0", "f 755 0 0"},
    {"System/Library/Security/authorization.plist", "-", "f"},
    {"System/Library/Sandbox/Profiles/com.apple.mdworker.sb", "-", "-"},
    {"System/Library/Speech/Voices/Alex.SpeechVoice", "-", "-"},
    {"System/Library/User Template/English.lproj", "d 755 0 0", "d 755 0 0"},
    {"System/Library/Caches/com.apple.kext.caches/Startup/kernelcache", "f", "f"},
    {"System/Library/Caches/com.apple.kext.caches/Startup/Extensions.mkext", "f", "-"},
    {"System/Library/Caches/com.apple.kext.caches/Directories/System/Library/Extensions", "d", "d"},
    // Reserved items and the application.
    {"Util/Contents/MacOS/Startup Disk", "f 755 0 0", "f 755 0 0"},
    {"private/etc/rc.install", "f 755 0 0", "f 755 0 0"},
    {"Library/Preferences/SystemConfiguration/autodiskmount.plist", "f 755 0 0", "f 755 0 0"},
    {"Library/Managed Preferences/com.apple.loginwindow.plist", "f 755 0 0", "-"},
    {"System/Installation/README.txt", "f 755 0 0", "f 755 0 0"},
    {"System/Library/LaunchDaemons/com.velmora.kestrune.launcher.plist", "f 755 0 0", "f 755 0 0"},
    {"System/Library/LaunchDaemons/com.apple.syslogd.plist", "-", "-"},
    {"Applications/Velmora Kestrune.app/Contents/Resources/KestruneCore.app/Contents/MacOS/VelmoraKestrune",
     "f 755 0 0", "f 755 0 0"},
};

QString shown(const testfix::VmTreeEntry &e, const QString &want) {
    if (want.size() == 1)
        return QString(e.type);
    if (e.type == QLatin1Char('l'))
        return QStringLiteral("l ") + e.target;
    return QStringLiteral("%1 %2 %3 %4").arg(e.type).arg(e.mode).arg(e.uid).arg(e.gid);
}

} // namespace

class TestContentsLate : public QObject {
    Q_OBJECT

    Tables m_tables;
    QTemporaryDir *m_dir = nullptr;
    QString m_hostVersion; // the version of the quick host in m_dir, "" for none

    QString host(const QString &fixed) const { return m_dir->path() + QStringLiteral("/host") + fixed; }

    void newHost(const QString &version, bool fakes) {
        delete m_dir;
        m_dir = new QTemporaryDir;
        m_hostVersion.clear();
        QString error;
        QVERIFY2(boottest::makeHost(m_dir->path(), version + QStringLiteral(".5"), fakes, &error),
                 qPrintable(error));
    }

    // A host whose tools do nothing but create and attach (the fake hdiutil): fast builds that
    // show the order of events only.
    void quickHost(const QString &version) {
        if (m_hostVersion == version)
            return;
        newHost(version, true);
        const QString fakes = m_dir->path() + QStringLiteral("/fakes");
        for (const QString &name : QDir(fakes).entryList(QDir::Files | QDir::System)) {
            if (name == QLatin1String("hdiutil"))
                continue;
            QVERIFY(QFile::remove(fakes + QLatin1Char('/') + name));
            QVERIFY(QFile::link(QStringLiteral("/bin/true"), fakes + QLatin1Char('/') + name));
        }
        m_hostVersion = version;
    }

    void stopRows(const QString &version) {
        QTest::addColumn<QString>("raisedAt");  // the step whose tool runs when Stop is asked for
        QTest::addColumn<QString>("endsAfter"); // the last step that runs
        struct StopRow {
            const char *name;
            const char *raised108, *ends108;
            const char *raised109, *ends109;
        };
        const StopRow rows[] = {
            {"while the image is created", "frame 1", "frame 1", "frame 1", "frame 1"},
            {"while the first folders are made", "frame 7", "root 1", "frame 7", "root 1"},
            {"after /Library", "root 29", "private 4", "root 29", "private 7"},
            {"during the /private/etc batch", "private 3", "private 4", "private 3", "private 7"},
            {"while /private/var is made", "private 6", "private 7", "private 6", "private 7"},
            {"during the spool copies", "private 75", "private 82", "private 75", "private 82"},
            {"before the kernel cache copy", "systemlibrary1 2", "systemlibrary1 4", "systemlibrary1 2",
             "systemlibrary1 4"},
            {"during the cache folders", "systemlibrary1 6", "systemlibrary1 9", "systemlibrary1 6",
             "systemlibrary1 9"},
            {"while CoreServices/Applications is made", nullptr, nullptr, "systemlibrary1 19",
             "systemlibrary1 20"},
            {"during the sandbox profiles", "systemlibrary2 58", "systemlibrary2 60", "systemlibrary2 58",
             "systemlibrary2 60"},
            {"while the Security folder is made", nullptr, nullptr, "systemlibrary2 62", "systemlibrary2 63"},
            {"during the speech folders", "systemlibrary2 65", "systemlibrary2 67", "systemlibrary2 65",
             "systemlibrary2 67"},
            {"during the configuration bundles", "systemlibrary2 76", "systemlibrary2 77",
             "systemlibrary2 76", "systemlibrary2 77"},
            {"while /usr/lib is copied", "usr 2", "usr 2", "usr 2", "usr 2"},
            {"during the reserved items' owners", "finish 3", "finish 9", "finish 3", "finish 6"},
            {"during the launch daemons", "finish 19", "finish 23", "finish 18", "finish 23"},
            {"during the last step", "finish 26", "finish 26", "finish 24", "finish 24"},
        };
        for (const StopRow &r : rows) {
            const char *raised = version == QLatin1String("10.8") ? r.raised108 : r.raised109;
            const char *ends = version == QLatin1String("10.8") ? r.ends108 : r.ends109;
            if (raised)
                QTest::newRow(r.name) << QString::fromLatin1(raised) << QString::fromLatin1(ends);
        }
    }

    // A stop request made while the step `raisedAt` runs: the script ends at the stop test after
    // `endsAfter`, having run every step and test of its table up to there, and the build aborts.
    void stopsAt(const QString &version) {
        QFETCH(QString, raisedAt);
        QFETCH(QString, endsAfter);
        quickHost(version);
        QDir(host(QStringLiteral("/Volumes/") + kVolume)).removeRecursively();
        const Expected want = expectedScript(m_tables, version);
        const Build b = build(version, [&](int n) {
            if (want.commands.value(n - 1) && want.commands[n - 1]->name() == raisedAt)
                bStopFlag = true;
        });
        QCOMPARE(b.outcome.outcome, QStringLiteral("abort"));
        int last = -1;
        for (int i = 0; i < want.commands.size(); ++i)
            if (want.commands[i]->name() == endsAfter)
                last = i;
        QVERIFY2(last >= 0 && want.commands[last]->stop, qPrintable(endsAfter));
        // The events up to the stop test after that step's command.
        int events = 0;
        for (int commands = 0; events < want.events.size(); ++events)
            if (want.events[events].startsWith(QLatin1String("run ")) && commands++ == last)
                break;
        const QStringList prefix = want.events.mid(0, events + 2);
        QVERIFY2(prefix.last() == QLatin1String("stop test"), qPrintable(prefix.last()));
        const QString diff = firstDifference(b.events, prefix);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QVERIFY(!bStopFlag);
    }

  private slots:
    void initTestCase() {
        QString error;
        m_tables = readTables(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(m_tables.rows.size() > 300);
    }
    void cleanupTestCase() {
        delete m_dir;
        m_dir = nullptr;
    }

    // A whole build on a host of the version, with the real stand-ins.
    void buildsTheImage_data() {
        QTest::addColumn<QString>("version");
        QTest::newRow("10.8") << "10.8";
        QTest::newRow("10.9") << "10.9";
    }
    void buildsTheImage() {
        QFETCH(QString, version);
        newHost(version, false);
        const QString root = host(QString());
        const Places places;
        const QStringList systemBefore = boottest::hostState(root, kBuildWrites);
        const QList<QByteArray> secrets = boottest::plantedSecrets(root);
        QVERIFY(secrets.size() >= 3);
        const Expected want = expectedScript(m_tables, version);

        // What the last command finds in the mounted image: the user records as the image gets them.
        QMap<QString, QByteArray> records;
        const QString users = QStringLiteral("/private/var/db/dslocal/nodes/Default/users");
        const Build b = build(version, [&](int n) {
            if (n != want.commands.size())
                return;
            const QString dir = host(places.root + users);
            for (const QString &name : QDir(dir).entryList(QDir::Files))
                records.insert(name, boottest::readFile(dir + QLatin1Char('/') + name));
        });

        // The script, row by row: progress texts, commands and stop tests; no trace line, no text test.
        QVERIFY2(b.outcome.outcome == QLatin1String("finish+success"), qPrintable(b.outcome.failure));
        QVERIFY2(b.outcome.failedSteps.isEmpty(), qPrintable(b.outcome.failedSteps.join(QLatin1Char('\n'))));
        QCOMPARE(b.outcome.leftOut, QStringList());
        const QString diff = firstDifference(b.events, want.events);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QCOMPARE(b.outcome.progress, want.progress);
        QCOMPARE(b.outcome.steps, want.commands.size());
        for (const QString &section : m_tables.sections) {
            if (!m_tables.stated.value(section).contains(version))
                continue;
            int count = 0;
            for (const Row *r : want.commands)
                count += r->section == section ? 1 : 0;
            QVERIFY2(count == m_tables.stated.value(section).value(version),
                     qPrintable(QStringLiteral("%1: %2 steps").arg(section).arg(count)));
        }

        // The image verifies, names its blessed folder, and holds what the steps made.
        const QString image = host(kImage);
        quint64 offset = 0, length = 0;
        boottest::volumeRange(image, &offset, &length);
        const hfscheck::CheckReport report = e2e::verify(image, offset, length);
        QVERIFY2(report.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(report)));
        const testfix::HfsListing listing = testfix::listHfsVolume(image, qint64(offset));
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QVERIFY(boottest::blessedFolder(image, offset) != 0);
        QCOMPARE(boottest::blessedFolder(image, offset),
                 listing.ids.value(QStringLiteral("System/Library/CoreServices")));
        const QString reserved = host(places.reserved + QStringLiteral("/10.9"));
        QCOMPARE(
            listing.files.value(QStringLiteral("Library/Preferences/SystemConfiguration/autodiskmount.plist"))
                .sha256,
            sha256(boottest::readFile(
                reserved + QStringLiteral("/Library/Preferences/SystemConfiguration/autodiskmount.plist"))));
        QCOMPARE(listing.files.value(QStringLiteral("private/etc/rc.cdrom")).sha256,
                 sha256(boottest::readFile(reserved + QStringLiteral("/private/etc/rc.cdrom"))));
        // 10.8 builds its kernel cache in the image; 10.9 takes the system's.
        const QString cache =
            QStringLiteral("/System/Library/Caches/com.apple.kext.caches/Startup/kernelcache");
        QCOMPARE(listing.files.value(cache.mid(1)).sha256 == sha256(boottest::readFile(root + cache)),
                 version == QLatin1String("10.9"));

        // No password of the running system: the account file with every password field "*" and
        // nothing else changed, user records without password data, no secret anywhere in the image.
        QCOMPARE(listing.files.value(QStringLiteral("private/etc/master.passwd")).sha256,
                 sha256(withPasswordsDisabled(
                     boottest::readFile(root + QStringLiteral("/private/etc/master.passwd")))));
        QCOMPARE(listing.files.value(QStringLiteral("private/etc/hosts")).sha256,
                 sha256(boottest::readFile(root + QStringLiteral("/private/etc/hosts"))));
        QCOMPARE(records.keys(), QDir(root + users).entryList(QDir::Files));
        for (auto it = records.cbegin(); it != records.cend(); ++it) {
            QCOMPARE(listing.files.value(users.mid(1) + QLatin1Char('/') + it.key()).sha256,
                     sha256(it.value()));
            QVERIFY(it.value().contains(it.value().startsWith("bplist00") ? "realname" : "<key>name</key>"));
            for (const char *hash : {"ShadowHashData", "KerberosKeys", "HeimdalSRPKey"})
                QVERIFY2(!it.value().contains(hash), qPrintable(it.key()));
        }
        const QStringList leaked = boottest::secretsInImage(image, secrets);
        QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(QLatin1Char(' '))));

        // The running system and the installed program are as they were.
        const QStringList systemAfter = boottest::hostState(root, kBuildWrites);
        QCOMPARE(systemAfter.size(), systemBefore.size());
        for (int i = 0; i < systemBefore.size(); ++i)
            QCOMPARE(systemAfter[i], systemBefore[i]);

        // The independent reader: the items with the owners and modes the steps set.
        const testfix::VmTree tree = testfix::hfsplusVmTree(image);
        QVERIFY_READER(tree);
        QVERIFY(tree.mounted);
        for (const Item &item : kItems) {
            const QString path = QString::fromUtf8(item.path);
            const QString want =
                QString::fromUtf8(version == QLatin1String("10.8") ? item.on108 : item.on109);
            const auto got = tree.items.constFind(path);
            const QString have = got == tree.items.cend() ? QStringLiteral("-") : shown(*got, want);
            QVERIFY2(have == want, qPrintable(QStringLiteral("%1: %2, expected %3").arg(path, have, want)));
        }
        for (auto it = tree.items.cbegin(); it != tree.items.cend(); ++it) {
            const bool link = it->type == QLatin1Char('l');
            if (!link || ::geteuid() == 0)
                QVERIFY2(it->uid == 0 && it->gid == 0, qPrintable(it.key()));
            // Everything in /System has the mode of its last step, the cache files of 10.8's last
            // steps excepted.
            if (!link && it.key().startsWith(QLatin1String("System/")) &&
                !it.key().startsWith(QLatin1String("System/Library/Caches/com.apple.kext.caches/Startup/")))
                QVERIFY2(it->mode == QLatin1String("755"),
                         qPrintable(it.key() + QLatin1Char(' ') + it->mode));
            QVERIFY2(!it.key().startsWith(QLatin1String("Volumes/")), qPrintable(it.key()));
        }
    }

    // Stop at the stop points of each script.
    void stopPoints108_data() { stopRows(QStringLiteral("10.8")); }
    void stopPoints108() { stopsAt(QStringLiteral("10.8")); }
    void stopPoints109_data() { stopRows(QStringLiteral("10.9")); }
    void stopPoints109() { stopsAt(QStringLiteral("10.9")); }
};

KESTRUNE_READER_GUILESS_MAIN(TestContentsLate)
#include "tst_contentslate.moc"
