// Builds a complete B-tree image (header node, leaves, index levels, map nodes) from records that
// are already in key order, and reads node structure back for the scans. HFS Plus trees have big
// keys (two-byte key lengths); a plain HFS tree has neither big keys nor variable index keys, so
// its keys carry one-byte lengths and its index keys are padded to the maximum key length.
#pragma once

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace btree {

struct TreeSpec {
    uint32_t nodeSize = 4096;
    uint32_t totalNodes = 0; // nodes of the fork the image will fill
    uint16_t maxKeyLength = 516;
    uint8_t btreeType = 0;
    uint8_t keyCompareType = 0xCF;
    uint32_t attributes = 6; // big keys | variable index keys
    uint32_t clumpSize = 0;
    // A leaf takes records while its write position stays at or below this (0: node size); a
    // record that would not fit with the offset table closes the node early in any case.
    uint32_t fillLimit = 0;
};

struct TreeInfo {
    uint32_t usedNodes = 0;
    uint32_t leafNodes = 0;
    uint32_t indexNodes = 0;
    uint32_t mapNodes = 0;
    uint16_t depth = 0;
    uint32_t rootNode = 0;
    uint32_t leafRecords = 0;
};

// Where a tree's nodes go as the builder makes them: node k belongs at byte k x node size.
// Leaves come first in order, then the index nodes level by level, the map nodes, and the header
// node (node 0) last.
class NodeSink {
  public:
    virtual ~NodeSink() = default;
    // False when the node can't be kept: the build fails.
    virtual bool put(uint32_t index, const char *node, uint32_t nodeSize) = 0;
};

// The B-tree builder: leaf records are handed over one at a time, in strictly ascending key order
// (whole records: key length field, key, data; the key length field is two bytes when
// spec.attributes has kBTBigKeysMask, else one), and each node goes to the sink as soon as it is
// complete, so that no image of the whole tree is ever held. Only the first key of each node is
// kept for the index levels.
class TreeBuilder {
  public:
    TreeBuilder(const TreeSpec &spec, NodeSink &sink);
    // A builder that only counts: no node is made, and of each record only its length and its
    // key length field are read. It fails where the real build would, with the same message.
    explicit TreeBuilder(const TreeSpec &spec);
    ~TreeBuilder();
    TreeBuilder(const TreeBuilder &) = delete;
    TreeBuilder &operator=(const TreeBuilder &) = delete;

    // One more leaf record. False once the build has failed (error() says why).
    bool add(const char *record, uint32_t length);
    // The index levels, the map nodes and the header node. The tree holds usedNodes nodes; a tree
    // that needs more nodes than totalNodes, or a record too large for a node, fails.
    bool finish(TreeInfo *info = nullptr);
    const QString &error() const;

  private:
    struct State;
    State *m;
};

// The whole image at once. The image holds usedNodes nodes; a failed build gives an empty array
// and the reason in *error.
QByteArray buildTree(const std::vector<QByteArray> &records, const TreeSpec &spec, TreeInfo *info,
                     QString *error);

// The leaf fill limit the engine uses for a node size (7200 for 8192, 3100 for 4096).
uint32_t defaultFillLimit(uint32_t nodeSize);

// Node structure check: descriptor, offset table (record 0 at 14, ascending, inside the node,
// even) and the free-space offset. Gives the record offsets (n + 1 entries, the last one the
// free-space offset) when sound.
bool nodeOffsets(const uint8_t *node, uint32_t nodeSize, std::vector<uint16_t> *offsets);

// Number of map bits the header node holds, and a map node.
inline uint32_t headerMapBits(uint32_t nodeSize) {
    return (nodeSize - 256) * 8;
}
inline uint32_t mapNodeBits(uint32_t nodeSize) {
    return (nodeSize - 20) * 8;
}

} // namespace btree
