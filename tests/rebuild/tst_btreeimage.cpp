// The B-tree image builder, judged on real volumes: a fixture volume's catalog, extents overflow or
// attributes tree is built again from its leaf records and written over the tree's fork, and the
// volume must then satisfy three readers that share no code with the builder: the stand-in
// verifier (node structure, heights, sibling links, index keys, key order, leaf count, map bits
// and map nodes, free nodes), the test-only reader (every file with its content, through the leaf
// chain and the extents overflow records) and the Linux driver in a VM (lookups through the
// index nodes). The trees cover one to three levels, a fork in several extents, a case-sensitive
// key order, an empty tree, and a tree with more nodes than the header's map can describe.
#include "BTreeImage.h"
#include "HfsCheck.h"
#include "HfsFormat.h"
#include "HfsTestReader.h"
#include "TestFixtures.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <future>
#include <map>

using hfs::be16;
using hfs::be32;

namespace {

struct Case {
    const char *name;
    const char *volume;       // under fixtures/volumes
    quint32 fileId;           // the tree rebuilt: 3 extents overflow, 4 catalog, 8 attributes
    quint32 fillLimit;        // 0: the engine's fill limit for the node size
    quint32 relocateBlocks;   // >0: the tree moves to a new fork of this many blocks...
    quint32 relocateNodeSize; // ...with nodes of this size
    int minDepth;             // the built tree is at least this deep (the case's point)
};

const Case kCases[] = {
    {"catalog of two levels", "plain", 4, 0, 0, 0, 2},
    // One record a leaf... and a fork in three extents.
    {"catalog of three levels", "large", 4, 4096, 0, 0, 3},
    {"case-sensitive catalog", "casesens", 4, 0, 0, 0, 2},
    // 2,400 nodes of 512 bytes: the header's map holds 2,048, the rest goes in a map node. One
    // record a leaf, so that index records of fixed-size keys point at them.
    {"extents tree with a map node", "plain", 3, 15, 300, 512, 2},
    {"empty attributes tree", "plain", 8, 0, 0, 0, 0},
};

QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int forkOffset(quint32 fileId) {
    return fileId == 3 ? 192 : fileId == 4 ? 272 : 352;
}

uint8_t *bytesAt(QByteArray &img, qint64 pos) {
    return reinterpret_cast<uint8_t *>(img.data()) + pos;
}

bool bitSet(const QByteArray &img, qint64 bitmap, quint32 b) {
    return uint8_t(img[int(bitmap + b / 8)]) & (0x80 >> (b % 8));
}

void setBit(QByteArray &img, qint64 bitmap, quint32 b, bool on) {
    char &c = img[int(bitmap + b / 8)];
    c = on ? char(c | (0x80 >> (b % 8))) : char(c & ~(0x80 >> (b % 8)));
}

// Moves the tree's fork to the first free run of `blocks` blocks: the allocation bitmap, the free
// block count and both volume headers follow. False when there is no such run.
bool relocateFork(QByteArray &img, hfs::HFSPlusVolumeHeader &vh, quint32 fileId, quint32 blocks) {
    const qint64 bitmap = qint64(vh.allocationFile.extents[0].startBlock) * vh.blockSize;
    if (qint64(vh.allocationFile.extents[0].blockCount) * vh.blockSize * 8 < vh.totalBlocks)
        return false; // the bitmap is not in one extent
    quint32 start = 0, run = 0;
    for (quint32 b = 0; b < vh.totalBlocks && run < blocks; ++b) {
        run = bitSet(img, bitmap, b) ? 0 : run + 1;
        start = b + 1 - run;
    }
    if (run < blocks)
        return false;
    hfs::HFSPlusForkData &fork = fileId == 3   ? vh.extentsFile
                                 : fileId == 4 ? vh.catalogFile
                                               : vh.attributesFile;
    quint32 freed = 0;
    for (auto &e : fork.extents) {
        for (quint32 b = e.startBlock; b < e.startBlock + e.blockCount; ++b)
            setBit(img, bitmap, b, false);
        freed += e.blockCount;
        e = {};
    }
    for (quint32 b = start; b < start + blocks; ++b)
        setBit(img, bitmap, b, true);
    fork.extents[0] = {start, blocks};
    fork.totalBlocks = blocks;
    fork.logicalSize = quint64(blocks) * vh.blockSize;
    vh.freeBlocks = vh.freeBlocks + freed - blocks;
    hfs::writeVolumeHeader(vh, bytesAt(img, 1024));
    hfs::writeVolumeHeader(vh, bytesAt(img, img.size() - 1024));
    return true;
}

// Writes `tree` over the fork (its eight extents), the rest of the fork zeroed.
void writeFork(QByteArray &img, const hfs::HFSPlusForkData &fork, quint32 blockSize, QByteArray tree) {
    tree.append(QByteArray(int(fork.logicalSize) - tree.size(), '\0'));
    qint64 at = 0;
    for (const auto &e : fork.extents) {
        const qint64 len = qint64(e.blockCount) * blockSize;
        if (len == 0 || at >= tree.size())
            break;
        img.replace(int(qint64(e.startBlock) * blockSize), int(std::min(len, tree.size() - at)),
                    tree.mid(int(at), int(len)));
        at += len;
    }
}

struct Built {
    QString error;
    QString image;
    int depth = -1;
    quint32 mapNodeLink = 0; // the header node's forward link: the first map node
    testfix::VmListing vm;
};

// The case's volume with its tree built again by the builder.
Built buildCase(const Case &c, const QString &dir) {
    Built out;
    const QString source = testfix::decompressImage(QStringLiteral("volumes/") + c.volume, dir);
    if (source.isEmpty()) {
        out.error = "can't decompress";
        return out;
    }
    QString err;
    std::vector<QByteArray> records;
    for (const QByteArray &r : testfix::treeLeafRecords(source, c.fileId, &err))
        records.push_back(r);
    if (!err.isEmpty()) {
        out.error = "the fixture's tree can't be read: " + err;
        return out;
    }
    QByteArray img = fileBytes(source);
    hfs::HFSPlusVolumeHeader vh = hfs::readVolumeHeader(bytesAt(img, 1024));
    const auto forkOf = [&]() -> const hfs::HFSPlusForkData & {
        return c.fileId == 3 ? vh.extentsFile : c.fileId == 4 ? vh.catalogFile : vh.attributesFile;
    };
    // The tree's figures as the fixture's own header node gives them.
    const uint8_t *oldHeader = bytesAt(img, qint64(forkOf().extents[0].startBlock) * vh.blockSize) + 14;
    btree::TreeSpec spec;
    spec.nodeSize = be16(oldHeader + 18);
    spec.maxKeyLength = be16(oldHeader + 20);
    spec.clumpSize = be32(oldHeader + 32);
    spec.btreeType = oldHeader[36];
    spec.keyCompareType = oldHeader[37];
    spec.attributes = be32(oldHeader + 38);
    if (c.relocateBlocks) {
        if (!relocateFork(img, vh, c.fileId, c.relocateBlocks)) {
            out.error = "no free run for the fork";
            return out;
        }
        spec.nodeSize = c.relocateNodeSize;
    }
    spec.totalNodes = quint32(forkOf().logicalSize / spec.nodeSize);
    spec.fillLimit = c.fillLimit ? c.fillLimit : btree::defaultFillLimit(spec.nodeSize);
    const QByteArray tree = btree::buildTree(records, spec, nullptr, &err);
    if (tree.isEmpty()) {
        out.error = "not built: " + err;
        return out;
    }
    out.depth = be16(tree.constData() + 14);
    out.mapNodeLink = be32(tree.constData());
    writeFork(img, forkOf(), vh.blockSize, tree);
    out.image = dir + "/built.img";
    QFile f(out.image);
    if (!f.open(QIODevice::WriteOnly) || f.write(img) != img.size())
        out.error = "can't write the image";
    return out;
}

QString messages(const hfscheck::CheckReport &rep) {
    QStringList m;
    for (const auto &s : rep.messages)
        m << QString::fromStdString(s);
    return m.join("; ");
}

} // namespace

class TestBTreeImage : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void treeOnARealVolume_data();
    void treeOnARealVolume();
    void refusesTreeLargerThanFile();
    void nodeOffsetsRejectsDamage_data();
    void nodeOffsetsRejectsDamage();

  private:
    QTemporaryDir m_dir;
    std::map<QString, Built> m_built;
};

// The volumes are built first; the Linux driver reads them side by side (a VM boot each).
void TestBTreeImage::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    int i = 0;
    for (const Case &c : kCases) {
        const QString dir = m_dir.path() + "/" + QString::number(i++);
        QDir().mkpath(dir);
        m_built[c.name] = buildCase(c, dir);
    }
    std::vector<std::pair<QString, std::future<testfix::VmListing>>> reads;
    for (const auto &[name, built] : m_built) {
        if (built.error.isEmpty())
            reads.emplace_back(name, std::async(std::launch::async, [image = built.image] {
                                   return testfix::hfsplusVmList(image);
                               }));
    }
    for (auto &[name, read] : reads)
        m_built[name].vm = read.get();
}

void TestBTreeImage::treeOnARealVolume_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("volume");
    QTest::addColumn<int>("minDepth");
    QTest::addColumn<bool>("mapNode");
    for (const Case &c : kCases)
        QTest::newRow(c.name) << QString(c.name) << QString(c.volume) << c.minDepth
                              << (c.relocateNodeSize == 512);
}

void TestBTreeImage::treeOnARealVolume() {
    QFETCH(QString, name);
    QFETCH(QString, volume);
    QFETCH(int, minDepth);
    QFETCH(bool, mapNode);
    const Built &b = m_built[name];
    QVERIFY2(b.error.isEmpty(), qPrintable(b.error));
    // What the case is about.
    QVERIFY2(b.depth >= minDepth && (minDepth > 0 || b.depth == 0), qPrintable(QString::number(b.depth)));
    QCOMPARE(b.mapNodeLink != 0, mapNode);

    const auto rep = hfscheck::checkVolume({b.image.toStdString(), 0, 0});
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/" + volume + ".manifest");
    QVERIFY(!manifest.isEmpty());
    const auto listing = testfix::listHfsVolume(b.image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const QStringList bad = testfix::compareManifests(manifest, listing.files);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.mid(0, 10).join(", ")));
    QCOMPARE(listing.files.size(), manifest.size());

    QVERIFY_READER(b.vm);
    QVERIFY2(b.vm.mounted, "the Linux driver does not mount the volume");
    const QStringList vmBad = testfix::compareManifests(manifest, b.vm.files);
    QVERIFY2(vmBad.isEmpty(), qPrintable(vmBad.mid(0, 10).join(", ")));
    QCOMPARE(b.vm.files.size(), manifest.size());
}

// Records that need more nodes than the file has: no image, and the reason.
void TestBTreeImage::refusesTreeLargerThanFile() {
    btree::TreeSpec spec;
    spec.nodeSize = 4096;
    spec.totalNodes = 3;
    std::vector<QByteArray> records;
    for (int i = 0; i < 200; ++i) {
        QByteArray r(8 + 2 * 6 + 248, '\0');
        hfs::put16(r.data(), 6 + 2 * 6);
        hfs::put32(r.data() + 2, quint32(100 + i));
        hfs::put16(r.data() + 6, 6);
        records.push_back(r);
    }
    QString err;
    QVERIFY(btree::buildTree(records, spec, nullptr, &err).isEmpty());
    QVERIFY(!err.isEmpty());
}

// The scans' test of a node's structure: damage of each kind is told apart from a sound node.
void TestBTreeImage::nodeOffsetsRejectsDamage_data() {
    QTest::addColumn<int>("at");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("sound");
    QTest::newRow("untouched") << 0 << -1 << true;
    QTest::newRow("first offset not 14") << 4094 << 16 << false;
    QTest::newRow("offsets out of order") << 4092 << 10 << false;
    QTest::newRow("odd offset") << 4092 << 101 << false;
    QTest::newRow("free space in the table") << 4090 << 4092 << false;
    QTest::newRow("record count too large") << 10 << 3000 << false;
    QTest::newRow("unknown kind") << 8 << 7 << false;
}

void TestBTreeImage::nodeOffsetsRejectsDamage() {
    QFETCH(int, at);
    QFETCH(int, value);
    QFETCH(bool, sound);
    // A leaf of two 96-byte records, laid out by hand: records at 14 and 110, free space at 206.
    QByteArray leaf(4096, '\0');
    leaf[8] = char(hfs::kBTLeafNode);
    leaf[9] = 1;
    hfs::put16(leaf.data() + 10, 2);
    hfs::put16(leaf.data() + 4094, 14);
    hfs::put16(leaf.data() + 4092, 110);
    hfs::put16(leaf.data() + 4090, 206);
    if (value >= 0) {
        if (at == 8)
            leaf[8] = char(value);
        else
            hfs::put16(leaf.data() + at, uint16_t(value));
    }
    QCOMPARE(btree::nodeOffsets(reinterpret_cast<const uint8_t *>(leaf.constData()), 4096, nullptr), sound);
}

KESTRUNE_READER_GUILESS_MAIN(TestBTreeImage)
#include "tst_btreeimage.moc"
