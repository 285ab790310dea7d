// Test helpers: decompressed copies of the shared fixture images, their manifests, and the
// independent HFS+ reader.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace testfix {

// Folder of the shared fixtures (KESTRUNE_FIXTURES), e.g. ".../shared/fixtures".
QString fixturesDir();

// Decompresses fixtures/<relPath>.img.xz (relPath such as "volumes/plain" or "damaged/plain-primary-header")
// into destDir and returns the path of the writable copy; empty on failure.
QString decompressImage(const QString &relPath, const QString &destDir);

struct ManifestEntry {
    QString sha256;
    qint64 size = 0;
};
// Reads a manifest ("sha256 size ./path" lines; .xz manifests are decompressed). Paths are NFC.
QMap<QString, ManifestEntry> readManifest(const QString &path);

// A run of the independent reader (the Linux kernel's driver in a VM, KESTRUNE_HFSPLUS_VM).
// Installed but without an answer (a failed start or set-up, a non-zero exit, a crash, no answer
// in time, no mount line) is a failure, never the same as not installed.
struct ReaderRun {
    bool installed = false; // the tool and its emulator are there
    bool available = false; // it ran and answered with its mount line
    bool mounted = false;
    QString problem; // why it did not run or answer
};

// The reader's listing: mounted, and the files.
struct VmListing : ReaderRun {
    QMap<QString, ManifestEntry> files;
};
VmListing hfsplusVmList(const QString &image);

// The reader's view of every item: type ('f', 'd', 'l'), mode (octal text, "644"), owner, group,
// hard-link count, size and, for a symbolic link, its target; by NFC path without "./".
struct VmTreeEntry {
    QChar type;
    QString mode;
    uint uid = 0, gid = 0, links = 0;
    qint64 size = 0;
    QString target;
};
struct VmTree : ReaderRun {
    QMap<QString, VmTreeEntry> items;
};
VmTree hfsplusVmTree(const QString &image);

// The verdict on a reader's run. One that ran passes; one that failed fails. One that is not
// installed fails too when KESTRUNE_REQUIRE_READER=1 (scripts/test.sh sets it once it has set the
// reader up); else the check is left out, and the program tells CTest it skipped checks (see
// KESTRUNE_READER_TEST_MAIN).
// As a fault for a judge that gathers them: empty when the run passes or is left out.
QString readerFault(const ReaderRun &run);
// In a test function: true when the reader ran; else the function fails or is skipped.
bool readerRan(const ReaderRun &run, const char *file, int line);
#define QVERIFY_READER(run)                                                                                  \
    do {                                                                                                     \
        if (!testfix::readerRan((run), __FILE__, __LINE__))                                                  \
            return;                                                                                          \
    } while (false)

// The exit status of a program whose checks use the reader that CTest counts as skipped
// (SKIP_RETURN_CODE, set in tests/CMakeLists.txt).
constexpr int kReaderSkipCode = KESTRUNE_READER_SKIP_CODE;
// Called first by such a program's main: it reports left-out checks by its exit status.
void reportReaderSkips();
// QtTest's status, or kReaderSkipCode when nothing failed but reader checks were left out.
int readerExitCode(int qtestStatus);

// A gate a fake tool stops at until the test opens it. The tool's script runs shellWait(): it
// marks that it has arrived, then waits while the gate is closed. The test learns from reached()
// that the tool is running, and opens the gate when it has checked what it wanted to see while
// the tool ran. The destructor opens the gate, so a test that ends early leaves no tool blocked.
class ToolGate {
  public:
    explicit ToolGate(const QString &dir, const QString &name = QStringLiteral("gate"));
    ~ToolGate();
    ToolGate(const ToolGate &) = delete;
    ToolGate &operator=(const ToolGate &) = delete;

    // Shell lines for the fake tool's script.
    QByteArray shellWait() const;
    bool reached() const;
    void open();

  private:
    QString m_closed;
    QString m_reached;
};

// One run of a stand-in tool (KESTRUNE_BIN_DIR/hosttools/NAME) on the host root `hostRoot`.
struct ToolRun {
    QString out, err;
    int code = -1; // -1: it did not end normally within `timeoutMs`
};
ToolRun runStandInTool(const QString &name, const QStringList &args, const QString &hostRoot,
                       int timeoutMs = 60000);

// Writes an executable `dir/name` that prints `output` (kept beside it as `name.out`), for tests that
// stand a tool in on PATH. False when a file can't be written.
bool writeFakeTool(const QString &dir, const QString &name, const QByteArray &output);

// Paths of `expected` missing from or differing in `actual`; empty when every file matches.
QStringList compareManifests(const QMap<QString, ManifestEntry> &expected,
                             const QMap<QString, ManifestEntry> &actual);

} // namespace testfix

// QTEST_MAIN and QTEST_GUILESS_MAIN for a program whose checks use the reader: the same, ending
// with kReaderSkipCode when it left reader checks out.
#define KESTRUNE_READER_MAIN_WITH(TestObject, AppClass)                                                      \
    int main(int argc, char *argv[]) {                                                                       \
        testfix::reportReaderSkips();                                                                        \
        QTest::Internal::callInitMain<TestObject>();                                                         \
        AppClass app(argc, argv);                                                                            \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                             \
        TestObject tc;                                                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return testfix::readerExitCode(QTest::qExec(&tc, argc, argv));                                       \
    }
#define KESTRUNE_READER_TEST_MAIN(TestObject) KESTRUNE_READER_MAIN_WITH(TestObject, QApplication)
#define KESTRUNE_READER_GUILESS_MAIN(TestObject) KESTRUNE_READER_MAIN_WITH(TestObject, QCoreApplication)
