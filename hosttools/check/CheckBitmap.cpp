// Blocks and their owners: the volume header's blocks at both ends, the special files, every file's
// forks, attribute forks and the bad block file. The overlap pass names every owner of an extent
// that shares a block with another (or with the header's blocks); the bitmap pass compares what is
// owned with the allocation file in groups of 1024 blocks, and counts the free blocks, a block owned
// twice counting twice.
#include "CheckContext.h"

#include <algorithm>
#include <set>

namespace hfscheck::detail {

namespace {

constexpr size_t kGroupBytes = 128; // 1024 blocks

// One bit a block, in the allocation file's own layout (block 0 is the high bit of byte 0), so that
// the comparison with the allocation file goes a byte at a time.
class BlockMap {
  public:
    explicit BlockMap(uint32_t blocks) : m_bytes((size_t(blocks) + 7) / 8, 0), m_blocks(blocks) {}
    void take(uint32_t start, uint32_t count) {
        uint64_t b = start;
        const uint64_t end = std::min<uint64_t>(uint64_t(start) + count, m_blocks);
        for (; b < end && (b % 8); ++b)
            m_bytes[b / 8] |= uint8_t(0x80 >> (b % 8));
        for (; b + 8 <= end; b += 8)
            m_bytes[b / 8] = 0xFF;
        for (; b < end; ++b)
            m_bytes[b / 8] |= uint8_t(0x80 >> (b % 8));
    }
    uint8_t byte(size_t i) const { return i < m_bytes.size() ? m_bytes[i] : 0; }

  private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_blocks;
};

struct Claim {
    uint32_t start = 0, count = 0;
    uint32_t owner = 0; // file ID; 0 for the header's blocks
};

std::vector<Claim> claims(const Context &c) {
    std::vector<Claim> out;
    auto add = [&](uint32_t owner, uint32_t start, uint64_t count) {
        if (count && uint64_t(start) + count <= c.totalBlocks)
            out.push_back({start, uint32_t(count), owner});
    };
    // The boot blocks and the primary header (the first 1536 bytes), the alternate header (the last
    // 1024 bytes of the blocks).
    const uint64_t bs = c.blockSize;
    add(0, 0, std::min<uint64_t>((1536 + bs - 1) / bs, c.totalBlocks));
    const uint64_t tail = std::min<uint64_t>((1024 + bs - 1) / bs, c.totalBlocks);
    add(0, uint32_t(c.totalBlocks - tail), tail);
    for (const Fork &f : c.specialForks)
        for (const auto &e : f.extents)
            add(f.fileId, e.startBlock, e.blockCount);
    for (const auto &[owner, e] : c.fileExtents)
        add(owner, e.startBlock, e.blockCount);
    for (const auto &a : c.attributeExtents)
        add(a.first, a.second.startBlock, a.second.blockCount);
    return out;
}

std::string specialFileName(uint32_t id) {
    switch (id) {
    case hfs::kHFSExtentsFileID:
        return "Extents Overflow BTree";
    case hfs::kHFSCatalogFileID:
        return "Catalog BTree";
    case hfs::kHFSBadBlockFileID:
        return "Bad Allocation File";
    case hfs::kHFSAllocationFileID:
        return "Allocation File";
    case hfs::kHFSStartupFileID:
        return "Startup File";
    case hfs::kHFSAttributesFileID:
        return "Attributes BTree";
    default:
        return {};
    }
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
            continue; // the header's blocks: the file that reaches into them is named
        const std::string path = owner < hfs::kHFSFirstUserCatalogNodeID ? specialFileName(owner)
                                 : c.items.count(owner)                  ? catalogPath(c, owner)
                                                                         : std::string();
        c.fault(Severity::Major, "Overlapped extent allocation (id = " + std::to_string(owner) +
                                     (path.empty() ? "" : ", " + path) + ")");
    }
}

void checkVolumeBitmap(Context &c) {
    BlockMap owned(c.totalBlocks);
    uint64_t claimed = 0;
    for (const Claim &cl : claims(c)) {
        owned.take(cl.start, cl.count);
        claimed += cl.count;
    }
    c.freeBlocksCounted = uint32_t(uint64_t(c.totalBlocks) - claimed); // wraps as the verifier's count does
    c.bitmapRead = true;
    if (c.totalBlocks == 0)
        return;
    // Every group of 1024 blocks up to the one holding the last block, read through the allocation
    // file's extents.
    const Fork *allocation = nullptr;
    for (const Fork &f : c.specialForks)
        if (f.fileId == hfs::kHFSAllocationFileID)
            allocation = &f;
    const size_t bytes = ((size_t(c.totalBlocks) - 1) / 1024 + 1) * kGroupBytes;
    std::vector<uint8_t> bitmap(bytes, 0);
    size_t done = 0;
    for (const hfs::Extent &e : allocation ? allocation->extents : hfs::ExtentList{}) {
        if (done >= bytes)
            break;
        const size_t n = size_t(std::min<uint64_t>(uint64_t(e.blockCount) * c.blockSize, bytes - done));
        c.io.read(c.allocationStart + uint64_t(e.startBlock) * c.blockSize, bitmap.data() + done, n);
        done += n;
    }
    bool orphaned = false;
    for (size_t group = 0; group * kGroupBytes < bytes; ++group) {
        bool under = false, extra = false;
        for (size_t i = group * kGroupBytes; i < (group + 1) * kGroupBytes; ++i) {
            const uint8_t want = owned.byte(i), have = bitmap[i];
            under |= (want & ~have) != 0;
            extra |= (have & ~want) != 0;
        }
        if (under) {
            c.fault(Severity::Major, "Volume bitmap needs minor repair for under-allocation");
            return;
        }
        if (extra && !orphaned) {
            c.fault(Severity::Major, "Volume bitmap needs minor repair for orphaned blocks");
            orphaned = true;
        }
    }
}

} // namespace hfscheck::detail
