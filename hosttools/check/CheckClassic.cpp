// Plain HFS volumes (master directory block "BD" without an embedded HFS+ volume): the master
// directory block, the extents and catalog B-trees with HFS keys and records, the hierarchy, the
// volume bitmap and the counts of the master directory block.
//
// HFS orders names by the Mac Roman order of the format (case-insensitive, sensitive to
// diacritical marks); keys are judged in that order.
#include "CheckContext.h"

#include <cstring>

namespace hfscheck::detail {

namespace {

constexpr uint8_t kHfsFolder = 1, kHfsFile = 2, kHfsFolderThread = 3, kHfsFileThread = 4;

std::u16string macName(const uint8_t *p, size_t n) {
    std::u16string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(char16_t(p[i])); // Mac Roman: the ASCII half is exact
    return s;
}

void addHfsExtents(const uint8_t *p, hfs::ExtentList &out) {
    for (int i = 0; i < 3; ++i) {
        const uint16_t start = hfs::be16(p + 4 * i), count = hfs::be16(p + 4 * i + 2);
        if (count == 0)
            break;
        out.push_back({start, count});
    }
}

} // namespace

bool addClassicOverflowRecord(Context &c, const uint8_t *rec, size_t length) {
    if (length < 8 + 12 || rec[0] != 7 ||
        (rec[1] != hfs::kHFSDataForkType && rec[1] != hfs::kHFSResourceForkType))
        return false;
    hfs::ExtentList list;
    addHfsExtents(rec + 8, list);
    c.overflow[uint64_t(hfs::be32(rec + 2)) << 8 | rec[1]].push_back({hfs::be16(rec + 6), list});
    return true;
}

namespace {

struct HfsExtentRules : KeyRules {
    size_t keySize(const uint8_t *rec, size_t recLen, bool) const override {
        return recLen >= 8 && rec[0] == 7 ? 8 : 0;
    }
    unsigned keyLengthField(const uint8_t *rec) const override { return rec[0]; }
    int compare(const uint8_t *a, const uint8_t *b) const override {
        return hfs::compareExtentKeys(hfs::be32(a + 2), a[1], hfs::be16(a + 6), hfs::be32(b + 2), b[1],
                                      hfs::be16(b + 6));
    }
    void leafRecord(Context &c, const uint8_t *rec, size_t, size_t recLen, uint32_t node) override {
        if (!addClassicOverflowRecord(c, rec, recLen)) {
            c.nodeFault(Severity::Major, "Invalid extent entry", hfs::kHFSExtentsFileID, node);
            c.stop();
        }
    }
};

struct HfsCatalogRules : KeyRules {
    size_t keySize(const uint8_t *rec, size_t recLen, bool) const override {
        if (recLen < 7)
            return 0;
        const size_t keyLength = rec[0], nameLength = rec[6];
        if (keyLength < 6 || keyLength > 37 || nameLength > 31 || 6 + nameLength > keyLength)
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
        const size_t nameLength = rec[6];
        const uint8_t type = dlen ? d[0] : 0;
        if (type == kHfsFolder || type == kHfsFile) {
            const bool folder = type == kHfsFolder;
            if (dlen < (folder ? 70u : 102u)) {
                c.nodeFault(Severity::Major, "Invalid record length", hfs::kHFSCatalogFileID, node);
                return;
            }
            const uint32_t cnid = hfs::be32(d + (folder ? 6 : 20));
            const bool rootFolder =
                folder && cnid == hfs::kHFSRootFolderID && parent == hfs::kHFSRootParentID;
            if ((cnid < hfs::kHFSFirstUserCatalogNodeID && !rootFolder) ||
                (parent == hfs::kHFSRootParentID && !rootFolder) || nameLength == 0) {
                c.nodeFault(Severity::Major, "Invalid catalog node ID", hfs::kHFSCatalogFileID, node);
                return;
            }
            CatalogItem item;
            item.parent = parent;
            item.name = c.addName(macName(rec + 7, nameLength));
            item.folder = folder;
            item.node = node;
            if (folder) {
                item.valence = hfs::be16(d + 4);
            } else {
                // The first-block fields of both forks and the last four bytes are unused.
                if (hfs::be16(d + 24) || hfs::be16(d + 34) || hfs::be32(d + 98))
                    c.fault(Severity::Major, "Reserved fields in the catalog record have incorrect data");
                for (int f = 0; f < 2; ++f) {
                    Fork fork;
                    fork.fileId = cnid;
                    fork.forkType = f ? hfs::kHFSResourceForkType : hfs::kHFSDataForkType;
                    fork.logicalSize = hfs::be32(d + (f ? 36 : 26));
                    const uint32_t physical = hfs::be32(d + (f ? 40 : 30));
                    fork.totalBlocks = c.blockSize ? physical / c.blockSize : 0;
                    addHfsExtents(d + (f ? 86 : 74), fork.extents);
                    if (!fork.extents.empty() || fork.totalBlocks || fork.logicalSize)
                        c.forks.push_back(std::move(fork));
                }
            }
            if (!c.items.emplace(cnid, std::move(item))) {
                c.nodeFault(Severity::Major, "Duplicate catalog node ID", hfs::kHFSCatalogFileID, node);
                return;
            }
            c.entries.push_back({parent, cnid, folder});
            c.maxCnid = std::max(c.maxCnid, cnid);
            ++(folder ? c.folderCount : c.fileCount);
        } else if (type == kHfsFolderThread || type == kHfsFileThread) {
            if (dlen < 46 || nameLength != 0 || d[14] > 31) {
                c.nodeFault(Severity::Major, "Invalid record length", hfs::kHFSCatalogFileID, node);
                return;
            }
            CatalogThread t;
            t.parent = hfs::be32(d + 10);
            t.name = c.addName(macName(d + 15, d[14]));
            t.folderThread = type == kHfsFolderThread;
            t.node = node;
            if (!c.threads.emplace(parent, std::move(t)))
                c.nodeFault(Severity::Major, "Duplicate catalog node ID", hfs::kHFSCatalogFileID, node);
        } else {
            c.nodeFault(Severity::Major, "Invalid catalog record type", hfs::kHFSCatalogFileID, node);
        }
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
    if (length - ks < 46 || d[0] != kHfsFolderThread || d[14] > 31)
        return {};
    return u16ToUtf8(macName(d + 15, d[14]));
}

Fork mdbFork(const uint8_t *extents, uint32_t size, uint32_t id, uint32_t blockSize) {
    Fork f;
    f.fileId = id;
    f.logicalSize = size;
    f.totalBlocks = blockSize ? size / blockSize : 0;
    addHfsExtents(extents, f.extents);
    return f;
}

} // namespace

void checkClassicVolume(Context &c, bool quick) {
    uint8_t raw[512];
    if (!c.io.read(1024, raw, sizeof raw))
        return;
    hfs::HFSMasterDirectoryBlock mdb;
    std::memcpy(&mdb, raw, sizeof mdb);
    hfs::swapMasterDirectoryBlock(mdb);
    c.report.cleanUnmount =
        (mdb.drAtrb & hfs::kHFSVolumeUnmountedMask) && !(mdb.drAtrb & hfs::kHFSVolumeInconsistentMask);
    if (quick)
        return;
    c.extentsPerRecord = 3;
    c.step("Checking HFS volume.");

    c.blockSize = mdb.drAlBlkSiz;
    c.totalBlocks = mdb.drNmAlBlks;
    c.allocationStart = uint64_t(mdb.drAlBlSt) * 512;
    if (c.blockSize == 0 || c.blockSize % 512 || c.totalBlocks == 0 ||
        c.allocationStart + uint64_t(c.totalBlocks) * c.blockSize > c.io.length()) {
        c.fault(Severity::Fatal, "Invalid number of allocation blocks");
        c.stop();
    }
    if (mdb.drFreeBks > mdb.drNmAlBlks) {
        c.fault(Severity::Fatal, "Invalid volume free block count");
        c.stop();
    }
    const uint64_t volumeBytes = uint64_t(c.totalBlocks) * c.blockSize;
    if (mdb.drXTFlSize > volumeBytes || mdb.drCTFlSize > volumeBytes) {
        c.fault(Severity::Fatal, "Invalid extent entry");
        c.stop();
    }
    // Both trees are opened first: the volume name is the one in the catalog's root thread.
    const Fork extentsFork = mdbFork(raw + 0x86, mdb.drXTFlSize, hfs::kHFSExtentsFileID, c.blockSize);
    openTree(c, c.extents, extentsFork, hfs::kHFSExtentsFileID, 7);
    readOverflowTolerantly(c);
    Fork catalogFork = mdbFork(raw + 0x96, mdb.drCTFlSize, hfs::kHFSCatalogFileID, c.blockSize);
    {
        Fork opening = catalogFork;
        completeFork(c, opening);
        openTree(c, c.catalog, opening, hfs::kHFSCatalogFileID, 37);
    }
    HfsCatalogRules catalogRules;
    c.report.volumeName = rootThreadName(c.catalog, catalogRules);
    if (!c.report.volumeName.empty())
        c.note("The volume name is " + c.report.volumeName);

    c.overflow.clear();
    HfsExtentRules extentRules;
    c.step("Checking extents overflow file.");
    walkTree(c, c.extents, extentRules);
    completeFork(c, catalogFork);
    checkForkExtents(c, extentsFork, [] { return std::string("Extents file"); });
    checkForkExtents(c, catalogFork, [] { return std::string("Catalog file"); });
    c.specialForks = {extentsFork, catalogFork};

    c.step("Checking catalog file.");
    walkTree(c, c.catalog, catalogRules);
    for (Fork &f : c.forks) {
        completeFork(c, f);
        checkForkExtents(c, f, [&] {
            const CatalogItem *item = c.items.get(f.fileId);
            return item ? u16ToUtf8(c.name(item->name)) : std::to_string(f.fileId);
        });
    }

    c.step("Checking catalog hierarchy.");
    checkCatalogHierarchy(c);

    c.step("Checking volume bitmap.");
    // The bitmap lies before the allocation blocks; every owned block must be marked.
    std::vector<uint8_t> owned(c.totalBlocks, 0);
    bool overlap = false;
    auto claim = [&](const hfs::Extent &e) {
        for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount && b < c.totalBlocks; ++b) {
            overlap |= owned[b] != 0;
            owned[b] = 1;
        }
    };
    for (const Fork &f : c.specialForks)
        for (const auto &e : f.extents)
            claim(e);
    for (const Fork &f : c.forks)
        for (const auto &e : f.extents)
            claim(e);
    if (overlap)
        c.fault(Severity::Major, "Overlapped extent allocation");
    std::vector<uint8_t> bitmap((size_t(c.totalBlocks) + 7) / 8);
    if (!c.io.read(uint64_t(mdb.drVBMSt) * 512, bitmap.data(), bitmap.size())) {
        c.fault(Severity::Fatal, "Invalid number of allocation blocks");
        c.stop();
    }
    bool ownedButFree = false, orphaned = false;
    uint32_t ownedCount = 0;
    for (uint32_t b = 0; b < c.totalBlocks; ++b) {
        const bool marked = bitmap[b / 8] & (0x80 >> (b % 8));
        ownedCount += owned[b];
        ownedButFree |= owned[b] && !marked;
        orphaned |= marked && !owned[b];
    }
    if (ownedButFree)
        c.fault(Severity::Major, "Volume bitmap needs repair");
    if (orphaned)
        c.fault(Severity::Major, "Volume bitmap needs minor repair for orphaned blocks");

    c.step("Checking volume information.");
    uint32_t rootFiles = 0, rootFolders = 0;
    for (const auto &entry : c.items) {
        if (entry.second.parent != hfs::kHFSRootFolderID)
            continue;
        ++(entry.second.folder ? rootFolders : rootFiles);
    }
    auto compare = [&](uint64_t right, uint64_t stored, const char *text) {
        if (right == stored)
            return;
        c.fault(Severity::Minor, text);
        c.detail("(It should be " + std::to_string(right) + " instead of " + std::to_string(stored) + ")");
    };
    compare(c.fileCount, mdb.drFilCnt, "Invalid volume file count");
    compare(c.folderCount ? c.folderCount - 1 : 0, mdb.drDirCnt, "Invalid volume directory count");
    compare(rootFiles, mdb.drNmFls, "Invalid volume file count");
    compare(rootFolders, mdb.drNmRtDirs, "Invalid volume directory count");
    compare(c.totalBlocks - ownedCount, mdb.drFreeBks, "Invalid volume free block count");
    if (mdb.drNxtCNID <= c.maxCnid)
        compare(uint64_t(c.maxCnid) + 1, mdb.drNxtCNID, "Invalid volume next catalog ID");
}

} // namespace hfscheck::detail
