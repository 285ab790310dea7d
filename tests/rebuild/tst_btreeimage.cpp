// The B-tree image builder: node layout, header record, links, index keys and the node map,
// including map nodes for a file with more nodes than the header's map can describe.
#include "BTreeImage.h"
#include "HfsFormat.h"

#include <QtTest>
#include <set>

using hfs::be16;
using hfs::be32;

namespace {

// A catalog-style leaf record: key (parent, name) and `dataLen` bytes of data.
QByteArray record(quint32 parent, const QString &name, int dataLen) {
    QByteArray r(8 + 2 * name.size() + dataLen, '\0');
    hfs::put16(r.data(), uint16_t(6 + 2 * name.size()));
    hfs::put32(r.data() + 2, parent);
    hfs::put16(r.data() + 6, uint16_t(name.size()));
    for (int i = 0; i < name.size(); ++i)
        hfs::put16(r.data() + 8 + 2 * i, name.at(i).unicode());
    return r;
}

std::vector<QByteArray> records(int n, int dataLen) {
    std::vector<QByteArray> v;
    for (int i = 0; i < n; ++i)
        v.push_back(record(100 + i, QString("f%1").arg(i, 6, 10, QChar('0')), dataLen));
    return v;
}

const uint8_t *node(const QByteArray &img, quint32 n, quint32 size) {
    return reinterpret_cast<const uint8_t *>(img.constData()) + qint64(n) * size;
}

bool mapBit(const QByteArray &img, quint32 size, quint32 i) {
    const uint8_t *h = node(img, 0, size);
    const quint32 hdrBits = btree::headerMapBits(size);
    if (i < hdrBits)
        return h[248 + i / 8] & (0x80 >> (i % 8));
    quint32 m = be32(h);
    i -= hdrBits;
    while (i >= btree::mapNodeBits(size)) {
        m = be32(node(img, m, size));
        i -= btree::mapNodeBits(size);
    }
    return node(img, m, size)[14 + i / 8] & (0x80 >> (i % 8));
}

} // namespace

class TestBTreeImage : public QObject {
    Q_OBJECT

  private slots:
    void shapes_data();
    void shapes();
    void indexKeysAndOrder();
    void mapNodesWhenHeaderMapIsTooSmall();
    void refusesTreeLargerThanFile();
    void nodeOffsetsRejectsDamage_data();
    void nodeOffsetsRejectsDamage();
};

void TestBTreeImage::shapes_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("usedNodes");
    QTest::addColumn<int>("firstMapByte");
    QTest::newRow("empty") << 0 << 0 << 1 << 0x80;
    QTest::newRow("one leaf") << 3 << 1 << 2 << 0xC0;
    QTest::newRow("two leaves") << 40 << 2 << 4 << 0xF0;
    QTest::newRow("three levels") << 8000 << 3 << -1 << 0xFF;
}

// Header record, leaf chain and counts for trees of one to three levels.
void TestBTreeImage::shapes() {
    QFETCH(int, count);
    QFETCH(int, depth);
    QFETCH(int, usedNodes);
    QFETCH(int, firstMapByte);
    btree::TreeSpec spec;
    spec.nodeSize = 4096;
    spec.totalNodes = 4096;
    spec.fillLimit = btree::defaultFillLimit(4096);
    spec.clumpSize = 131072;
    btree::TreeInfo info;
    QString err;
    const QByteArray img = btree::buildTree(records(count, 88), spec, &info, &err);
    QVERIFY2(!img.isEmpty(), qPrintable(err));
    const uint8_t *h = node(img, 0, 4096);
    QCOMPARE(int8_t(h[8]), int8_t(hfs::kBTHeaderNode));
    QCOMPARE(int(be16(h + 14)), depth);
    QCOMPARE(be32(h + 20), quint32(count));
    QCOMPARE(be16(h + 32), 4096);
    QCOMPARE(be16(h + 34), 516);
    QCOMPARE(be32(h + 36), 4096u);
    QCOMPARE(be32(h + 40), 4096u - info.usedNodes);
    QCOMPARE(be32(h + 46), 131072u);
    QCOMPARE(h[51], 0xCF);
    QCOMPARE(be32(h + 52), 6u);
    QCOMPARE(int(h[248]), firstMapByte);
    QCOMPARE(quint32(img.size()), info.usedNodes * 4096);
    if (usedNodes > 0)
        QCOMPARE(int(info.usedNodes), usedNodes);
    for (quint32 i = 0; i < 4096; ++i)
        QCOMPARE(mapBit(img, 4096, i), i < info.usedNodes);
    if (count == 0) {
        QCOMPARE(be32(h + 16), 0u);
        QCOMPARE(be32(h + 24), 0u);
        return;
    }
    // The leaf chain from the first to the last leaf holds every record once, in order.
    quint32 n = be32(h + 24), prev = 0, seen = 0;
    while (n) {
        const uint8_t *b = node(img, n, 4096);
        QCOMPARE(int8_t(b[8]), int8_t(hfs::kBTLeafNode));
        QCOMPARE(b[9], uint8_t(1));
        QCOMPARE(be32(b + 4), prev);
        std::vector<uint16_t> offs;
        QVERIFY(btree::nodeOffsets(b, 4096, &offs));
        seen += be16(b + 10);
        prev = n;
        n = be32(b);
    }
    QCOMPARE(prev, be32(h + 28));
    QCOMPARE(seen, quint32(count));
    const uint8_t *root = node(img, be32(h + 16), 4096);
    QCOMPARE(int(root[9]), depth);
}

// Every index record carries its child's first key and number; keys ascend through each level.
void TestBTreeImage::indexKeysAndOrder() {
    btree::TreeSpec spec;
    spec.nodeSize = 4096;
    spec.totalNodes = 2048;
    btree::TreeInfo info;
    QString err;
    const auto recs = records(6000, 88);
    const QByteArray img = btree::buildTree(recs, spec, &info, &err);
    QVERIFY(!img.isEmpty());
    std::set<quint32> leavesReached;
    std::function<void(quint32)> walk = [&](quint32 n) {
        const uint8_t *b = node(img, n, 4096);
        std::vector<uint16_t> offs;
        QVERIFY(btree::nodeOffsets(b, 4096, &offs));
        if (int8_t(b[8]) == hfs::kBTLeafNode) {
            leavesReached.insert(n);
            return;
        }
        for (size_t i = 0; i + 1 < offs.size(); ++i) {
            const uint8_t *rec = b + offs[i];
            const quint32 kl = be16(rec);
            const quint32 child = be32(rec + 2 + kl);
            const uint8_t *c = node(img, child, 4096);
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(rec), int(2 + kl)),
                     QByteArray(reinterpret_cast<const char *>(c + 14), int(2 + be16(c + 14))));
            QCOMPARE(int(c[9]), int(b[9]) - 1);
            if (i > 0)
                QVERIFY(hfs::compareRawCatalogKeys(b + offs[i - 1], 600, rec, 600, false) < 0);
            walk(child);
        }
    };
    walk(be32(img.constData() + 16));
    QCOMPARE(quint32(leavesReached.size()), info.leafNodes);
}

// A file of more nodes than the header's map record covers gets map nodes, linked from the
// header node, each marked in use, and the map never runs past its records.
void TestBTreeImage::mapNodesWhenHeaderMapIsTooSmall() {
    btree::TreeSpec spec;
    spec.nodeSize = 512;
    spec.totalNodes = 20000; // header map: 2048 bits; map nodes: 3936 bits each
    spec.maxKeyLength = 10;
    spec.attributes = hfs::kBTBigKeysMask;
    btree::TreeInfo info;
    QString err;
    std::vector<QByteArray> recs;
    for (quint32 i = 0; i < 3000; ++i) {
        QByteArray r(76, '\0');
        hfs::put16(r.data(), 10);
        hfs::put32(r.data() + 4, 16 + i);
        hfs::put32(r.data() + 16, 1);
        recs.push_back(r);
    }
    const QByteArray img = btree::buildTree(recs, spec, &info, &err);
    QVERIFY2(!img.isEmpty(), qPrintable(err));
    QCOMPARE(info.mapNodes, (20000u - 2048u + 3935u) / 3936u);
    quint32 m = be32(img.constData()), chain = 0;
    while (m) {
        const uint8_t *b = node(img, m, 512);
        QCOMPARE(int8_t(b[8]), int8_t(hfs::kBTMapNode));
        QCOMPARE(be16(b + 10), 1);
        QCOMPARE(be16(b + 510), 14);
        QCOMPARE(be16(b + 508), 506);
        QVERIFY(mapBit(img, 512, m));
        ++chain;
        m = be32(b);
    }
    QCOMPARE(chain, info.mapNodes);
    for (quint32 i = 0; i < info.usedNodes + 50; ++i)
        QCOMPARE(mapBit(img, 512, i), i < info.usedNodes);
    // Fixed-size index keys keep maxKeyLength.
    const uint8_t *root = node(img, be32(img.constData() + 16), 512);
    QCOMPARE(be16(root + 14), 10);
}

void TestBTreeImage::refusesTreeLargerThanFile() {
    btree::TreeSpec spec;
    spec.nodeSize = 4096;
    spec.totalNodes = 3;
    QString err;
    QVERIFY(btree::buildTree(records(200, 248), spec, nullptr, &err).isEmpty());
    QVERIFY(!err.isEmpty());
}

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
    btree::TreeSpec spec;
    spec.nodeSize = 4096;
    spec.totalNodes = 8;
    const QByteArray img = btree::buildTree(records(2, 88), spec, nullptr, nullptr);
    QByteArray leaf = img.mid(4096, 4096);
    if (value >= 0) {
        if (at == 8)
            leaf[8] = char(value);
        else
            hfs::put16(leaf.data() + at, uint16_t(value));
    }
    QCOMPARE(btree::nodeOffsets(reinterpret_cast<const uint8_t *>(leaf.constData()), 4096, nullptr), sound);
}

QTEST_GUILESS_MAIN(TestBTreeImage)
#include "tst_btreeimage.moc"
