#include "TestFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>
#include <QTextStream>

#include <atomic>

namespace testfix {

QString fixturesDir() {
    const QString env = qEnvironmentVariable("KESTRUNE_FIXTURES");
    return env.isEmpty() ? QStringLiteral("../shared/fixtures") : env;
}

QString decompressImage(const QString &relPath, const QString &destDir) {
    const QString src = fixturesDir() + "/" + relPath + ".img.xz";
    // Only the last part of relPath names the copy, so "volumes/plain" becomes destDir/plain.img,
    // and another image with the same last part would overwrite it there.
    const QString dst = destDir + "/" + QFileInfo(relPath).fileName() + ".img";
    QProcess xz;
    xz.setStandardOutputFile(dst);
    xz.start("xz", {"-dc", src});
    // waitForFinished() is also false when xz can't be started, so that case ends here too.
    if (!xz.waitForFinished(300000) || xz.exitStatus() != QProcess::NormalExit || xz.exitCode() != 0)
        return QString();
    QFile::setPermissions(dst, QFile::ReadOwner | QFile::WriteOwner);
    return dst;
}

static void parseManifestLines(const QByteArray &data, QMap<QString, ManifestEntry> &out) {
    for (const QByteArray &raw : data.split('\n')) {
        if (raw.trimmed().isEmpty())
            continue;
        // Only the first two blanks separate fields, so a path may hold blanks: "ab12 40 ./a
        // b.txt" gives s1 = 4, s2 = 7, size 40 and the path "a b.txt".
        const int s1 = raw.indexOf(' ');
        const int s2 = raw.indexOf(' ', s1 + 1);
        if (s1 < 0 || s2 < 0)
            continue;
        ManifestEntry e;
        e.sha256 = QString::fromLatin1(raw.left(s1));
        e.size = raw.mid(s1 + 1, s2 - s1 - 1).toLongLong();
        // HFS Plus stores names decomposed; without one common form the same file could have
        // different keys in two maps.
        QString path = QString::fromUtf8(raw.mid(s2 + 1)).normalized(QString::NormalizationForm_C);
        if (path.startsWith("./"))
            path = path.mid(2);
        out.insert(path, e);
    }
}

QMap<QString, ManifestEntry> readManifest(const QString &path) {
    QMap<QString, ManifestEntry> out;
    QByteArray data;
    if (path.endsWith(".xz")) {
        QProcess xz;
        xz.start("xz", {"-dc", path});
        xz.waitForFinished(300000);
        data = xz.readAllStandardOutput();
    } else {
        QFile f(path);
        // A file that can't be opened gives an empty map, the same as a manifest without entries.
        if (!f.open(QIODevice::ReadOnly))
            return out;
        data = f.readAll();
    }
    parseManifestLines(data, out);
    return out;
}

// Runs the independent reader with `verb` on the image: how it went, and its output after the
// mount line.
static ReaderRun runHfsplusVm(const QString &verb, const QString &image, QByteArray *rest) {
    ReaderRun run;
    const QString tool = qEnvironmentVariable("KESTRUNE_HFSPLUS_VM");
    if (tool.isEmpty() || !QFileInfo(tool).isExecutable()) {
        run.problem = QStringLiteral("the independent reader (hfsplus-vm) is not installed here");
        return run;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("qemu-system-x86_64")).isEmpty()) {
        run.problem = QStringLiteral("the independent reader (hfsplus-vm) is not set up here: no qemu");
        return run;
    }
    // From here on, a return without `available` counts as a failure in readerVerdict(); the two
    // returns above may become a skip.
    run.installed = true;
    const QString what = QStringLiteral("hfsplus-vm %1 %2: ").arg(verb, image);
    QProcess p;
    p.start(tool, {verb, image});
    if (!p.waitForStarted()) {
        run.problem = what + "can't be started: " + p.errorString();
        return run;
    }
    if (!p.waitForFinished(900000)) {
        // kill() does not wait, so the second wait collects the process before `p` is destroyed.
        p.kill();
        p.waitForFinished();
        run.problem = what + "no answer within 15 minutes";
        return run;
    }
    const QString err = QString::fromLocal8Bit(p.readAllStandardError()).trimmed().right(600);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        run.problem = what + (p.exitStatus() != QProcess::NormalExit
                                  ? QStringLiteral("crashed")
                                  : QStringLiteral("ended with status %1").arg(p.exitCode()));
        if (!err.isEmpty())
            run.problem += ": " + err;
        return run;
    }
    for (const QByteArray &l : p.readAllStandardOutput().split('\n')) {
        // The first mount line sets the result and stays out of `rest`; a later line with the same
        // text is data. MOUNT-FAILED is an answer too: `available` becomes true and `mounted`
        // stays false, which leaves the judgement to the test.
        if (!run.available && (l == "MOUNT-OK" || l == "MOUNT-FAILED")) {
            run.available = true;
            run.mounted = l == "MOUNT-OK";
        } else {
            *rest += l + '\n';
        }
    }
    if (!run.available)
        run.problem = what + "no mount line in its answer: " + QString::fromUtf8(rest->left(300)).trimmed() +
                      (err.isEmpty() ? QString() : "; " + err);
    return run;
}

VmListing hfsplusVmList(const QString &image) {
    VmListing result;
    QByteArray rest;
    // Fills only the ReaderRun part of the result; `files` stays empty unless the reader answered.
    static_cast<ReaderRun &>(result) = runHfsplusVm(QStringLiteral("list"), image, &rest);
    if (result.available)
        parseManifestLines(rest, result.files);
    return result;
}

VmTree hfsplusVmTree(const QString &image) {
    VmTree result;
    QByteArray rest;
    static_cast<ReaderRun &>(result) = runHfsplusVm(QStringLiteral("tree"), image, &rest);
    if (!result.available)
        return result;
    // "type mode uid gid links size ./path", a link followed by " -> target"
    for (const QByteArray &raw : rest.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const QStringList f = line.split(QLatin1Char(' '));
        // This also drops the empty pieces that splitting leaves after the last line break.
        if (f.size() < 7 || !f[6].startsWith(QLatin1String("./")))
            continue;
        VmTreeEntry e;
        e.type = f[0].at(0);
        e.mode = f[1];
        e.uid = f[2].toUInt();
        e.gid = f[3].toUInt();
        e.links = f[4].toUInt();
        e.size = f[5].toLongLong();
        // Blanks in a name have split it into several fields, so they are joined again: f[6] =
        // "./a" and f[7] = "b" give "./a b", then "a b".
        QString path = f.mid(6).join(QLatin1Char(' ')).mid(2);
        if (e.type == QLatin1Char('l')) {
            // The last arrow separates the target, so "a -> b -> c" is the link "a -> b" with the
            // target "c".
            const int arrow = path.lastIndexOf(QLatin1String(" -> "));
            e.target = path.mid(arrow + 4);
            path = path.left(arrow);
        }
        result.items.insert(path.normalized(QString::NormalizationForm_C), e);
    }
    return result;
}

namespace {
// Neither flag is ever cleared, so a single left-out check is enough to change the exit status of
// a run that otherwise passes.
std::atomic<bool> g_readerSkipsReported{false};
std::atomic<bool> g_readerLeftOut{false};
} // namespace

// Empty when the run passes; when it is left out, that is noted for the exit status.
static QString readerVerdict(const ReaderRun &run, bool *leftOut) {
    *leftOut = false;
    if (run.available)
        return QString();
    // Past this test the reader is known not to be installed, so an installed one that gave no
    // answer can never be left out.
    if (run.installed)
        return run.problem.isEmpty() ? QStringLiteral("the independent reader gave no answer") : run.problem;
    if (qEnvironmentVariable("KESTRUNE_REQUIRE_READER") == QLatin1String("1"))
        return run.problem + " (KESTRUNE_REQUIRE_READER=1: it is required)";
    // Without a main that reports skips, the program would end with 0 and the left-out check would
    // look like a passed one.
    if (!g_readerSkipsReported)
        return run.problem + ", and this program can't report the checks it leaves out: its main must be "
                             "KESTRUNE_READER_TEST_MAIN or KESTRUNE_READER_GUILESS_MAIN";
    g_readerLeftOut = true;
    *leftOut = true;
    return QString();
}

QString readerFault(const ReaderRun &run) {
    bool leftOut = false;
    // A left-out run gives no fault here, but it has set g_readerLeftOut, so the exit status still
    // shows it.
    return readerVerdict(run, &leftOut);
}

// qSkip() and qFail() record the result at the caller's file and line but do not themselves return
// from the test function; the caller must do so on false, as QVERIFY_READER does.
bool readerRan(const ReaderRun &run, const char *file, int line) {
    bool leftOut = false;
    const QString fault = readerVerdict(run, &leftOut);
    if (leftOut)
        QTest::qSkip(qPrintable(run.problem), file, line);
    else if (!fault.isEmpty())
        QTest::qFail(qPrintable(fault), file, line);
    return run.available;
}

void reportReaderSkips() {
    g_readerSkipsReported = true;
}

int readerExitCode(int qtestStatus) {
    // A failure outranks a skip: any status other than 0 passes through unchanged.
    return qtestStatus == 0 && g_readerLeftOut ? kReaderSkipCode : qtestStatus;
}

ToolGate::ToolGate(const QString &dir, const QString &name)
    : m_closed(dir + "/" + name + ".closed"), m_reached(dir + "/" + name + ".reached") {
    // A marker left by an earlier gate of the same name would make reached() true before the tool
    // has run.
    QFile::remove(m_reached);
    QFile closed(m_closed);
    // Opening for writing creates the file, and its existence alone keeps the gate shut, so the
    // ToolGate must be made before the script starts.
    closed.open(QIODevice::WriteOnly);
}

ToolGate::~ToolGate() {
    open();
}

// Both paths stand in single quotes in the script, so neither may contain a single quote. The
// marker is made before the loop, so reached() turns true while the tool still waits.
QByteArray ToolGate::shellWait() const {
    // Polling the gate file keeps the tool a plain shell script; the wait ends only when the
    // test removes the file, however long that takes.
    return "touch '" + QFile::encodeName(m_reached) + "'\nwhile [ -e '" + QFile::encodeName(m_closed) +
           "' ]; do sleep 0.01; done\n";
}

bool ToolGate::reached() const {
    return QFile::exists(m_reached);
}

// Removing a missing file does no harm, so the destructor may open a gate that the test has
// already opened.
void ToolGate::open() {
    QFile::remove(m_closed);
}

ToolRun runStandInTool(const QString &name, const QStringList &args, const QString &hostRoot, int timeoutMs) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Changes only the child's copy of the environment; the test's own host root stays as it was.
    env.insert(QStringLiteral("KESTRUNE_HOST_ROOT"), hostRoot);
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/hosttools/" + name, args);
    ToolRun r;
    // On a timeout or a failed start the result keeps code -1 and empty texts, and QProcess's
    // destructor kills a tool still running.
    if (!p.waitForFinished(timeoutMs))
        return r;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    // A crash gives -1 as well, but with the output written before it.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

bool writeFakeTool(const QString &dir, const QString &name, const QByteArray &output) {
    const QString data = dir + "/" + name + ".out";
    QFile d(data);
    if (!d.open(QIODevice::WriteOnly | QIODevice::Truncate) || d.write(output) != output.size())
        return false;
    d.close();
    QFile s(dir + "/" + name);
    if (!s.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Printing from a separate file keeps arbitrary bytes intact without shell quoting, and the
    // full path to cat works whatever stands first on PATH.
    s.write("#!/bin/sh\nexec /bin/cat '" + QFile::encodeName(data) + "'\n");
    // Closing writes out the buffered script before it becomes executable.
    s.close();
    return s.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QStringList compareManifests(const QMap<QString, ManifestEntry> &expected,
                             const QMap<QString, ManifestEntry> &actual) {
    QStringList bad;
    // Files found only in `actual` are not reported; a second call with the maps exchanged finds
    // those. Faults come in path order, as QMap is sorted by key.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        auto a = actual.constFind(it.key());
        if (a == actual.cend())
            bad << it.key() + " (missing)";
        else if (a->sha256 != it->sha256 || a->size != it->size)
            bad << it.key() + " (content differs)";
    }
    return bad;
}

} // namespace testfix
