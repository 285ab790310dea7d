// The walk of one B-tree, shared by the extents, catalog and attributes passes.
//
// Depth first from the root: every node's descriptor and offsets table, its height and kind, the
// sibling links of each level, keys in order inside a node and from leaf to leaf, each index key
// equal to its child's first key. Then the header's leaf count, first and last leaf, the map
// (header map record and map nodes) against the nodes in use, and the free node count. A fault in
// the tree's structure ends the check: nothing read through a broken tree can be trusted.
#include "CheckContext.h"

namespace hfscheck::detail {

namespace {

class Walker {
  public:
    Walker(Context &c, BTree &t, KeyRules &rules) : c(c), t(t), rules(rules), h(t.header) {}

    void run() {
        t.usedNodes.assign(h.totalNodes, 0);
        t.usedNodes[0] = 1;
        if (h.rootNode >= h.totalNodes || (h.treeDepth == 0) != (h.rootNode == 0))
            structural("Invalid root node number", 0);
        prevAtLevel.assign(size_t(h.treeDepth) + 1, 0);
        if (h.treeDepth > 0)
            visit(h.rootNode, h.treeDepth, nullptr, 0);
        for (size_t level = 1; level < prevAtLevel.size(); ++level) {
            const uint32_t last = prevAtLevel[level];
            if (last && hfs::be32(t.node(last)) != 0)
                structural("Invalid sibling link", last);
        }
        if (firstLeaf != h.firstLeafNode || lastLeaf != h.lastLeafNode)
            c.nodeFault(Severity::Major, "Invalid B-tree header", t.fileId, 0);
        if (leafRecords != h.leafRecords) {
            c.fault(Severity::Major, "Invalid leaf record count");
            c.detail("(It should be " + std::to_string(leafRecords) + " instead of " +
                     std::to_string(h.leafRecords) + ")");
        }
        checkMap();
    }

  private:
    Context &c;
    BTree &t;
    KeyRules &rules;
    const hfs::BTHeaderRec &h;
    std::vector<uint32_t> prevAtLevel;
    const uint8_t *lastLeafKey = nullptr;
    uint64_t leafRecords = 0;
    uint32_t firstLeaf = 0, lastLeaf = 0;

    [[noreturn]] void structural(const char *text, uint32_t node, Severity s = Severity::Major) {
        c.nodeFault(s, text, t.fileId, node);
        c.stop();
    }

    [[noreturn]] void outOfOrder(const uint8_t *a, const uint8_t *b, uint32_t node) {
        const std::string problem = rules.outOfOrderProblem(a, b);
        if (problem.empty())
            structural("Keys out of order", node);
        c.fault(Severity::Fatal, problem, LogLine::Problem);
        c.stop();
    }

    uint16_t offsetOf(const uint8_t *n, unsigned i) const { return hfs::be16(n + t.nodeSize - 2 * (i + 1)); }

    // Descriptor and offsets table of a node; false when they do not describe records that fit.
    bool sound(const uint8_t *n, uint16_t numRecords) const {
        if (numRecords == 0 || 14 + 2 * (size_t(numRecords) + 1) > t.nodeSize)
            return false;
        if (offsetOf(n, 0) != 14)
            return false;
        for (unsigned i = 0; i < numRecords; ++i)
            if (offsetOf(n, i + 1) <= offsetOf(n, i) || (offsetOf(n, i) & 1))
                return false;
        return offsetOf(n, numRecords) <= t.nodeSize - 2 * (size_t(numRecords) + 1);
    }

    void visit(uint32_t node, unsigned height, const uint8_t *parentKey, uint32_t parent) {
        if (node == 0 || node >= h.totalNodes)
            structural("Invalid node structure", parent);
        if (t.usedNodes[node])
            structural("Invalid node structure", node);
        t.usedNodes[node] = 1;
        const uint8_t *n = t.node(node);
        const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n);
        if (!sound(n, nd.numRecords))
            structural("Invalid node structure", node);
        const bool leaf = height == 1;
        if (leaf && nd.kind == hfs::kBTIndexNode)
            structural("Invalid index link", node); // its records would be read as links to children
        if (nd.kind != (leaf ? hfs::kBTLeafNode : hfs::kBTIndexNode))
            structural("Invalid node structure", node);
        if (nd.height != height)
            structural("Invalid node height", node);
        const uint32_t prev = prevAtLevel[height];
        if (nd.bLink != prev)
            structural("Invalid sibling link", node);
        if (prev && hfs::be32(t.node(prev)) != node)
            structural("Invalid sibling link", prev);
        prevAtLevel[height] = node;

        const bool fixedIndexKeys = !(h.attributes & hfs::kBTVariableIndexKeysMask);
        const uint8_t *prevKey = nullptr;
        for (unsigned i = 0; i < nd.numRecords; ++i) {
            const uint8_t *rec = n + offsetOf(n, i);
            const size_t len = offsetOf(n, i + 1) - offsetOf(n, i);
            if (len < 2)
                structural("Invalid node structure", node);
            if (!leaf && fixedIndexKeys && rules.keyLengthField(rec) != h.maxKeyLength)
                structural("Invalid key length", node, Severity::Fatal);
            // keySize counts the length field too (HFS: one byte and a pad byte).
            const size_t ks = rules.keySize(rec, len, !leaf);
            if (ks == 0 || ks > len || (h.maxKeyLength && ks > size_t(h.maxKeyLength) + 2))
                structural("Invalid key length", node, Severity::Fatal);
            if (!leaf && ks + 4 > len)
                structural("Invalid node structure", node);
            if (prevKey && rules.compare(prevKey, rec) >= 0)
                outOfOrder(prevKey, rec, node);
            if (i == 0) {
                if (parentKey && rules.compare(parentKey, rec) != 0)
                    structural("Invalid index key", node);
                if (leaf && lastLeafKey && rules.compare(lastLeafKey, rec) >= 0)
                    outOfOrder(lastLeafKey, rec, node);
            }
            prevKey = rec;
            if (leaf)
                rules.leafRecord(c, rec, ks, len, node);
        }
        if (leaf) {
            leafRecords += nd.numRecords;
            if (!firstLeaf)
                firstLeaf = node;
            lastLeaf = node;
            lastLeafKey = prevKey;
            return;
        }
        for (unsigned i = 0; i < nd.numRecords; ++i) {
            const uint8_t *rec = n + offsetOf(n, i);
            const size_t ks = rules.keySize(rec, offsetOf(n, i + 1) - offsetOf(n, i), true);
            visit(hfs::be32(rec + ks), height - 1, rec, node);
        }
    }

    void checkMap() {
        // The map: the header node's third record, then the records of the map nodes chained from it.
        struct Piece {
            const uint8_t *bits;
            size_t bytes;
            uint32_t node; // the node that holds this part of the map
        };
        std::vector<Piece> pieces;
        const uint8_t *n0 = t.node(0);
        pieces.push_back({n0 + offsetOf(n0, 2), size_t(offsetOf(n0, 3) - offsetOf(n0, 2)), 0});
        size_t bits = pieces.back().bytes * 8;
        uint32_t next = hfs::be32(n0);
        while (next) {
            if (next >= h.totalNodes || t.usedNodes[next]) {
                c.nodeFault(Severity::Major, "Invalid map node", t.fileId, next);
                return;
            }
            const uint8_t *m = t.node(next);
            const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(m);
            // One map record of nodeSize - 20 bytes, right after the descriptor.
            if (nd.kind != hfs::kBTMapNode || nd.numRecords != 1 || nd.bLink != 0 || nd.height != 0 ||
                offsetOf(m, 0) != 14 || offsetOf(m, 1) != t.nodeSize - 6) {
                c.nodeFault(Severity::Major, "Invalid map node", t.fileId, next);
                return;
            }
            t.usedNodes[next] = 1;
            pieces.push_back({m + offsetOf(m, 0), size_t(offsetOf(m, 1) - offsetOf(m, 0)), next});
            bits += pieces.back().bytes * 8;
            next = nd.fLink;
        }
        if (bits < h.totalNodes) {
            // The map must have a bit for every node; map nodes carry what the header can't.
            c.nodeFault(Severity::Major, "Invalid map node", t.fileId, 0);
        }
        uint32_t used = 0;
        uint32_t wrongIn = UINT32_MAX; // the map node (0: the header) with the first wrong bit
        size_t piece = 0, base = 0;
        for (uint32_t node = 0; node < h.totalNodes; ++node) {
            while (piece < pieces.size() && node >= base + pieces[piece].bytes * 8) {
                base += pieces[piece].bytes * 8;
                ++piece;
            }
            bool marked = false;
            if (piece < pieces.size()) {
                const size_t bit = node - base;
                marked = pieces[piece].bits[bit / 8] & (0x80 >> (bit % 8));
            }
            if (t.usedNodes[node])
                ++used;
            if (marked != bool(t.usedNodes[node]) && wrongIn == UINT32_MAX)
                wrongIn = piece < pieces.size() ? pieces[piece].node : pieces.back().node;
        }
        if (wrongIn != UINT32_MAX)
            c.nodeFault(Severity::Major, "Invalid map node", t.fileId, wrongIn);
        if (h.freeNodes != h.totalNodes - used)
            c.fault(Severity::Major, "Invalid B-tree header"); // its free node count
    }
};

} // namespace

void walkTree(Context &c, BTree &t, KeyRules &rules) {
    Walker(c, t, rules).run();
}

const uint8_t *findLeafRecord(const BTree &t, const KeyRules &rules, const uint8_t *key, size_t *length) {
    if (!t.present || t.header.treeDepth == 0)
        return nullptr;
    uint32_t node = t.header.rootNode;
    for (unsigned height = t.header.treeDepth; height >= 1; --height) {
        if (node == 0 || node >= t.header.totalNodes)
            return nullptr;
        const uint8_t *n = t.node(node);
        const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n);
        const bool leaf = height == 1;
        if (nd.height != height || nd.kind != (leaf ? hfs::kBTLeafNode : hfs::kBTIndexNode) ||
            nd.numRecords == 0 || 14 + 2 * (size_t(nd.numRecords) + 1) > t.nodeSize)
            return nullptr;
        uint32_t child = 0;
        for (unsigned i = 0; i < nd.numRecords; ++i) {
            const uint16_t off = hfs::be16(n + t.nodeSize - 2 * (i + 1));
            const uint16_t end = hfs::be16(n + t.nodeSize - 2 * (i + 2));
            if (off < 14 || end <= off || end > t.nodeSize)
                return nullptr;
            const uint8_t *rec = n + off;
            const size_t ks = rules.keySize(rec, end - off, !leaf);
            if (ks == 0)
                return nullptr;
            const int cmp = rules.compare(rec, key);
            if (leaf) {
                if (cmp != 0)
                    continue;
                *length = size_t(end - off);
                return rec;
            }
            if (cmp > 0)
                break;
            if (ks + 4 > size_t(end - off))
                return nullptr;
            child = hfs::be32(rec + ks);
        }
        if (leaf || child == 0)
            return nullptr;
        node = child;
    }
    return nullptr;
}

} // namespace hfscheck::detail
