// Pass 0: finds the volume (primary header, alternate header, HFS wrapper) and checks the header's
// own fields and the fork data of the special files, then opens a B-tree from its header node.
#include "CheckContext.h"

#include <algorithm>
#include <cstring>

namespace hfscheck::detail {

namespace {

bool powerOfTwo(uint64_t v) {
    return v && !(v & (v - 1));
}

bool plausibleHeader(const hfs::HFSPlusVolumeHeader &h) {
    if (h.signature == hfs::kHFSPlusSigWord) {
        if (h.version != 4)
            return false;
    } else if (h.signature == hfs::kHFSXSigWord) {
        if (h.version != 5)
            return false;
    } else {
        return false;
    }
    return powerOfTwo(h.blockSize) && h.blockSize >= 512 && h.blockSize <= (1u << 20) && h.totalBlocks > 0;
}

} // namespace

VolumeKind locateVolume(Context &c) {
    uint8_t sector[512];
    if (!c.io.read(1024, sector, sizeof sector))
        return VolumeKind::None;
    if (hfs::be16(sector) == hfs::kHFSSigWord) {
        hfs::HFSMasterDirectoryBlock mdb;
        std::memcpy(&mdb, sector, sizeof mdb);
        hfs::swapMasterDirectoryBlock(mdb);
        if (mdb.drEmbedSigWord != hfs::kHFSPlusSigWord)
            return VolumeKind::Hfs;
        const uint64_t start =
            uint64_t(mdb.drAlBlSt) * 512 + uint64_t(mdb.drEmbedStartBlock) * mdb.drAlBlkSiz;
        const uint64_t length = uint64_t(mdb.drEmbedBlockCount) * mdb.drAlBlkSiz;
        c.io.narrow(start, length);
        c.report.wrapped = true;
        if (!c.io.read(1024, sector, sizeof sector))
            return VolumeKind::None;
    }
    const hfs::HFSPlusVolumeHeader primary = hfs::readVolumeHeader(sector);
    // The alternate header is 1024 bytes before the end of the device or partition; where that is
    // larger than the allocation blocks cover, it may also stand at their end.
    auto readAlternate = [&](uint64_t at, hfs::HFSPlusVolumeHeader &out) {
        uint8_t raw[512];
        if (at < 1024 || !c.io.read(at, raw, sizeof raw))
            return false;
        out = hfs::readVolumeHeader(raw);
        c.alternateOffset = at;
        return plausibleHeader(out);
    };
    const uint64_t atEnd = c.io.length() >= 2048 ? c.io.length() - 1024 : 0;
    hfs::HFSPlusVolumeHeader alternate{};
    if (plausibleHeader(primary)) {
        c.vh = primary;
        const uint64_t blocksEnd = uint64_t(primary.totalBlocks) * primary.blockSize;
        const bool found =
            readAlternate(atEnd, alternate) ||
            (blocksEnd >= 2048 && blocksEnd - 1024 < atEnd && readAlternate(blocksEnd - 1024, alternate));
        if (!found)
            c.alternateOffset = atEnd; // where a repair writes it
        c.alternate = alternate;
        c.alternateSound = found && alternate.signature == primary.signature &&
                           alternate.blockSize == primary.blockSize &&
                           alternate.totalBlocks == primary.totalBlocks;
    } else {
        if (!readAlternate(atEnd, alternate)) {
            // A plain HFS volume that lost its primary master directory block keeps the alternate.
            uint8_t sig[2];
            return atEnd && c.io.read(atEnd, sig, sizeof sig) && hfs::be16(sig) == hfs::kHFSSigWord
                       ? VolumeKind::Hfs
                       : VolumeKind::None;
        }
        c.vh = alternate;
        c.usingAlternate = true;
    }
    c.blockSize = c.vh.blockSize;
    c.totalBlocks = c.vh.totalBlocks;
    c.report.hfsx = c.vh.signature == hfs::kHFSXSigWord;
    c.report.journaled = (c.vh.attributes & hfs::kHFSVolumeJournaledMask) != 0;
    // A journaled volume is consistent once its journal is replayed, so only its inconsistent bit counts.
    c.report.cleanUnmount = !c.usingAlternate && !(c.vh.attributes & hfs::kHFSVolumeInconsistentMask) &&
                            (c.report.journaled || (c.vh.attributes & hfs::kHFSVolumeUnmountedMask));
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
    if (f.extents.size() < c.extentsPerRecord && f.fileId != hfs::kHFSBadBlockFileID)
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

} // namespace

bool extentRecordTidy(const uint8_t *extents) {
    bool ended = false;
    for (int i = 0; i < 8; ++i) {
        const uint32_t start = hfs::be32(extents + 8 * i), count = hfs::be32(extents + 8 * i + 4);
        if ((ended || count == 0) && (start || count))
            return false;
        ended = ended || count == 0;
    }
    return true;
}

void checkForkExtents(Context &c, const Fork &f, const std::function<std::string()> &what) {
    // Where the fork is described: the file's catalog leaf node, or the special file itself.
    auto where = [&] {
        c.detail(f.node ? "(" + std::to_string(hfs::kHFSCatalogFileID) + ", " + std::to_string(f.node) + ")"
                        : "(" + std::to_string(f.fileId) + ", 0)");
    };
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
        c.detail("(It should be " + std::to_string(sum) + " instead of " + std::to_string(f.totalBlocks) +
                 ")");
        return;
    }
    if (f.logicalSize > uint64_t(f.totalBlocks) * c.blockSize) {
        c.fault(Severity::Major, "Incorrect size for file " + what());
        c.detail("(It should be " + std::to_string(uint64_t(f.totalBlocks) * c.blockSize) + " instead of " +
                 std::to_string(f.logicalSize) + ")");
    }
}

namespace {

struct SpecialFile {
    hfs::HFSPlusForkData hfs::HFSPlusVolumeHeader::*fork;
    uint32_t id;
    bool required;
    const char *name; // in the verifier's messages about its size; empty: "Invalid extent entry"
};

const SpecialFile kSpecialFiles[] = {
    {&hfs::HFSPlusVolumeHeader::allocationFile, hfs::kHFSAllocationFileID, true, ""},
    {&hfs::HFSPlusVolumeHeader::extentsFile, hfs::kHFSExtentsFileID, true, "extents file"},
    {&hfs::HFSPlusVolumeHeader::catalogFile, hfs::kHFSCatalogFileID, true, "catalog"},
    {&hfs::HFSPlusVolumeHeader::attributesFile, hfs::kHFSAttributesFileID, false, "attributes file"},
    {&hfs::HFSPlusVolumeHeader::startupFile, hfs::kHFSStartupFileID, false, ""},
};

// What is wrong with a special file's fork data in a header, as far as the header alone shows:
// empty when nothing is.
std::string specialForkFault(const Context &c, const hfs::HFSPlusVolumeHeader &vh, const SpecialFile &s) {
    const hfs::HFSPlusForkData &fd = vh.*s.fork;
    const Fork f = headerFork(c, fd, s.id);
    bool badExtent = s.required && f.extents.empty();
    uint64_t sum = 0;
    uint8_t raw[64];
    for (int i = 0; i < 8; ++i) {
        hfs::put32(raw + 8 * i, fd.extents[i].startBlock);
        hfs::put32(raw + 8 * i + 4, fd.extents[i].blockCount);
    }
    for (const auto &e : f.extents) {
        if (uint64_t(e.startBlock) + e.blockCount > c.totalBlocks)
            badExtent = true;
        sum += e.blockCount;
    }
    if (badExtent || !extentRecordTidy(raw))
        return "Invalid extent entry";
    // Only the extents file itself can't go on in overflow records.
    const bool mayOverflow = s.id != hfs::kHFSExtentsFileID;
    const std::string name = s.name;
    if (sum > f.totalBlocks || f.totalBlocks > c.totalBlocks || (!mayOverflow && sum != f.totalBlocks))
        return name.empty() ? "Invalid extent entry" : "Invalid " + name + " PEOF";
    if (f.logicalSize > uint64_t(f.totalBlocks) * c.blockSize)
        return name.empty() ? "Invalid extent entry" : "Invalid " + name + " LEOF";
    return {};
}

bool sameSpecialForks(const hfs::HFSPlusVolumeHeader &a, const hfs::HFSPlusVolumeHeader &b) {
    for (const SpecialFile &s : kSpecialFiles)
        if (std::memcmp(&(a.*s.fork), &(b.*s.fork), sizeof(hfs::HFSPlusForkData)) != 0)
            return false;
    return true;
}

// The extents and catalog trees' header nodes, where a header puts them, look like header nodes.
bool treeHeadersReadable(const Context &c, const hfs::HFSPlusVolumeHeader &vh) {
    for (const hfs::HFSPlusForkData *fd : {&vh.extentsFile, &vh.catalogFile}) {
        const Fork f = headerFork(c, *fd, 0);
        std::vector<uint8_t> node0;
        if (f.extents.empty() || !readFork(c, f, 512, node0))
            return false;
        const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(node0.data());
        const hfs::BTHeaderRec hdr = hfs::readHeaderRec(node0.data() + 14);
        if (nd.kind != hfs::kBTHeaderNode || nd.numRecords != 3 || !powerOfTwo(hdr.nodeSize) ||
            hdr.nodeSize < 512 || hdr.nodeSize > 32768 ||
            uint64_t(hdr.totalNodes) * hdr.nodeSize > fd->logicalSize)
            return false;
    }
    return true;
}

} // namespace

void checkHeaderForks(Context &c) {
    if (uint64_t(c.totalBlocks) * c.blockSize > c.io.length()) {
        c.fault(Severity::Fatal, "Invalid number of allocation blocks");
        c.detail("(It should be " + std::to_string(c.io.length() / c.blockSize) + " instead of " +
                 std::to_string(c.totalBlocks) + ")");
        c.stop();
    }
    if (c.vh.freeBlocks > c.totalBlocks) {
        c.fault(Severity::Fatal, "Invalid volume free block count");
        c.stop();
    }
    for (const SpecialFile &s : kSpecialFiles) {
        const std::string fault = specialForkFault(c, c.vh, s);
        if (!fault.empty()) {
            c.fault(Severity::Fatal, fault);
            c.detail("(" + std::to_string(s.id) + ", 0)");
            c.stop();
        }
    }
    if (c.vh.allocationFile.logicalSize * 8 < c.totalBlocks) {
        c.fault(Severity::Fatal, "Invalid number of allocation blocks");
        c.stop();
    }
    // The alternate header keeps the special files' places as well. When they differ, the trees
    // are read where the primary puts them if they are there, else where the alternate does.
    if (c.usingAlternate)
        return;
    if (!c.alternateSound) {
        c.alternateNeedsRepair = true;
        return;
    }
    if (sameSpecialForks(c.vh, c.alternate))
        return;
    if (!treeHeadersReadable(c, c.vh)) {
        bool usable = treeHeadersReadable(c, c.alternate);
        for (const SpecialFile &s : kSpecialFiles)
            usable = usable && specialForkFault(c, c.alternate, s).empty();
        if (usable) {
            for (const SpecialFile &s : kSpecialFiles)
                c.vh.*s.fork = c.alternate.*s.fork;
            c.forksFromAlternate = true;
            return;
        }
    }
    c.alternateNeedsRepair = true;
}

// The catalog fork with its overflow extents (read before the extents file is checked) must hold
// the blocks the header gives it.
void checkCatalogBlocks(Context &c, const Fork &catalog) {
    uint64_t sum = 0;
    for (const auto &e : catalog.extents)
        sum += e.blockCount;
    if (sum != catalog.totalBlocks) {
        c.nodeFault(Severity::Fatal, "Invalid catalog PEOF", hfs::kHFSCatalogFileID, 0);
        c.stop();
    }
}

void checkJournal(Context &c) {
    if (!(c.vh.attributes & hfs::kHFSVolumeJournaledMask))
        return;
    constexpr uint32_t kJournalInFS = 1, kJournalNeedInit = 4;
    constexpr uint32_t kJournalMagic = 0x4a4e4c78, kJournalEndian = 0x12345678;
    uint8_t jib[sizeof(hfs::JournalInfoBlock)];
    if (c.vh.journalInfoBlock >= c.totalBlocks ||
        !c.io.read(uint64_t(c.vh.journalInfoBlock) * c.blockSize, jib, sizeof jib)) {
        c.fault(Severity::Major, "Invalid journal info block");
        return;
    }
    const uint32_t flags = hfs::be32(jib);
    if (!(flags & kJournalInFS))
        return; // the journal lives on another device
    const uint64_t offset = hfs::be64(jib + 36), size = hfs::be64(jib + 44);
    if (size < 512 || offset > c.io.length() || size > c.io.length() - offset) {
        c.fault(Severity::Major, "Invalid journal info block");
        return;
    }
    if (flags & kJournalNeedInit)
        return; // never written: nothing to replay
    uint8_t jh[sizeof(hfs::journal_header)];
    if (!c.io.read(offset, jh, sizeof jh)) {
        c.fault(Severity::Major, "Invalid journal header");
        return;
    }
    // The journal is in the byte order of the host that wrote it.
    const bool little = hfs::be32(jh) == __builtin_bswap32(kJournalMagic);
    const bool big = hfs::be32(jh) == kJournalMagic;
    auto u32 = [&](size_t at) { return little ? __builtin_bswap32(hfs::be32(jh + at)) : hfs::be32(jh + at); };
    auto u64 = [&](size_t at) { return little ? __builtin_bswap64(hfs::be64(jh + at)) : hfs::be64(jh + at); };
    if ((!little && !big) || u32(4) != kJournalEndian) {
        c.fault(Severity::Major, "Invalid journal header");
        return;
    }
    if (u64(8) != u64(16))
        c.fault(Severity::Major, "Journal needs to be replayed");
}

void openTree(Context &c, BTree &t, const Fork &fork, uint32_t fileId, uint16_t expectedMaxKey) {
    t.fileId = fileId;
    auto headerFault = [&](const char *text) {
        c.nodeFault(Severity::Fatal, text, fileId, 0);
        c.stop();
    };
    uint8_t first[512];
    Fork head = fork;
    if (fork.extents.empty() || fork.logicalSize < 512 || !readFork(c, head, sizeof first, t.data))
        headerFault("Invalid B-tree node size");
    std::memcpy(first, t.data.data(), sizeof first);
    const hfs::BTHeaderRec hdr = hfs::readHeaderRec(first + 14);
    const uint32_t nodeSize = hdr.nodeSize;
    if (!powerOfTwo(nodeSize) || nodeSize < 512 || nodeSize > 32768)
        headerFault("Invalid B-tree node size");
    if (hdr.totalNodes == 0 || uint64_t(hdr.totalNodes) * nodeSize > fork.logicalSize)
        headerFault("Invalid B-tree header");
    if (!mapFork(c, fork, uint64_t(hdr.totalNodes) * nodeSize, t)) {
        if (!readFork(c, fork, uint64_t(hdr.totalNodes) * nodeSize, t.data)) {
            c.nodeFault(Severity::Fatal, "Invalid extent entry", fileId, 0);
            c.stop();
        }
        t.mapping.reset();
        t.bytes = nullptr;
    }
    t.header = hdr;
    t.nodeSize = nodeSize;
    t.present = true;
    const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(t.node(0));
    const uint8_t *n0 = t.node(0);
    const uint16_t o0 = hfs::be16(n0 + nodeSize - 2), o1 = hfs::be16(n0 + nodeSize - 4),
                   o2 = hfs::be16(n0 + nodeSize - 6), o3 = hfs::be16(n0 + nodeSize - 8);
    if (nd.kind != hfs::kBTHeaderNode || nd.numRecords != 3 || nd.height != 0 || o0 != 14 || o1 != 14 + 106 ||
        o2 != 14 + 106 + 128 || o3 != nodeSize - 8 || nd.bLink != 0)
        headerFault("Invalid B-tree header");
    // The root node is judged when the tree is walked.
    if (hdr.treeDepth > 16 || hdr.freeNodes >= hdr.totalNodes || hdr.firstLeafNode >= hdr.totalNodes ||
        hdr.lastLeafNode >= hdr.totalNodes || (expectedMaxKey && hdr.maxKeyLength != expectedMaxKey))
        headerFault("Invalid B-tree header");
}

} // namespace hfscheck::detail
