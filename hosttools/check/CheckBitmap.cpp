// Volume bitmap: builds the map of blocks that something owns (the reserved blocks at both ends,
// the special files, every file's forks, attribute forks, the bad block file) and compares it with
// the allocation file. A block owned twice, a block owned but marked free, and a block marked used
// that nothing owns are all faults; the free block count of the header is judged afterwards
// against the blocks found free.
#include "CheckContext.h"

#include <algorithm>

namespace hfscheck::detail {

namespace {

class BlockMap {
  public:
    explicit BlockMap(uint32_t blocks) : m_bits((size_t(blocks) + 63) / 64, 0), m_blocks(blocks) {}
    // Marks the blocks; false when one of them was already taken.
    bool take(uint32_t start, uint32_t count) {
        bool clean = true;
        const uint64_t end = std::min<uint64_t>(uint64_t(start) + count, m_blocks);
        for (uint64_t b = start; b < end; ++b) {
            uint64_t &w = m_bits[b / 64];
            const uint64_t bit = uint64_t(1) << (b % 64);
            if (w & bit)
                clean = false;
            w |= bit;
        }
        return clean;
    }
    bool test(uint32_t b) const { return m_bits[b / 64] & (uint64_t(1) << (b % 64)); }

  private:
    std::vector<uint64_t> m_bits;
    uint32_t m_blocks;
};

} // namespace

void checkVolumeBitmap(Context &c) {
    BlockMap owned(c.totalBlocks);
    // Boot blocks and the primary header (first 1536 bytes), the alternate header and the last block.
    owned.take(0, uint32_t((1536 + c.blockSize - 1) / c.blockSize));
    const uint64_t volumeEnd = std::min<uint64_t>(c.io.length(), uint64_t(c.totalBlocks) * c.blockSize);
    const uint32_t altBlock = volumeEnd >= 1024 ? uint32_t((volumeEnd - 1024) / c.blockSize) : 0;
    owned.take(altBlock, c.totalBlocks - altBlock);

    bool overlapReported = false;
    auto claim = [&](uint32_t fileId, const hfs::Extent &e) {
        if (!owned.take(e.startBlock, e.blockCount) && !overlapReported) {
            overlapReported = true;
            c.fault(Severity::Major, "Overlapped extent allocation (id = " + std::to_string(fileId) + ")");
        }
    };
    for (const Fork &f : c.specialForks)
        for (const auto &e : f.extents)
            claim(f.fileId, e);
    for (const Fork &f : c.forks)
        for (const auto &e : f.extents)
            if (uint64_t(e.startBlock) + e.blockCount <= c.totalBlocks)
                claim(f.fileId, e);
    for (const auto &a : c.attributeExtents)
        claim(a.first, a.second);
    const auto bad = c.overflow.find(uint64_t(hfs::kHFSBadBlockFileID) << 8);
    if (bad != c.overflow.end())
        for (const auto &rec : bad->second)
            for (const auto &e : rec.second)
                if (uint64_t(e.startBlock) + e.blockCount <= c.totalBlocks)
                    claim(hfs::kHFSBadBlockFileID, e);

    std::vector<uint8_t> bitmap;
    const uint64_t bytes = (uint64_t(c.totalBlocks) + 7) / 8;
    if (c.specialForks.empty() || !readFork(c, c.specialForks[0], bytes, bitmap)) {
        c.fault(Severity::Fatal, "Invalid extent entry");
        c.detail("(6, 0)");
        c.stop();
    }
    c.bitmapRead = true;
    uint32_t ownedCount = 0;
    bool ownedButFree = false, orphaned = false;
    for (uint32_t b = 0; b < c.totalBlocks; ++b) {
        const bool marked = bitmap[b / 8] & (0x80 >> (b % 8));
        const bool isOwned = owned.test(b);
        ownedCount += isOwned;
        if (isOwned && !marked)
            ownedButFree = true;
        else if (marked && !isOwned)
            orphaned = true;
    }
    c.freeBlocksCounted = c.totalBlocks - ownedCount;
    if (ownedButFree)
        c.fault(Severity::Major, "Volume bitmap needs repair");
    if (orphaned)
        c.fault(Severity::Major, "Volume bitmap needs minor repair for orphaned blocks");
}

} // namespace hfscheck::detail
