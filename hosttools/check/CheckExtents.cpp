// Extents overflow file: key rules, the records (collected by file and fork for the later passes),
// and a tolerant early read of the catalog's own overflow extents, needed to open the catalog
// before the extents tree itself has been checked.
#include "CheckContext.h"

#include <algorithm>

namespace hfscheck::detail {

namespace {

constexpr size_t kExtentKeySize = 12; // keyLength(2) forkType(1) pad(1) fileID(4) startBlock(4)
constexpr size_t kExtentRecordSize = 64;

void addRecord(Context &c, const uint8_t *rec) {
    const uint8_t forkType = rec[2];
    const uint32_t fileId = hfs::be32(rec + 4);
    const uint32_t start = hfs::be32(rec + 8);
    hfs::ExtentList list;
    for (int i = 0; i < 8; ++i) {
        const uint32_t s = hfs::be32(rec + kExtentKeySize + 8 * i);
        const uint32_t n = hfs::be32(rec + kExtentKeySize + 8 * i + 4);
        if (n == 0)
            break;
        list.push_back({s, n});
    }
    c.overflow[uint64_t(fileId) << 8 | forkType].push_back({start, list});
}

struct ExtentRules : KeyRules {
    size_t keySize(const uint8_t *rec, size_t recLen, bool) const override {
        return recLen >= kExtentKeySize && hfs::be16(rec) == 10 ? kExtentKeySize : 0;
    }
    int compare(const uint8_t *a, const uint8_t *b) const override {
        return hfs::compareExtentKeys(hfs::be32(a + 4), a[2], hfs::be32(a + 8), hfs::be32(b + 4), b[2],
                                      hfs::be32(b + 8));
    }
    void leafRecord(Context &c, const uint8_t *rec, size_t, size_t recLen, uint32_t node) override {
        const uint8_t forkType = rec[2];
        if (recLen < kExtentKeySize + kExtentRecordSize ||
            (forkType != hfs::kHFSDataForkType && forkType != hfs::kHFSResourceForkType)) {
            c.nodeFault(Severity::Major, "Invalid extent entry", hfs::kHFSExtentsFileID, node);
            c.stop();
        }
        if (!extentRecordTidy(rec + kExtentKeySize))
            c.nodeFault(Severity::Major, "Invalid extent entry", hfs::kHFSExtentsFileID, node);
        for (int i = 0; i < 8; ++i) {
            const uint32_t start = hfs::be32(rec + kExtentKeySize + 8 * i);
            const uint32_t count = hfs::be32(rec + kExtentKeySize + 8 * i + 4);
            if (uint64_t(start) + count > c.totalBlocks) {
                c.nodeFault(Severity::Major, "Invalid extent entry", hfs::kHFSExtentsFileID, node);
                break;
            }
        }
        addRecord(c, rec);
    }
};

} // namespace

void checkExtentsFile(Context &c) {
    c.overflow.clear();
    c.overflowClaimed.clear();
    ExtentRules rules;
    walkTree(c, c.extents, rules);
}

// Overflow records that no fork continues in: their blocks belong to nothing.
void checkOrphanedOverflow(Context &c) {
    for (const auto &entry : c.overflow) {
        const uint32_t fileId = uint32_t(entry.first >> 8);
        if (fileId == hfs::kHFSBadBlockFileID || c.overflowClaimed.count(entry.first))
            continue;
        c.fault(Severity::Major, "Orphaned extent record (id = " + std::to_string(fileId) + ")");
    }
}

void forEachLeafRecordTolerantly(const BTree &t, const std::function<void(const uint8_t *, size_t)> &take) {
    uint32_t node = t.header.firstLeafNode;
    for (uint32_t guard = 0; node && node < t.header.totalNodes && guard < t.header.totalNodes; ++guard) {
        const uint8_t *n = t.node(node);
        const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n);
        if (nd.kind != hfs::kBTLeafNode || 14 + 2 * (size_t(nd.numRecords) + 1) > t.nodeSize)
            break;
        for (unsigned i = 0; i < nd.numRecords; ++i) {
            const uint16_t off = hfs::be16(n + t.nodeSize - 2 * (i + 1));
            if (off >= 14 && off < t.nodeSize)
                take(n + off, t.nodeSize - off);
        }
        node = nd.fLink;
    }
}

// The overflow records as far as the leaf chain can be followed, before the tree is checked.
void readOverflowTolerantly(Context &c) {
    c.overflow.clear();
    forEachLeafRecordTolerantly(c.extents, [&](const uint8_t *rec, size_t length) {
        if (length >= kExtentKeySize + kExtentRecordSize && hfs::be16(rec) == 10)
            addRecord(c, rec);
    });
    for (auto &entry : c.overflow)
        std::sort(entry.second.begin(), entry.second.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
}

} // namespace hfscheck::detail
