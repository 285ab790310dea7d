// "Checking volume information.": the primary header against what the check counted and against
// the header it worked from (the alternate), and an HFS wrapper's two master directory blocks.
//
// The counts, clump sizes, dates and special files' places found wrong here are the faults
// repairVolume sets right by rewriting the headers.
#include "CheckContext.h"

#include <cstring>

namespace hfscheck::detail {

namespace {

// Compares the primary volume header with totals the earlier passes left in the Context, with the
// header the check is using, and with the alternate. checkVolumeInformation has to run after the
// catalog, hierarchy and bitmap passes, because it reads their counters and the flags telling
// whether a comparison makes sense. The clump helpers judge the primary's value and also offer a
// replacement, while mdbSignature loads a wrapper's blocks for the embed test further down.
// Differences are only reported through the Context; no header is changed here.
constexpr uint32_t kMiB = 1u << 20;

// The clump size a header field should hold: its own value when valid, else the alternate's when
// that is, else a default.
struct Clump {
    uint32_t expected;
    bool valid; // the primary's value is
};

// A valid clump is a nonzero multiple of the block size, at most 1 MiB. With 4096-byte blocks the
// default is 16384; with 524288-byte blocks four would make 2 MiB, so one block is used.
Clump dataClump(uint32_t primary, uint32_t alternate, uint32_t bs) {
    auto valid = [&](uint32_t v) { return v > 0 && v <= kMiB && v % bs == 0; };
    if (valid(primary))
        return {primary, true};
    if (valid(alternate))
        return {alternate, false};
    return {4 * bs > kMiB ? bs : 4 * bs, false};
}

// The upper limit is a quarter of the volume: with 1000 blocks of 4096 bytes, 250 * 4096 =
// 1024000. The product is taken in 64 bits because it can exceed 32 on a large volume. zeroValid
// decides whether 0, which passes the other two tests, is accepted.
Clump fileClump(uint32_t primary, uint32_t alternate, uint32_t fallback, const Context &c, bool zeroValid) {
    auto valid = [&](uint32_t v) {
        return (v != 0 || zeroValid) && v % c.blockSize == 0 &&
               uint64_t(v) <= uint64_t(c.totalBlocks / 4) * c.blockSize;
    };
    if (valid(primary))
        return {primary, true};
    if (valid(alternate))
        return {alternate, false};
    return {fallback, false};
}

// Fills *mdb only on success, so a caller may use the block only after a true result. The
// signature is tested on the raw big-endian bytes, before the swap to host order.
bool mdbSignature(const Context &c, uint64_t at, hfs::HFSMasterDirectoryBlock *mdb) {
    uint8_t raw[512];
    if (!c.device.read(at, raw, sizeof raw) || hfs::be16(raw) != hfs::kHFSSigWord)
        return false;
    std::memcpy(mdb, raw, sizeof *mdb);
    hfs::swapMasterDirectoryBlock(*mdb);
    return true;
}

} // namespace

// The comparisons need both headers, so a missing one gives a single fault and an early return.
// The severity matters: repairVolumeWithLog goes on only when every fault was Minor, which the
// Major wrapper faults below prevent.
void checkVolumeInformation(Context &c) {
    if (!c.alternate.valid) {
        c.fault(Severity::Minor, "Volume header needs minor repair");
        return;
    }
    if (!c.primary.valid) {
        c.fault(Severity::Minor, "Volume header needs minor repair");
        c.pair(1, 0);
        return;
    }
    const hfs::HFSPlusVolumeHeader &p = c.primary.vh, &used = c.vh, &alt = c.alternate.vh;
    // Both master directory blocks of a wrapper.
    hfs::HFSMasterDirectoryBlock mdbs[2];
    bool mdbFound[2] = {false, false};
    if (c.report.wrapped) {
        const uint64_t end = c.device.length();
        mdbFound[0] = mdbSignature(c, 1024, &mdbs[0]);
        // The length test keeps the unsigned subtraction from wrapping on a very short device.
        mdbFound[1] = end >= 1024 && mdbSignature(c, end - 1024, &mdbs[1]);
        if (!mdbFound[0] || !mdbFound[1])
            c.fault(Severity::Major, "Master Directory Block needs minor repair");
    }

    // After a hierarchy fault the counted files and folders are no fair measure of the header, so
    // neither is compared.
    if (!c.hierarchyFault) {
        if (p.fileCount != c.fileCount) {
            c.fault(Severity::Minor, "Invalid volume file count");
            c.shouldBe(c.fileCount, p.fileCount);
        }
        // A count of 13 gives 12; a count of 0 stays 0 instead of wrapping to 4294967295.
        const uint32_t folders = c.folderCount ? c.folderCount - 1 : 0; // the root folder is not counted
        if (p.folderCount != folders) {
            c.fault(Severity::Minor, "Invalid volume directory count");
            c.shouldBe(folders, p.folderCount);
        }
    }
    if (c.bitmapRead && p.freeBlocks != c.freeBlocksCounted) {
        c.fault(Severity::Minor, "Invalid volume free block count");
        c.shouldBe(c.freeBlocksCounted, p.freeBlocks);
    }
    const uint32_t bs = c.blockSize;
    const Clump catalogClump = fileClump(p.catalogFile.clumpSize, alt.catalogFile.clumpSize,
                                         alt.catalogFile.extents[0].blockCount * bs, c, true);
    if (!catalogClump.valid) {
        c.fault(Severity::Minor, "Invalid file clump size");
        c.shouldBe(catalogClump.expected, p.catalogFile.clumpSize);
    }

    // The primary's special files where the header used puts them: one line for each size or
    // extent that differs.
    struct Special {
        hfs::HFSPlusForkData hfs::HFSPlusVolumeHeader::*fork;
        uint32_t sizeLine, extentLine;
    };
    for (const Special &s : {Special{&hfs::HFSPlusVolumeHeader::extentsFile, 3, 4},
                             Special{&hfs::HFSPlusVolumeHeader::catalogFile, 5, 6},
                             Special{&hfs::HFSPlusVolumeHeader::allocationFile, 7, 8}}) {
        const hfs::HFSPlusForkData &mine = p.*s.fork, &theirs = used.*s.fork;
        // Sizes are compared in bytes, since the two headers may disagree on block size: 100
        // blocks of 4096 and 200 of 2048 are both 409600.
        if (uint64_t(mine.totalBlocks) * p.blockSize != uint64_t(theirs.totalBlocks) * used.blockSize) {
            c.fault(Severity::Minor, "Volume header needs minor repair");
            c.pair(s.sizeLine, 0);
        }
        // There is no early exit, so two differing extents of one file give two faults with the
        // same pair.
        for (int i = 0; i < 8; ++i) {
            if (mine.extents[i].startBlock != theirs.extents[i].startBlock ||
                mine.extents[i].blockCount != theirs.extents[i].blockCount) {
                c.fault(Severity::Minor, "Volume header needs minor repair");
                c.pair(s.extentLine, 0);
            }
        }
    }

    if (c.report.wrapped && mdbFound[0] && mdbFound[1]) {
        // Both wrapper copies lead to the volume in use.
        bool sound = mdbs[0].drEmbedSigWord == hfs::kHFSPlusSigWord &&
                     mdbs[1].drEmbedSigWord == hfs::kHFSPlusSigWord &&
                     mdbs[0].drEmbedStartBlock == mdbs[1].drEmbedStartBlock &&
                     mdbs[0].drEmbedBlockCount == mdbs[1].drEmbedBlockCount;
        for (const hfs::HFSMasterDirectoryBlock &m : mdbs) {
            // The start block is in allocation blocks, drAlBlSt in 512-byte sectors. Start 10,
            // block size 4096 and drAlBlSt 16 give 40960 + 8192 = 49152, which must equal the
            // offset the volume was found at.
            const uint64_t offset = uint64_t(m.drEmbedStartBlock) * m.drAlBlkSiz + uint64_t(m.drAlBlSt) * 512;
            const uint64_t length = uint64_t(m.drEmbedBlockCount) * m.drAlBlkSiz;
            sound = sound && offset == c.embedOffset && length == c.embedLength;
        }
        if (!sound) {
            c.fault(Severity::Major, "Master Directory Block needs minor repair");
            c.pair(7, 0);
        }
    }

    const uint32_t nextId = std::max<uint32_t>(hfs::kHFSFirstUserCatalogNodeID, c.maxCnid + 1);
    // Only missing bits count: with 0x5 in use, a header holding 0x4 lacks 0x1, while 0x7 passes.
    const bool encodings = (c.encodingsUsed & ~p.encodingsBitmap) != 0;
    // Once IDs are being reused, the next ID may properly lie below the highest one in use, so the
    // test is skipped.
    const bool nextCatalogId =
        !(p.attributes & hfs::kHFSCatalogNodeIDsReusedMask) && p.nextCatalogID < nextId;
    // Only .valid is read here, so the replacement values don't matter. The attributes file is
    // judged only if it has blocks, and then a clump size of 0 is refused.
    const bool clumps =
        !dataClump(p.rsrcClumpSize, alt.rsrcClumpSize, bs).valid ||
        !dataClump(p.dataClumpSize, alt.dataClumpSize, bs).valid ||
        !fileClump(p.extentsFile.clumpSize, alt.extentsFile.clumpSize,
                   alt.extentsFile.extents[0].blockCount * bs, c, true)
             .valid ||
        !fileClump(p.allocationFile.clumpSize, alt.allocationFile.clumpSize,
                   alt.allocationFile.extents[0].blockCount * bs, c, true)
             .valid ||
        (used.attributesFile.totalBlocks &&
         !fileClump(p.attributesFile.clumpSize, alt.attributesFile.clumpSize, catalogClump.expected, c, false)
              .valid);
    // However many of these conditions hold, they share one fault and one pair.
    if (encodings || nextCatalogId || clumps || p.createDate != alt.createDate ||
        p.nextAllocation >= used.totalBlocks || p.totalBlocks != used.totalBlocks ||
        p.blockSize != used.blockSize) {
        c.fault(Severity::Minor, "Volume header needs minor repair");
        c.pair(2, 0);
    }
}

} // namespace hfscheck::detail
