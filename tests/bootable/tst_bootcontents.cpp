// The image scripts of Mac OS X 10.4 to 10.7, each run by the real build thread with the stand-in
// tools on a host of its version. What must come out is read from expected/<version>.txt, typed
// from the scripts' own step lists, never from the program's tables:
//  - the commands (tool, arguments, order), progress texts, text tests, trace lines and stop
//    tests, and their counts;
//  - an image that verifies and that holds what the lists copy, as the independent reader sees it,
//    with no password data, while the running system stays byte for byte as it was;
//  - a stop that ends the build where the step lists say.
// KESTRUNE_TEST_VARIANT ("10.6") limits a run to one version (CTest runs them side by side).
#include "BootTestSupport.h"
#include "HfsCheck.h"
#include "HfsTestReader.h"
#include "ProcessState.h"
#include "SystemPaths.h"
#include "TestFixtures.h"
#include "ThreadBootableTool.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <sys/stat.h>

namespace {

// One command of an expected list.
struct Command {
    int number = 0;
    QString text; // the progress text before it, if any
    bool hasText = false;
    bool textTest = false, trace = false, append = false, stop = true;
    enum class Host { Any, PowerPc, Intel } host = Host::Any;
    QString tool;
    QStringList args; // with $PLACEHOLDERS
};

// A shell's words of a line: split at blanks, quotes (single and double) keep blanks and are
// removed; "|", ">&" and ">>&" stand as words of their own when blanks part them.
QStringList shellWords(const QString &line) {
    QStringList out;
    QString word;
    bool any = false;
    QChar quote;
    for (const QChar c : line) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            any = true;
        } else if (c == QLatin1Char(' ')) {
            if (any)
                out << word;
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        out << word;
    return out;
}

QList<Command> readExpected(const QString &version) {
    QFile f(QStringLiteral(KESTRUNE_SOURCE_DIR "/tests/bootable/expected/%1.txt").arg(version));
    if (!f.open(QIODevice::ReadOnly)) {
        qWarning("no expected list for %s", qPrintable(version));
        return {};
    }
    QList<Command> list;
    QString text;
    bool hasText = false;
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        while (line.endsWith(QLatin1String(" \\")) && i + 1 < lines.size())
            line = line.chopped(1) + lines[++i].trimmed();
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1String("> "))) {
            text = line.mid(2);
            hasText = true;
            continue;
        }
        const int colon = line.indexOf(QLatin1String(" : "));
        const QStringList head = line.left(colon).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        Command c;
        c.number = head.value(0).toInt();
        for (const QString &flag : head.mid(1)) {
            c.textTest |= flag == QLatin1String("texttest");
            c.trace |= flag == QLatin1String("trace");
            c.append |= flag == QLatin1String("append");
            c.stop &= flag != QLatin1String("nostop");
            if (flag == QLatin1String("ppc"))
                c.host = Command::Host::PowerPc;
            if (flag == QLatin1String("intel"))
                c.host = Command::Host::Intel;
        }
        const QStringList cmd = shellWords(line.mid(colon + 3));
        c.tool = cmd.value(0);
        c.args = cmd.mid(1);
        c.text = text;
        c.hasText = hasText;
        hasText = false;
        list << c;
    }
    return list;
}

QList<Command> runOn(const QList<Command> &all, bool powerPc) {
    QList<Command> out;
    for (const Command &c : all)
        if (c.host == Command::Host::Any || (c.host == Command::Host::PowerPc) == powerPc)
            out << c;
    return out;
}

QString toolName(const QString &tool) {
    return tool.mid(tool.lastIndexOf(QLatin1Char('/')) + 1);
}

const QString kBundle = QStringLiteral("/Applications/Velmora Kestrune.app");
const QString kCommon =
    kBundle + QStringLiteral("/Contents/Resources/KestruneCore.app/Contents/Resources/.proddb.bundle");
const QString kName = QStringLiteral("VelmoraBootDVD");
// The name the image is mounted under in the build being judged.
QString s_mounted = kName;
QString imageRoot() {
    return QStringLiteral("/Volumes/") + s_mounted;
}

QString imagePathFor(const QString &version) {
    const bool sparse = version == QLatin1String("10.4") || version == QLatin1String("10.5");
    return QStringLiteral("/Users/Shared/VelmoraBootDVD") +
           (sparse ? QStringLiteral(".sparseimage") : QStringLiteral(".dmg"));
}

QString expand(QString a, const QString &version) {
    a.replace(QLatin1String("$ROOT"), imageRoot());
    a.replace(QLatin1String("$IMAGE"), imagePathFor(version));
    a.replace(QLatin1String("$REQ"), kName);
    a.replace(QLatin1String("$MNT"), s_mounted);
    a.replace(QLatin1String("$COMMON"), kCommon);
    a.replace(QLatin1String("$VERSION"), kCommon + QLatin1Char('/') + version);
    a.replace(QLatin1String("$BUNDLENAME"), QStringLiteral("Velmora Kestrune.app"));
    a.replace(QLatin1String("$BUNDLE"), kBundle);
    return a;
}

QString runEvent(const QString &tool, const QStringList &args) {
    return QStringLiteral("run ") + (QStringList{tool} + args).join(QLatin1Char('|'));
}

// The events a list makes: progress, text test, trace, run, stop test; with the command number of
// each.
QList<QPair<QString, int>> expectedEvents(const QList<Command> &run, const QString &version) {
    QList<QPair<QString, int>> out;
    for (const Command &c : run) {
        if (c.hasText)
            out.append({QStringLiteral("progress ") + c.text, c.number});
        if (c.textTest)
            out.append({QStringLiteral("text test"), c.number});
        if (c.trace)
            out.append({QStringLiteral("trace"), c.number});
        QStringList args;
        for (const QString &a : c.args)
            args << expand(a, version);
        out.append({runEvent(c.tool, args), c.number});
        if (c.stop)
            out.append({QStringLiteral("stop test"), c.number});
    }
    return out;
}

struct Build {
    boottest::BuildOutcome run; // outcome, failure, CopyInfo texts
    QStringList events;
    QList<QPair<QString, QStringList>> traces; // trace line, and the command that followed it
};

// Runs the build of `version` with the real build thread; `onTool(n)` is called as the n-th tool
// (from 1) is about to run.
Build runBuild(const QString &version, const std::function<void(int)> &onTool = {}) {
    ThreadBootableTool thread;
    Build b;
    int n = 0;
    QString pendingTrace;
    thread.SetObserver([&](const ScriptEvent &e) {
        switch (e.kind) {
        case ScriptEvent::Kind::Progress:
            b.events << QStringLiteral("progress ") + e.text;
            break;
        case ScriptEvent::Kind::TextTest:
            b.events << QStringLiteral("text test");
            break;
        case ScriptEvent::Kind::Trace:
            b.events << QStringLiteral("trace");
            pendingTrace = e.text;
            break;
        case ScriptEvent::Kind::Tool:
            if (!pendingTrace.isEmpty())
                b.traces.append({pendingTrace, QStringList{e.tool} + e.args});
            pendingTrace.clear();
            b.events << runEvent(e.tool, e.args);
            if (onTool)
                onTool(++n);
            break;
        case ScriptEvent::Kind::StopTest:
            b.events << QStringLiteral("stop test");
            break;
        }
    });
    m_MountedImageName = kName;
    const QString image = imagePathFor(version);
    b.run = boottest::runBuild(
        thread, [&]() { (thread.*ThreadBootableTool::StartCallFor(version))(image, m_MountedImageName); });
    return b;
}

// The first place where the observed events leave the expected ones, "" when they agree.
QString firstDifference(const QList<QPair<QString, int>> &expected, const QStringList &observed) {
    for (int i = 0; i < std::max(int(expected.size()), int(observed.size())); ++i) {
        const QString want = i < expected.size() ? expected[i].first : QStringLiteral("(end)");
        const QString got = i < observed.size() ? observed[i] : QStringLiteral("(end)");
        if (want != got)
            return QStringLiteral("event %1 (command %2):\n  expected %3\n  observed %4")
                .arg(i)
                .arg(i < expected.size() ? expected[i].second : -1)
                .arg(want, got);
    }
    return QString();
}

bool versionWanted(const QString &version) {
    const QString only = qEnvironmentVariable("KESTRUNE_TEST_VARIANT");
    return only.isEmpty() || only == version;
}

// The counts each script's description gives for itself.
struct Counts {
    QString version;
    int commands, powerPcRun, intelRun, progress, textTests, traces, stopTests;
    QMap<QString, int> tools;
};
const QList<Counts> kCounts = {
    {"10.4",
     133,
     132,
     131,
     90,
     8,
     1,
     112,
     {{"ditto", 115},
      {"cp", 6},
      {"mkdir", 3},
      {"chmod", 1},
      {"mv", 1},
      {"hdiutil", 2},
      {"osascript", 1},
      {"vsdbutil", 1},
      {"kextcache", 1},
      {"bless", 2}}},
    {"10.5",
     153,
     153,
     153,
     75,
     10,
     2,
     124,
     {{"ditto", 112},
      {"cp", 16},
      {"mkdir", 8},
      {"chown", 6},
      {"chgrp", 3},
      {"chmod", 2},
      {"hdiutil", 2},
      {"bless", 2},
      {"kextcache", 1},
      {"mv", 1}}},
    {"10.6",
     277,
     277,
     277,
     124,
     105,
     0,
     257,
     {{"ditto", 218},
      {"cp", 20},
      {"mkdir", 23},
      {"chown", 4},
      {"chgrp", 3},
      {"chmod", 1},
      {"mv", 1},
      {"hdiutil", 2},
      {"kextcache", 3},
      {"bless", 2}}},
    {"10.7",
     264,
     264,
     264,
     103,
     6,
     13,
     243,
     {{"ditto", 195},
      {"cp", 23},
      {"mkdir", 24},
      {"chown", 7},
      {"chgrp", 5},
      {"chmod", 3},
      {"hdiutil", 2},
      {"bless", 2},
      {"kextcache", 2},
      {"@emptyfile", 1}}},
};

} // namespace

class TestBootContents : public QObject {
    Q_OBJECT

    QTemporaryDir *m_dir = nullptr;
    QString m_hostKey;
    QString host(const QString &fixed) const { return m_dir->path() + QStringLiteral("/host") + fixed; }

    // A host of `version` with the real stand-ins, laid out afresh when the version changes.
    bool useHost(const QString &version, bool powerPc, bool fresh) {
        const QString key = version + (powerPc ? QStringLiteral("-ppc") : QString());
        if (!fresh && key == m_hostKey && m_dir)
            return true;
        delete m_dir;
        m_dir = new QTemporaryDir;
        m_hostKey = key;
        QString error;
        if (!boottest::makeHost(m_dir->path(), version + QStringLiteral(".9"), false, &error, powerPc)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }

  private slots:
    void initTestCase() {
        ::umask(022);
        QStandardPaths::setTestModeEnabled(true);
    }
    void cleanupTestCase() {
        delete m_dir;
        m_dir = nullptr;
    }

    // The lists typed from the scripts' descriptions agree with the counts those give.
    void expectedListsMatchTheirCounts_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < kCounts.size(); ++i)
            if (versionWanted(kCounts[i].version))
                QTest::newRow(qPrintable(kCounts[i].version)) << i;
    }
    void expectedListsMatchTheirCounts() {
        QFETCH(int, index);
        const Counts &want = kCounts[index];
        const QList<Command> all = readExpected(want.version);
        QCOMPARE(all.size(), want.commands);
        QCOMPARE(runOn(all, true).size(), want.powerPcRun);
        QCOMPARE(runOn(all, false).size(), want.intelRun);
        QMap<QString, int> tools;
        int progress = 0, textTests = 0, traces = 0, stops = 0;
        for (const Command &c : all) {
            ++tools[toolName(c.tool)];
            progress += c.hasText;
            textTests += c.textTest;
            traces += c.trace;
            stops += c.stop;
        }
        QCOMPARE(tools, want.tools);
        QCOMPARE(progress, want.progress);
        QCOMPARE(textTests, want.textTests);
        QCOMPARE(traces, want.traces);
        QCOMPARE(stops, want.stopTests);
    }

    // A whole build on a host of each version, one source missing from its system: the commands
    // and what they show, then the image from outside, and the host's system untouched.
    void wholeBuild_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("powerPc");
        QTest::addColumn<QString>("missing"); // a source the host lacks
        QTest::addColumn<bool>("reader");     // judge the image with the independent reader
        QTest::addColumn<bool>("nameTaken");  // a volume of the requested name is mounted already
        const auto row = [](const char *tag, const QString &v, bool ppc, const QString &missing, bool reader,
                            bool taken) {
            if (versionWanted(v))
                QTest::newRow(tag) << v << ppc << missing << reader << taken;
        };
        row("10.4 PowerPC", "10.4", true, "/private/var/xgrid", true, false);
        row("10.4 Intel", "10.4", false, "/private/var/xgrid", false, false);
        row("10.5", "10.5", false, "/usr/libexec/oah", true, false);
        row("10.6", "10.6", false, "/System/Library/Frameworks/QTKit.framework", true, true);
        row("10.7", "10.7", false, "/private/var/pgsql_socket", true, false);
    }
    void wholeBuild() {
        QFETCH(QString, version);
        QFETCH(bool, powerPc);
        QFETCH(QString, missing);
        QFETCH(bool, reader);
        QFETCH(bool, nameTaken);
        QVERIFY(useHost(version, powerPc, true));
        const QString hostRoot = host(QString());
        QVERIFY(QFileInfo::exists(host(missing)));
        QVERIFY(QFileInfo(host(missing)).isDir() ? QDir(host(missing)).removeRecursively()
                                                 : QFile::remove(host(missing)));
        // Another volume named as the image: the image is mounted as "VelmoraBootDVD 1", and
        // the other is left alone.
        const QString hdiutil = boottest::realTools() + QStringLiteral("/hdiutil");
        const QString other = QStringLiteral("/Users/Shared/Other.dmg");
        s_mounted = kName;
        if (nameTaken) {
            QCOMPARE(QProcess::execute(hdiutil, {"create", "-quiet", "-megabytes", "8", "-fs", "HFS+",
                                                 "-volname", kName, other}),
                     0);
            QCOMPARE(QProcess::execute(hdiutil, {"attach", "-quiet", other}), 0);
            QVERIFY(QFileInfo(host(imageRoot())).isDir());
            s_mounted = kName + QStringLiteral(" 1");
        }
        // The machine's own folders that a build may change (its description, the mount
        // points, the image's folder, device links) are left out.
        const QStringList buildWrites = {"/.host", "/Volumes", "/dev", "/Users/Shared"};
        const QStringList before = boottest::hostState(hostRoot, buildWrites);

        const Build b = runBuild(version);
        QCOMPARE(b.run.outcome, QStringLiteral("finish+success"));
        // No command failed but the one whose source is missing; of the directory data only the
        // NetInfo store's own files (10.4) were left out.
        const QStringList netinfoStore = {"/private/var/db/netinfo/local.nidb/Index",
                                          "/private/var/db/netinfo/local.nidb/Store.64"};
        QStringList leftOut = b.run.leftOut;
        leftOut.sort();
        QCOMPARE(leftOut, version == QLatin1String("10.4") ? netinfoStore : QStringList());
        QCOMPARE(b.run.failedSteps.size(), 1);
        QVERIFY2(b.run.failedSteps[0].contains(QLatin1Char(' ') + missing + QLatin1Char(' ')),
                 qPrintable(b.run.failedSteps.join(QLatin1Char('\n'))));
        if (nameTaken) {
            QCOMPARE(QDir(host(QStringLiteral("/Volumes/") + kName))
                         .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList());
            QCOMPARE(QProcess::execute(hdiutil, {"detach", "-quiet", QStringLiteral("/Volumes/") + kName}),
                     0);
        }

        // The commands and what they show, step for step.
        const QList<Command> run = runOn(readExpected(version), powerPc);
        const QList<QPair<QString, int>> expected = expectedEvents(run, version);
        const QString diff = firstDifference(expected, b.events);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QStringList texts;
        for (const Command &c : run)
            if (c.hasText)
                texts << c.text;
        QCOMPARE(b.run.progress, texts);
        // Each trace line is the shell's form of its command; the attach's sends grep's output to
        // the build's own file in the temporary folder.
        QStringList traced;
        for (const Command &c : run)
            if (c.trace)
                traced << toolName(c.tool);
        QCOMPARE(b.traces.size(), traced.size());
        for (const auto &t : b.traces) {
            const QStringList w = shellWords(t.first);
            QCOMPARE(w.mid(0, t.second.size()), t.second);
            const QStringList rest = w.mid(t.second.size());
            if (t.second.value(1) == QLatin1String("attach")) {
                QCOMPARE(rest.size(), 5);
                QCOMPARE(rest.mid(0, 3), (QStringList{"|", "grep", "/Volumes"}));
                QCOMPARE(rest[3],
                         version == QLatin1String("10.7") ? QStringLiteral(">>&") : QStringLiteral(">&"));
                QVERIFY2(rest[4].startsWith(QLatin1String("/var/tmp/.KZTTemp/DeviceName.")),
                         qPrintable(rest[4]));
            } else {
                QCOMPARE(rest, QStringList());
            }
        }

        // The running system, the installed program included, is as it was.
        QCOMPARE(boottest::hostState(hostRoot, buildWrites), before);

        // The image verifies.
        const QString image = host(imagePathFor(version));
        QVERIFY(!QFileInfo::exists(host(imageRoot())));
        quint64 offset = 0;
        const hfscheck::CheckReport report = boottest::checkImage(image, &offset);
        QVERIFY2(report.verdict == hfscheck::Verdict::Ok,
                 report.messages.empty() ? "" : report.messages.front().c_str());

        const testfix::HfsListing listing =
            testfix::listHfsVolume(image, qint64(offset),
                                   {"private/etc/", "private/var/db/", "System/Library/Extensions.mkext",
                                    "System/Library/Caches/com.apple.kext.caches/Startup/"});
        QVERIFY2(listing.ok, qPrintable(listing.error));
        checkCopies(version, run, listing, missing);
        checkAccountData(version, listing);
        checkBootFiles(version, powerPc, image, offset, listing);
        if (reader)
            checkWithReader(version, image);
    }

    // A stop request made while a command runs ends the build where the step lists say: at the
    // next stop test, or at the next text test after its progress text.
    void stopPoints_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("stopDuring"); // command numbers of the expected lists
        QTest::addColumn<int>("lastRun");
        QTest::addColumn<QString>("lastText");
        const auto row = [](const char *tag, const QString &v, int during, int last, const QString &text) {
            if (versionWanted(v))
                QTest::newRow(tag) << v << during << last << text;
        };
        row("10.4 attach", "10.4", 2, 2, "Creating Image at destination");
        row("10.4 stop test after the next copy", "10.4", 94, 95,
            "Copying item from /System/Library/Keyboard Layouts");
        row("10.4 text test of /private/var/at", "10.4", 48, 48, "Copying item from /private/var/at");
        row("10.4 text test of /Util", "10.4", 105, 105, "Copying reserved items to /Util");
        row("10.4 root links then the cache", "10.4", 126, 129, "Finishing DMG Creation");
        row("10.5 volume preparation", "10.5", 3, 6, "Creating Image at destination");
        row("10.5 text test of passwd", "10.5", 36, 36, "Copying item from /private/etc/passwd");
        row("10.5 text test of /Util", "10.5", 138, 138, "Copying reserved items to /Util");
        row("10.5 outer bundle", "10.5", 150, 151, "Copying reserved items to /System");
        row("10.6 stop test of yp", "10.6", 101, 101, "Copying item to mounted image from /private/var");
        row("10.6 root links", "10.6", 102, 104, "Copying item to mounted image from /System/Library/Caches");
        row("10.6 first bless", "10.6", 259, 259, "Copying reserved items to /Applications");
        row("10.6 outer bundle", "10.6", 273, 275, "Copying reserved items to /System");
        row("10.7 stop test of yp", "10.7", 143, 143, "Copying item to mounted image from /private/var/log");
        row("10.7 root links", "10.7", 144, 146,
            "Copying item to mounted image from /System/Library/Accessibility");
        row("10.7 first bless", "10.7", 242, 242, "Copying reserved items to /Applications");
        row("10.7 bundle's own items", "10.7", 243, 248, "Copying reserved items to /Util");
        row("10.7 Startup Disk", "10.7", 249, 249, "Copying reserved items to /Library");
        row("10.7 launch daemons", "10.7", 255, 257, "Copying reserved items to /System/LaunchDaemons");
        row("10.7 outer bundle", "10.7", 259, 261, "Verify Permissions");
    }
    void stopPoints() {
        s_mounted = kName;
        QFETCH(QString, version);
        QFETCH(int, stopDuring);
        QFETCH(int, lastRun);
        QFETCH(QString, lastText);
        QVERIFY(useHost(version, false, false));
        QFile::remove(host(imagePathFor(version)));
        QFile::remove(host(boottest::incompletePath(imagePathFor(version))));
        const QList<Command> run = runOn(readExpected(version), false);
        const Build b = runBuild(version, [&](int n) {
            if (run.value(n - 1).number == stopDuring)
                bStopFlag = true;
        });
        QCOMPARE(b.run.outcome, QStringLiteral("abort"));
        QVERIFY(!bStopFlag);
        QVERIFY(!QFileInfo::exists(host(imageRoot())));
        // The stopped build's image is kept under a name that says it is unfinished.
        QVERIFY(!QFileInfo::exists(host(imagePathFor(version))));
        QVERIFY(QFileInfo::exists(host(boottest::incompletePath(imagePathFor(version)))));

        // The events up to the first stop test or text test after the command.
        const QList<QPair<QString, int>> all = expectedEvents(run, version);
        int end = 0;
        while (end < all.size() && !(all[end].second == stopDuring && all[end].first.startsWith("run ")))
            ++end;
        while (end < all.size() && all[end].first != QLatin1String("stop test") &&
               all[end].first != QLatin1String("text test"))
            ++end;
        QList<QPair<QString, int>> expected = all.mid(0, end + 1);
        const QString diff = firstDifference(expected, b.events);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        int last = 0;
        for (const auto &e : expected)
            if (e.first.startsWith(QLatin1String("run ")))
                last = e.second;
        QCOMPARE(last, lastRun);
        QCOMPARE(b.run.progress.value(b.run.progress.size() - 1), lastText);
    }

  private:
    // Every copy of the running system's items is in the image, with the content it has on the
    // system (the account data, the reserved items put over them and the rebuilt caches apart);
    // the missing source is not.
    void checkCopies(const QString &version, const QList<Command> &run, const testfix::HfsListing &listing,
                     const QString &missing) {
        auto inImage = [&](QString fixed) {
            while (fixed.endsWith(QLatin1Char('/')))
                fixed.chop(1);
            return listing.ids.contains(fixed.mid(imageRoot().size() + 1));
        };
        QStringList replaced; // image paths whose content is not the system's
        QStringList absent;
        for (const Command &c : run) {
            const QString tool = toolName(c.tool);
            QStringList operands;
            for (const QString &a : c.args)
                if (!a.startsWith(QLatin1Char('-')))
                    operands << expand(a, version);
            if (tool == QLatin1String("@emptyfile"))
                replaced << operands.value(0);
            if ((tool != QLatin1String("ditto") && tool != QLatin1String("cp")) || operands.size() < 2)
                continue;
            const QString dest = operands.takeLast();
            if (!dest.startsWith(imageRoot()))
                continue;
            for (const QString &source : operands) {
                const QString base = QFileInfo(QDir::cleanPath(source)).fileName();
                const bool inside = inImage(dest + QLatin1Char('/') + base);
                const bool present = inside || (operands.size() == 1 && inImage(dest));
                const bool onSystem = QFileInfo::exists(host(source)) || QFileInfo(host(source)).isSymLink();
                if (present != onSystem)
                    absent << QStringLiteral("%1 %2 (%3)")
                                  .arg(c.number)
                                  .arg(source, onSystem ? "not copied" : "copied");
                // A reserved item takes the place of what the system had there.
                if (source.startsWith(kCommon))
                    replaced << (tool == QLatin1String("cp") && inside ? dest + QLatin1Char('/') + base
                                                                       : dest);
            }
        }
        QVERIFY2(absent.isEmpty(), qPrintable(absent.join(QLatin1Char('\n'))));
        QVERIFY(!listing.ids.contains(missing.mid(1)));

        QStringList differ;
        for (auto it = listing.files.cbegin(); it != listing.files.cend(); ++it) {
            const QString path = QLatin1Char('/') + it.key();
            const QFileInfo onSystem(host(path));
            if (!onSystem.isFile() || onSystem.isSymLink())
                continue;
            const bool exempt = path == QLatin1String("/private/etc/master.passwd") ||
                                path.contains(QLatin1String("/users/")) ||
                                path.contains(QLatin1String("kext.caches")) ||
                                path.endsWith(QLatin1String(".mkext")) ||
                                std::any_of(replaced.begin(), replaced.end(), [&](const QString &r) {
                                    const QString rel = r.mid(imageRoot().size());
                                    return path == rel || path.startsWith(rel + QLatin1Char('/'));
                                });
            const QString sha = QString::fromLatin1(
                QCryptographicHash::hash(boottest::readFile(onSystem.filePath()), QCryptographicHash::Sha256)
                    .toHex());
            if (!exempt && sha != it.value().sha256)
                differ << path;
        }
        QVERIFY2(differ.isEmpty(), qPrintable(differ.join(QLatin1Char('\n'))));
    }

    // The account file with every password field "*" and nothing else changed; directory records
    // without password data, every account kept; the password folders empty; no ssh host key.
    void checkAccountData(const QString &version, const testfix::HfsListing &listing) {
        const QByteArray system = boottest::readFile(host("/private/etc/master.passwd"));
        QByteArray disabled;
        QStringList passwords;
        for (const QByteArray &line : system.split('\n')) {
            QList<QByteArray> fields = line.split(':');
            if (!line.startsWith('#') && fields.size() > 1) {
                if (fields[1] != "*" && !fields[1].isEmpty())
                    passwords << QString::fromUtf8(fields[1]);
                fields[1] = "*";
            }
            disabled += fields.join(':') + '\n';
        }
        disabled.chop(1);
        QVERIFY(passwords.size() >= 2);
        QCOMPARE(listing.contents.value(QStringLiteral("private/etc/master.passwd")), disabled);

        const QString users = version == QLatin1String("10.4")
                                  ? QStringLiteral("/private/var/db/netinfo/local.nidb/users")
                                  : QStringLiteral("/private/var/db/dslocal/nodes/Default/users");
        const QStringList records = QDir(host(users)).entryList(QDir::Files);
        QVERIFY(records.size() >= 3);
        for (const QString &r : records) {
            const QByteArray copy = listing.contents.value(users.mid(1) + QLatin1Char('/') + r);
            const QByteArray name = r.chopped(6).toUtf8();
            if (copy.startsWith("bplist00"))
                QVERIFY2(copy.contains(name) && copy.contains("realname"), qPrintable(r));
            else
                QVERIFY2(copy.contains("<key>name</key>") && copy.contains("<string>" + name + "</string>"),
                         qPrintable(r));
        }
        // No password, hash or pairing secret of the running system anywhere in the image's
        // account and directory data; the NetInfo store's own files, which can't be cleaned, are
        // the reserved items' only.
        const QList<QByteArray> secrets = boottest::plantedSecrets(host(QString()));
        QVERIFY(secrets.size() >= 3 * 3 + 3);
        for (auto it = listing.contents.cbegin(); it != listing.contents.cend(); ++it) {
            for (const QByteArray &secret : secrets)
                QVERIFY2(!it.value().contains(secret) && !it.value().contains(secret.toBase64()),
                         qPrintable(it.key() + QLatin1Char(' ') + QString::fromLatin1(secret)));
            for (const char *secret :
                 {"ShadowHashData", "KerberosKeys", "HeimdalSRPKey", "HostPrivateKey", "pairing-secret"})
                QVERIFY2(!it.value().contains(secret), qPrintable(it.key() + QLatin1Char(' ') + secret));
        }
        if (version == QLatin1String("10.4"))
            for (const char *store : {"/Index", "/Store.64"}) {
                const QString path = QStringLiteral("/private/var/db/netinfo/local.nidb") + QLatin1String(store);
                QCOMPARE(listing.contents.value(path.mid(1)),
                         boottest::readFile(host(expand(QStringLiteral("$VERSION") + path, version))));
            }
        QStringList emptyFolders = {QStringLiteral("private/var/db/samba")};
        if (version >= QLatin1String("10.6"))
            emptyFolders << QStringLiteral("private/var/db/lockdown");
        for (const QString &folder : emptyFolders) {
            QVERIFY2(listing.folders.contains(folder), qPrintable(folder));
            for (const QString &p : listing.ids.keys())
                QVERIFY2(!p.startsWith(folder + QLatin1Char('/')), qPrintable(p));
        }
        for (const QString &p : listing.ids.keys())
            QVERIFY2(!QFileInfo(p).fileName().startsWith(QLatin1String("ssh_host_")), qPrintable(p));
    }

    // The kernel-extension caches the image was given, and its blessed folder and boot file in
    // the volume header.
    void checkBootFiles(const QString &version, bool powerPc, const QString &image, quint64 offset,
                        const testfix::HfsListing &listing) {
        const QString caches = QStringLiteral("System/Library/Caches/com.apple.kext.caches/Startup/");
        QMap<QString, QString> want; // cache -> a line it must hold
        if (version != QLatin1String("10.7"))
            want.insert(QStringLiteral("System/Library/Extensions.mkext"),
                        QStringLiteral("architectures: ppc i386"));
        if (version == QLatin1String("10.6"))
            want.insert(caches + QStringLiteral("Extensions.mkext"),
                        QStringLiteral("architectures: i386 x86_64"));
        if (version == QLatin1String("10.7"))
            want.insert(caches + QStringLiteral("kernelcache"), QStringLiteral("kextcache prelinked kernel"));
        for (auto it = want.cbegin(); it != want.cend(); ++it) {
            const QString cache = QString::fromUtf8(listing.contents.value(it.key()));
            QVERIFY2(cache.contains(it.value()), qPrintable(it.key() + QLatin1Char('\n') + cache));
            QVERIFY2(cache.contains(QLatin1String("IOStorageFamily.kext")), qPrintable(it.key()));
        }
        const quint32 blessed = boottest::finderInfoWord(image, offset, 0);
        const quint32 bootFile = boottest::finderInfoWord(image, offset, 1);
        QCOMPARE(blessed, listing.ids.value(QStringLiteral("System/Library/CoreServices")));
        QCOMPARE(bootFile, listing.ids.value(version == QLatin1String("10.4") && powerPc
                                                 ? QStringLiteral("usr/standalone/ppc/bootx.bootinfo")
                                                 : QStringLiteral("System/Library/CoreServices/boot.efi")));
        QVERIFY(blessed != 0 && bootFile != 0);
        // The Intel booter of the reserved items reaches only a PowerPC build's image.
        if (version == QLatin1String("10.4"))
            QCOMPARE(listing.files.contains(QStringLiteral("usr/standalone/i386/README.txt")), powerPc);
    }

    // The independent reader: the folders the scripts make, with their modes and owners; the
    // reserved items; the program; the root links.
    void checkWithReader(const QString &version, const QString &image) {
        const testfix::VmTree tree = testfix::hfsplusVmTree(image);
        QVERIFY_READER(tree);
        QVERIFY(tree.mounted);
        const bool rootWheel = version != QLatin1String("10.4"); // the last steps give all to root:wheel
        auto expectItem = [&](const QString &path, QChar type, const QString &mode) {
            const testfix::VmTreeEntry e = tree.items.value(path);
            QVERIFY2(tree.items.contains(path), qPrintable(path));
            QVERIFY2(e.type == type && (mode.isEmpty() || e.mode == mode),
                     qPrintable(QStringLiteral("%1: %2 %3").arg(path, QString(e.type), e.mode)));
            QCOMPARE(e.uid, 0u);
            if (rootWheel)
                QCOMPARE(e.gid, 0u);
        };
        for (const char *folder : {".vol", "dev", "Volumes", "Applications", "private/tmp", "private/var/vm"})
            expectItem(QString::fromLatin1(folder), QLatin1Char('d'), QStringLiteral("755"));
        expectItem(QStringLiteral("private/var/db/samba"), QLatin1Char('d'), QStringLiteral("700"));
        expectItem(QStringLiteral("private/etc/master.passwd"), QLatin1Char('f'), QStringLiteral("600"));
        expectItem(QStringLiteral("System/Library/CoreServices"), QLatin1Char('d'), QString());
        expectItem(QStringLiteral("mach_kernel"), QLatin1Char('f'), QString());
        // The kernel-extension cache the build made for the image.
        const QString cache =
            version == QLatin1String("10.7")
                ? QStringLiteral("System/Library/Caches/com.apple.kext.caches/Startup/kernelcache")
                : QStringLiteral("System/Library/Extensions.mkext");
        expectItem(cache, QLatin1Char('f'), QString());
        QVERIFY2(tree.items.value(cache).size > 0, qPrintable(cache));
        expectItem(QStringLiteral("private/etc/rc.cdrom"), QLatin1Char('f'), QStringLiteral("755"));
        expectItem(QStringLiteral("System/Installation/README.txt"), QLatin1Char('f'), QStringLiteral("755"));
        expectItem(
            QStringLiteral("Applications/Velmora "
                           "Kestrune.app/Contents/Resources/KestruneCore.app/Contents/MacOS/VelmoraKestrune"),
            QLatin1Char('f'), QString());
        for (const char *link : {"etc", "tmp", "var"}) {
            const testfix::VmTreeEntry e = tree.items.value(QString::fromLatin1(link));
            QCOMPARE(e.type, QLatin1Char('l'));
            QCOMPARE(e.target, QStringLiteral("private/") + QString::fromLatin1(link));
        }
        // "Startup Disk.app" is the image's "/Util" itself, but for 10.5, which copies it into it.
        expectItem(version == QLatin1String("10.5")
                       ? QStringLiteral("Util/Startup Disk.app/Contents/Info.plist")
                       : QStringLiteral("Util/Contents/Info.plist"),
                   QLatin1Char('f'), QStringLiteral("755"));
        if (version == QLatin1String("10.4")) {
            expectItem(QStringLiteral("Applications/VelmoraLauncher.app/Contents/MacOS/VelmoraLauncher"),
                       QLatin1Char('f'), QStringLiteral("755"));
            expectItem(QStringLiteral("private/etc/rc.launchapp"), QLatin1Char('f'), QStringLiteral("755"));
            expectItem(QStringLiteral(".HFS+ Private Directory Data"), QLatin1Char('d'),
                       QStringLiteral("755"));
        } else {
            // The launch daemons come from the reserved items alone (10.7) or besides the system's.
            const QString daemons = QStringLiteral("System/Library/LaunchDaemons/");
            expectItem(daemons + QStringLiteral("com.velmora.kestrune.launcher.plist"), QLatin1Char('f'),
                       QString());
            QCOMPARE(tree.items.contains(daemons + QStringLiteral("com.apple.syslogd.plist")), false);
        }
        if (version == QLatin1String("10.6") || version == QLatin1String("10.7"))
            expectItem(QStringLiteral("private/var/db/lockdown"), QLatin1Char('d'), QStringLiteral("700"));
        if (version == QLatin1String("10.7")) {
            expectItem(QStringLiteral("private/var/log/system.log"), QLatin1Char('f'), QString());
            QCOMPARE(tree.items.value(QStringLiteral("private/var/log/system.log")).size, 0);
        }
    }
};

KESTRUNE_READER_GUILESS_MAIN(TestBootContents)
#include "tst_bootcontents.moc"
