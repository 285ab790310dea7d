/*
 * Tests whether the places a header copy gives its special files can all hold at once, and which
 * of two copies fits the volume better. The layout checks turn header sectors and extents into
 * byte ranges and judge them together in disjointInside. For the bitmap test, plusStructureBlocks
 * lists whole blocks instead, and bitmapMarks looks up their bits through the caller's reader. The
 * final choice only compares counts the caller has gathered.
 */
#include "HeaderCopies.h"

#include "EngineContext.h"

#include <algorithm>

using hfs::be16;
using hfs::be32;

namespace headercopies {

// Takes its own copy of the list, since it removes and sorts entries. Unused extents arrive as
// empty ranges and must go first, or one starting inside another range would count as an overlap.
// Once sorted by start, comparing neighbours is enough: 0-10 and 10-20 pass, 0-10 and 9-20 fail.
bool disjointInside(std::vector<Range> ranges, quint64 volumeBytes) {
    ranges.erase(
        std::remove_if(ranges.begin(), ranges.end(), [](const Range &r) { return r.end == r.start; }),
        ranges.end());
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].end < ranges[i].start || ranges[i].end > volumeBytes)
            return false;
        if (i > 0 && ranges[i].start < ranges[i - 1].end)
            return false;
    }
    return true;
}

void addHeaders(std::vector<Range> &ranges, quint64 volumeBytes) {
    ranges.push_back({1024, 1536});
    // Below 1024 bytes the unsigned subtraction would wrap; the primary's range alone then fails
    // disjointInside.
    if (volumeBytes >= 1024)
        ranges.push_back({volumeBytes - 1024, volumeBytes - 512});
}

void addFork(std::vector<Range> &ranges, const ForkMap &fork) {
    for (const auto &e : fork.extents) {
        const quint64 start = fork.base + quint64(e.startBlock) * fork.blockSize;
        ranges.push_back({start, start + quint64(e.blockCount) * fork.blockSize});
    }
}

bool plusLayoutSound(const hfs::HFSPlusVolumeHeader &h, quint64 volumeBytes) {
    std::vector<Range> ranges;
    addHeaders(ranges, volumeBytes);
    for (const hfs::HFSPlusForkData *f :
         {&h.allocationFile, &h.extentsFile, &h.catalogFile, &h.attributesFile, &h.startupFile})
        for (const auto &e : f->extents)
            ranges.push_back(
                {quint64(e.startBlock) * h.blockSize, (quint64(e.startBlock) + e.blockCount) * h.blockSize});
    return disjointInside(ranges, volumeBytes);
}

bool mdbLayoutSound(const uint8_t *raw, quint64 volumeBytes) {
    const quint64 blockSize = be32(raw + 20), allocStart = quint64(be16(raw + 28)) * 512;
    const quint64 bitmapStart = quint64(be16(raw + 14)) * 512;
    std::vector<Range> ranges;
    addHeaders(ranges, volumeBytes);
    // The bitmap has one bit per allocation block, in whole 512-byte sectors of 4096 bits: 5000
    // blocks take 2 sectors, 1024 bytes.
    ranges.push_back({bitmapStart, bitmapStart + (quint64(be16(raw + 18)) + 4095) / 4096 * 512});
    for (int at : {134, 150})
        for (int i = 0; i < 3; ++i) {
            const quint64 start = allocStart + quint64(be16(raw + at + 4 * i)) * blockSize;
            ranges.push_back({start, start + quint64(be16(raw + at + 4 * i + 2)) * blockSize});
        }
    return disjointInside(ranges, volumeBytes);
}

std::vector<hfs::Extent> plusStructureBlocks(const hfs::HFSPlusVolumeHeader &h, quint64 volumeBytes) {
    std::vector<hfs::Extent> out;
    if (h.blockSize < 512 || h.totalBlocks == 0)
        return out;
    // Clipped to the header's block total, so the narrowing casts fit; an extent wholly past it,
    // or an empty one, adds nothing.
    auto add = [&](quint64 first, quint64 end) {
        end = std::min<quint64>(end, h.totalBlocks);
        if (first < end)
            out.push_back({quint32(first), quint32(end - first)});
    };
    // Rounded outwards to whole blocks: with 4096-byte blocks the sector falls in block 0, with
    // 512-byte blocks it is block 2.
    add(1024 / h.blockSize, (1536 + h.blockSize - 1) / h.blockSize);
    if (volumeBytes >= 1024)
        add((volumeBytes - 1024) / h.blockSize, (volumeBytes - 512 + h.blockSize - 1) / h.blockSize);
    for (const hfs::HFSPlusForkData *f :
         {&h.allocationFile, &h.extentsFile, &h.catalogFile, &h.attributesFile, &h.startupFile})
        for (const auto &e : f->extents)
            add(e.startBlock, quint64(e.startBlock) + e.blockCount);
    return out;
}

bool bitmapMarks(const std::vector<hfs::Extent> &blocks,
                 const std::function<bool(quint64, quint64, uint8_t *)> &readBytes) {
    std::vector<uint8_t> bits;
    for (const auto &e : blocks) {
        if (e.blockCount == 0)
            continue;
        const quint64 first = e.startBlock / 8, last = (quint64(e.startBlock) + e.blockCount - 1) / 8;
        bits.assign(size_t(last - first + 1), 0);
        if (!readBytes(first, bits.size(), bits.data()))
            return false;
        // The highest bit of a byte is its lowest block: block 10 is byte 1, mask 0x20.
        for (quint64 b = e.startBlock; b < quint64(e.startBlock) + e.blockCount; ++b)
            if (!(bits[size_t(b / 8 - first)] & (0x80 >> (b % 8))))
                return false;
    }
    return true;
}

bool preferAlternate(int primaryNodes, int alternateNodes) {
    // Equal counts above zero keep the primary: 2 to 2 stays, 0 to 0 switches.
    return alternateNodes > primaryNodes || (primaryNodes == 0 && alternateNodes == 0);
}

} // namespace headercopies
