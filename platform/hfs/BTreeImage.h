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

// Leaf records packed one after another in one buffer: no allocation per record.
class RecordBuffer {
  public:
    void reserve(size_t records, size_t bytes) {
        m_offsets.reserve(records + 1);
        m_bytes.reserve(bytes);
    }
    // Room for one more record of n bytes, to be filled by the caller.
    char *append(size_t n) {
        m_bytes.resize(m_bytes.size() + n);
        m_offsets.push_back(m_bytes.size());
        return m_bytes.data() + m_bytes.size() - n;
    }
    void append(const QByteArray &record) {
        if (!record.isEmpty())
            std::copy(record.constData(), record.constData() + record.size(), append(size_t(record.size())));
        else
            append(0);
    }
    size_t size() const { return m_offsets.size() - 1; }
    bool empty() const { return size() == 0; }
    const char *data(size_t i) const { return m_bytes.data() + m_offsets[i]; }
    uint32_t length(size_t i) const { return uint32_t(m_offsets[i + 1] - m_offsets[i]); }

  private:
    std::vector<char> m_bytes;
    std::vector<size_t> m_offsets{0};
};

// Records are whole leaf records (key length field, key, data), in strictly ascending key order;
// the key length field is two bytes when spec.attributes has kBTBigKeysMask, else one.
// The image holds usedNodes nodes; an image that needs more nodes than totalNodes, or a record
// too large for a node, gives an empty array and the reason in *error.
QByteArray buildTree(const std::vector<QByteArray> &records, const TreeSpec &spec, TreeInfo *info,
                     QString *error);
// The same over records packed in one buffer.
QByteArray buildPackedTree(const RecordBuffer &records, const TreeSpec &spec, TreeInfo *info, QString *error);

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
