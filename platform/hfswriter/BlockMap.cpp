// Allocation bitmap in memory: marking, releasing and finding free runs. Searches skip whole
// bytes of used (0xFF) or free (0x00) blocks, so laying files out one after another costs a
// few bytes of search each.
#include "BlockMap.h"

#include <algorithm>
#include <cstring>

namespace hfswriter {

// Keeps one bit per block beside a running count of free blocks, and mark and release change the
// count only for bits that really flip, so marking a block twice counts it once. findRun hops from
// free run to free run with nextFree and runLength, and allocate marks what it finds or pieces
// several runs together. Both compare a request with the free count before they scan.
BlockMap::BlockMap(uint32_t totalBlocks)
    : m_bits((size_t(totalBlocks) + 7) / 8, 0), m_total(totalBlocks), m_free(totalBlocks) {}

BlockMap BlockMap::fromBytes(const QByteArray &bytes, uint32_t totalBlocks) {
    BlockMap m(totalBlocks);
    // Input shorter than the bitmap leaves the remaining blocks free; extra bytes are ignored.
    const size_t n = std::min(m.m_bits.size(), size_t(bytes.size()));
    std::memcpy(m.m_bits.data(), bytes.constData(), n);
    // For 13 blocks, 13 & 7 is 5 and 0xFF00 >> 5 cut to a byte is 0xF8, which keeps the five
    // leading bits. Stray bits left set would be counted as used below and make the free count too
    // low.
    if (totalBlocks & 7) // bits past the volume's end don't count
        m.m_bits.back() &= uint8_t(0xFF00 >> (totalBlocks & 7));
    uint32_t used = 0;
    for (uint8_t b : m.m_bits)
        used += uint32_t(__builtin_popcount(b));
    m.m_free = totalBlocks - used;
    return m;
}

void BlockMap::mark(uint32_t start, uint32_t count) {
    // The sum is taken in 64 bits so it can't wrap, then clipped to the volume's end.
    const uint64_t end = std::min<uint64_t>(uint64_t(start) + count, m_total);
    for (uint64_t b = start; b < end; ++b) {
        uint8_t &byte = m_bits[b >> 3];
        const uint8_t bit = uint8_t(0x80 >> (b & 7));
        if (!(byte & bit)) {
            byte |= bit;
            --m_free;
        }
    }
}

void BlockMap::release(uint32_t start, uint32_t count) {
    const uint64_t end = std::min<uint64_t>(uint64_t(start) + count, m_total);
    for (uint64_t b = start; b < end; ++b) {
        uint8_t &byte = m_bits[b >> 3];
        const uint8_t bit = uint8_t(0x80 >> (b & 7));
        if (byte & bit) {
            byte &= uint8_t(~bit);
            ++m_free;
        }
    }
}

bool BlockMap::rangeFree(uint32_t start, uint32_t count) const {
    if (uint64_t(start) + count > m_total)
        return false;
    return runLength(start, count) >= count;
}

uint32_t BlockMap::nextFree(uint32_t from) const {
    uint64_t b = from;
    while (b < m_total) {
        if ((b & 7) == 0 && m_bits[b >> 3] == 0xFF) {
            b += 8;
            continue;
        }
        if (!used(uint32_t(b)))
            return uint32_t(b);
        ++b;
    }
    return UINT32_MAX;
}

uint32_t BlockMap::runLength(uint32_t block, uint32_t limit) const {
    uint64_t b = block;
    const uint64_t end = std::min<uint64_t>(m_total, uint64_t(block) + limit);
    while (b < end) {
        // A whole byte is skipped only when it fits before `end`, so the result never exceeds
        // `limit`.
        if ((b & 7) == 0 && b + 8 <= end && m_bits[b >> 3] == 0) {
            b += 8;
            continue;
        }
        if (used(uint32_t(b)))
            break;
        ++b;
    }
    return uint32_t(b - block);
}

uint32_t BlockMap::findRun(uint32_t count, uint32_t from) const {
    if (count == 0 || count > m_free)
        return count == 0 ? from : UINT32_MAX;
    // The first pass searches from `from` to the end, the second from 0 for runs that start before
    // `from`; such a run may extend past it.
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t b = pass == 0 ? from : 0;
        const uint32_t stop = pass == 0 ? m_total : std::min(from, m_total);
        while (b < stop) {
            b = nextFree(b);
            if (b == UINT32_MAX || b >= stop)
                break;
            const uint32_t run = runLength(b, count);
            if (run >= count)
                return b;
            b += run;
        }
    }
    return UINT32_MAX;
}

bool BlockMap::allocate(uint32_t count, uint32_t from, hfs::ExtentList *extents) {
    extents->clear();
    if (count == 0)
        return true;
    if (count > m_free)
        return false;
    const uint32_t start = findRun(count, from);
    if (start != UINT32_MAX) {
        mark(start, count);
        extents->push_back({start, count});
        return true;
    }
    // No single run: the free runs in volume order from `from`, wrapping round.
    uint32_t left = count;
    uint32_t b = from < m_total ? from : 0;
    bool wrapped = false;
    while (left) {
        uint32_t f = nextFree(b);
        // Wrapping once is enough, since blocks already taken are marked. With only 2-3 and 8-9
        // free, 3 blocks from 5 become {8,2} and {2,1}.
        if (f == UINT32_MAX) {
            if (wrapped)
                break;
            wrapped = true;
            b = 0;
            continue;
        }
        const uint32_t take = runLength(f, left);
        mark(f, take);
        extents->push_back({f, take});
        left -= take;
        b = f + take;
    }
    return left == 0;
}

QByteArray BlockMap::toBytes(uint64_t bytes) const {
    QByteArray out(int(std::max<uint64_t>(bytes, m_bits.size())), '\0');
    std::memcpy(out.data(), m_bits.data(), m_bits.size());
    return out;
}

} // namespace hfswriter
