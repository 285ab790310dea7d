// Blocks and their owners: the reserved blocks at both ends, the special files, every file's forks,
// attribute forks and the bad block file. The overlap pass names every file that shares a block
// with another; the bitmap pass compares what is owned with the allocation file (a block owned but
// marked free, a block marked used that nothing owns) and counts the free blocks, a block owned
// twice counting twice, as a repair that gives each owner its own copy would leave them.
#include "CheckContext.h"

#include <algorithm>
#include <set>

namespace hfscheck::detail {

namespace {

// One bit a block, in the allocation file's own layout (block 0 is the high bit of byte 0), so that
// the comparison with the allocation file goes a byte at a time.
class BlockMap {
  public:
    explicit BlockMap(uint32_t blocks) : m_bytes((size_t(blocks) + 7) / 8, 0), m_blocks(blocks) {}
    // Marks the blocks; returns how many of them were already taken.
    uint32_t take(uint32_t start, uint32_t count) {
        uint32_t taken = 0;
        uint64_t b = start;
        const uint64_t end = std::min<uint64_t>(uint64_t(start) + count, m_blocks);
        for (; b < end && (b % 8); ++b)
            taken += takeOne(b);
        for (; b + 8 <= end; b += 8) {
            uint8_t &byte = m_bytes[b / 8];
            taken += uint32_t(__builtin_popcount(byte));
            byte = 0xFF;
        }
        for (; b < end; ++b)
            taken += takeOne(b);
        return taken;
    }
    const std::vector<uint8_t> &bytes() const { return m_bytes; }

  private:
    uint32_t takeOne(uint64_t b) {
        uint8_t &byte = m_bytes[b / 8];
        const uint8_t bit = uint8_t(0x80 >> (b % 8));
        const uint32_t was = (byte & bit) != 0;
        byte |= bit;
        return was;
    }
    std::vector<uint8_t> m_bytes;
    uint32_t m_blocks;
};

struct Claim {
    uint32_t start = 0, count = 0;
    uint32_t owner = 0; // file ID; 0 for the reserved blocks
};

std::vector<Claim> claims(const Context &c) {
    std::vector<Claim> out;
    auto add = [&](uint32_t owner, uint32_t start, uint64_t count) {
        if (count && start + count <= c.totalBlocks)
            out.push_back({start, uint32_t(count), owner});
    };
    // Boot blocks and the primary header (first 1536 bytes), the alternate header and the last block.
    add(0, 0, std::min<uint64_t>((1536 + c.blockSize - 1) / c.blockSize, c.totalBlocks));
    const uint64_t volumeEnd = std::min<uint64_t>(c.io.length(), uint64_t(c.totalBlocks) * c.blockSize);
    const uint32_t altBlock = volumeEnd >= 1024 ? uint32_t((volumeEnd - 1024) / c.blockSize) : 0;
    if (altBlock < c.totalBlocks)
        add(0, altBlock, c.totalBlocks - altBlock);
    for (const auto *forks : {&c.specialForks, &c.forks})
        for (const Fork &f : *forks)
            for (const auto &e : f.extents)
                add(f.fileId, e.startBlock, e.blockCount);
    for (const auto &[owner, e] : c.fileExtents)
        add(owner, e.startBlock, e.blockCount);
    for (const auto &a : c.attributeExtents)
        add(a.first, a.second.startBlock, a.second.blockCount);
    const auto bad = c.overflow.find(uint64_t(hfs::kHFSBadBlockFileID) << 8);
    if (bad != c.overflow.end())
        for (const auto &rec : bad->second)
            for (const auto &e : rec.second)
                add(hfs::kHFSBadBlockFileID, e.startBlock, e.blockCount);
    return out;
}

} // namespace

void checkOverlappedExtents(Context &c) {
    std::vector<Claim> sorted = claims(c);
    std::sort(sorted.begin(), sorted.end(), [](const Claim &a, const Claim &b) { return a.start < b.start; });
    // A sweep in block order: an extent that starts before the furthest end so far shares blocks
    // with the extent that reaches it.
    std::set<uint32_t> owners;
    uint64_t furthest = 0;
    uint32_t furthestOwner = 0;
    for (const Claim &cl : sorted) {
        if (cl.start < furthest) {
            owners.insert(cl.owner);
            owners.insert(furthestOwner);
        }
        if (uint64_t(cl.start) + cl.count > furthest) {
            furthest = uint64_t(cl.start) + cl.count;
            furthestOwner = cl.owner;
        }
    }
    for (uint32_t owner : owners) {
        if (owner == 0)
            continue; // the reserved blocks: the file that reaches into them is named
        const std::string path = c.items.count(owner) ? catalogPath(c, owner) : std::string();
        c.fault(Severity::Major, "Overlapped extent allocation (id = " + std::to_string(owner) +
                                     (path.empty() ? "" : ", " + path) + ")");
    }
}

void checkVolumeBitmap(Context &c) {
    BlockMap owned(c.totalBlocks);
    uint64_t ownedTwice = 0;
    for (const Claim &cl : claims(c))
        ownedTwice += owned.take(cl.start, cl.count);

    std::vector<uint8_t> bitmap;
    const uint64_t bytes = (uint64_t(c.totalBlocks) + 7) / 8;
    if (c.specialForks.empty() || !readFork(c, c.specialForks[0], bytes, bitmap)) {
        c.fault(Severity::Fatal, "Invalid extent entry");
        c.detail("(6, 0)");
        c.stop();
    }
    c.bitmapRead = true;
    uint64_t ownedCount = 0;
    uint8_t ownedButFree = 0, orphaned = 0;
    const std::vector<uint8_t> &ownedBytes = owned.bytes();
    for (size_t i = 0; i < ownedBytes.size(); ++i) {
        // The bits past the last block are no blocks.
        const uint32_t left = c.totalBlocks - uint32_t(i * 8);
        const uint8_t valid = left >= 8 ? 0xFF : uint8_t(0xFF << (8 - left));
        const uint8_t marked = bitmap[i] & valid, isOwned = ownedBytes[i];
        ownedCount += uint32_t(__builtin_popcount(isOwned));
        ownedButFree |= isOwned & ~marked;
        orphaned |= marked & ~isOwned;
    }
    c.freeBlocksCounted =
        uint32_t(ownedCount + ownedTwice >= c.totalBlocks ? 0 : c.totalBlocks - ownedCount - ownedTwice);
    if (ownedButFree)
        c.fault(Severity::Major, "Volume bitmap needs minor repair for under-allocation");
    if (orphaned)
        c.fault(Severity::Major, "Volume bitmap needs minor repair for orphaned blocks");
}

} // namespace hfscheck::detail
