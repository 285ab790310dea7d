// The allocation bitmap of a volume in memory (bit set: block in use, most significant bit
// first, as the allocation file stores it) and the search for free runs.
#pragma once

#include "HfsFormat.h"

#include <QByteArray>
#include <cstdint>
#include <vector>

namespace hfswriter {

class BlockMap {
  public:
    explicit BlockMap(uint32_t totalBlocks = 0);
    // Takes the allocation file's bytes (at least totalBlocks bits).
    static BlockMap fromBytes(const QByteArray &bytes, uint32_t totalBlocks);

    uint32_t totalBlocks() const { return m_total; }
    uint32_t freeBlocks() const { return m_free; }
    bool used(uint32_t block) const { return m_bits[block >> 3] & (0x80 >> (block & 7)); }
    void mark(uint32_t start, uint32_t count);
    void release(uint32_t start, uint32_t count);
    // True when every block of the range is free.
    bool rangeFree(uint32_t start, uint32_t count) const;

    // Start of the first free run of `count` blocks at or after `from` (wrapping round to the
    // start of the volume); UINT32_MAX when there is none.
    uint32_t findRun(uint32_t count, uint32_t from = 0) const;
    // Length of the free run that starts at `block` (0 when the block is used), counted up to
    // `limit` blocks at most.
    uint32_t runLength(uint32_t block, uint32_t limit = UINT32_MAX) const;
    // Next free block at or after `from`; UINT32_MAX when none.
    uint32_t nextFree(uint32_t from) const;

    // `count` blocks as one extent when a run is free, else as several runs taken in volume
    // order from `from`; marks them used. False (nothing marked) when too few blocks are free.
    bool allocate(uint32_t count, uint32_t from, hfs::ExtentList *extents);

    // The allocation file's contents: `bytes` long (at least totalBlocks bits), blocks past the
    // volume's end left clear.
    QByteArray toBytes(uint64_t bytes) const;

  private:
    std::vector<uint8_t> m_bits;
    uint32_t m_total = 0;
    uint32_t m_free = 0;
};

} // namespace hfswriter
