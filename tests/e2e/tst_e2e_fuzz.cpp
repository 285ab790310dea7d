// Seeded random damage of the kinds a failing disk leaves - bit flips and garbage inside catalog
// and extents records, broken sibling links, B-tree header fields, the allocation bitmap (its
// tail past the last block too), noise over nodes, zeroed runs of nodes, noise over the fields of
// catalog records (modes, text encodings, name units, flags, link counts and hard-link fields) and
// forks sent onto another file's blocks - on the shared volumes (HFS+, HFSX, journaled, inside an
// HFS wrapper), each repaired whole through build/bin/repair-image. Every run ends either
// repaired (or found OK) with a volume the stand-in verifier finds OK, or as a failure with the
// volume as it was; it never crashes or hangs. A volume the rebuild wrote breaks none of the
// verifier's record rules (RecordRules.h) and changed nothing outside its structures. Where no
// record's bytes were altered (the damage hit only links, header fields, the bitmap or whole
// nodes) it also holds no file with other content, and every file whose records survived (unless
// the bitmap was damaged along with the tree structure: a surviving record of unknown state can
// then not be told from a stale one). Altered records can make two files claim one block, and
// which of them is right can't always be told: one of them keeps the block.
//
// KESTRUNE_FUZZ_SEEDS=N runs N seeds (36 unless told), from KESTRUNE_FUZZ_FIRST_SEED (1);
// KESTRUNE_FUZZ_VM=all reads every repaired volume with the Linux driver (else every seventh);
// KESTRUNE_FUZZ_KEEP=DIR keeps each damaged image there (seedN-VOLUME.img) to replay a seed.
// The closing line gives the figures: outcomes by volume, and the faults found.
#include "SoundnessSupport.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <random>

namespace {

const char *const kVolumes[] = {"plain", "casesens", "journaled", "fragcat", "large", "wrapped"};
constexpr int kVolumeCount = int(std::size(kVolumes));

enum Kind { BitFlips, Garbage, SiblingLinks, HeaderFields, Bitmap, Noise, ZeroRun, RecordFields, ForkOverlap, KindCount };
const char *const kKindNames[] = {"bit flips", "garbage",      "sibling links", "header fields", "bitmap",
                                  "noise",     "zeroed nodes", "record fields", "fork overlap"};

// The nodes of one B-tree: where each lies in the image (its fork's own eight extents).
struct Tree {
    std::vector<qint64> nodes;
    quint32 size = 0;
};

Tree treeOf(const QByteArray &img, qint64 base, const hfs::HFSPlusForkData &fork, quint32 blockSize) {
    Tree t;
    if (fork.extents[0].blockCount == 0)
        return t;
    const qint64 first = base + qint64(fork.extents[0].startBlock) * blockSize;
    t.size = hfs::be16(img.constData() + first + 32);
    if (t.size < 512 || t.size > 32768 || (t.size & (t.size - 1)))
        t.size = 4096;
    for (const auto &e : fork.extents)
        for (qint64 at = base + qint64(e.startBlock) * blockSize;
             at < base + qint64(e.startBlock + e.blockCount) * blockSize; at += t.size)
            t.nodes.push_back(at);
    return t;
}

// A folder or file record of a catalog leaf, where it lies in the image.
struct CatalogRecord {
    qint64 key = 0, data = 0; // image offsets of the key length field and of the record's data
    quint16 type = 0;         // 1 folder, 2 file
};

std::vector<CatalogRecord> catalogRecords(const QByteArray &img, const Tree &cat) {
    std::vector<CatalogRecord> out;
    for (size_t k = 1; k < cat.nodes.size(); ++k) {
        const char *node = img.constData() + cat.nodes[k];
        if (int8_t(node[8]) != -1)
            continue;
        const quint32 count = hfs::be16(node + 10);
        for (quint32 i = 0; i < count && 2 * i + 4 <= cat.size; ++i) {
            const quint32 off = hfs::be16(node + cat.size - 2 - 2 * i);
            if (off < 14 || off + 8 > cat.size)
                break;
            const quint32 dataAt = off + 2 + hfs::be16(node + off);
            if (dataAt + 248 > cat.size)
                continue;
            const quint16 type = hfs::be16(node + dataAt);
            if (type == 1 || type == 2)
                out.push_back({cat.nodes[k] + off, cat.nodes[k] + dataAt, type});
        }
    }
    return out;
}

// Noise over one field of a folder or file record, of the kinds the system's verifier judges.
QString damageRecordField(QByteArray &img, const CatalogRecord &r, std::mt19937 &rng) {
    auto pick = [&](quint64 n) { return n ? quint64(rng() % n) : 0; };
    char *data = img.data() + r.data;
    switch (pick(8)) {
    case 0: { // the mode: a type bit pattern (none, whiteout, directory, ...) with permissions
        static const quint16 types[] = {0, 0010000, 0040000, 0100000, 0120000, 0160000, 0170000, 0070000};
        hfs::put16(data + 42, quint16(types[pick(8)] | pick(01000)));
        return "mode";
    }
    case 1: // the text encoding
        hfs::put32(data + 80, pick(2) ? quint32(pick(256)) : quint32(rng()));
        return "text encoding";
    case 2: { // units of the name: dots, combining marks out of order, old decompositions
        const qint64 name = r.key + 8;
        const quint32 units = hfs::be16(img.constData() + r.key + 6);
        static const char16_t odd[] = {0x0301, 0x0327, 0x030D, 0x01F8, 0x0233, 0x0400, 0x3099, 0x0306};
        if (units <= 2 && pick(2)) {
            for (quint32 u = 0; u < units; ++u)
                hfs::put16(img.data() + name + 2 * u, '.');
            return "name made dots";
        }
        for (int k = 0, n = 1 + int(pick(2)); k < n && units; ++k)
            hfs::put16(img.data() + name + 2 * qint64(pick(units)), pick(4) ? odd[pick(8)] : quint16(rng()));
        return "name units";
    }
    case 3: // flags: locked, thread, attributes, security, folder count, link chain
        hfs::put16(data + 2, quint16(hfs::be16(data + 2) ^ (1u << pick(6))));
        return "flags";
    case 4: // the BSD special field: a link count, a link reference
        hfs::put32(data + 44, pick(2) ? quint32(pick(6)) : quint32(rng()));
        return "link count";
    case 5: // a hard link's previous and next, an indirect node's first link
        hfs::put32(data + (pick(2) ? 32 : 36), quint32(pick(200)));
        if (pick(2))
            hfs::put32(data + 4, quint32(pick(200)));
        return "link fields";
    case 6: // the creation date
        hfs::put32(data + 12, quint32(rng()));
        return "creation date";
    default: // the Finder flags (a folder's name lock among them)
        hfs::put16(data + 56, quint16(hfs::be16(data + 56) ^ (1u << pick(16))));
        return "Finder flags";
    }
}

// Damages the image; the text says what was done.
QString damage(QByteArray &img, const e2e::Placement &at, std::mt19937 &rng, bool *bitmapAndTree,
               bool *recordsAltered) {
    const qint64 base = at.offset;
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + base + 1024);
    const Tree cat = treeOf(img, base, h.catalogFile, h.blockSize);
    const Tree ext = treeOf(img, base, h.extentsFile, h.blockSize);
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
        const Tree &t = pick(4) == 0 && !ext.nodes.empty() && kind < RecordFields ? ext : cat;
        const std::vector<qint64> nodes = used(t);
        if (nodes.empty())
            continue;
        const bool onExtents = &t == &ext;
        QString detail;
        tree = tree || kind != Bitmap;
        *recordsAltered = *recordsAltered || kind == BitFlips || kind == Garbage || kind == Noise ||
                          kind == RecordFields || kind == ForkOverlap;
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
            const qint64 map = base + qint64(h.allocationFile.extents[0].startBlock) * h.blockSize;
            const qint64 bytes = (h.totalBlocks + 7) / 8;
            const qint64 tail = (h.totalBlocks + 1023) / 1024 * 128; // to the end of the last 1024-bit group
            switch (pick(3)) {
            case 0:
                for (int f = 0, n = 1 + int(pick(64)); f < n; ++f) {
                    const qint64 at = map + qint64(pick(quint64(bytes)));
                    img[at] = char(img[at] ^ (1 << pick(8)));
                }
                break;
            case 1: {
                const qint64 at = map + qint64(pick(quint64(bytes)));
                const qint64 len = std::min<qint64>(bytes - (at - map), 1 + qint64(pick(512)));
                img.replace(at, len, QByteArray(int(len), pick(2) ? '\0' : '\xff'));
                break;
            }
            default: // bits past the last block
                if (tail * 8 > h.totalBlocks) {
                    const quint64 b = h.totalBlocks + pick(quint64(tail * 8 - h.totalBlocks));
                    img[map + qint64(b / 8)] = char(img[map + qint64(b / 8)] | (0x80 >> (b % 8)));
                    detail = "past the end";
                }
                break;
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
        case RecordFields: {
            const auto records = catalogRecords(img, cat);
            // Hard-link groups (few records, many rules) are hit as often as the rest.
            std::vector<CatalogRecord> links;
            for (const auto &r : records)
                if (r.type == 2 && (hfs::be32(img.constData() + r.data + 48) == 0x686C6E6B ||
                                    img.mid(int(r.key + 8), 10) == QByteArray("\0i\0N\0o\0d\0e", 10)))
                    links.push_back(r);
            QStringList fields;
            for (int f = 0, n = 1 + int(pick(3)); f < n && !records.empty(); ++f) {
                const auto &pool = !links.empty() && pick(3) == 0 ? links : records;
                fields << damageRecordField(img, pool[pick(pool.size())], rng);
            }
            detail = fields.join(", ");
            break;
        }
        case ForkOverlap: {
            // A file's extent sent onto the blocks of another file's extent.
            std::vector<qint64> extents; // image offsets of used data-fork extent descriptors
            for (const auto &r : catalogRecords(img, cat))
                for (int e = 0; r.type == 2 && e < 8; ++e)
                    if (hfs::be32(img.constData() + r.data + 88 + 20 + 8 * e) != 0)
                        extents.push_back(r.data + 88 + 16 + 8 * e);
            if (extents.size() < 2)
                break;
            const qint64 victim = extents[pick(extents.size())], onto = extents[pick(extents.size())];
            const quint32 start = hfs::be32(img.constData() + onto);
            hfs::put32(img.data() + victim, start + quint32(pick(hfs::be32(img.constData() + onto + 4))));
            break;
        }
        default:
            break;
        }
        done << QString("%1 (%2%3)").arg(kKindNames[kind], onExtents ? "extents" : "catalog",
                                         detail.isEmpty() ? QString() : ": " + detail);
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
               : 36;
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
        run.volume = kVolumes[seed % kVolumeCount];
        const e2e::Healthy &h = healthy[run.volume];
        const QString dir = m_dir.path() + QString("/seed%1").arg(seed);
        QDir().mkpath(dir);
        const bool vm = allVm || seed % 7 == 0;
        jobs.push_back([seed, dir, vm, &run, &h] {
            std::mt19937 rng{quint32(seed)};
            QByteArray img = h.bytes;
            run.damage = damage(img, h.at, rng, &run.bitmapAndTree, &run.recordsAltered);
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

// What is wrong with a run's end; empty when nothing is.
static QString faultOf(const Run &r) {
    const e2e::Judged &j = r.judged;
    if (!j.error.isEmpty())
        return j.error;
    if (j.run.exitCode < 0 || j.run.outcome.isEmpty())
        return "crashed or hung: " + j.run.output.right(1500);
    if (!e2e::succeeded(j.run.outcome)) {
        if (j.run.outcome != "Failed" && j.run.outcome != "NotRepaired")
            return "ended " + j.run.outcome;
        return j.untouched ? QString() : j.run.outcome + ", and the volume was changed";
    }
    e2e::Judged judged = j;
    if (r.bitmapAndTree || r.recordsAltered)
        judged.files.missing.clear();
    if (r.recordsAltered) {
        judged.files.wrong.clear();
        judged.vmFiles = {};
    }
    return e2e::successFaults(judged);
}

void TestE2eFuzz::seed() {
    QFETCH(int, seed);
    const Run &r = m_runs[seed];
    const e2e::Judged &j = r.judged;
    const QString what = r.volume + ": " + r.damage + "; ";
    qInfo("%s -> %s, %d files back (%d required)%s", qPrintable(what), qPrintable(j.run.outcome),
          j.files.present, int(j.mustHave.size()),
          qPrintable(j.ruleFaults.isEmpty() ? QString() : "; record rules: " + j.ruleFaults.join("; ")));
    const QString fault = faultOf(r);
    QVERIFY2(fault.isEmpty(), qPrintable(what + fault));
}

// The figures: seeds run, and by volume the outcomes and the runs that ended wrong.
void TestE2eFuzz::cleanupTestCase() {
    std::map<QString, std::map<QString, int>> byVolume;
    int faults = 0;
    for (const auto &[seed, r] : m_runs) {
        ++byVolume[r.volume][r.judged.run.outcome.isEmpty() ? QString("none") : r.judged.run.outcome];
        if (!faultOf(r).isEmpty()) {
            ++byVolume[r.volume]["faults"];
            ++faults;
        }
        // Volumes the stand-in verifier let pass that break a record rule it doesn't apply yet.
        if (r.judged.run.outcome == "VolumeAppearsToBeOK" && !r.judged.ruleFaults.isEmpty())
            ++byVolume[r.volume]["found OK against the record rules"];
    }
    QStringList parts;
    for (const auto &[volume, outcomes] : byVolume) {
        QStringList counts;
        for (const auto &[name, n] : outcomes)
            counts << QString("%1 %2").arg(name).arg(n);
        parts << volume + " (" + counts.join(", ") + ")";
    }
    qInfo("%d seeds, %d faults: %s", int(m_runs.size()), faults, qPrintable(parts.join("; ")));
}

KESTRUNE_READER_GUILESS_MAIN(TestE2eFuzz)
#include "tst_e2e_fuzz.moc"
