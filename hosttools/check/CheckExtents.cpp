// Extents overflow file: key rules, the records (collected by file and fork for the later passes),
// a tolerant early read of them (the catalog and the other special files may continue there before
// the tree itself has been checked), and the rules every HFS Plus extent record a fork uses obeys.
//
// A fork's extents are its own record's eight descriptors, then the overflow record whose key
// starts where they end and every record after it for the same file and fork. A descriptor is
// invalid when it starts past the volume, reaches its last block, starts at block 0, has a start but
// no length, or follows an empty one; the fork then ends before it.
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
    hfs::ExtentList list(8);
    for (int i = 0; i < 8; ++i)
        list[i] = {hfs::be32(rec + kExtentKeySize + 8 * i), hfs::be32(rec + kExtentKeySize + 8 * i + 4)};
    c.overflow[uint64_t(fileId) << 8 | forkType].push_back({start, std::move(list)});
}

struct ExtentRules : KeyRules {
    size_t keySize(const uint8_t *rec, size_t recLen, bool) const override {
        return recLen >= kExtentKeySize && hfs::be16(rec) == 10 ? kExtentKeySize : 0;
    }
    int compare(const uint8_t *a, const uint8_t *b) const override {
        return hfs::compareExtentKeys(hfs::be32(a + 4), a[2], hfs::be32(a + 8), hfs::be32(b + 4), b[2],
                                      hfs::be32(b + 8));
    }
    const char *recordFault(const uint8_t *rec, size_t len, bool leaf) const override {
        if (len < 2 || hfs::be16(rec) != 10)
            return "Invalid key length";
        if (kExtentKeySize + (leaf ? kExtentRecordSize : 4) > len)
            return "Invalid node structure";
        return nullptr;
    }
    unsigned maxKeyLength() const override { return 10; }
    // A record's contents are judged only when a fork uses it.
    void leafRecord(Context &c, const uint8_t *rec, size_t, size_t, uint32_t) override { addRecord(c, rec); }
};

// Appends a record's valid descriptors; false at the first invalid one.
bool takeDescriptors(const Context &c, const hfs::Extent *d, ForkBlocks &out) {
    const uint32_t n = c.totalBlocks;
    bool ended = false;
    for (int i = 0; i < 8; ++i) {
        const uint32_t start = d[i].startBlock, count = d[i].blockCount;
        if (count == 0) {
            if (start != 0)
                return false;
            ended = true;
            continue;
        }
        if (ended || start == 0 || start >= n || count >= n - start)
            return false;
        out.extents.push_back(d[i]);
        out.blocks += count;
    }
    return true;
}

} // namespace

ForkBlocks forkBlocks(Context &c, uint32_t fileId, uint8_t forkType, const uint8_t *descriptors,
                      bool overflow) {
    hfs::Extent own[8];
    for (int i = 0; i < 8; ++i)
        own[i] = {hfs::be32(descriptors + 8 * i), hfs::be32(descriptors + 8 * i + 4)};
    ForkBlocks b;
    if (!takeDescriptors(c, own, b)) {
        b.invalid = true;
        return b;
    }
    if (!overflow)
        return b;
    const auto it = c.overflow.find(uint64_t(fileId) << 8 | forkType);
    if (it == c.overflow.end())
        return b;
    const auto &records = it->second;
    size_t from = 0;
    while (from < records.size() && records[from].first != b.blocks)
        ++from;
    for (size_t i = from; i < records.size(); ++i) {
        if (records[i].second.size() != 8 || !takeDescriptors(c, records[i].second.data(), b)) {
            b.invalid = true;
            return b;
        }
    }
    return b;
}

ForkBlocks forkBlocks(Context &c, uint32_t fileId, uint8_t forkType, const hfs::HFSPlusForkData &fd,
                      bool overflow) {
    uint8_t raw[64];
    for (int i = 0; i < 8; ++i) {
        hfs::put32(raw + 8 * i, fd.extents[i].startBlock);
        hfs::put32(raw + 8 * i + 4, fd.extents[i].blockCount);
    }
    return forkBlocks(c, fileId, forkType, raw, overflow);
}

void checkExtentsFile(Context &c) {
    c.overflow.clear();
    ExtentRules rules;
    walkTree(c, c.extents, rules);
    // The bad block file counts only on a volume that says it has spared blocks.
    constexpr uint32_t kVolumeSparedBlocksMask = 0x0200;
    if (c.vh.attributes & kVolumeSparedBlocksMask) {
        const uint8_t none[64] = {};
        const ForkBlocks b = forkBlocks(c, hfs::kHFSBadBlockFileID, hfs::kHFSDataForkType, none);
        if (b.invalid)
            c.stopAt(Severity::Fatal, "Invalid extent entry", hfs::kHFSBadBlockFileID, 0);
        Fork f;
        f.fileId = hfs::kHFSBadBlockFileID;
        f.extents = b.extents;
        c.specialForks.push_back(std::move(f));
    }
}

void forEachLeafRecordTolerantly(const BTree &t, const std::function<void(const uint8_t *, size_t)> &take) {
    uint32_t node = t.header.firstLeafNode;
    for (uint32_t guard = 0; node && node < t.nodeCount && guard < t.nodeCount; ++guard) {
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
        std::stable_sort(entry.second.begin(), entry.second.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
}

} // namespace hfscheck::detail
