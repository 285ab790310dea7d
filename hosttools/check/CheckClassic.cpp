// Plain HFS volumes (master directory block "BD" without an embedded HFS+ volume): the master
// directory blocks, the extents and catalog B-trees with HFS keys and records, the hierarchy, the
// overlapped extents, the volume bitmap and the fields of the master directory block.
//
// The structure is read from the alternate master directory block (the second-to-last sector)
// when it carries "BD", else from the primary; the primary is only compared with it at the end.
// HFS orders names by the Mac Roman order of the format (case-insensitive, sensitive to
// diacritical marks); keys are judged in that order. Blocks are claimed in the order the passes
// meet them (the two trees, the bad block file, then each file's data and resource forks in key
// order): an extent that meets a block claimed before names its file as overlapped.
#include "CheckContext.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

namespace hfscheck::detail {

namespace {

constexpr uint8_t kHfsFolder = 1, kHfsFile = 2, kHfsFolderThread = 3, kHfsFileThread = 4;
constexpr uint32_t kNoFile = 4294967295u;         // the file of a fault in the master directory block
constexpr uint16_t kFolderFlagsReserved = 0x0003; // folder flags: locked, thread exists
constexpr uint8_t kFileThreadExists = 0x02;       // file flags: the file has a thread record
constexpr uint16_t kNameLocked = 0x1000;          // Finder flags: the name can't be changed
constexpr uint16_t kSparedBlocks = 0x0200;        // volume attributes: the bad block file is in use
constexpr uint32_t kBitmapGroupBytes = 128;       // the bitmap is compared 1024 bits at a time
constexpr uint32_t kMaxClump = 1u << 20;

std::u16string macName(const uint8_t *p, size_t n) {
    std::u16string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(char16_t(p[i])); // Mac Roman: the ASCII half is exact
    return s;
}

// The three extent descriptors of an HFS extent record.
struct ExtentRecord {
    std::array<hfs::Extent, 3> e{};
};

ExtentRecord recordAt(const uint8_t *bigEndian) {
    ExtentRecord r;
    for (int i = 0; i < 3; ++i)
        r.e[i] = {hfs::be16(bigEndian + 4 * i), hfs::be16(bigEndian + 4 * i + 2)};
    return r;
}

ExtentRecord recordOf(const uint16_t *hostOrder) {
    ExtentRecord r;
    for (int i = 0; i < 3; ++i)
        r.e[i] = {hostOrder[2 * i], hostOrder[2 * i + 1]};
    return r;
}

// The first descriptor that is no extent of a volume of `blocks` blocks (3 when all are sound): it
// starts or ends past the volume (no extent reaches the last block), has a start but no length,
// or follows an empty one.
int firstBadExtent(const ExtentRecord &r, uint32_t blocks) {
    bool ended = false;
    for (int i = 0; i < 3; ++i) {
        const uint32_t start = r.e[i].startBlock, count = r.e[i].blockCount;
        if (count == 0) {
            if (start != 0)
                return i;
            ended = true;
            continue;
        }
        if (ended || start >= blocks || count >= blocks - start)
            return i;
    }
    return 3;
}

// The extents overflow records in key order (file ID, fork type, start block).
using OverflowRecords = std::map<uint64_t, ExtentRecord>;

uint64_t overflowKey(uint32_t fileId, uint8_t forkType, uint32_t start) {
    return uint64_t(fileId) << 24 | uint64_t(forkType) << 16 | (start & 0xFFFF);
}

// A fork's extents: those of its own record, then the overflow records from the one whose key
// starts where they end, for as long as the records are of the same fork.
struct ForkExtents {
    hfs::ExtentList extents;
    uint64_t blocks = 0;
    bool bad = false; // a descriptor is unsound: the extents stop before it
};

ForkExtents gatherFork(const OverflowRecords &overflow, uint32_t fileId, uint8_t forkType,
                       const ExtentRecord &own, uint32_t volumeBlocks) {
    ForkExtents f;
    auto take = [&](const ExtentRecord &r) {
        const int bad = firstBadExtent(r, volumeBlocks);
        for (int i = 0; i < bad; ++i) {
            if (r.e[i].blockCount == 0)
                break;
            f.extents.push_back(r.e[i]);
            f.blocks += r.e[i].blockCount;
        }
        f.bad = bad < 3;
        return !f.bad;
    };
    if (!take(own) || f.blocks > 0xFFFF)
        return f;
    const uint64_t end = overflowKey(fileId, forkType, 0xFFFF) + 1;
    for (auto it = overflow.find(overflowKey(fileId, forkType, uint32_t(f.blocks)));
         it != overflow.end() && it->first < end; ++it)
        if (!take(it->second))
            break;
    return f;
}

// A master directory block as read, in host order.
struct MasterBlock {
    hfs::HFSMasterDirectoryBlock f{};
    bool signed_ = false; // carries "BD"
    uint64_t sector = 0;
};

MasterBlock readMasterBlock(const Context &c, uint64_t at) {
    MasterBlock m;
    uint8_t raw[512];
    m.sector = at / 512;
    if (at < 1024 || !c.io.read(at, raw, sizeof raw))
        return m;
    std::memcpy(&m.f, raw, sizeof m.f);
    hfs::swapMasterDirectoryBlock(m.f);
    m.signed_ = m.f.drSigWord == hfs::kHFSSigWord;
    return m;
}

// What the passes share besides the context.
struct ClassicState {
    OverflowRecords overflow;
    // Every extent counted as used, with its file, in the order the passes met them.
    std::vector<std::pair<uint32_t, hfs::Extent>> claims;
    std::vector<uint8_t> rootName; // the root folder's name as its key holds it
    uint32_t rootFolders = 0;      // folder records in the root folder
};

struct HfsExtentRules : KeyRules {
    size_t keySize(const uint8_t *rec, size_t recLen, bool) const override {
        return recLen >= 8 && rec[0] == hfs::kHFSExtentKeyMaximumLength ? 8 : 0;
    }
    unsigned keyLengthField(const uint8_t *rec) const override { return rec[0]; }
    int compare(const uint8_t *a, const uint8_t *b) const override {
        return hfs::compareExtentKeys(hfs::be32(a + 2), a[1], hfs::be16(a + 6), hfs::be32(b + 2), b[1],
                                      hfs::be16(b + 6));
    }
    // The records are judged only where a fork takes them.
    void leafRecord(Context &c, const uint8_t *, size_t ks, size_t recLen, uint32_t node) override {
        if (recLen < ks + 12)
            c.stopAt(Severity::Fatal, "Invalid node structure", hfs::kHFSExtentsFileID, node);
    }
};

// The overflow records as far as the leaf chain can be followed, before the tree is checked.
OverflowRecords readOverflow(const BTree &extents) {
    OverflowRecords out;
    forEachLeafRecordTolerantly(extents, [&](const uint8_t *rec, size_t length) {
        if (length >= 20 && rec[0] == hfs::kHFSExtentKeyMaximumLength)
            out.emplace(overflowKey(hfs::be32(rec + 2), rec[1], hfs::be16(rec + 6)), recordAt(rec + 8));
    });
    return out;
}

struct HfsCatalogRules : KeyRules {
    ClassicState *state = nullptr;
    uint32_t lastParent = hfs::kHFSRootParentID; // the folder whose thread the walk passed last
    uint32_t folderThreads = 0, fileThreads = 0, filesFlagged = 0;

    size_t keySize(const uint8_t *rec, size_t recLen, bool) const override {
        if (recLen < 7)
            return 0;
        const size_t keyLength = rec[0], nameLength = rec[6];
        if (keyLength < 6 || keyLength > hfs::kHFSCatalogKeyMaximumLength ||
            nameLength > hfs::kHFSMaxNameLength || 6 + nameLength > keyLength)
            return 0;
        const size_t size = (keyLength + 2) & ~size_t(1);
        return size <= recLen ? size : 0;
    }
    unsigned keyLengthField(const uint8_t *rec) const override { return rec[0]; }
    int compare(const uint8_t *a, const uint8_t *b) const override {
        const uint32_t pa = hfs::be32(a + 2), pb = hfs::be32(b + 2);
        if (pa != pb)
            return pa < pb ? -1 : 1;
        return hfs::compareMacRomanNames(a + 7, a[6], b + 7, b[6]);
    }

    void leafRecord(Context &c, const uint8_t *rec, size_t ks, size_t recLen, uint32_t node) override {
        const uint8_t *d = rec + ks;
        const size_t dlen = recLen - ks;
        const uint32_t parent = hfs::be32(rec + 2);
        if (parent == hfs::kHFSRootParentID && rec[6] == 0 && !c.rootParentThreadNode)
            c.rootParentThreadNode = node;
        const uint8_t type = dlen ? d[0] : 0;
        static const char *const kLengthFault[] = {
            "Invalid directory record length", "Invalid file record length", "Invalid thread record length",
            "Invalid thread record length"};
        static const size_t kSize[] = {hfs::kHFSFolderRecordSize, hfs::kHFSFileRecordSize,
                                       hfs::kHFSThreadRecordSize, hfs::kHFSThreadRecordSize};
        if (type < kHfsFolder || type > kHfsFileThread)
            c.stopAt(Severity::Fatal, "Invalid catalog record type", hfs::kHFSCatalogFileID, node);
        if (dlen != kSize[type - 1])
            c.stopAt(Severity::Fatal, kLengthFault[type - 1], hfs::kHFSCatalogFileID, node);
        if (type == kHfsFolderThread || type == kHfsFileThread)
            threadRecord(c, rec, d, type == kHfsFolderThread, node);
        else
            itemRecord(c, rec, d, type == kHfsFolder, node);
    }

    void threadRecord(Context &c, const uint8_t *key, const uint8_t *d, bool folder, uint32_t node) {
        const uint32_t cnid = hfs::be32(key + 2), parent = hfs::be32(d + 10);
        const size_t nameLength = d[14];
        if (key[6] != 0)
            c.stopAt(Severity::Fatal, "Invalid key for thread record", hfs::kHFSCatalogFileID, node);
        if (nameLength == 0 || nameLength > hfs::kHFSMaxNameLength)
            c.stopAt(Severity::Fatal, "Invalid parent CName in thread record", hfs::kHFSCatalogFileID, node);
        const bool cnidSound = cnid >= hfs::kHFSFirstUserCatalogNodeID || cnid == hfs::kHFSRootParentID ||
                               cnid == hfs::kHFSRootFolderID;
        const bool parentSound =
            parent == hfs::kHFSRootParentID
                ? cnid == hfs::kHFSRootFolderID
                : parent == hfs::kHFSRootFolderID || parent >= hfs::kHFSFirstUserCatalogNodeID;
        if (!cnidSound || !parentSound)
            c.stopAt(Severity::Fatal, "Invalid file or directory ID found", hfs::kHFSCatalogFileID, node);
        if (folder) {
            ++folderThreads;
            lastParent = cnid;
        } else {
            ++fileThreads;
        }
        CatalogThread t;
        t.parent = parent;
        t.name = c.addName(macName(d + 15, nameLength));
        t.folderThread = folder;
        t.node = node;
        c.threads.emplace(cnid, std::move(t));
    }

    void itemRecord(Context &c, const uint8_t *key, const uint8_t *d, bool folder, uint32_t node) {
        const uint32_t parent = hfs::be32(key + 2);
        const uint8_t *name = key + 7;
        const size_t nameLength = key[6];
        if (parent != lastParent) {
            // Records of a folder follow its thread; nothing after a missing one can be placed.
            c.fault(Severity::Fatal, "Missing thread record (id = " + std::to_string(parent) + ")");
            c.stop();
        }
        const uint32_t cnid = hfs::be32(d + (folder ? 6 : 20));
        if (cnid < hfs::kHFSFirstUserCatalogNodeID && !(folder && cnid == hfs::kHFSRootFolderID))
            c.stopAt(Severity::Fatal, "Invalid file or directory ID found", hfs::kHFSCatalogFileID, node);

        CatalogItem item;
        item.parent = parent;
        item.name = c.addName(macName(name, nameLength));
        item.folder = folder;
        item.node = node;
        if (folder) {
            item.valence = hfs::be16(d + 4);
            if (hfs::be16(d + 2) & kFolderFlagsReserved)
                c.nodeFault(Severity::Minor, "Reserved fields in the catalog record have incorrect data",
                            hfs::kHFSCatalogFileID, node);
            if (parent == hfs::kHFSRootParentID && cnid == hfs::kHFSRootFolderID && state->rootName.empty())
                state->rootName.assign(name, name + nameLength);
            if (parent == hfs::kHFSRootFolderID)
                ++state->rootFolders;
        } else if (d[2] & kFileThreadExists) {
            ++filesFlagged;
        }
        c.entries.push_back({parent, cnid, folder});
        c.maxCnid = std::max(c.maxCnid, cnid);
        ++(folder ? c.folderCount : c.fileCount);
        if (!c.items.emplace(cnid, std::move(item)))
            c.fault(Severity::Major, "Duplicate catalog node ID (id = " + std::to_string(cnid) + ")");

        if (!folder) {
            // The first-block fields of both forks and the last four bytes are unused.
            if (hfs::be16(d + 24) || hfs::be16(d + 34) || hfs::be32(d + 98))
                c.nodeFault(Severity::Minor, "Reserved fields in the catalog record have incorrect data",
                            hfs::kHFSCatalogFileID, node);
            for (int f = 0; f < 2; ++f) {
                const uint8_t forkType = f ? hfs::kHFSResourceForkType : hfs::kHFSDataForkType;
                const ForkExtents fork =
                    gatherFork(state->overflow, cnid, forkType, recordAt(d + (f ? 86 : 74)), c.totalBlocks);
                for (const hfs::Extent &e : fork.extents)
                    state->claims.push_back({cnid, e});
                if (fork.bad)
                    c.nodeFault(Severity::Major, "Invalid extent entry", hfs::kHFSCatalogFileID, node);
                // Sizes beyond the extents are printed, not counted, and end the record's checks.
                const uint32_t logical = hfs::be32(d + (f ? 36 : 26)),
                               physical = hfs::be32(d + (f ? 40 : 30));
                if (physical > fork.blocks * c.blockSize) {
                    c.printOnly("Incorrect block count for file id=" + std::to_string(cnid));
                    return;
                }
                if (logical > physical) {
                    c.printOnly("Incorrect size for file id=" + std::to_string(cnid));
                    return;
                }
            }
        }
        if ((nameLength == 1 && name[0] == '.') || (nameLength == 2 && name[0] == '.' && name[1] == '.'))
            c.fault(Severity::Minor, "Illegal name");
    }
};

// The name in the root folder's thread (key: CNID 2, empty name), in the catalog as it stands.
std::string rootThreadName(const BTree &catalog, const HfsCatalogRules &rules) {
    const uint8_t target[8] = {6, 0, 0, 0, 0, hfs::kHFSRootFolderID, 0, 0};
    size_t length = 0;
    const uint8_t *rec = findLeafRecord(catalog, rules, target, &length);
    if (!rec)
        return {};
    const size_t ks = rules.keySize(rec, length, false);
    const uint8_t *d = rec + ks;
    if (length - ks < hfs::kHFSThreadRecordSize || d[0] != kHfsFolderThread || d[14] > hfs::kHFSMaxNameLength)
        return {};
    return u16ToUtf8(macName(d + 15, d[14]));
}

// The catalog's first leaf record, reached from the header's first leaf: the root folder's record,
// whose name must not be locked.
void checkFirstRecord(Context &c, const HfsCatalogRules &rules) {
    const BTree &t = c.catalog;
    const uint32_t leaf = t.header.firstLeafNode;
    auto notFound = [&] {
        c.stopAt(Severity::Fatal, "Catalog file entry not found for extent", hfs::kHFSCatalogFileID, 0);
    };
    if (leaf == 0 || leaf >= t.header.totalNodes)
        notFound();
    const uint8_t *n = t.node(leaf);
    const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n);
    if (nd.kind != hfs::kBTLeafNode || nd.numRecords == 0 ||
        14 + 2 * (size_t(nd.numRecords) + 1) > t.nodeSize)
        notFound();
    const uint16_t off = hfs::be16(n + t.nodeSize - 2), end = hfs::be16(n + t.nodeSize - 4);
    if (off < 14 || end <= off || end > t.nodeSize)
        notFound();
    const uint8_t *rec = n + off;
    const size_t ks = rules.keySize(rec, end - off, false);
    if (ks == 0)
        notFound();
    const uint8_t *d = rec + ks;
    if (end - off - ks >= hfs::kHFSFolderRecordSize && d[0] == kHfsFolder &&
        (hfs::be16(d + 30) & kNameLocked))
        c.nodeFault(Severity::Minor, "Directory name locked", hfs::kHFSCatalogFileID, leaf);
}

// Every block claimed twice names the file of the later claim; the claims are the computed bitmap.
std::vector<uint8_t> checkOverlaps(Context &c, const ClassicState &s) {
    std::vector<uint8_t> used((size_t(c.totalBlocks) + 8 * kBitmapGroupBytes - 1) / (8 * kBitmapGroupBytes) *
                              kBitmapGroupBytes);
    std::set<uint32_t> overlapped;
    for (const auto &[owner, e] : s.claims) {
        bool shared = false;
        for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount && b < c.totalBlocks; ++b) {
            uint8_t &byte = used[b / 8];
            const uint8_t bit = uint8_t(0x80 >> (b % 8));
            shared |= (byte & bit) != 0;
            byte |= bit;
        }
        if (shared)
            overlapped.insert(owner);
    }
    for (uint32_t owner : overlapped)
        c.fault(Severity::Major, "Overlapped extent allocation (id = " + std::to_string(owner) + ")");
    return used;
}

// The bitmap from its first sector, 1024 bits at a time up to the group of the last block (bits
// past the last block in that group must be clear). A block in use but marked free ends the
// comparison; blocks marked but unused are reported once.
void checkBitmap(Context &c, const hfs::HFSMasterDirectoryBlock &mdb, const std::vector<uint8_t> &used) {
    std::vector<uint8_t> onDisk(used.size());
    if (!c.io.read(uint64_t(mdb.drVBMSt) * 512, onDisk.data(), onDisk.size()))
        c.stopAt(Severity::Fatal, "Invalid number of allocation blocks", kNoFile, 0);
    bool orphaned = false;
    for (size_t g = 0; g < used.size(); g += kBitmapGroupBytes) {
        if (std::memcmp(&used[g], &onDisk[g], kBitmapGroupBytes) == 0)
            continue;
        for (size_t i = g; i < g + kBitmapGroupBytes; ++i) {
            if (used[i] & ~onDisk[i]) {
                c.fault(Severity::Major, "Volume bitmap needs minor repair for under-allocation");
                return;
            }
        }
        if (!orphaned)
            c.fault(Severity::Minor, "Volume bitmap needs minor repair for orphaned blocks");
        orphaned = true;
    }
}

// A clump size the verifier accepts, else the one it expects instead: the alternate's when that is
// acceptable, else the fallback.
uint32_t expectedClump(uint32_t primary, uint32_t alternate, uint32_t fallback,
                       const std::function<bool(uint32_t)> &acceptable) {
    return acceptable(primary) ? primary : acceptable(alternate) ? alternate : fallback;
}

// The primary master directory block against what the check found and the one it used.
void checkVolumeInformation(Context &c, const MasterBlock &primary, const MasterBlock &alternate,
                            const hfs::HFSMasterDirectoryBlock &used, const ClassicState &s) {
    auto needsRepair = [&](uint32_t file) {
        c.fault(Severity::Major, "Master Directory Block needs minor repair");
        if (file)
            c.detail("(" + std::to_string(file) + ", 0)");
    };
    if (!alternate.signed_)
        return needsRepair(0);
    if (!primary.signed_)
        return needsRepair(1);
    const hfs::HFSMasterDirectoryBlock &p = primary.f, &a = alternate.f;
    const uint32_t blockSize = used.drAlBlkSiz;
    const uint64_t quarter = uint64_t(used.drNmAlBlks / 4) * blockSize;
    auto volumeClump = [&](uint32_t v) { return v > 0 && v <= quarter && v % blockSize == 0; };
    auto treeClump = [&](uint32_t v) { return v <= quarter && v % blockSize == 0; };
    uint32_t clump = expectedClump(p.drClpSiz, a.drClpSiz, 4 * blockSize, volumeClump);
    if (clump > kMaxClump)
        clump = blockSize;
    const uint32_t extentsClump =
        expectedClump(p.drXTClpSiz, a.drXTClpSiz, used.drXTExtRec[1] * blockSize, treeClump);
    const uint32_t catalogClump =
        expectedClump(p.drCTClpSiz, a.drCTClpSiz, used.drCTExtRec[1] * blockSize, treeClump);
    const uint64_t nextId = std::max<uint64_t>(hfs::kHFSFirstUserCatalogNodeID, uint64_t(c.maxCnid) + 1);
    const size_t nameLength = p.drVN[0];
    const bool nameSame = nameLength < sizeof p.drVN && nameLength == s.rootName.size() &&
                          std::equal(s.rootName.begin(), s.rootName.end(), p.drVN + 1);
    const bool countsAgree =
        c.hierarchyFault || (p.drNmRtDirs == s.rootFolders && p.drFilCnt == c.fileCount &&
                             p.drDirCnt == (c.folderCount ? c.folderCount - 1 : 0));
    if (p.drCrDate != a.drCrDate || (p.drAtrb & 0x7F) || p.drVBMSt != used.drVBMSt ||
        p.drNmAlBlks != used.drNmAlBlks || p.drAlBlkSiz != used.drAlBlkSiz || p.drAlBlSt != used.drAlBlSt ||
        p.drClpSiz != clump || p.drNxtCNID < nextId || p.drNxtCNID > nextId + 4096 || !nameSame ||
        p.drXTClpSiz != extentsClump || p.drCTClpSiz != catalogClump || !countsAgree)
        return needsRepair(1);
    // The two trees' places, one line for each field that differs.
    if (p.drXTFlSize != used.drXTFlSize)
        needsRepair(3);
    for (int i = 0; i < 3; ++i)
        if (p.drXTExtRec[2 * i] != used.drXTExtRec[2 * i] ||
            p.drXTExtRec[2 * i + 1] != used.drXTExtRec[2 * i + 1])
            needsRepair(4);
    if (p.drCTFlSize != used.drCTFlSize)
        needsRepair(5);
    for (int i = 0; i < 3; ++i)
        if (p.drCTExtRec[2 * i] != used.drCTExtRec[2 * i] ||
            p.drCTExtRec[2 * i + 1] != used.drCTExtRec[2 * i + 1])
            needsRepair(6);
}

// One of the two B-trees from the extents the master directory block gives it: sound extents
// holding exactly its size, then its header node.
void openClassicTree(Context &c, ClassicState &s, BTree &t, uint32_t fileId, const uint16_t *extents,
                     uint32_t size, uint16_t maxKey, const char *sizeFault) {
    // The extents file has no overflow records of its own.
    const OverflowRecords none;
    const OverflowRecords &overflow = fileId == hfs::kHFSExtentsFileID ? none : s.overflow;
    const ForkExtents f =
        gatherFork(overflow, fileId, hfs::kHFSDataForkType, recordOf(extents), c.totalBlocks);
    if (f.bad)
        c.stopAt(Severity::Fatal, "Invalid extent entry", fileId, 0);
    if (f.blocks * c.blockSize != size)
        c.stopAt(Severity::Fatal, sizeFault, fileId, 0);
    for (const hfs::Extent &e : f.extents)
        s.claims.push_back({fileId, e});
    Fork fork;
    fork.fileId = fileId;
    fork.logicalSize = size;
    fork.totalBlocks = uint32_t(f.blocks);
    fork.extents = f.extents;
    openTree(c, t, fork, fileId, maxKey);
}

} // namespace

void checkClassicVolume(Context &c, bool quick) {
    const MasterBlock primary = readMasterBlock(c, 1024);
    const MasterBlock alternate = readMasterBlock(c, c.io.length() >= 2048 ? c.io.length() - 1024 : 0);
    const MasterBlock &used = alternate.signed_ ? alternate : primary;
    const hfs::HFSMasterDirectoryBlock &mdb = used.f;
    // The mount state is kept in the primary only.
    const hfs::HFSMasterDirectoryBlock &recognised = primary.signed_ ? primary.f : mdb;
    c.report.cleanUnmount = (recognised.drAtrb & hfs::kHFSVolumeUnmountedMask) &&
                            !(recognised.drAtrb & hfs::kHFSVolumeInconsistentMask);
    if (quick)
        return;
    c.step("Checking HFS volume.");

    // An HFS volume that says it wraps an HFS+ volume where there is none.
    if (recognised.drEmbedSigWord || recognised.drEmbedStartBlock || recognised.drEmbedBlockCount)
        c.stopAt(Severity::Fatal, "Invalid volume header", 1, 0);

    // Block size and count, bitmap and first block against the device's sectors.
    const uint64_t sectors = c.io.length() / 512;
    const uint32_t sectorsPerBlock = mdb.drAlBlkSiz / 512;
    const uint64_t smallestBlock = (sectors / 65536 + 1) * 512; // at most 65535 blocks on the device
    if (mdb.drAlBlkSiz == 0 || mdb.drAlBlkSiz % 512 || mdb.drAlBlkSiz > 0x7FFFFE00 ||
        mdb.drAlBlkSiz < smallestBlock)
        c.stopAt(Severity::Fatal, "Invalid allocation block size", kNoFile, uint32_t(used.sector));
    const uint64_t bitmapSectors = (sectors / sectorsPerBlock + 4095) / 4096;
    if (sectors < 3 + bitmapSectors || mdb.drNmAlBlks > (sectors - 3 - bitmapSectors) / sectorsPerBlock)
        c.stopAt(Severity::Fatal, "Invalid number of allocation blocks", kNoFile, uint32_t(used.sector));
    if (mdb.drVBMSt <= 2)
        c.stopAt(Severity::Fatal, "Invalid VBM start block", kNoFile, uint32_t(used.sector));
    if (mdb.drAlBlSt < mdb.drVBMSt + bitmapSectors)
        c.stopAt(Severity::Fatal, "Invalid allocation block start", kNoFile, uint32_t(used.sector));
    c.blockSize = mdb.drAlBlkSiz;
    c.totalBlocks = mdb.drNmAlBlks;
    c.allocationStart = uint64_t(mdb.drAlBlSt) * 512;

    // Both trees are opened first: the volume name is the one in the catalog's root thread.
    ClassicState s;
    openClassicTree(c, s, c.extents, hfs::kHFSExtentsFileID, mdb.drXTExtRec, mdb.drXTFlSize,
                    hfs::kHFSExtentKeyMaximumLength, "Invalid extent file PEOF");
    s.overflow = readOverflow(c.extents);
    openClassicTree(c, s, c.catalog, hfs::kHFSCatalogFileID, mdb.drCTExtRec, mdb.drCTFlSize,
                    hfs::kHFSCatalogKeyMaximumLength, "Invalid catalog PEOF");
    // A tree of another kind (user or reserved) is a fault the verifier gives no message for.
    if (c.extents.header.btreeType != 0 || c.catalog.header.btreeType != 0)
        c.silentFault(Severity::Major);
    HfsCatalogRules catalogRules;
    catalogRules.state = &s;
    c.report.volumeName = rootThreadName(c.catalog, catalogRules);
    if (!c.report.volumeName.empty())
        c.note("The volume name is " + c.report.volumeName);
    checkFirstRecord(c, catalogRules);

    c.step("Checking extents overflow file.");
    HfsExtentRules extentRules;
    walkTree(c, c.extents, extentRules);
    if (mdb.drAtrb & kSparedBlocks) {
        const ForkExtents bad =
            gatherFork(s.overflow, hfs::kHFSBadBlockFileID, hfs::kHFSDataForkType, {}, c.totalBlocks);
        if (bad.bad)
            c.stopAt(Severity::Fatal, "Invalid extent entry", hfs::kHFSBadBlockFileID, 0);
        for (const hfs::Extent &e : bad.extents)
            s.claims.push_back({hfs::kHFSBadBlockFileID, e});
    }

    c.step("Checking catalog file.");
    walkTree(c, c.catalog, catalogRules);
    // Folder threads against folder records; file threads against the files that say they have one.
    if (catalogRules.folderThreads != c.folderCount)
        c.nodeFault(Severity::Minor, "Incorrect number of thread records", hfs::kHFSCatalogFileID,
                    c.catalog.header.rootNode);
    if (catalogRules.fileThreads != catalogRules.filesFlagged)
        c.nodeFault(Severity::Minor, "Incorrect number of thread records", hfs::kHFSCatalogFileID,
                    c.catalog.header.rootNode);

    c.step("Checking catalog hierarchy.");
    checkCatalogHierarchy(c);
    const std::vector<uint8_t> claimed = checkOverlaps(c, s);

    c.step("Checking volume bitmap.");
    checkBitmap(c, mdb, claimed);

    c.step("Checking volume information.");
    checkVolumeInformation(c, primary, alternate, mdb, s);
}

} // namespace hfscheck::detail
