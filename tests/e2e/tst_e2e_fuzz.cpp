// Seeded random damage of the kinds a failing disk leaves - bit flips and garbage inside catalog
// and extents records, broken sibling links, B-tree header fields, the allocation bitmap, noise
// over nodes, zeroed runs of nodes - on the shared volumes, each repaired whole through
// build/bin/repair-image. Every run ends either repaired (or found OK) with a volume the stand-in
// verifier finds OK, or as a failure with the volume as it was; it never crashes or hangs. A
// repaired volume changed nothing outside its structures. Where no record's bytes were altered
// (the damage hit only links, header fields, the bitmap or whole nodes) it also holds no file
// with other content, and every file whose records survived (unless the bitmap was damaged along
// with the tree structure: a surviving record of unknown state can then not be told from a stale
// one). Altered records can make two files claim one block, and which of them is right can't
// always be told: one of them keeps the block.
//
// KESTRUNE_FUZZ_SEEDS=N runs N seeds (30 unless told), from KESTRUNE_FUZZ_FIRST_SEED (1);
// KESTRUNE_FUZZ_VM=all reads every repaired volume with the Linux driver (else every sixth);
// KESTRUNE_FUZZ_KEEP=DIR keeps each damaged image there (seedN-VOLUME.img) to replay a seed.
#include "SoundnessSupport.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <random>

namespace {

const char *const kVolumes[] = {"plain", "casesens", "journaled", "fragcat", "large"};

enum Kind { BitFlips, Garbage, SiblingLinks, HeaderFields, Bitmap, Noise, ZeroRun, KindCount };
const char *const kKindNames[] = {"bit flips", "garbage", "sibling links", "header fields",
                                  "bitmap",    "noise",   "zeroed nodes"};

// The nodes of one B-tree: where each lies in the image (its fork's own eight extents).
struct Tree {
    std::vector<qint64> nodes;
    quint32 size = 0;
};

Tree treeOf(const QByteArray &img, const hfs::HFSPlusForkData &fork, quint32 blockSize) {
    Tree t;
    if (fork.extents[0].blockCount == 0)
        return t;
    const qint64 first = qint64(fork.extents[0].startBlock) * blockSize;
    t.size = hfs::be16(img.constData() + first + 32);
    if (t.size < 512 || t.size > 32768 || (t.size & (t.size - 1)))
        t.size = 4096;
    for (const auto &e : fork.extents)
        for (qint64 at = qint64(e.startBlock) * blockSize;
             at < qint64(e.startBlock + e.blockCount) * blockSize; at += t.size)
            t.nodes.push_back(at);
    return t;
}

// Damages the image; the text says what was done.
QString damage(QByteArray &img, std::mt19937 &rng, bool *bitmapAndTree, bool *recordsAltered) {
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    const Tree cat = treeOf(img, h.catalogFile, h.blockSize);
    const Tree ext = treeOf(img, h.extentsFile, h.blockSize);
    auto pick = [&](quint64 n) { return n ? quint64(rng() % n) : 0; };
    // Nodes in use: a descriptor with records (as far as the tree still shows it).
    auto used = [&](const Tree &t) {
        std::vector<qint64> v;
        for (size_t k = 1; k < t.nodes.size(); ++k)
            if (hfs::be16(img.constData() + t.nodes[k] + 10) != 0)
                v.push_back(t.nodes[k]);
        return v;
    };
    QStringList done;
    bool bitmap = false, tree = false;
    const int count = 1 + int(pick(3));
    for (int i = 0; i < count; ++i) {
        const Kind kind = Kind(pick(KindCount));
        const Tree &t = pick(4) == 0 && !ext.nodes.empty() ? ext : cat;
        const std::vector<qint64> nodes = used(t);
        if (nodes.empty())
            continue;
        const bool onExtents = &t == &ext;
        done << QString("%1 (%2)").arg(kKindNames[kind], onExtents ? "extents" : "catalog");
        tree = tree || kind != Bitmap;
        *recordsAltered = *recordsAltered || kind == BitFlips || kind == Garbage || kind == Noise;
        switch (kind) {
        case BitFlips:
            for (int f = 0, n = 1 + int(pick(8)); f < n; ++f) {
                const qint64 at = nodes[pick(nodes.size())] + 14 + qint64(pick(t.size - 14 - 64));
                img[at] = char(img[at] ^ (1 << pick(8)));
            }
            break;
        case Garbage:
            for (int f = 0, n = 1 + int(pick(4)); f < n; ++f) {
                const qint64 at = nodes[pick(nodes.size())] + 14 + qint64(pick(t.size - 14 - 64));
                for (int b = 0, len = 4 + int(pick(13)); b < len; ++b)
                    img[at + b] = char(rng());
            }
            break;
        case SiblingLinks:
            for (int f = 0, n = 1 + int(pick(3)); f < n; ++f)
                hfs::put32(img.data() + nodes[pick(nodes.size())] + 4 * qint64(pick(2)),
                           quint32(pick(t.nodes.size() + 8)));
            break;
        case HeaderFields: {
            // treeDepth, rootNode, leafRecords, firstLeafNode, lastLeafNode, nodeSize, maxKeyLength,
            // totalNodes, freeNodes, keyCompareType, attributes.
            static const int fields[][2] = {{0, 2},  {2, 4},  {6, 4},  {10, 4}, {14, 4}, {18, 2},
                                            {20, 2}, {22, 4}, {26, 4}, {37, 1}, {38, 4}};
            const auto &f = fields[pick(11)];
            const qint64 at = t.nodes[0] + 14 + f[0];
            if (pick(2))
                for (int b = 0; b < f[1]; ++b)
                    img[at + b] = char(rng());
            else
                img[at + f[1] - 1] = char(img[at + f[1] - 1] ^ (1 << pick(8)));
            break;
        }
        case Bitmap: {
            const qint64 map = qint64(h.allocationFile.extents[0].startBlock) * h.blockSize;
            const qint64 bytes = (h.totalBlocks + 7) / 8;
            if (pick(2)) {
                for (int f = 0, n = 1 + int(pick(64)); f < n; ++f) {
                    const qint64 at = map + qint64(pick(quint64(bytes)));
                    img[at] = char(img[at] ^ (1 << pick(8)));
                }
            } else {
                const qint64 at = map + qint64(pick(quint64(bytes)));
                const qint64 len = std::min<qint64>(bytes - (at - map), 1 + qint64(pick(512)));
                img.replace(at, len, QByteArray(int(len), pick(2) ? '\0' : '\xff'));
            }
            bitmap = true;
            break;
        }
        case Noise:
            for (const qint64 node : nodes) {
                if (pick(4) != 0)
                    continue;
                const qint64 at = node + qint64(pick(t.size - 16));
                for (int b = 0; b < 16; ++b)
                    img[at + b] = char(rng());
            }
            break;
        case ZeroRun: {
            const size_t first = pick(t.nodes.size());
            const size_t n = std::min<size_t>(t.nodes.size() - first, 1 + pick(4));
            for (size_t k = first; k < first + n; ++k)
                img.replace(t.nodes[k], t.size, QByteArray(int(t.size), '\0'));
            break;
        }
        default:
            break;
        }
    }
    *bitmapAndTree = bitmap && tree;
    return done.join(", ");
}

struct Run {
    QString volume;
    QString damage;
    bool bitmapAndTree = false;
    bool recordsAltered = false;
    e2e::Judged judged;
};

} // namespace

class TestE2eFuzz : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void seed_data();
    void seed();
    void cleanupTestCase();

  private:
    QTemporaryDir m_dir;
    std::map<int, Run> m_runs;
};

static int firstSeed() {
    return qEnvironmentVariableIsSet("KESTRUNE_FUZZ_FIRST_SEED")
               ? qEnvironmentVariableIntValue("KESTRUNE_FUZZ_FIRST_SEED")
               : 1;
}

static int seedCount() {
    return qEnvironmentVariableIsSet("KESTRUNE_FUZZ_SEEDS")
               ? qEnvironmentVariableIntValue("KESTRUNE_FUZZ_SEEDS")
               : 30;
}

void TestE2eFuzz::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY2(QFileInfo(e2e::repairImageProgram()).isExecutable(), "repair-image is not built");
    std::map<QString, e2e::Healthy> healthy;
    for (const char *v : kVolumes) {
        healthy[v] = e2e::loadHealthy(v, m_dir.path() + "/healthy");
        QVERIFY2(healthy[v].listing.ok && !healthy[v].manifest.isEmpty(), v);
    }
    const bool allVm = qEnvironmentVariable("KESTRUNE_FUZZ_VM") == "all";
    std::vector<std::function<void()>> jobs;
    for (int seed = firstSeed(); seed < firstSeed() + seedCount(); ++seed) {
        Run &run = m_runs[seed];
        run.volume = kVolumes[seed % 5];
        const e2e::Healthy &h = healthy[run.volume];
        const QString dir = m_dir.path() + QString("/seed%1").arg(seed);
        QDir().mkpath(dir);
        const bool vm = allVm || seed % 6 == 0;
        jobs.push_back([seed, dir, vm, &run, &h] {
            std::mt19937 rng{quint32(seed)};
            QByteArray img = h.bytes;
            run.damage = damage(img, rng, &run.bitmapAndTree, &run.recordsAltered);
            const QString image = dir + "/" + run.volume + ".img";
            if (!e2e::writeBytes(image, img)) {
                run.judged.error = "can't write the image";
                return;
            }
            // A run that takes five minutes hangs.
            const QString keep = qEnvironmentVariable("KESTRUNE_FUZZ_KEEP");
            if (!keep.isEmpty())
                e2e::writeBytes(keep + QString("/seed%1-%2.img").arg(seed).arg(run.volume), img);
            run.judged = e2e::repairAndJudge(image, img, h, {}, vm, 300000);
            QFile::remove(image);
        });
    }
    e2e::runAll(jobs, 4);
}

void TestE2eFuzz::seed_data() {
    QTest::addColumn<int>("seed");
    for (int seed = firstSeed(); seed < firstSeed() + seedCount(); ++seed)
        QTest::newRow(qPrintable(QString("seed %1").arg(seed))) << seed;
}

void TestE2eFuzz::seed() {
    QFETCH(int, seed);
    const Run &r = m_runs[seed];
    const e2e::Judged &j = r.judged;
    const QString what = r.volume + ": " + r.damage + "; ";
    QVERIFY2(j.error.isEmpty(), qPrintable(what + j.error));
    QVERIFY2(j.run.exitCode >= 0 && !j.run.outcome.isEmpty(),
             qPrintable(what + "crashed or hung: " + j.run.output.right(1500)));
    qInfo("%s -> %s, %d files back (%d required)", qPrintable(what), qPrintable(j.run.outcome),
          j.files.present, int(j.mustHave.size()));
    if (!e2e::succeeded(j.run.outcome)) {
        QVERIFY2(j.run.outcome == "Failed" || j.run.outcome == "NotRepaired",
                 qPrintable(what + "ended " + j.run.outcome));
        QVERIFY2(j.untouched, qPrintable(what + j.run.outcome + ", and the volume was changed"));
        return;
    }
    e2e::Judged judged = j;
    if (r.bitmapAndTree || r.recordsAltered)
        judged.files.missing.clear();
    if (r.recordsAltered) {
        judged.files.wrong.clear();
        judged.vmFiles = {};
    }
    const QString faults = e2e::successFaults(judged);
    QVERIFY2(faults.isEmpty(), qPrintable(what + faults));
}

void TestE2eFuzz::cleanupTestCase() {
    std::map<QString, int> outcomes;
    for (const auto &[seed, r] : m_runs)
        ++outcomes[r.judged.run.outcome.isEmpty() ? QString("none") : r.judged.run.outcome];
    QStringList parts;
    for (const auto &[name, n] : outcomes)
        parts << QString("%1 %2").arg(name).arg(n);
    qInfo("outcomes: %s", qPrintable(parts.join(", ")));
}

KESTRUNE_READER_GUILESS_MAIN(TestE2eFuzz)
#include "tst_e2e_fuzz.moc"
