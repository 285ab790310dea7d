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

// Result of the independent reader (the Linux kernel's driver in a VM): mounted, and the files.
struct VmListing {
    bool available = false; // false when the reader can't run here
    bool mounted = false;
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
struct VmTree {
    bool available = false;
    bool mounted = false;
    QMap<QString, VmTreeEntry> items;
};
VmTree hfsplusVmTree(const QString &image);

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
