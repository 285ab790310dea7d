// Plain HFS volumes: whole repairs through build/bin/repair-image of the damaged classic fixtures
// and of volumes made here with hfsutils (an independent HFS implementation), damaged the way the
// damaged fixtures are. hfsutils also judges the result: its listing and its copies out must show
// every file whose catalog record survived, with its content, and never a file with other
// content; the stand-in verifier must find the volume OK. The Mac Roman key order is held against
// the order hfsutils keeps names in.
#include "E2eSupport.h"
#include "HfsFormat.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <map>

namespace {

using hfs::be16;
using hfs::be32;

// A byte string for the shell: every byte as an octal escape of printf, so Mac Roman names pass
// through argument lists unchanged.
QString shBytes(const QByteArray &b) {
    QString s = QStringLiteral("\"$(printf '");
    for (char c : b)
        s += QStringLiteral("\\%1").arg(uint(uint8_t(c)), 3, 8, QLatin1Char('0'));
    return s + QStringLiteral("')\"");
}

// Runs a shell script with hfsutils, whose current volume lives in $HOME/.hcwd: HOME is the test's.
bool runShell(const QString &home, const QString &script, QByteArray *out = nullptr) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit)
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    if (p.exitCode() != 0)
        qWarning("%s", p.readAllStandardError().constData());
    return p.exitCode() == 0;
}

using Files = std::map<QByteArray, QByteArray>; // HFS path (":A:b") -> sha256 of the data fork

// A name as `hls -b` prints it: special bytes as backslash escapes (octal, or C's letters).
QByteArray unescapeHls(const QByteArray &s) {
    QByteArray out;
    for (int i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
        } else if (i + 3 < s.size() && strchr("01234567", s[i + 1]) && strchr("01234567", s[i + 2]) &&
                   strchr("01234567", s[i + 3])) {
            out += char(s.mid(i + 1, 3).toInt(nullptr, 8));
            i += 3;
        } else {
            const char c = s[++i];
            const char *letter = strchr("abtnvfr", c);
            out += letter && c ? "\a\b\t\n\v\f\r"[letter - "abtnvfr"] : c;
        }
    }
    return out;
}

// Every file of the volume as hfsutils reads it: `hls -R` for the paths, `hcopy -r` for the data.
bool hfsutilsFiles(const QString &home, const QString &image, const QString &scratch, Files *files) {
    QByteArray listing;
    if (!runShell(home, QStringLiteral("hmount '%1' >/dev/null && hls -R -1 -F -b; r=$?; humount; exit $r").arg(image),
                  &listing))
        return false;
    // A colon separates a path's names: a name that noise gave one (no name the made volume had,
    // so no file the judges ask for) can't be reached by its path, nor anything inside it.
    QList<QByteArray> paths;
    QSet<QByteArray> folders{":"};
    QByteArray folder = ":";
    for (const QByteArray &line : listing.split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith(':') && line.endsWith(':')) {
            folder = unescapeHls(line);
            continue;
        }
        const bool isFolder = line.endsWith(':');
        const QByteArray name = unescapeHls(isFolder ? line.chopped(1) : line);
        if (!folders.contains(folder) || name.contains(':'))
            continue;
        if (isFolder)
            folders.insert(folder + name + ':');
        else
            paths << folder + name;
    }
    // hcopy takes "*?[]{}" for patterns: a name that noise gave one of them can't be copied out by
    // name either, nor one holding a NUL byte, which no argument can.
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [](const QByteArray &p) {
                                   return std::any_of(p.begin(), p.end(), [](char c) { return strchr("*?[]{}", c); });
                               }),
                paths.end());
    // Each path through a variable, so that a name ending in a line feed keeps it.
    QString script = QStringLiteral("hmount '%1' >/dev/null || exit 1\n").arg(image);
    for (int i = 0; i < paths.size(); ++i)
        script += QStringLiteral("p=%1; hcopy -r \"${p%x}\" '%2/%3' || exit 1\n")
                      .arg(shBytes(paths[i] + 'x'), scratch)
                      .arg(i);
    script += QStringLiteral("humount\n");
    if (!runShell(home, script))
        return false;
    files->clear();
    for (int i = 0; i < paths.size(); ++i) {
        QFile f(QStringLiteral("%1/%2").arg(scratch).arg(i));
        if (!f.open(QIODevice::ReadOnly))
            return false;
        (*files)[paths[i]] = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
        f.close();
        f.remove();
    }
    return true;
}

QByteArray lastName(const QByteArray &path) {
    return path.mid(path.lastIndexOf(':') + 1);
}

// ---- a test-only reader of plain HFS structures ----

struct Hfs {
    QByteArray img;
    quint32 bs = 0;
    quint64 alloc = 0;
    std::vector<std::pair<quint32, quint32>> catExtents, extExtents;
    quint64 blockByte(quint32 b) const { return alloc + quint64(b) * bs; }
    // Byte of node n of a fork.
    qint64 nodeByte(const std::vector<std::pair<quint32, quint32>> &ext, quint32 n) const {
        quint64 at = quint64(n) * 512;
        for (const auto &e : ext) {
            const quint64 len = quint64(e.second) * bs;
            if (at < len)
                return qint64(blockByte(e.first) + at);
            at -= len;
        }
        return -1;
    }
    quint32 nodes(const std::vector<std::pair<quint32, quint32>> &ext) const {
        quint64 b = 0;
        for (const auto &e : ext)
            b += e.second;
        return quint32(b * bs / 512);
    }
    uint8_t *node(const std::vector<std::pair<quint32, quint32>> &ext, quint32 n) {
        return reinterpret_cast<uint8_t *>(img.data()) + nodeByte(ext, n);
    }
    bool inUse(const std::vector<std::pair<quint32, quint32>> &ext, quint32 n) {
        const uint8_t *h = node(ext, 0);
        return h[248 + n / 8] & (0x80 >> (n % 8));
    }
    std::vector<quint16> offsets(const uint8_t *nd) const {
        std::vector<quint16> o;
        for (int i = 0; i <= be16(nd + 10); ++i)
            o.push_back(be16(nd + 512 - 2 - 2 * i));
        return o;
    }
    static quint32 dataAt(const uint8_t *rec) { return (rec[0] + 2u) & ~1u; }

    bool load(const QByteArray &bytes) {
        img = bytes;
        const auto *m = reinterpret_cast<const uint8_t *>(img.constData()) + 1024;
        if (m[0] != 'B' || m[1] != 'D')
            return false;
        bs = be32(m + 20);
        alloc = quint64(be16(m + 28)) * 512;
        for (int i = 0; i < 3; ++i) {
            if (be16(m + 136 + 4 * i))
                extExtents.push_back({be16(m + 134 + 4 * i), be16(m + 136 + 4 * i)});
            if (be16(m + 152 + 4 * i))
                catExtents.push_back({be16(m + 150 + 4 * i), be16(m + 152 + 4 * i)});
        }
        // The catalog's overflow extents (file 4, data fork), in key order.
        for (quint32 n = 1; n < nodes(extExtents); ++n) {
            const uint8_t *nd = node(extExtents, n);
            if (!inUse(extExtents, n) || int8_t(nd[8]) != hfs::kBTLeafNode)
                continue;
            const auto o = offsets(nd);
            for (size_t i = 0; i + 1 < o.size(); ++i) {
                const uint8_t *r = nd + o[i];
                if (be32(r + 2) == hfs::kHFSCatalogFileID && r[1] == 0)
                    for (int e = 0; e < 3; ++e)
                        if (be16(r + 10 + 4 * e))
                            catExtents.push_back({be16(r + 8 + 4 * e), be16(r + 10 + 4 * e)});
            }
        }
        return true;
    }
    // What hfsutils leaves that the reference verifier reports: freed nodes not erased, and the
    // first-block fields of file records.
    void tidy() {
        for (const auto *ext : {&extExtents, &catExtents}) {
            for (quint32 n = 1; n < nodes(*ext); ++n) {
                uint8_t *nd = node(*ext, n);
                if (!inUse(*ext, n)) {
                    memset(nd, 0, 512);
                    continue;
                }
                if (ext != &catExtents || int8_t(nd[8]) != hfs::kBTLeafNode)
                    continue;
                const auto o = offsets(nd);
                for (size_t i = 0; i + 1 < o.size(); ++i) {
                    uint8_t *d = nd + o[i] + dataAt(nd + o[i]);
                    if (d[0] == hfs::kHFSFileRecord) {
                        memset(d + 24, 0, 2);
                        memset(d + 34, 0, 2);
                        memset(d + 98, 0, 4);
                    }
                }
            }
        }
    }
    // Used catalog nodes of one kind.
    std::vector<quint32> catalogNodes(int8_t kind) {
        std::vector<quint32> out;
        for (quint32 n = 1; n < nodes(catExtents); ++n)
            if (inUse(catExtents, n) && int8_t(node(catExtents, n)[8]) == kind)
                out.push_back(n);
        return out;
    }
    // Every file record: its path and the bytes it takes in the image.
    std::map<QByteArray, std::pair<qint64, int>> fileRecords() {
        std::map<quint32, std::pair<quint32, QByteArray>> folders; // cnid -> (parent, name)
        std::vector<std::tuple<quint32, QByteArray, qint64, int>> files;
        for (quint32 n : catalogNodes(hfs::kBTLeafNode)) {
            const uint8_t *nd = node(catExtents, n);
            const auto o = offsets(nd);
            for (size_t i = 0; i + 1 < o.size(); ++i) {
                const uint8_t *r = nd + o[i];
                const uint8_t *d = r + dataAt(r);
                const QByteArray name(reinterpret_cast<const char *>(r + 7), r[6]);
                if (d[0] == hfs::kHFSFolderRecord)
                    folders[be32(d + 6)] = {be32(r + 2), name};
                else if (d[0] == hfs::kHFSFileRecord)
                    files.emplace_back(be32(r + 2), name, nodeByte(catExtents, n) + o[i], o[i + 1] - o[i]);
            }
        }
        std::map<QByteArray, std::pair<qint64, int>> out;
        for (const auto &[parent, name, at, len] : files) {
            QByteArray path = ":" + name;
            for (quint32 p = parent; p != hfs::kHFSRootFolderID && folders.count(p); p = folders[p].first)
                path = ":" + folders[p].second + path;
            out[path] = {at, len};
        }
        return out;
    }
};

// The system verifier's plain HFS rules on records, the bitmap's tail and the master directory
// block that the stand-in verifier doesn't apply yet: folder flags, the root's name lock, "." and
// ".." names, file reserved fields, bitmap bits past the last block, the block's attribute bits,
// volume name, next CNID and clump sizes. One line per fault.
QStringList classicRuleFaults(Hfs &v) {
    QStringList faults;
    const auto *m = reinterpret_cast<const uint8_t *>(v.img.constData()) + 1024;
    quint32 maxId = 15;
    QByteArray rootName;
    for (quint32 n : v.catalogNodes(hfs::kBTLeafNode)) {
        const uint8_t *nd = v.node(v.catExtents, n);
        const auto o = v.offsets(nd);
        for (size_t i = 0; i + 1 < o.size(); ++i) {
            const uint8_t *r = nd + o[i];
            const uint8_t *d = r + Hfs::dataAt(r);
            const QByteArray name(reinterpret_cast<const char *>(r + 7), r[6]);
            if (d[0] != hfs::kHFSFolderRecord && d[0] != hfs::kHFSFileRecord)
                continue;
            const quint32 id = be32(d + (d[0] == hfs::kHFSFolderRecord ? 6 : 20));
            maxId = std::max(maxId, id);
            if (name == "." || name == "..")
                faults << QString("Illegal name (id = %1)").arg(id);
            if (d[0] == hfs::kHFSFolderRecord) {
                if (be16(d + 2) & 3)
                    faults << QString("Reserved fields in the catalog record have incorrect data (id = %1)").arg(id);
                if (id == hfs::kHFSRootFolderID) {
                    rootName = name;
                    if (be16(d + 30) & 0x1000)
                        faults << "Directory name locked";
                }
            } else if (be16(d + 24) || be16(d + 34) || be32(d + 98)) {
                faults << QString("Reserved fields in the catalog record have incorrect data (id = %1)").arg(id);
            }
        }
    }
    const quint32 blocks = be16(m + 18), blockSize = be32(m + 20);
    const qint64 bitmap = qint64(be16(m + 14)) * 512;
    for (quint32 b = blocks; b < (blocks + 1023) / 1024 * 1024; ++b)
        if (uint8_t(v.img[int(bitmap + b / 8)]) & (0x80 >> (b % 8))) {
            faults << QString("Volume bitmap needs minor repair for orphaned blocks (bit %1)").arg(b);
            break;
        }
    const quint64 quarter = quint64(blocks / 4) * blockSize;
    auto clumpValid = [&](quint32 c, bool zero) { return (c || zero) && c % blockSize == 0 && c <= quarter; };
    if ((be16(m + 10) & 0x7F) || QByteArray(reinterpret_cast<const char *>(m + 37), m[36]) != rootName ||
        be32(m + 30) < maxId + 1 || be32(m + 30) > maxId + 1 + 4096 || !clumpValid(be32(m + 24), false) ||
        be32(m + 24) > (1u << 20) || !clumpValid(be32(m + 74), true) || !clumpValid(be32(m + 78), true))
        faults << "Master Directory Block needs minor repair";
    return faults;
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The first byte a repair changed outside the volume's own structures (both master directory
// blocks, the volume bitmap's sectors, the catalog and extents files as the healthy volume places
// them), or -1.
qint64 writtenOutside(const Hfs &healthy, const QByteArray &before, const QByteArray &after) {
    if (before.size() != after.size())
        return 0;
    const auto *m = reinterpret_cast<const uint8_t *>(healthy.img.constData()) + 1024;
    const qint64 size = before.size(), bitmap = qint64(be16(m + 14)) * 512;
    std::vector<std::pair<qint64, qint64>> allowed{
        {1024, 1536}, {size - 1024, size - 512}, {bitmap, bitmap + (be16(m + 18) + 4095) / 4096 * 512}};
    for (const auto *ext : {&healthy.catExtents, &healthy.extExtents})
        for (const auto &e : *ext)
            allowed.push_back({qint64(healthy.blockByte(e.first)), qint64(healthy.blockByte(e.first + e.second))});
    for (qint64 i = 0; i < size; ++i) {
        if (before[i] == after[i])
            continue;
        bool inside = false;
        for (const auto &a : allowed)
            inside = inside || (i >= a.first && i < a.second);
        if (!inside)
            return i;
    }
    return -1;
}

// The made volume: folders with Mac Roman names, files named so that their order needs the Mac
// Roman table, a catalog that grew into the extents overflow file, and a file fragmented into
// holes so that its extents continue there too.
QString makeVolumeScript(const QString &image, const QString &src) {
    QString s = QStringLiteral("set -e\ncd '%1'\n").arg(src);
    s += QStringLiteral("dd if=/dev/zero of='%1' bs=1024 count=800 2>/dev/null\n").arg(image);
    s += QStringLiteral("hformat -l 'Made Disk' '%1' >/dev/null\nhmount '%1' >/dev/null\n").arg(image);
    const QList<QByteArray> folders{":Docs", ":Docs:Deep", ":Fotos", ":M\x9fller", ":Names", ":Zeta", ":Pad"};
    for (const QByteArray &f : folders)
        s += QStringLiteral("hmkdir %1\n").arg(shBytes(f));
    const QList<QByteArray> names{"Report", "report 2", "\x8elan", "Elan", "\x8a" "pfel", "Apfel",
                                  "zebra", "ZEBRA 2", "Z\x9fndung", "~tilde", "notes.txt", "a"};
    int i = 0;
    for (const QByteArray &f : folders.mid(0, 6) + QList<QByteArray>{QByteArray()}) {
        for (const QByteArray &n : names) {
            s += QStringLiteral("head -c %1 /dev/urandom > f%2\nhcopy -r f%2 %3\n")
                     .arg(300 + i * 37 % 900)
                     .arg(i)
                     .arg(shBytes(f + ":" + n));
            ++i;
        }
    }
    // Fill the volume, free every other block run, write a file into the holes, free the rest.
    s += QStringLiteral("head -c 2048 /dev/urandom > pad\nj=0\n"
                        "while hcopy -r pad \":Pad:p$j\" 2>/dev/null; do j=$((j+1)); done\n"
                        "for k in $(seq 0 2 $((j-1))); do hdel \":Pad:p$k\"; done\n"
                        "head -c 40000 /dev/urandom > big\nhcopy -r big :Fotos:big.bin\n"
                        "for k in $(seq 1 2 $((j-1))); do hdel \":Pad:p$k\"; done\nhumount\n");
    return s;
}

enum Damage {
    HeaderNode,
    IndexNodes,
    OneLeaf,
    Noise,
    PrimaryMdb,
    ExtentsHeaderNode,
    MdbExtentsOverCatalog,
    GarbageFileIds,
    ExtentOnFreeBlocks,
    MdbCatalogExtentMoved,
    ColonInName,
    MdbEmbedExtent,
    MdbEmptyExtentStart,
    MdbCatalogSize,
    CatalogOverflowKey,
    CatalogOverflowCount
};

} // namespace

class TestE2eClassic : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_home, m_scratch, m_made;
    Files m_madeFiles;

    QString path(const QString &name) const { return m_dir.filePath(name); }

  private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        for (const char *tool : {"hformat", "hmount", "hls", "hcopy"})
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                     "hfsutils is missing (scripts/install-deps.sh installs it)");
        m_home = path("home");
        m_scratch = path("scratch");
        QVERIFY(QDir().mkpath(m_home) && QDir().mkpath(m_scratch) && QDir().mkpath(path("src")));
        m_made = path("made.img");
        QVERIFY(runShell(m_home, makeVolumeScript(m_made, path("src"))));
        Hfs v;
        QVERIFY(v.load(readAll(m_made)));
        QVERIFY2(v.catExtents.size() > 3, "the made catalog should continue in the extents overflow file");
        v.tidy();
        QVERIFY(writeAll(m_made, v.img));
        QCOMPARE(e2e::verify(m_made).verdict, hfscheck::Verdict::Ok);
        QVERIFY(hfsutilsFiles(m_home, m_made, m_scratch, &m_madeFiles));
        QCOMPARE(int(m_madeFiles.size()), 85);
    }

    // Single-character names of every Mac Roman code hfsutils can take: the order it keeps them in
    // is the table's, and the names it refuses as already there are equal in the table.
    void macRomanOrder() {
        const QString image = path("order.img");
        QString script = QStringLiteral("dd if=/dev/zero of='%1' bs=1024 count=2048 2>/dev/null\n"
                                        "hformat -l Order '%1' >/dev/null && hmount '%1' >/dev/null || exit 1\n")
                             .arg(image);
        QList<QByteArray> names;
        for (int c = 1; c < 256; ++c) {
            if (c == ':')
                continue;
            const QByteArray name = QByteArray("x") + char(c) + "y";
            names << name;
            // Glob characters are quoted for hfsutils.
            const bool glob = QByteArray("*?[]{}\\").contains(char(c));
            const QByteArray arg = glob ? QByteArray(":x\\") + char(c) + "y" : ":" + name;
            script += QStringLiteral("hmkdir %1 2>/dev/null || echo %2\n").arg(shBytes(arg)).arg(c);
        }
        script += QStringLiteral("humount\n");
        QByteArray refused;
        QVERIFY(runShell(m_home, script, &refused));
        Hfs v;
        QVERIFY(v.load(readAll(image)));
        QList<QByteArray> kept;
        // Leaves in their chain order.
        for (quint32 n = be32(v.node(v.catExtents, 0) + 24); n; n = be32(v.node(v.catExtents, n))) {
            const uint8_t *nd = v.node(v.catExtents, n);
            const auto o = v.offsets(nd);
            for (size_t i = 0; i + 1 < o.size(); ++i) {
                const uint8_t *r = nd + o[i];
                if (be32(r + 2) == hfs::kHFSRootFolderID && r[6] == 3)
                    kept << QByteArray(reinterpret_cast<const char *>(r + 7), 3);
            }
        }
        const QList<QByteArray> refusedCodes = refused.split('\n');
        QCOMPARE(kept.size() + refusedCodes.size() - 1, names.size());
        auto cmp = [](const QByteArray &a, const QByteArray &b) {
            return hfs::compareMacRomanNames(reinterpret_cast<const uint8_t *>(a.constData()), size_t(a.size()),
                                             reinterpret_cast<const uint8_t *>(b.constData()), size_t(b.size()));
        };
        for (int i = 1; i < kept.size(); ++i)
            QVERIFY2(cmp(kept[i - 1], kept[i]) < 0, qPrintable(QStringLiteral("%1 before %2")
                                                                   .arg(uint8_t(kept[i - 1][1]), 2, 16)
                                                                   .arg(uint8_t(kept[i][1]), 2, 16)));
        for (const QByteArray &code : refusedCodes) {
            if (code.isEmpty())
                continue;
            const QByteArray name = QByteArray("x") + char(code.toInt()) + "y";
            bool equal = false;
            for (const QByteArray &k : kept)
                equal = equal || cmp(name, k) == 0;
            QVERIFY2(equal, qPrintable(QStringLiteral("%1 refused as a duplicate").arg(code.toInt(), 2, 16)));
        }
    }

    void fixture_data() {
        QTest::addColumn<QString>("fixture");
        QTest::newRow("classic-catalog-header-node") << "classic-catalog-header-node";
        QTest::newRow("classic-catalog-index-nodes") << "classic-catalog-index-nodes";
    }

    // The damaged fixtures: every file of the manifest back at its path.
    void fixture() {
        QFETCH(QString, fixture);
        const QString image = testfix::decompressImage("damaged/" + fixture, m_dir.path());
        QVERIFY(!image.isEmpty());
        const QByteArray damaged = readAll(image);
        const e2e::RepairRun run = e2e::runRepairImage(image);
        QVERIFY2(run.outcome == "Repaired", qPrintable(run.output.right(2000)));
        Hfs healthyVolume;
        QVERIFY(QDir().mkpath(path("healthy")));
        QVERIFY(healthyVolume.load(readAll(testfix::decompressImage("volumes/classic", path("healthy")))));
        QCOMPARE(writtenOutside(healthyVolume, damaged, readAll(image)), qint64(-1));
        QCOMPARE(e2e::verify(image).verdict, hfscheck::Verdict::Ok);
        Files manifest;
        QFile m(testfix::fixturesDir() + "/volumes/classic.manifest");
        QVERIFY(m.open(QIODevice::ReadOnly));
        for (const QByteArray &line : m.readAll().split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() < 3)
                continue;
            // The path as hfsutils writes it, every byte escaped as \\xNN.
            QByteArray p;
            const QByteArray escaped = line.mid(parts[0].size() + parts[1].size() + 2);
            for (int i = 0; i + 3 < escaped.size() + 1; i += 4)
                p.append(char(escaped.mid(i + 2, 2).toInt(nullptr, 16)));
            manifest[p] = parts[0];
        }
        QCOMPARE(int(manifest.size()), 343);
        Files got;
        QVERIFY(hfsutilsFiles(m_home, image, m_scratch, &got));
        for (const auto &[p, sha] : manifest) {
            QVERIFY2(got.count(p), p.constData());
            QCOMPARE(got[p], sha);
        }
    }

    void fuzz_data() {
        QTest::addColumn<int>("seed");
        const bool told = qEnvironmentVariableIsSet("KESTRUNE_FUZZ_SEEDS");
        const int count = told ? qEnvironmentVariableIntValue("KESTRUNE_FUZZ_SEEDS") : 18;
        const int first = qEnvironmentVariableIsSet("KESTRUNE_FUZZ_FIRST_SEED")
                              ? qEnvironmentVariableIntValue("KESTRUNE_FUZZ_FIRST_SEED")
                              : 1;
        QList<int> seeds;
        for (int seed = first; seed < first + count; ++seed)
            seeds << seed;
        // Seeds that once went wrong: a name given a colon (515) or a line feed (668), a catalog
        // overflow record sent onto file data (579).
        if (!told)
            seeds << 515 << 579 << 668;
        for (int seed : seeds)
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    }

    // Seeded random damage to the made volume's catalog, extents file, volume bitmap (its tail past
    // the last block too) and primary master directory block, names made "." and files sent onto
    // another file's blocks (KESTRUNE_FUZZ_SEEDS=N runs N seeds from KESTRUNE_FUZZ_FIRST_SEED;
    // unless told, seeds 1 to 18 and three that once went wrong). Every run ends repaired, with a
    // volume the verifier and hfsutils read, that breaks none of the verifier's rules on records
    // and the block, changed only in its own structures; or it ends as a failure with the volume
    // as it was.
    void fuzz() {
        QFETCH(int, seed);
        Hfs v;
        QVERIFY(v.load(readAll(m_made)));
        const auto records = v.fileRecords();
        QRandomGenerator rng{quint32(seed)};
        auto catByte = [&] { // a byte of the catalog, or of a node of it
            const quint32 n = rng.bounded(v.nodes(v.catExtents));
            return v.nodeByte(v.catExtents, n) + rng.bounded(512);
        };
        const int kind = seed % 9;
        QString what;
        switch (kind) {
        case 0: // noise over nodes
            what = "catalog noise";
            for (int k = 0, n = 1 + rng.bounded(40); k < n; ++k) {
                const qint64 at = catByte() / 512 * 512 + rng.bounded(512 - 32);
                for (int b = 0, len = 1 + rng.bounded(32); b < len; ++b)
                    v.img[at + b] = char(rng.bounded(256));
            }
            break;
        case 1: // zeroed nodes
            what = "catalog nodes zeroed";
            for (int k = 0, n = 1 + rng.bounded(10); k < n; ++k)
                memset(v.img.data() + catByte() / 512 * 512, 0, 512);
            break;
        case 2: // single bytes
            what = "catalog bytes";
            for (int k = 0, n = 1 + rng.bounded(200); k < n; ++k)
                v.img[catByte()] = char(rng.bounded(256));
            break;
        case 3: // the extents file's header node and bytes
            what = "extents noise";
            for (int b = 0; b < 512; ++b)
                v.img[v.nodeByte(v.extExtents, 0) + b] = char(rng.bounded(256));
            for (int k = 0, n = 1 + rng.bounded(20); k < n; ++k)
                v.img[v.nodeByte(v.extExtents, rng.bounded(v.nodes(v.extExtents))) + rng.bounded(512)] =
                    char(rng.bounded(256));
            break;
        case 4: // the primary master directory block
            what = "primary MDB bytes";
            for (int k = 0, n = 1 + rng.bounded(8); k < n; ++k)
                v.img[1024 + rng.bounded(162)] = char(rng.bounded(256));
            break;
        case 5: // the catalog's header node fields
            what = "catalog header node";
            for (qint64 at = v.nodeByte(v.catExtents, 0) + 14; at < v.nodeByte(v.catExtents, 0) + 512; ++at)
                if (rng.bounded(10) < 3)
                    v.img[at] = char(rng.bounded(256));
            break;
        case 6: { // one-letter names made "."
            what = "names made dots";
            for (const auto &[p, where] : records)
                if (lastName(p).size() == 1 && rng.bounded(3) == 0)
                    v.img[int(where.first + 7)] = '.';
            break;
        }
        case 7: { // a file's extent sent onto another file's blocks
            what = "fork overlap";
            std::vector<qint64> extents; // image offsets of used data-fork extent descriptors
            for (const auto &[p, where] : records) {
                const qint64 d = where.first + Hfs::dataAt(reinterpret_cast<const uint8_t *>(v.img.constData()) + where.first);
                for (int e = 0; e < 3; ++e)
                    if (be16(v.img.constData() + d + 76 + 4 * e))
                        extents.push_back(d + 74 + 4 * e);
            }
            for (int k = 0, n = 1 + rng.bounded(2); k < n && extents.size() > 1; ++k) {
                const qint64 victim = extents[rng.bounded(quint32(extents.size()))];
                const qint64 onto = extents[rng.bounded(quint32(extents.size()))];
                hfs::put16(v.img.data() + victim, uint16_t(be16(v.img.constData() + onto) +
                                                           rng.bounded(quint32(be16(v.img.constData() + onto + 2)))));
            }
            break;
        }
        default: { // the volume bitmap: flipped bits, and bits past the last block
            what = "bitmap noise";
            const auto *m = reinterpret_cast<const uint8_t *>(v.img.constData()) + 1024;
            const qint64 bitmap = qint64(be16(m + 14)) * 512;
            const quint32 blocks = be16(m + 18), end = (blocks + 1023) / 1024 * 1024;
            for (int k = 0, n = 1 + rng.bounded(32); k < n; ++k) {
                const quint32 b = rng.bounded(end);
                v.img[int(bitmap + b / 8)] = char(v.img[int(bitmap + b / 8)] ^ (0x80 >> (b % 8)));
            }
            if (end > blocks) {
                const quint32 b = blocks + rng.bounded(end - blocks);
                v.img[int(bitmap + b / 8)] = char(v.img[int(bitmap + b / 8)] | (0x80 >> (b % 8)));
            }
            break;
        }
        }
        const QString image = path(QStringLiteral("fuzz-%1.img").arg(seed));
        QVERIFY(writeAll(image, v.img));
        if (qEnvironmentVariableIsSet("KESTRUNE_FUZZ_KEEP"))
            writeAll(qEnvironmentVariable("KESTRUNE_FUZZ_KEEP") + QStringLiteral("/classic-seed%1.img").arg(seed), v.img);
        const QByteArray damaged = v.img;
        const e2e::RepairRun run = e2e::runRepairImage(image, {}, 300000);
        QVERIFY2(run.exitCode >= 0 && !run.outcome.isEmpty(), qPrintable(what + ": crashed or hung"));
        qInfo("%s -> %s", qPrintable(what), qPrintable(run.outcome));
        const QByteArray after = readAll(image);
        if (run.outcome != "Repaired" && run.outcome != "VolumeAppearsToBeOK" && run.outcome != "VolumeAppearsOK") {
            QVERIFY2(run.outcome == "Failed" || run.outcome == "NotRepaired", qPrintable(what + ": " + run.outcome));
            QVERIFY2(after == damaged, qPrintable(what + ": " + run.outcome + ", and the volume was changed"));
            return;
        }
        const hfscheck::CheckReport report = e2e::verify(image);
        QVERIFY2(report.verdict == hfscheck::Verdict::Ok, qPrintable(what + ": " + e2e::messages(report)));
        if (run.outcome == "Repaired") {
            Hfs result;
            QVERIFY(result.load(after));
            const QStringList faults = classicRuleFaults(result);
            QVERIFY2(faults.isEmpty(), qPrintable(what + ": " + faults.join("; ")));
        }
        Hfs healthyVolume;
        QVERIFY(healthyVolume.load(readAll(m_made)));
        QCOMPARE(writtenOutside(healthyVolume, damaged, after), qint64(-1));
        Files got;
        QVERIFY2(hfsutilsFiles(m_home, image, m_scratch, &got), qPrintable(what + ": hfsutils can't read it"));
        // Altered records can make two files claim one block, and which is right can't always be
        // told; where no record's bytes were altered, every file whose catalog record is intact
        // (its extents all in the record) is back with its content.
        if (kind == 0 || kind == 2 || kind == 3 || kind == 6 || kind == 7)
            return;
        const QByteArray healthyBytes = readAll(m_made);
        for (const auto &[p, where] : records) {
            const uint8_t *r = reinterpret_cast<const uint8_t *>(healthyBytes.constData()) + where.first;
            const uint8_t *d = r + Hfs::dataAt(r);
            quint32 blocks = 0;
            for (int e = 0; e < 3; ++e)
                blocks += be16(d + 76 + 4 * e);
            if (damaged.mid(int(where.first), where.second) != healthyBytes.mid(int(where.first), where.second) ||
                blocks * v.bs < be32(d + 30) || be32(d + 40) != 0)
                continue;
            // Its folders' records may have been altered: the name and content tell it.
            bool found = false;
            for (const auto &[q, sha] : got)
                found = found || (lastName(q) == lastName(p) && sha == m_madeFiles.at(p));
            QVERIFY2(found, qPrintable(what + ": " + QString::fromLatin1(p)));
        }
    }

    void made_data() {
        QTest::addColumn<int>("damage");
        QTest::newRow("catalog-header-node") << int(HeaderNode);
        QTest::newRow("catalog-index-nodes") << int(IndexNodes);
        QTest::newRow("catalog-leaf") << int(OneLeaf);
        QTest::newRow("catalog-noise") << int(Noise);
        QTest::newRow("primary-mdb") << int(PrimaryMdb);
        QTest::newRow("extents-header-node") << int(ExtentsHeaderNode);
        QTest::newRow("primary-mdb-extents-over-catalog") << int(MdbExtentsOverCatalog);
        QTest::newRow("garbage-file-ids") << int(GarbageFileIds);
        QTest::newRow("extent-on-free-blocks") << int(ExtentOnFreeBlocks);
        QTest::newRow("primary-mdb-catalog-extent-moved") << int(MdbCatalogExtentMoved);
        QTest::newRow("colon-in-name") << int(ColonInName);
        QTest::newRow("primary-mdb-embed-extent") << int(MdbEmbedExtent);
        QTest::newRow("primary-mdb-empty-extent-start") << int(MdbEmptyExtentStart);
        QTest::newRow("primary-mdb-catalog-size") << int(MdbCatalogSize);
        QTest::newRow("catalog-overflow-record-key") << int(CatalogOverflowKey);
        QTest::newRow("catalog-overflow-record-count") << int(CatalogOverflowCount);
    }

    // A made volume damaged here: the files whose records survived, with their content, at their
    // paths (or, when their folders were lost, in the lost-data folder), and none with other content.
    void made() {
        QFETCH(int, damage);
        Hfs v;
        QVERIFY(v.load(readAll(m_made)));
        const auto records = v.fileRecords();
        QCOMPARE(int(records.size()), 85);
        auto zero = [&](const std::vector<std::pair<quint32, quint32>> &ext, quint32 n) {
            memset(v.node(ext, n), 0, 512);
        };
        QRandomGenerator rng(20240517);
        switch (Damage(damage)) {
        case HeaderNode:
            zero(v.catExtents, 0);
            break;
        case IndexNodes:
            QVERIFY(!v.catalogNodes(hfs::kBTIndexNode).empty());
            for (quint32 n : v.catalogNodes(hfs::kBTIndexNode))
                zero(v.catExtents, n);
            break;
        case OneLeaf: {
            const auto leaves = v.catalogNodes(hfs::kBTLeafNode);
            zero(v.catExtents, leaves[leaves.size() / 2]);
            break;
        }
        case Noise: {
            auto used = v.catalogNodes(hfs::kBTLeafNode);
            for (quint32 n : v.catalogNodes(hfs::kBTIndexNode))
                used.push_back(n);
            for (size_t k = 0; k < used.size(); k += 4) {
                uint8_t *nd = v.node(v.catExtents, used[k]);
                const int at = rng.bounded(512 - 16);
                for (int b = 0; b < 16; ++b)
                    nd[at + b] = uint8_t(rng.bounded(256));
            }
            break;
        }
        case PrimaryMdb:
            memset(v.img.data() + 1024, 0, 512);
            break;
        case ExtentsHeaderNode:
            zero(v.extExtents, 0);
            break;
        case GarbageFileIds: {
            // Two file records' IDs: the largest there is, and one far above the volume's next ID.
            auto rec = records.begin();
            for (quint32 id : {0xFFFFFFFFu, 0x9ABCDEF0u}) {
                auto *r = reinterpret_cast<uint8_t *>(v.img.data()) + rec->second.first;
                hfs::put32(r + Hfs::dataAt(r) + 20, id);
                ++rec;
            }
            break;
        }
        case ExtentOnFreeBlocks: {
            // Index nodes gone (the leaves stay in use), and a file's first data extent moved onto
            // blocks the bitmap calls free, as a damaged record would have it.
            for (quint32 n : v.catalogNodes(hfs::kBTIndexNode))
                zero(v.catExtents, n);
            auto *r = reinterpret_cast<uint8_t *>(v.img.data()) + records.begin()->second.first;
            uint8_t *ext = r + Hfs::dataAt(r) + 74;
            const quint32 count = be16(ext + 2);
            const auto *m = reinterpret_cast<const uint8_t *>(v.img.constData()) + 1024;
            const auto *bitmap = reinterpret_cast<const uint8_t *>(v.img.constData()) + be16(m + 14) * 512;
            quint32 start = 0, run = 0;
            for (quint32 b = 0; b < be16(m + 18) && run < count; ++b) {
                run = bitmap[b / 8] & (0x80 >> (b % 8)) ? 0 : run + 1;
                start = b + 1 - run;
            }
            QCOMPARE(run, count);
            hfs::put16(ext, uint16_t(start));
            break;
        }
        case MdbCatalogExtentMoved:
            // The primary's second catalog extent now starts on other files' blocks.
            hfs::put16(reinterpret_cast<uint8_t *>(v.img.data()) + 1024 + 154, uint16_t(v.catExtents[1].first - 14));
            break;
        case ColonInName:
            // A colon in a file's name, which no path can reach (the verifier lets it pass), on a
            // volume rebuilt for its lost index nodes.
            QVERIFY(records.count(":Docs:Report"));
            v.img[int(records.at(":Docs:Report").first + 7 + 2)] = ':';
            for (quint32 n : v.catalogNodes(hfs::kBTIndexNode))
                zero(v.catExtents, n);
            break;
        case MdbEmbedExtent:
            // The primary alone gives an embedded volume's extent, with nothing behind it.
            hfs::put16(reinterpret_cast<uint8_t *>(v.img.data()) + 1024 + 128, 0x1234);
            break;
        case MdbEmptyExtentStart:
            // The primary's extents file: a start in its second, empty, descriptor.
            QCOMPARE(int(be16(v.img.constData() + 1024 + 140)), 0);
            hfs::put16(reinterpret_cast<uint8_t *>(v.img.data()) + 1024 + 138, 77);
            break;
        case MdbCatalogSize:
            // The primary's catalog size twelve blocks larger than its extents hold.
            hfs::put32(reinterpret_cast<uint8_t *>(v.img.data()) + 1024 + 146,
                       be32(v.img.constData() + 1024 + 146) + 12 * v.bs);
            break;
        case CatalogOverflowKey:
        case CatalogOverflowCount: {
            // The catalog's second overflow record (the extents file's only leaf is node 1): its key
            // names another block, or its last extent a count that leaves the volume.
            uint8_t *leaf = v.node(v.extExtents, 1);
            QCOMPARE(int(int8_t(leaf[8])), int(hfs::kBTLeafNode));
            std::vector<uint8_t *> records; // in key order
            const auto offsets = v.offsets(leaf);
            for (size_t i = 0; i + 1 < offsets.size(); ++i)
                if (be32(leaf + offsets[i] + 2) == hfs::kHFSCatalogFileID && leaf[offsets[i] + 1] == 0)
                    records.push_back(leaf + offsets[i]);
            QVERIFY(records.size() >= 3);
            uint8_t *second = records[1];
            if (damage == CatalogOverflowKey)
                hfs::put16(second + 6, 2);
            else
                hfs::put16(second + 18, uint16_t(be16(second + 18) + 0x1000));
            break;
        }
        case MdbExtentsOverCatalog:
            // The primary's extents file now starts inside the catalog; the alternate is intact.
            hfs::put16(reinterpret_cast<uint8_t *>(v.img.data()) + 1024 + 134, uint16_t(v.catExtents[0].first + 1));
            break;
        }
        const QString image = path(QStringLiteral("made-%1.img").arg(damage));
        QVERIFY(writeAll(image, v.img));
        const QByteArray damaged = v.img;

        const e2e::RepairRun run = e2e::runRepairImage(image);
        QVERIFY2(run.outcome == "Repaired", qPrintable(run.output.right(2000)));
        const hfscheck::CheckReport report = e2e::verify(image);
        QVERIFY2(report.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(report)));
        Hfs healthyVolume;
        QVERIFY(healthyVolume.load(readAll(m_made)));
        QCOMPARE(writtenOutside(healthyVolume, damaged, readAll(image)), qint64(-1));
        Files got;
        QVERIFY(hfsutilsFiles(m_home, image, m_scratch, &got));
        if (damage == GarbageFileIds) {
            // Both files kept at their paths under new IDs, and the next ID above every ID in use.
            for (auto rec = records.begin(); rec != std::next(records.begin(), 2); ++rec)
                QVERIFY2(got.count(rec->first) && got[rec->first] == m_madeFiles.at(rec->first), rec->first.constData());
            Hfs after;
            QVERIFY(after.load(readAll(image)));
            const quint32 next = be32(after.img.constData() + 1024 + 30);
            QVERIFY2(next < 0x10000, qPrintable(QString::number(next)));
            for (quint32 n : after.catalogNodes(hfs::kBTLeafNode)) {
                const uint8_t *nd = after.node(after.catExtents, n);
                const auto o = after.offsets(nd);
                for (size_t i = 0; i + 1 < o.size(); ++i) {
                    const uint8_t *d = nd + o[i] + Hfs::dataAt(nd + o[i]);
                    const quint32 id = d[0] == hfs::kHFSFileRecord     ? be32(d + 20)
                                       : d[0] == hfs::kHFSFolderRecord ? be32(d + 6)
                                                                       : 0;
                    QVERIFY2(id < next, qPrintable(QString::number(id)));
                }
            }
        }

        // A file whose extent was moved is never at its path; what the volume held for it (nothing
        // here) goes to the lost-data folder.
        const QByteArray moved = damage == ExtentOnFreeBlocks ? records.begin()->first : QByteArray();
        if (!moved.isEmpty()) {
            QVERIFY2(!got.count(moved), moved.constData());
            bool lost = false;
            for (auto it = got.begin(); it != got.end();) {
                const bool match = it->first.startsWith(":LostData-") && lastName(it->first) == lastName(moved);
                lost = lost || match;
                it = match ? got.erase(it) : std::next(it);
            }
            QVERIFY2(lost, "the file whose extent was moved is not in the lost-data folder");
        }

        // The file whose name got a colon is back at its place, the colon made '/'.
        if (damage == ColonInName) {
            QVERIFY2(got.count(":Docs:Re/ort"), "the file whose name had a colon is not at its place");
            QCOMPARE(got.at(":Docs:Re/ort"), m_madeFiles.at(":Docs:Report"));
            got.erase(":Docs:Re/ort");
        }

        const Files &healthy = m_madeFiles;
        int back = 0;
        for (const auto &[p, where] : records) {
            const bool intact = damaged.mid(int(where.first), where.second) ==
                                readAll(m_made).mid(int(where.first), where.second);
            if (!intact || p == moved)
                continue;
            bool found = got.count(p) && got.at(p) == healthy.at(p);
            for (const auto &[q, sha] : got)
                found = found || (q.startsWith(":LostData-") && lastName(q) == lastName(p) && sha == healthy.at(p));
            QVERIFY2(found, p.constData());
            ++back;
        }
        for (const auto &[q, sha] : got) {
            bool known = healthy.count(q) && healthy.at(q) == sha;
            for (const auto &[p, hsha] : healthy)
                known = known || (q.startsWith(":LostData-") && lastName(q) == lastName(p) && sha == hsha);
            QVERIFY2(known, q.constData());
        }
        if (damage != OneLeaf && damage != Noise) // the two altered records are checked above
            QCOMPARE(back, damage == GarbageFileIds ? 83 : damage == ExtentOnFreeBlocks || damage == ColonInName ? 84 : 85);
        QVERIFY(back > 0);
    }
};

QTEST_GUILESS_MAIN(TestE2eClassic)
#include "tst_e2e_classic.moc"
