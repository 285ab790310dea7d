// Pass 0: finds the volume (primary and alternate header, HFS wrapper), checks the journal and the
// header's limits, the special files' fork data and the B-trees' header nodes, and opens the trees.
//
// The check works from the alternate header whenever it is valid, as the system's verifier does:
// block size and count, the special files, the journaled bit. The primary is compared with it at
// the end (volume information). When both are valid, start a B-tree file at the same block and
// disagree on its size, the larger one is believed and the other is set aside as invalid.
#include "CheckContext.h"

#include <algorithm>
#include <cstring>

namespace hfscheck::detail {

namespace {

constexpr uint32_t kNoFile = 0xFFFFFFFFu; // the "(4294967295, ...)" of header faults

bool powerOfTwo(uint64_t v) {
    return v && !(v & (v - 1));
}

// Signature and version, and a block size that is a multiple of 512.
bool validHeader(const hfs::HFSPlusVolumeHeader &h) {
    const bool known = (h.signature == hfs::kHFSPlusSigWord && h.version == 4) ||
                       (h.signature == hfs::kHFSXSigWord && h.version == 5);
    return known && h.blockSize != 0 && h.blockSize % 512 == 0;
}

bool readHeader(const VolumeIo &io, uint64_t at, HeaderCopy &out) {
    uint8_t raw[512];
    out.offset = at;
    if (at < 1024 || !io.read(at, raw, sizeof raw))
        return false;
    out.vh = hfs::readVolumeHeader(raw);
    out.valid = validHeader(out.vh);
    return true;
}

// An HFS wrapper whose embedded extent does not lead to a volume header: the header is looked for
// within one allocation block of where the extent puts it. The volume's start, or false.
bool findEmbeddedVolume(const Context &c, uint64_t expected, uint32_t blockBytes, uint64_t *start) {
    const uint64_t span = std::max<uint64_t>(blockBytes, 512);
    const uint64_t from = expected > span ? expected - span : 0;
    for (uint64_t at = from; at <= expected + span; at += 512) {
        HeaderCopy h;
        if (readHeader(c.device, at + 1024, h) && h.valid) {
            *start = at;
            return true;
        }
    }
    return false;
}

// The larger of two headers' sizes for a B-tree file both start at the same block; the other header
// is set aside.
void preferLarger(HeaderCopy &a, HeaderCopy &b, hfs::HFSPlusForkData hfs::HFSPlusVolumeHeader::*fork) {
    const hfs::HFSPlusForkData &fa = a.vh.*fork, &fb = b.vh.*fork;
    if (!a.valid || !b.valid || fa.extents[0].startBlock != fb.extents[0].startBlock ||
        fa.totalBlocks == fb.totalBlocks)
        return;
    (fa.totalBlocks > fb.totalBlocks ? b : a).valid = false;
}

} // namespace

VolumeKind locateVolume(Context &c) {
    uint8_t sector[512];
    if (!c.io.read(1024, sector, sizeof sector))
        return VolumeKind::None;
    bool hfsxEmbedded = false;
    if (hfs::be16(sector) == hfs::kHFSSigWord) {
        hfs::HFSMasterDirectoryBlock mdb;
        std::memcpy(&mdb, sector, sizeof mdb);
        hfs::swapMasterDirectoryBlock(mdb);
        if (mdb.drEmbedSigWord == 0 && mdb.drEmbedStartBlock == 0 && mdb.drEmbedBlockCount == 0)
            return VolumeKind::Hfs;
        const uint64_t expected =
            uint64_t(mdb.drAlBlSt) * 512 + uint64_t(mdb.drEmbedStartBlock) * mdb.drAlBlkSiz;
        uint64_t start = expected;
        HeaderCopy h;
        if (!(readHeader(c.io, expected + 1024, h) && h.valid)) {
            if (mdb.drEmbedSigWord != hfs::kHFSPlusSigWord ||
                !findEmbeddedVolume(c, expected, mdb.drAlBlkSiz, &start))
                return VolumeKind::Hfs; // no embedded volume: the HFS check says so
            c.wrapperFound = true;
        }
        hfsxEmbedded = mdb.drEmbedSigWord == hfs::kHFSXSigWord;
        const uint64_t length = uint64_t(mdb.drEmbedBlockCount) * mdb.drAlBlkSiz;
        c.embedOffset = start;
        c.embedLength = length;
        c.io.narrow(start, length);
        c.report.wrapped = true;
    }
    readHeader(c.io, 1024, c.primary);
    const uint64_t end = c.io.length();
    if (end >= 2048)
        readHeader(c.io, end - 1024, c.alternate);
    if (!c.primary.valid && !c.alternate.valid) {
        // A plain HFS volume that lost its primary master directory block keeps the alternate.
        uint8_t sig[2];
        const bool classic = !c.report.wrapped && end >= 2048 && c.io.read(end - 1024, sig, sizeof sig) &&
                             hfs::be16(sig) == hfs::kHFSSigWord;
        return classic ? VolumeKind::Hfs : VolumeKind::None;
    }
    preferLarger(c.primary, c.alternate, &hfs::HFSPlusVolumeHeader::catalogFile);
    preferLarger(c.primary, c.alternate, &hfs::HFSPlusVolumeHeader::extentsFile);
    c.usingAlternate = c.alternate.valid;
    c.vh = c.usingAlternate ? c.alternate.vh : c.primary.vh;
    c.blockSize = c.vh.blockSize;
    c.totalBlocks = c.vh.totalBlocks;
    c.report.hfsx = hfs::be16(sector) == hfs::kHFSXSigWord || hfsxEmbedded;
    c.report.journaled = (c.vh.attributes & hfs::kHFSVolumeJournaledMask) != 0;
    // fsck_hfs -q: the primary's state, the alternate's when the primary is gone. A journaled volume
    // is consistent once its journal is replayed, so only its inconsistent bit counts.
    const hfs::HFSPlusVolumeHeader &state = c.primary.valid ? c.primary.vh : c.alternate.vh;
    const bool journaled = state.attributes & hfs::kHFSVolumeJournaledMask;
    c.report.cleanUnmount = c.primary.valid && !(state.attributes & hfs::kHFSVolumeInconsistentMask) &&
                            (journaled || (state.attributes & hfs::kHFSVolumeUnmountedMask));
    return VolumeKind::HfsPlus;
}

Fork headerFork(const Context &, const hfs::HFSPlusForkData &fd, uint32_t fileId) {
    Fork f;
    f.fileId = fileId;
    f.forkType = hfs::kHFSDataForkType;
    f.logicalSize = fd.logicalSize;
    f.totalBlocks = fd.totalBlocks;
    for (const auto &e : fd.extents) {
        if (e.blockCount == 0)
            break;
        f.extents.push_back({e.startBlock, e.blockCount});
    }
    return f;
}

void completeFork(Context &c, Fork &f) {
    f.recordExtents = f.extents.size();
    uint64_t covered = 0;
    for (const auto &e : f.extents)
        covered += e.blockCount;
    if (f.extents.size() < 8 && f.fileId != hfs::kHFSBadBlockFileID)
        return; // a fork whose own extents are not all used has no overflow records
    const auto it = c.overflow.find(uint64_t(f.fileId) << 8 | f.forkType);
    if (it == c.overflow.end())
        return;
    c.overflowClaimed.insert(it->first);
    for (const auto &rec : it->second) {
        if (rec.first != covered)
            f.overflowGap = true;
        for (const auto &e : rec.second) {
            f.extents.push_back(e);
            covered += e.blockCount;
        }
    }
}

bool readFork(const Context &c, const Fork &f, uint64_t bytes, std::vector<uint8_t> &out) {
    out.assign(bytes, 0);
    uint64_t done = 0;
    for (const auto &e : f.extents) {
        if (done >= bytes)
            break;
        const uint64_t extentBytes = uint64_t(e.blockCount) * c.blockSize;
        const uint64_t n = std::min(extentBytes, bytes - done);
        if (uint64_t(e.startBlock) + e.blockCount > c.totalBlocks)
            return false;
        if (!c.io.read(c.allocationStart + uint64_t(e.startBlock) * c.blockSize, out.data() + done,
                       size_t(n)))
            return false;
        done += n;
    }
    return done == bytes;
}

void checkForkExtents(Context &c, const Fork &f, const std::function<std::string()> &what) {
    // Where the fork is described: the file's catalog leaf node, or the special file itself.
    auto where = [&] { c.pair(f.node ? hfs::kHFSCatalogFileID : f.fileId, f.node); };
    // The fork ends at its first extent outside the volume; one in an overflow record was reported
    // with the extents file.
    uint64_t sum = 0;
    for (size_t i = 0; i < f.extents.size(); ++i) {
        const hfs::Extent &e = f.extents[i];
        if (uint64_t(e.startBlock) + e.blockCount > c.totalBlocks || e.blockCount == 0) {
            if (i < f.recordExtents) {
                c.fault(Severity::Major, "Invalid extent entry");
                where();
            }
            break;
        }
        sum += e.blockCount;
    }
    if (f.overflowGap) {
        c.fault(Severity::Major, "Invalid extent entry");
        where();
        return;
    }
    if (sum != f.totalBlocks) {
        c.fault(Severity::Major, "Incorrect block count for file " + what());
        c.shouldBe(sum, f.totalBlocks);
        return;
    }
    if (f.logicalSize > uint64_t(f.totalBlocks) * c.blockSize) {
        c.fault(Severity::Major, "Incorrect size for file " + what());
        c.shouldBe(uint64_t(f.totalBlocks) * c.blockSize, f.logicalSize);
    }
}

namespace {

// Maps the first `bytes` of a fork whose extents follow one another on the volume.
bool mapFork(const Context &c, const Fork &f, uint64_t bytes, BTree &t) {
    uint64_t covered = 0;
    for (size_t i = 0; i < f.extents.size() && covered < bytes; ++i) {
        const hfs::Extent &e = f.extents[i];
        if (uint64_t(e.startBlock) + e.blockCount > c.totalBlocks ||
            (i > 0 && f.extents[i - 1].startBlock + uint64_t(f.extents[i - 1].blockCount) != e.startBlock))
            return false;
        covered += uint64_t(e.blockCount) * c.blockSize;
    }
    if (f.extents.empty() || covered < bytes || bytes > SIZE_MAX)
        return false;
    t.bytes = c.io.map(c.allocationStart + uint64_t(f.extents[0].startBlock) * c.blockSize, size_t(bytes),
                       t.mapping);
    if (!t.bytes)
        return false;
    std::vector<uint8_t>().swap(t.data);
    return true;
}

bool recordZeroOffsetValid(const uint8_t *node0, uint32_t size) {
    const uint16_t off = hfs::be16(node0 + size - 2);
    return off >= 14 && !(off & 1) && off < size;
}

// T1 and T2 on the header node as read with a node size: the offsets table and its order.
const char *headerReadFault(const uint8_t *n, uint32_t size, uint16_t numRecords) {
    if (14 + 2 * (size_t(numRecords) + 1) > size)
        return "Invalid record count";
    uint16_t prev = 0;
    for (unsigned i = 0; i <= numRecords; ++i) {
        const uint16_t off = hfs::be16(n + size - 2 * (i + 1));
        if ((off & 1) || (off < 14 && off != 0) || off >= size || (i > 0 && off <= prev))
            return "Invalid node structure";
        prev = off;
    }
    return nullptr;
}

} // namespace

void openTree(Context &c, BTree &t, const Fork &fork, uint32_t fileId, uint16_t expectedMaxKey) {
    t.fileId = fileId;
    t.maxKey = expectedMaxKey;
    auto fatal = [&](const char *text) { c.stopAt(Severity::Fatal, text, fileId, 0); };
    const uint64_t bytes = uint64_t(fork.totalBlocks) * c.blockSize;
    if (fork.extents.empty() || bytes < 512)
        fatal("Invalid B-tree node size");
    if (!mapFork(c, fork, bytes, t)) {
        t.mapping.reset();
        t.bytes = nullptr;
        if (!readFork(c, fork, bytes, t.data))
            fatal("Invalid extent entry");
    }
    const uint8_t *n0 = t.bytes ? t.bytes : t.data.data();
    const hfs::BTHeaderRec hdr = hfs::readHeaderRec(n0 + 14);
    uint32_t nodeSize = hdr.nodeSize;
    if (!powerOfTwo(nodeSize) || nodeSize < 512 || nodeSize > 32768 || nodeSize > bytes)
        fatal("Invalid B-tree node size");
    // The header node is read with the node size it gives; then its first record must start where a
    // record can. HFS Plus extents and catalog trees are read once more with their usual node size.
    const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n0);
    const char *readFault = headerReadFault(n0, nodeSize, nd.numRecords);
    if (readFault)
        c.nodeFault(Severity::Major, readFault, fileId, 0);
    if (!recordZeroOffsetValid(n0, nodeSize)) {
        c.nodeFault(Severity::Major, "Invalid B-tree node size", fileId, 0);
        const uint32_t retry = c.classic                          ? 0
                               : fileId == hfs::kHFSExtentsFileID ? 1024
                               : fileId == hfs::kHFSCatalogFileID ? 4096
                                                                  : 0;
        if (retry == 0) {
            // The attributes tree and plain HFS trees get no second read: nothing past this is checked.
            c.silentFault(Severity::Fatal);
            c.stop();
        }
        if (retry == nodeSize || retry > bytes) {
            // The same read fails again; the tree stays searchable at that node size.
            t.header = hdr;
            t.nodeSize = nodeSize;
            t.nodeCount = uint32_t(std::min<uint64_t>(bytes / nodeSize, UINT32_MAX));
            t.present = retry == nodeSize;
            c.silentFault(Severity::Fatal);
            c.stop();
        }
        // A read that failed leaves the node's descriptor in host order in the cache; the second
        // read takes its record count from there.
        const uint16_t records = readFault ? __builtin_bswap16(nd.numRecords) : nd.numRecords;
        const char *again = headerReadFault(n0, retry, records);
        if (again)
            c.nodeFault(Severity::Major, again, fileId, 0);
        if (!recordZeroOffsetValid(n0, retry))
            fatal("Invalid B-tree node size");
        if (again) {
            c.silentFault(Severity::Fatal);
            c.stop();
        }
        nodeSize = retry;
    } else if (readFault) {
        c.silentFault(Severity::Fatal);
        c.stop();
    }
    t.header = hdr;
    t.nodeSize = nodeSize;
    t.nodeCount = uint32_t(std::min<uint64_t>(bytes / nodeSize, UINT32_MAX));
    t.present = true;
    // A tree of another kind (user or reserved) is a fault the verifier gives no message for.
    if (hdr.btreeType != 0)
        c.silentFault(Severity::Major);
}

namespace {

Fork specialFork(uint32_t fileId, const hfs::HFSPlusForkData &fd, const ForkBlocks &b) {
    Fork f;
    f.fileId = fileId;
    f.forkType = hfs::kHFSDataForkType;
    f.logicalSize = fd.logicalSize;
    f.totalBlocks = fd.totalBlocks;
    f.extents = b.extents;
    f.recordExtents = b.extents.size();
    return f;
}

// The journal the volume's primary header says is there holds transactions not yet replayed: a
// check that may not write can't trust what it reads. The journal counts as empty when its info
// block can't be read, asks to be initialised or puts the journal on another device, and when the
// journal header has no magic or endian word (in either byte order).
bool journalNeedsReplay(const Context &c, const hfs::HFSPlusVolumeHeader &primary) {
    constexpr uint32_t kJournalInFS = 1, kJournalNeedInit = 4;
    constexpr uint32_t kJournalMagic = 0x4a4e4c78, kJournalEndian = 0x12345678;
    uint8_t jib[sizeof(hfs::JournalInfoBlock)];
    if (!c.io.read(uint64_t(primary.journalInfoBlock) * c.blockSize, jib, sizeof jib))
        return false;
    const uint32_t flags = hfs::be32(jib);
    if ((flags & kJournalNeedInit) || !(flags & kJournalInFS))
        return false;
    // The journal's offset counts from the start of the device, wrapper or not.
    uint8_t jh[sizeof(hfs::journal_header)];
    if (!c.device.read(hfs::be64(jib + 36), jh, sizeof jh))
        return false;
    const uint32_t magic = hfs::be32(jh), endian = hfs::be32(jh + 4);
    const bool big = magic == kJournalMagic, little = magic == __builtin_bswap32(kJournalMagic);
    if ((!big && !little) || (endian != kJournalEndian && endian != __builtin_bswap32(kJournalEndian)))
        return false;
    auto u64 = [&](size_t at) { return little ? __builtin_bswap64(hfs::be64(jh + at)) : hfs::be64(jh + at); };
    return u64(8) != u64(16);
}

} // namespace

void checkJournal(Context &c) {
    uint8_t raw[512];
    if (!c.io.read(1024, raw, sizeof raw))
        return;
    const hfs::HFSPlusVolumeHeader primary = hfs::readVolumeHeader(raw);
    constexpr uint32_t kFsckMounted = 0x46534B21; // "FSK!": a check that did not finish
    if (primary.lastMountedVersion == kFsckMounted)
        c.fault(Severity::Major, "Invalid content in journal");
    if ((primary.attributes & hfs::kHFSVolumeJournaledMask) && journalNeedsReplay(c, primary))
        c.fault(Severity::Major, "Journal need to be replayed but volume is read-only");
}

void checkVolumeHeaders(Context &c) {
    if (c.wrapperFound) {
        c.fault(Severity::Major, "HFS wrapper volume needs repair");
        c.pair(kNoFile, 0);
    }
    const uint64_t headerSector = (c.embedOffset + (c.usingAlternate ? c.alternate.offset : 1024)) / 512;
    if (uint64_t(c.totalBlocks) > (c.device.length() / 512) / (c.blockSize / 512))
        c.stopAt(Severity::Fatal, "Invalid number of allocation blocks", kNoFile, 0);
    if (!powerOfTwo(c.blockSize))
        c.stopAt(Severity::Fatal, "Invalid allocation block size", kNoFile, uint32_t(headerSector));

    // The special files' fork data in the header used: valid extents that add up to their sizes.
    auto special = [&](uint32_t id, const hfs::HFSPlusForkData &fd, const char *sizeFault, uint32_t pairB,
                       bool compareSize) {
        const ForkBlocks b = forkBlocks(c, id, hfs::kHFSDataForkType, fd);
        if (b.invalid)
            c.stopAt(Severity::Fatal, "Invalid extent entry", id, 0);
        if (compareSize && b.blocks != fd.totalBlocks)
            c.stopAt(Severity::Fatal, sizeFault, id, pairB);
        return specialFork(id, fd, b);
    };
    const hfs::HFSPlusVolumeHeader &vh = c.vh;
    {
        // The extents file can't continue in overflow records: its own eight extents are all.
        const ForkBlocks b =
            forkBlocks(c, hfs::kHFSExtentsFileID, hfs::kHFSDataForkType, vh.extentsFile, false);
        if (b.invalid)
            c.stopAt(Severity::Fatal, "Invalid extent entry", hfs::kHFSExtentsFileID, 0);
        if (b.blocks != vh.extentsFile.totalBlocks)
            c.stopAt(Severity::Fatal, "Invalid extent file PEOF", hfs::kHFSExtentsFileID, 0);
        const Fork extents = specialFork(hfs::kHFSExtentsFileID, vh.extentsFile, b);
        openTree(c, c.extents, extents, hfs::kHFSExtentsFileID, 10);
        c.specialForks.push_back(extents);
    }
    readOverflowTolerantly(c);
    const Fork catalog = special(hfs::kHFSCatalogFileID, vh.catalogFile, "Invalid catalog PEOF", 0, true);
    openTree(c, c.catalog, catalog, hfs::kHFSCatalogFileID, 516);
    c.specialForks.push_back(catalog);
    c.catalogOpen = true;
    c.caseSensitive = c.catalog.header.keyCompareType == hfs::kHFSBinaryCompare;
    if (c.caseSensitive)
        c.step("Detected a case-sensitive volume.");
    if (vh.attributesFile.totalBlocks) {
        const Fork attributes =
            special(hfs::kHFSAttributesFileID, vh.attributesFile, "Invalid catalog PEOF", 0, true);
        openTree(c, c.attributes, attributes, hfs::kHFSAttributesFileID, 266);
        c.specialForks.push_back(attributes);
    }
    c.specialForks.push_back(special(hfs::kHFSAllocationFileID, vh.allocationFile, "Invalid catalog PEOF",
                                     uint32_t(headerSector), true));
    c.specialForks.push_back(special(hfs::kHFSStartupFileID, vh.startupFile, "", 0, false));
}

} // namespace hfscheck::detail
