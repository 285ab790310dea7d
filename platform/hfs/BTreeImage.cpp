#include "BTreeImage.h"

#include "HfsFormat.h"

#include <algorithm>
#include <cstring>

namespace btree {

using hfs::be16;
using hfs::put16;
using hfs::put32;

uint32_t defaultFillLimit(uint32_t nodeSize) {
    if (nodeSize == 8192)
        return 7200;
    if (nodeSize == 4096)
        return 3100;
    return nodeSize - nodeSize / 8;
}

bool nodeOffsets(const uint8_t *node, uint32_t nodeSize, std::vector<uint16_t> *offsets) {
    const int8_t kind = int8_t(node[8]);
    if (kind < hfs::kBTLeafNode || kind > hfs::kBTMapNode)
        return false;
    const uint32_t n = be16(node + 10);
    if (n == 0 || 14 + 2 * (n + 1) > nodeSize)
        return false;
    std::vector<uint16_t> offs(n + 1);
    for (uint32_t i = 0; i <= n; ++i)
        offs[i] = be16(node + nodeSize - 2 - 2 * i);
    if (offs[0] != 14)
        return false;
    for (uint32_t i = 1; i <= n; ++i) {
        if (offs[i] <= offs[i - 1] || (offs[i] & 1))
            return false;
    }
    if (offs[n] > nodeSize - 2 * (n + 1))
        return false;
    if (offsets)
        *offsets = std::move(offs);
    return true;
}

namespace {

struct NodeBuilder {
    uint32_t N;
    QByteArray buf;
    uint32_t pos = 14;
    uint32_t count = 0;
    bool counting = false; // only the room records take is kept
    explicit NodeBuilder(uint32_t n) : N(n), buf(int(n), '\0') {}
    bool fits(uint32_t len) const { return pos + len + 2 * (count + 2) <= N; }
    void add(const char *data, uint32_t len) {
        if (!counting) {
            memcpy(buf.data() + pos, data, len);
            put16(buf.data() + N - 2 - 2 * count, uint16_t(pos));
        }
        pos += len;
        ++count;
    }
    // Closes the node into `out` (N bytes) and starts an empty one.
    void finish(int8_t kind, uint8_t height, char *out) {
        if (counting) {
            pos = 14;
            count = 0;
            return;
        }
        auto *b = reinterpret_cast<uint8_t *>(buf.data());
        b[8] = uint8_t(kind);
        b[9] = height;
        put16(b + 10, uint16_t(count));
        put16(b + N - 2 - 2 * count, uint16_t(pos));
        memcpy(out, buf.constData(), N);
        buf.fill('\0');
        pos = 14;
        count = 0;
    }
};

struct Child {
    uint32_t node;
    QByteArray key; // key length field and key bytes
};

} // namespace

// Nodes of one level are numbered one after another: each is held back until the next one of its
// level (or the level's end) gives its forward link.
struct TreeBuilder::State {
    TreeSpec spec;
    NodeSink *sink; // null: the nodes are only counted
    uint32_t N;
    uint32_t limit;
    bool variableKeys, bigKeys;
    int lengthField;
    TreeInfo ti;
    QString error;
    bool failed = false;
    uint32_t built = 0; // nodes after the header node
    std::vector<Child> level;
    NodeBuilder nb;
    QByteArray firstKey;
    QByteArray pending; // the last node closed on the level being built
    uint32_t pendingNode = 0, previousNode = 0;

    State(const TreeSpec &s, NodeSink *k)
        : spec(s), sink(k), N(s.nodeSize), limit(s.fillLimit ? std::min(s.fillLimit, s.nodeSize) : s.nodeSize),
          variableKeys(s.attributes & hfs::kBTVariableIndexKeysMask), bigKeys(s.attributes & hfs::kBTBigKeysMask),
          lengthField(bigKeys ? 2 : 1), nb(N < 512 || N > 32768 || (N & (N - 1)) ? 512 : N),
          pending(int(nb.N), '\0') {
        nb.counting = !sink;
        if (N < 512 || N > 32768 || (N & (N - 1)))
            fail(QStringLiteral("node size %1 is not a B-tree node size").arg(N));
    }

    bool fail(const QString &why) {
        if (!failed)
            error = why;
        failed = true;
        return false;
    }
    int keyBytes(const char *r) const { return lengthField + int(bigKeys ? be16(r) : uint8_t(r[0])); }
    // A tree that outgrows its fork fails: from then on its nodes are only counted (for the
    // message), not kept.
    bool overBudget() const { return quint64(built) + 1 > spec.totalNodes; }
    void put(uint32_t index, const char *node) {
        if (sink && !failed && !sink->put(index, node, N))
            fail(QStringLiteral("the new tree's nodes can't be written"));
    }
    // The held-back node goes out with its forward link.
    void flush(uint32_t next) {
        if (!pendingNode)
            return;
        put32(pending.data(), next);
        if (pendingNode + 1 <= spec.totalNodes)
            put(pendingNode, pending.constData());
        previousNode = pendingNode;
        pendingNode = 0;
    }
    // Closes the node being filled as node `built + 1` of the current level.
    uint32_t close(NodeBuilder &b, int8_t kind, uint8_t height) {
        ++built;
        if (!sink) {
            b.finish(kind, height, nullptr);
            return built;
        }
        flush(built);
        b.finish(kind, height, pending.data());
        put32(pending.data() + 4, previousNode);
        pendingNode = built;
        return built;
    }
    // A level is complete: its last node has no forward link, the next level no backward one.
    void endLevel() {
        flush(0);
        previousNode = 0;
    }
};

TreeBuilder::TreeBuilder(const TreeSpec &spec, NodeSink &sink) : m(new State(spec, &sink)) {}

TreeBuilder::TreeBuilder(const TreeSpec &spec) : m(new State(spec, nullptr)) {}

TreeBuilder::~TreeBuilder() {
    delete m;
}

const QString &TreeBuilder::error() const {
    return m->error;
}

bool TreeBuilder::add(const char *r, uint32_t len) {
    State &s = *m;
    if (s.failed)
        return false;
    if (len < 2 || 14 + len + 4 > s.N)
        return s.fail(QStringLiteral("a record of %1 bytes does not fit a node").arg(len));
    if (s.nb.count > 0 && (!s.nb.fits(len) || s.nb.pos > s.limit))
        s.level.push_back({s.close(s.nb, hfs::kBTLeafNode, 1), s.firstKey});
    if (s.nb.count == 0) {
        // Counting: only the key's length matters.
        const int keyLength = std::min<int>(int(len), s.keyBytes(r));
        s.firstKey = s.sink ? QByteArray(r, keyLength) : QByteArray(keyLength, '\0');
    }
    s.nb.add(r, len);
    ++s.ti.leafRecords;
    return !s.failed;
}

bool TreeBuilder::finish(TreeInfo *info) {
    State &s = *m;
    const uint32_t N = s.N;
    const TreeSpec &spec = s.spec;
    TreeInfo &ti = s.ti;
    if (s.failed)
        return false;
    if (s.nb.count > 0)
        s.level.push_back({s.close(s.nb, hfs::kBTLeafNode, 1), s.firstKey});
    s.endLevel();
    ti.leafNodes = s.built;

    // Index levels above the leaves.
    uint8_t height = 1;
    std::vector<Child> &level = s.level;
    while (level.size() > 1) {
        ++height;
        std::vector<Child> upper;
        NodeBuilder ib(N);
        ib.counting = !s.sink;
        QByteArray upperFirst;
        for (const Child &c : level) {
            QByteArray rec;
            if (s.variableKeys) {
                rec = c.key;
            } else {
                // Fixed-size index keys: the key padded to the tree's maximum key length.
                rec = QByteArray(s.lengthField + spec.maxKeyLength, '\0');
                const int n = std::min<int>(c.key.size() - s.lengthField, spec.maxKeyLength);
                memcpy(rec.data() + s.lengthField, c.key.constData() + s.lengthField, size_t(n));
                if (s.bigKeys)
                    put16(rec.data(), spec.maxKeyLength);
                else
                    rec[0] = char(spec.maxKeyLength);
            }
            if (rec.size() & 1)
                rec.append('\0');
            char ptr[4];
            put32(ptr, c.node);
            rec.append(ptr, 4);
            const uint32_t len = uint32_t(rec.size());
            if (14 + len + 4 > N)
                return s.fail(QStringLiteral("an index key does not fit a node"));
            // The fill limit closes an index node only once it holds two records, so that each
            // level has at most half the nodes of the one below and the tree ends in one root.
            if (ib.count > 0 && (!ib.fits(len) || (ib.count > 1 && ib.pos > s.limit)))
                upper.push_back({s.close(ib, hfs::kBTIndexNode, height), upperFirst});
            if (ib.count == 0)
                upperFirst = c.key;
            ib.add(rec.constData(), len);
        }
        upper.push_back({s.close(ib, hfs::kBTIndexNode, height), upperFirst});
        s.endLevel();
        if (upper.size() >= level.size())
            return s.fail(QStringLiteral("index keys too large for the node size"));
        ti.indexNodes += uint32_t(upper.size());
        level = std::move(upper);
    }
    if (!level.empty()) {
        ti.rootNode = level.front().node;
        ti.depth = height;
    }

    // Map nodes where the header's map record can't cover the whole fork.
    const uint32_t hdrBits = headerMapBits(N);
    if (spec.totalNodes > hdrBits)
        ti.mapNodes = (spec.totalNodes - hdrBits + mapNodeBits(N) - 1) / mapNodeBits(N);
    ti.usedNodes = 1 + s.built + ti.mapNodes;
    if (ti.usedNodes > spec.totalNodes)
        return s.fail(QStringLiteral("the new tree needs %1 nodes but the file holds %2")
                          .arg(ti.usedNodes)
                          .arg(spec.totalNodes));

    if (qint64(ti.usedNodes) * N > (qint64(1) << 31) - 1)
        return s.fail(QStringLiteral("the new tree is too large"));
    // The map bits: every used node, in the header's map record, then in the map nodes.
    const uint32_t firstMap = 1 + s.built;
    QByteArray header(int(N), '\0');
    auto *h = reinterpret_cast<uint8_t *>(header.data());
    QByteArray map(int(N), '\0');
    auto *b = reinterpret_cast<uint8_t *>(map.data());
    for (uint32_t mapIndex = 0; mapIndex < ti.mapNodes; ++mapIndex) {
        map.fill('\0');
        put32(b, mapIndex + 1 < ti.mapNodes ? firstMap + mapIndex + 1 : 0);
        b[8] = uint8_t(hfs::kBTMapNode);
        put16(b + 10, 1);
        put16(b + N - 2, 14);
        put16(b + N - 4, uint16_t(N - 6));
        const quint64 from = quint64(hdrBits) + quint64(mapIndex) * mapNodeBits(N);
        for (quint64 i = from; i < ti.usedNodes && i < from + mapNodeBits(N); ++i)
            b[14 + (i - from) / 8] |= uint8_t(0x80 >> (i % 8));
        s.put(firstMap + mapIndex, map.constData());
    }

    // Header node.
    put32(h, ti.mapNodes ? firstMap : 0);
    h[8] = uint8_t(hfs::kBTHeaderNode);
    put16(h + 10, 3);
    put16(h + 14, ti.depth);
    put32(h + 16, ti.rootNode);
    put32(h + 20, ti.leafRecords);
    put32(h + 24, ti.leafNodes ? 1 : 0);
    put32(h + 28, ti.leafNodes);
    put16(h + 32, uint16_t(N));
    put16(h + 34, spec.maxKeyLength);
    put32(h + 36, spec.totalNodes);
    put32(h + 40, spec.totalNodes - ti.usedNodes);
    put32(h + 46, spec.clumpSize);
    h[50] = spec.btreeType;
    h[51] = spec.keyCompareType;
    put32(h + 52, spec.attributes);
    put16(h + N - 2, 14);
    put16(h + N - 4, 120);
    put16(h + N - 6, 248);
    put16(h + N - 8, uint16_t(N - 8));
    for (uint32_t i = 0; i < ti.usedNodes && i < hdrBits; ++i)
        h[248 + i / 8] |= uint8_t(0x80 >> (i % 8));
    s.put(0, header.constData());
    if (s.failed)
        return false;
    if (info)
        *info = ti;
    return true;
}

namespace {

// The image in memory, grown node by node (room for the whole tree reserved at once).
class ImageSink : public NodeSink {
  public:
    QByteArray image;
    bool put(uint32_t index, const char *node, uint32_t nodeSize) override {
        const qint64 end = qint64(index + 1) * nodeSize;
        if (image.size() < end)
            image.resize(end);
        memcpy(image.data() + qint64(index) * nodeSize, node, nodeSize);
        return true;
    }
};

} // namespace

QByteArray buildTree(const std::vector<QByteArray> &records, const TreeSpec &spec, TreeInfo *info,
                     QString *error) {
    ImageSink sink;
    {
        // Room for the whole tree at once (nodes are at least half full), never past the fork.
        quint64 bytes = 0;
        for (const QByteArray &r : records)
            bytes += quint64(r.size()) + 2;
        const quint64 nodes = std::min<quint64>(quint64(spec.totalNodes) + 1, 2 * bytes / std::max<uint32_t>(spec.nodeSize, 1) + 64);
        sink.image.reserve(qsizetype(nodes * std::max<uint32_t>(spec.nodeSize, 512)));
    }
    TreeBuilder builder(spec, sink);
    for (const QByteArray &r : records)
        if (!builder.add(r.constData(), uint32_t(r.size())))
            break;
    if (!builder.finish(info)) {
        if (error)
            *error = builder.error();
        return QByteArray();
    }
    return sink.image;
}

} // namespace btree
