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
    explicit NodeBuilder(uint32_t n) : N(n), buf(int(n), '\0') {}
    bool fits(uint32_t len) const { return pos + len + 2 * (count + 2) <= N; }
    void add(const char *data, uint32_t len) {
        memcpy(buf.data() + pos, data, len);
        put16(buf.data() + N - 2 - 2 * count, uint16_t(pos));
        pos += len;
        ++count;
    }
    QByteArray finish(int8_t kind, uint8_t height) {
        auto *b = reinterpret_cast<uint8_t *>(buf.data());
        b[8] = uint8_t(kind);
        b[9] = height;
        put16(b + 10, uint16_t(count));
        put16(b + N - 2 - 2 * count, uint16_t(pos));
        QByteArray out = buf;
        buf.fill('\0');
        pos = 14;
        count = 0;
        return out;
    }
};

struct Child {
    uint32_t node;
    QByteArray key; // key length field and key bytes
};

} // namespace

// The builder over any list of records: count(), data(i), length(i).
template <typename Records>
QByteArray buildTreeFrom(const Records &records, const TreeSpec &spec, TreeInfo *info, QString *error) {
    const uint32_t N = spec.nodeSize;
    TreeInfo ti;
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return QByteArray();
    };
    if (N < 512 || N > 32768 || (N & (N - 1)))
        return fail(QStringLiteral("node size %1 is not a B-tree node size").arg(N));
    const uint32_t limit = spec.fillLimit ? std::min(spec.fillLimit, N) : N;
    const bool variableKeys = spec.attributes & hfs::kBTVariableIndexKeysMask;
    // Key length fields: two bytes with big keys (HFS Plus), one byte without (plain HFS).
    const bool bigKeys = spec.attributes & hfs::kBTBigKeysMask;
    const int lengthField = bigKeys ? 2 : 1;
    auto keyBytes = [&](const char *r) { return lengthField + int(bigKeys ? be16(r) : uint8_t(r[0])); };

    // The image grows node by node: the header node (filled in last), the leaves (nodes 1..L),
    // the index levels, the map nodes.
    QByteArray image(int(N), '\0');
    {
        // Room for the whole tree at once (nodes are at least half full), never past the fork.
        quint64 bytes = 0;
        for (size_t i = 0; i < records.count(); ++i)
            bytes += quint64(records.length(i)) + 2;
        const quint64 nodes = std::min<quint64>(quint64(spec.totalNodes) + 1, 2 * bytes / N + 64);
        image.reserve(qsizetype(nodes * N));
    }
    uint32_t built = 0; // nodes after the header node
    // A tree that outgrows its fork fails: from then on its nodes are only counted (for the
    // message), not kept.
    auto overBudget = [&] { return quint64(built) + 1 > spec.totalNodes; };
    auto addNode = [&](const QByteArray &node) {
        ++built;
        if (!overBudget())
            image.append(node);
        return built;
    };
    std::vector<Child> level;
    NodeBuilder nb(N);
    QByteArray firstKey;
    for (size_t i = 0; i < records.count(); ++i) {
        const char *r = records.data(i);
        const uint32_t len = records.length(i);
        if (len < 2 || 14 + len + 4 > N)
            return fail(QStringLiteral("a record of %1 bytes does not fit a node").arg(len));
        if (nb.count > 0 && (!nb.fits(len) || nb.pos > limit))
            level.push_back({addNode(nb.finish(hfs::kBTLeafNode, 1)), firstKey});
        if (nb.count == 0)
            firstKey = QByteArray(r, std::min<int>(int(len), keyBytes(r)));
        nb.add(r, len);
        ++ti.leafRecords;
    }
    if (nb.count > 0)
        level.push_back({addNode(nb.finish(hfs::kBTLeafNode, 1)), firstKey});
    ti.leafNodes = built;

    // Sibling links of one level, given the node numbers in order.
    auto link = [&](const std::vector<Child> &lv) {
        for (size_t i = 0; i < lv.size() && !overBudget(); ++i) {
            char *b = image.data() + qint64(lv[i].node) * N;
            put32(b, i + 1 < lv.size() ? lv[i + 1].node : 0);
            put32(b + 4, i > 0 ? lv[i - 1].node : 0);
        }
    };
    link(level);

    // Index levels above the leaves.
    uint8_t height = 1;
    while (level.size() > 1) {
        ++height;
        std::vector<Child> upper;
        NodeBuilder ib(N);
        QByteArray upperFirst;
        for (const Child &c : level) {
            QByteArray rec;
            if (variableKeys) {
                rec = c.key;
            } else {
                // Fixed-size index keys: the key padded to the tree's maximum key length.
                rec = QByteArray(lengthField + spec.maxKeyLength, '\0');
                const int n = std::min<int>(c.key.size() - lengthField, spec.maxKeyLength);
                memcpy(rec.data() + lengthField, c.key.constData() + lengthField, size_t(n));
                if (bigKeys)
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
                return fail(QStringLiteral("an index key does not fit a node"));
            // The fill limit closes an index node only once it holds two records, so that each
            // level has at most half the nodes of the one below and the tree ends in one root.
            if (ib.count > 0 && (!ib.fits(len) || (ib.count > 1 && ib.pos > limit)))
                upper.push_back({addNode(ib.finish(hfs::kBTIndexNode, height)), upperFirst});
            if (ib.count == 0)
                upperFirst = c.key;
            ib.add(rec.constData(), len);
        }
        upper.push_back({addNode(ib.finish(hfs::kBTIndexNode, height)), upperFirst});
        if (upper.size() >= level.size())
            return fail(QStringLiteral("index keys too large for the node size"));
        ti.indexNodes += uint32_t(upper.size());
        link(upper);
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
    ti.usedNodes = 1 + built + ti.mapNodes;
    if (ti.usedNodes > spec.totalNodes)
        return fail(QStringLiteral("the new tree needs %1 nodes but the file holds %2")
                        .arg(ti.usedNodes)
                        .arg(spec.totalNodes));

    if (qint64(ti.usedNodes) * N > (qint64(1) << 31) - 1)
        return fail(QStringLiteral("the new tree is too large"));
    image.append(QByteArray(int(qint64(ti.mapNodes) * N), '\0'));
    auto *img = reinterpret_cast<uint8_t *>(image.data());
    const uint32_t firstMap = 1 + built;
    for (uint32_t m = 0; m < ti.mapNodes; ++m) {
        uint8_t *b = img + qint64(firstMap + m) * N;
        put32(b, m + 1 < ti.mapNodes ? firstMap + m + 1 : 0);
        b[8] = uint8_t(hfs::kBTMapNode);
        put16(b + 10, 1);
        put16(b + N - 2, 14);
        put16(b + N - 4, uint16_t(N - 6));
    }

    // Header node.
    uint8_t *h = img;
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
    for (uint32_t i = 0; i < ti.usedNodes; ++i) {
        uint8_t *byte;
        if (i < hdrBits) {
            byte = h + 248 + i / 8;
        } else {
            const uint32_t j = i - hdrBits;
            byte = img + qint64(firstMap + j / mapNodeBits(N)) * N + 14 + (j % mapNodeBits(N)) / 8;
        }
        *byte |= uint8_t(0x80 >> (i % 8));
    }
    if (info)
        *info = ti;
    return image;
}

namespace {

struct ArrayRecords {
    const std::vector<QByteArray> &list;
    size_t count() const { return list.size(); }
    const char *data(size_t i) const { return list[i].constData(); }
    uint32_t length(size_t i) const { return uint32_t(list[i].size()); }
};

struct BufferRecords {
    const RecordBuffer &buffer;
    size_t count() const { return buffer.size(); }
    const char *data(size_t i) const { return buffer.data(i); }
    uint32_t length(size_t i) const { return buffer.length(i); }
};

} // namespace

QByteArray buildTree(const std::vector<QByteArray> &records, const TreeSpec &spec, TreeInfo *info,
                     QString *error) {
    return buildTreeFrom(ArrayRecords{records}, spec, info, error);
}

QByteArray buildPackedTree(const RecordBuffer &records, const TreeSpec &spec, TreeInfo *info,
                           QString *error) {
    return buildTreeFrom(BufferRecords{records}, spec, info, error);
}

} // namespace btree
