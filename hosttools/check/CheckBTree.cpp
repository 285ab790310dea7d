// The walk of one B-tree, shared by the extents, catalog and attributes passes (HFS Plus and HFS).
//
// Every node read is judged first: its offsets table and, for index and leaf nodes, whether each
// record holds its key and data. Then, from the header node, a depth-first walk from the root:
// node kinds and heights, sibling links as the parent foretells them, keys in order inside each
// node, each child's first key equal to the key pointing at it, child links inside the tree. After
// it: the leaf record count, the map chain (header map record, then map nodes chained from the
// header), the map bits against the nodes in use, unused nodes erased, and the header's fields.
//
// A node that can't be read, a record it can't hold or a broken map chain ends the check with
// "could not be verified completely"; the other faults of the tree's structure end it with "needs to
// be repaired" (the tree would be rebuilt).
#include "CheckContext.h"

#include <cstring>

namespace hfscheck::detail {

namespace {

constexpr unsigned kMaxDepth = 8;

uint16_t offsetAt(const uint8_t *n, uint32_t nodeSize, unsigned i) {
    return hfs::be16(n + nodeSize - 2 * (i + 1));
}

// The offsets table lies after the descriptor; each offset is even, 0 or past the descriptor, inside
// the node, and they grow from record 0 to the free space.
const char *offsetsFault(const uint8_t *n, uint32_t nodeSize, uint16_t numRecords) {
    if (14 + 2 * (size_t(numRecords) + 1) > nodeSize)
        return "Invalid record count";
    uint16_t prev = 0;
    for (unsigned i = 0; i <= numRecords; ++i) {
        const uint16_t off = offsetAt(n, nodeSize, i);
        if ((off & 1) || (off < 14 && off != 0) || off >= nodeSize || (i > 0 && off <= prev))
            return "Invalid node structure";
        prev = off;
    }
    return nullptr;
}

bool allZero(const uint8_t *p, size_t n) {
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        if (v)
            return false;
    }
    for (; n; --n, ++p)
        if (*p)
            return false;
    return true;
}

class Walker {
  public:
    Walker(Context &c, BTree &t, KeyRules &rules) : c(c), t(t), rules(rules), h(t.header) {}

    void run() {
        t.usedNodes.assign(t.nodeCount, 0);
        t.usedNodes[0] = 1;
        checkHeaderNode();
        if (h.treeDepth > kMaxDepth)
            stop(Severity::Major, "Exceeded maximum B-tree depth", 0);
        if (h.rootNode >= t.nodeCount || (h.treeDepth != 0 && h.rootNode == 0))
            stop(Severity::Major, "Invalid root node number", 0);
        if (h.treeDepth == 0 && h.rootNode != 0)
            stop(Severity::Major, "Exceeded maximum B-tree depth", 0);
        lastAtLevel.assign(kMaxDepth + 2, 0);
        const bool walked = h.treeDepth != 0;
        if (walked) {
            visit(h.rootNode, 1, nullptr, 0, 0, true);
            if (leafRecords != h.leafRecords) {
                c.fault(Severity::Major, "Invalid leaf record count");
                c.shouldBe(leafRecords, h.leafRecords);
            }
        }
        rules.afterWalk(c);
        const std::vector<Piece> pieces = mapChain();
        compareMap(pieces);
        checkUnusedNodes();
        compareHeader(walked);
    }

  private:
    struct Piece {
        const uint8_t *bits;
        size_t bytes;
        uint32_t node; // the node that holds this part of the map
    };

    Context &c;
    BTree &t;
    KeyRules &rules;
    const hfs::BTHeaderRec &h;
    std::vector<uint32_t> lastAtLevel; // the node last reached at each level (1: the root's)
    uint64_t leafRecords = 0;
    uint32_t firstLeaf = 0, lastLeaf = 0;

    [[noreturn]] void stop(Severity s, const char *text, uint32_t node) { c.stopAt(s, text, t.fileId, node); }

    [[noreturn]] void outOfOrder(const uint8_t *before, const uint8_t *key, uint32_t node) {
        const std::string problem = rules.outOfOrderProblem(before, key);
        if (problem.empty())
            stop(Severity::Major, "Keys out of order", node);
        c.fault(Severity::Fatal, problem, LogLine::Problem);
        c.stop();
    }

    uint16_t offsetOf(const uint8_t *n, unsigned i) const { return offsetAt(n, t.nodeSize, i); }

    void checkHeaderNode() {
        const uint8_t *n0 = t.node(0);
        const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n0);
        if (const char *fault = offsetsFault(n0, t.nodeSize, nd.numRecords))
            stop(Severity::Fatal, fault, 0);
        if (nd.kind != hfs::kBTHeaderNode || nd.numRecords != 3)
            stop(Severity::Fatal, "Invalid header node", 0);
        if (nd.height != 0)
            stop(Severity::Fatal, "Invalid node height", 0);
        if (offsetOf(n0, 1) - offsetOf(n0, 0) != 106)
            stop(Severity::Fatal, "Invalid BTH length", 0);
    }

    unsigned maxKeyLength() const {
        return rules.maxKeyLength() ? rules.maxKeyLength() : t.maxKey ? t.maxKey : h.maxKeyLength;
    }

    // The child link of an index record, or 0 when the record can't hold one.
    uint32_t childOf(const uint8_t *n, unsigned i) const {
        const uint8_t *rec = n + offsetOf(n, i);
        const size_t len = size_t(offsetOf(n, i + 1) - offsetOf(n, i));
        const size_t ks = rules.keySize(rec, len, true);
        return ks && ks + 4 <= len ? hfs::be32(rec + ks) : 0;
    }

    // The first child of an index node that has not been read yet, for the sibling link its left
    // neighbour's last child must carry; false when that node can't tell.
    bool firstChildOf(uint32_t node, uint32_t *child) const {
        if (node == 0 || node >= t.nodeCount)
            return false;
        const uint8_t *n = t.node(node);
        const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n);
        if (nd.kind != hfs::kBTIndexNode || nd.numRecords == 0 || offsetsFault(n, t.nodeSize, nd.numRecords))
            return false;
        *child = childOf(n, 0);
        return true;
    }

    void visit(uint32_t node, unsigned level, const uint8_t *parentKey, uint32_t left, uint32_t right,
               bool rightKnown) {
        if (level > kMaxDepth)
            stop(Severity::Major, "Exceeded maximum B-tree depth", node);
        if (t.usedNodes[node])
            stop(Severity::Major, "Overlapped node allocation", node);
        t.usedNodes[node] = 1;
        const uint8_t *n = t.node(node);
        const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n);
        if (const char *fault = nodeReadFault(t, rules, n))
            stop(Severity::Fatal, fault, node);
        const unsigned height = h.treeDepth + 1 - level;
        const bool leaf = nd.kind == hfs::kBTLeafNode;
        // A node of another kind has its records read as keys it does not hold.
        if (!leaf && nd.kind != hfs::kBTIndexNode)
            stop(height == 1 ? Severity::Fatal : Severity::Major, "Invalid key length", node);
        if (nd.numRecords == 0 && nd.fLink == 0 && nd.bLink == 0)
            stop(leaf ? Severity::Fatal : Severity::Major, "Invalid node structure", node);
        if (nd.height != height)
            stop(Severity::Major, "Invalid node height", node);
        if (nd.bLink != left || (rightKnown && nd.fLink != right))
            stop(Severity::Major, "Invalid sibling link", node);
        lastAtLevel[level] = node;

        // HFS index keys have the tree's full length unless the header says they vary.
        const bool fixedIndexKeys = c.classic && !(h.attributes & hfs::kBTVariableIndexKeysMask);
        const uint8_t *prevKey = nullptr;
        for (unsigned i = 0; i < nd.numRecords; ++i) {
            const uint8_t *rec = n + offsetOf(n, i);
            const size_t len = size_t(offsetOf(n, i + 1) - offsetOf(n, i));
            const size_t ks = rules.keySize(rec, len, !leaf);
            if (ks == 0 || len < 2 || rules.keyLengthField(rec) > maxKeyLength() ||
                (!leaf && fixedIndexKeys && rules.keyLengthField(rec) != h.maxKeyLength))
                stop(leaf ? Severity::Fatal : Severity::Major, "Invalid key length", node);
            if (!leaf && ks + 4 > len)
                stop(Severity::Fatal, "Invalid node structure", node);
            if (prevKey && rules.compare(prevKey, rec) >= 0)
                outOfOrder(prevKey, rec, node);
            if (i == 0 && parentKey && rules.compare(parentKey, rec) != 0)
                stop(Severity::Major, "Invalid index key", node);
            prevKey = rec;
            if (leaf)
                rules.leafRecord(c, rec, ks, len, node);
        }
        if (leaf) {
            leafRecords += nd.numRecords;
            if (!firstLeaf)
                firstLeaf = node;
            lastLeaf = node;
            return;
        }
        std::vector<uint32_t> children(nd.numRecords);
        for (unsigned i = 0; i < nd.numRecords; ++i) {
            children[i] = childOf(n, i);
            if (children[i] == 0 || children[i] >= t.nodeCount)
                stop(Severity::Major, "Invalid index link", node);
        }
        // The last child's right neighbour is the first child of this node's right neighbour.
        uint32_t beyond = 0;
        bool beyondKnown = true;
        if (nd.fLink) {
            beyondKnown = firstChildOf(nd.fLink, &beyond);
            if (beyondKnown && (beyond == 0 || beyond >= t.nodeCount))
                stop(Severity::Major, "Invalid index link", nd.fLink);
        }
        for (unsigned i = 0; i < nd.numRecords; ++i) {
            const bool last = i + 1 == nd.numRecords;
            visit(children[i], level + 1, n + offsetOf(n, i), i ? children[i - 1] : lastAtLevel[level + 1],
                  last ? beyond : children[i + 1], !last || beyondKnown);
        }
    }

    // The map: the header node's third record, then the record of each map node chained from it,
    // until the map has a bit for every node.
    std::vector<Piece> mapChain() {
        std::vector<Piece> pieces;
        const uint8_t *n0 = t.node(0);
        pieces.push_back({n0 + offsetOf(n0, 2), size_t(offsetOf(n0, 3) - offsetOf(n0, 2)), 0});
        uint64_t bits = uint64_t(pieces.back().bytes) * 8;
        for (uint32_t next = hfs::be32(n0); next;) {
            if (bits >= t.nodeCount || next >= t.nodeCount)
                stop(Severity::Fatal, "Invalid map node linkage", 0);
            if (t.usedNodes[next])
                stop(Severity::Fatal, "Overlapped node allocation", next);
            const uint8_t *m = t.node(next);
            const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(m);
            if (const char *fault = offsetsFault(m, t.nodeSize, nd.numRecords))
                stop(Severity::Fatal, fault, next);
            if (nd.kind != hfs::kBTMapNode || nd.numRecords != 1)
                stop(Severity::Fatal, "Invalid map node", next);
            if (nd.height != 0) {
                c.printOnly("Invalid node height");
                c.pair(t.fileId, next);
            }
            t.usedNodes[next] = 1;
            pieces.push_back({m + offsetOf(m, 0), size_t(offsetOf(m, 1) - offsetOf(m, 0)), next});
            bits += uint64_t(pieces.back().bytes) * 8;
            next = nd.fLink;
        }
        if (bits < t.nodeCount)
            stop(Severity::Fatal, "Invalid map node linkage", 0);
        return pieces;
    }

    // The map's bits against the nodes in use, a byte at a time; past the last node's byte the last
    // map record holds zeros.
    void compareMap(const std::vector<Piece> &pieces) {
        const size_t needed = (size_t(t.nodeCount) + 7) / 8;
        size_t at = 0; // bytes of the map compared
        for (const Piece &p : pieces) {
            const size_t n = std::min(p.bytes, needed - at);
            for (size_t i = 0; i < n; ++i) {
                uint8_t used = 0;
                for (unsigned b = 0; b < 8; ++b) {
                    const size_t node = (at + i) * 8 + b;
                    if (node < t.nodeCount && t.usedNodes[node])
                        used |= uint8_t(0x80 >> b);
                }
                if (used != p.bits[i]) {
                    c.nodeFault(Severity::Major, "Invalid map node", t.fileId, p.node);
                    return;
                }
            }
            at += n;
            if (at == needed) {
                if (!allZero(p.bits + n, p.bytes - n))
                    c.silentFault(Severity::Major);
                return;
            }
        }
    }

    // A node neither in use nor a map node holds zeros; only the first that does not is named.
    void checkUnusedNodes() {
        for (uint32_t node = 1; node < t.nodeCount; ++node) {
            if (!t.usedNodes[node] && !allZero(t.node(node), t.nodeSize)) {
                c.fault(Severity::Major, "Unused node is not erased (node = " + std::to_string(node) + ")");
                return;
            }
        }
    }

    // The header's fields against the tree as walked: only the first that differs is reported.
    void compareHeader(bool walked) {
        uint32_t used = 0;
        for (uint8_t u : t.usedNodes)
            used += u;
        const bool wrong = (walked && (h.firstLeafNode != firstLeaf || h.lastLeafNode != lastLeaf)) ||
                           h.nodeSize != t.nodeSize || (t.maxKey && h.maxKeyLength != t.maxKey) ||
                           h.totalNodes != t.nodeCount || h.freeNodes != t.nodeCount - used;
        if (wrong)
            c.fault(Severity::Major, "Invalid B-tree header");
    }
};

} // namespace

const char *nodeReadFault(const BTree &t, const KeyRules &rules, const uint8_t *n) {
    const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n);
    if (const char *fault = offsetsFault(n, t.nodeSize, nd.numRecords))
        return fault;
    if (nd.kind != hfs::kBTIndexNode && nd.kind != hfs::kBTLeafNode)
        return nullptr;
    for (unsigned i = 0; i < nd.numRecords; ++i) {
        const uint16_t off = offsetAt(n, t.nodeSize, i);
        const size_t len = size_t(offsetAt(n, t.nodeSize, i + 1) - off);
        if (const char *fault = rules.recordFault(n + off, len, nd.kind == hfs::kBTLeafNode))
            return fault;
    }
    return nullptr;
}

void walkTree(Context &c, BTree &t, KeyRules &rules) {
    Walker(c, t, rules).run();
}

const uint8_t *findLeafRecord(const BTree &t, const KeyRules &rules, const uint8_t *key, size_t *length,
                              Context *report) {
    if (!t.present || t.header.treeDepth == 0 || t.header.treeDepth > kMaxDepth)
        return nullptr;
    uint32_t node = t.header.rootNode;
    for (unsigned height = t.header.treeDepth; height >= 1; --height) {
        if (node == 0 || node >= t.nodeCount)
            return nullptr;
        const uint8_t *n = t.node(node);
        const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n);
        if (const char *fault = nodeReadFault(t, rules, n)) {
            if (report)
                report->nodeFault(Severity::Major, fault, t.fileId, node);
            return nullptr;
        }
        const bool leaf = height == 1;
        if (nd.height != height || nd.kind != (leaf ? hfs::kBTLeafNode : hfs::kBTIndexNode) ||
            nd.numRecords == 0)
            return nullptr;
        uint32_t child = 0;
        for (unsigned i = 0; i < nd.numRecords; ++i) {
            const uint16_t off = offsetAt(n, t.nodeSize, i);
            const uint16_t end = offsetAt(n, t.nodeSize, i + 1);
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
