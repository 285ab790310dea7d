/*
 * Brings a header's secondary fields into line in place, just before it is written. Each clump
 * size goes through the same choice in settleClump: its own value, the other copy's, then a
 * fallback, with validity judged by the caller. The other header serves only as a source of clump
 * sizes and is never changed.
 */
#include "HeaderFields.h"

namespace headerfields {

namespace {

constexpr uint32_t kRepairUnfinished = 0x46534B21; // 'FSK!': a repair started and never ended
constexpr uint32_t kRepaired = 0x6673636B;         // 'fsck': a repair wrote the volume
constexpr uint32_t kMaxForkClump = 1u << 20;

// Divides by blockSize, which settle has already found to be non-zero.
bool forkClumpValid(uint32_t clump, uint32_t blockSize) {
    return clump > 0 && clump <= kMaxForkClump && clump % blockSize == 0;
}

// The limit is a quarter of the volume in whole blocks: 1000 blocks of 4096 bytes allow 250 * 4096
// = 1024000 bytes.
bool fileClumpValid(uint32_t clump, const hfs::HFSPlusVolumeHeader &h, bool zeroAllowed) {
    return (clump > 0 || zeroAllowed) && clump % h.blockSize == 0 &&
           uint64_t(clump) <= uint64_t(h.totalBlocks / 4) * h.blockSize;
}

// `mine` kept when valid, else `theirs` when valid, else `fallback`.
void settleClump(uint32_t &mine, uint32_t theirs, bool theirsValid, uint32_t fallback, bool mineValid) {
    if (!mineValid)
        mine = theirsValid ? theirs : fallback;
}

} // namespace

void settle(hfs::HFSPlusVolumeHeader &h, const hfs::HFSPlusVolumeHeader *other) {
    if (h.blockSize == 0)
        return;
    h.version = h.signature == hfs::kHFSXSigWord ? 5 : 4;
    if (h.lastMountedVersion == kRepairUnfinished)
        h.lastMountedVersion = kRepaired;
    // The hint must name an existing block; past the end, it goes back to block 0.
    if (h.nextAllocation >= h.totalBlocks)
        h.nextAllocation = 0;
    // The other copy's clumps are judged by this header's geometry, so they count only where both
    // agree on it. When this is true, `other` is not null, which the later dereference relies on.
    const bool same = other && other->blockSize == h.blockSize && other->totalBlocks == h.totalBlocks;
    // Four blocks, or one where four exceed the limit: 4096 gives 16384, while 524288 stays
    // 524288.
    const uint32_t defaultForkClump = 4 * h.blockSize <= kMaxForkClump ? 4 * h.blockSize : h.blockSize;
    for (auto [mine, theirs] : {std::pair<uint32_t *, uint32_t>{&h.rsrcClumpSize, other ? other->rsrcClumpSize : 0},
                                {&h.dataClumpSize, other ? other->dataClumpSize : 0}})
        settleClump(*mine, theirs, same && forkClumpValid(theirs, h.blockSize), defaultForkClump,
                    forkClumpValid(*mine, h.blockSize));
    for (auto [mine, theirs] :
         {std::pair<hfs::HFSPlusForkData *, const hfs::HFSPlusForkData *>{&h.extentsFile, other ? &other->extentsFile : nullptr},
          {&h.catalogFile, other ? &other->catalogFile : nullptr},
          {&h.allocationFile, other ? &other->allocationFile : nullptr}}) {
        // The fallback is the size of the file's first extent, computed in 64 bits and checked
        // before narrowing. If that is no valid clump either, 0 is used, which these three files
        // may have.
        const uint64_t first = uint64_t(mine->extents[0].blockCount) * h.blockSize;
        settleClump(mine->clumpSize, theirs ? theirs->clumpSize : 0,
                    same && theirs && fileClumpValid(theirs->clumpSize, h, true),
                    first <= UINT32_MAX && fileClumpValid(uint32_t(first), h, true) ? uint32_t(first) : 0,
                    fileClumpValid(mine->clumpSize, h, true));
    }
    // A B-tree file is whole nodes up to its end: its size is its blocks' (the system reads the
    // tree no further). The allocation file holds at least a bit for every block.
    for (hfs::HFSPlusForkData *f : {&h.extentsFile, &h.catalogFile, &h.attributesFile})
        f->logicalSize = uint64_t(f->totalBlocks) * h.blockSize;
    const uint64_t bitmapBytes = (uint64_t(h.totalBlocks) + 7) / 8;
    const uint64_t allocationBytes = uint64_t(h.allocationFile.totalBlocks) * h.blockSize;
    // A size between the two bounds is kept: 1000 blocks need at least 125 bytes, and the file's
    // own blocks set the upper bound.
    if (h.allocationFile.logicalSize < bitmapBytes || h.allocationFile.logicalSize > allocationBytes)
        h.allocationFile.logicalSize = allocationBytes;
    // Must follow the loop above, because the fallback is the catalog's clump as settled there.
    // Here zero is not accepted as the file's own value or the other copy's.
    settleClump(h.attributesFile.clumpSize, other ? other->attributesFile.clumpSize : 0,
                same && fileClumpValid(other->attributesFile.clumpSize, h, false), h.catalogFile.clumpSize,
                fileClumpValid(h.attributesFile.clumpSize, h, false));
}

} // namespace headerfields
