// Extended attributes file: key rules (file ID, name, start block), record kinds, and the extents
// of attribute forks, which the bitmap pass counts as used.
#include "CheckContext.h"

namespace hfscheck::detail {

namespace {

constexpr uint32_t kAttrInlineData = 0x10;
constexpr uint32_t kAttrForkData = 0x20;
constexpr uint32_t kAttrExtents = 0x30;

struct AttributeRules : KeyRules {
    size_t keySize(const uint8_t *rec, size_t recLen, bool index) const override {
        if (recLen < 14)
            return 0;
        const size_t keyLength = hfs::be16(rec);
        const size_t nameLength = hfs::be16(rec + 12);
        if (keyLength < 12 || nameLength > 127 || keyLength + 2 > recLen)
            return 0;
        if (index ? 12 + 2 * nameLength > keyLength : 12 + 2 * nameLength != keyLength)
            return 0;
        return keyLength + 2;
    }

    int compare(const uint8_t *a, const uint8_t *b) const override {
        const uint32_t fa = hfs::be32(a + 4), fb = hfs::be32(b + 4);
        if (fa != fb)
            return fa < fb ? -1 : 1;
        const size_t na = hfs::be16(a + 12), nb = hfs::be16(b + 12);
        for (size_t i = 0; i < na && i < nb; ++i) {
            const uint16_t ca = hfs::be16(a + 14 + 2 * i), cb = hfs::be16(b + 14 + 2 * i);
            if (ca != cb)
                return ca < cb ? -1 : 1;
        }
        if (na != nb)
            return na < nb ? -1 : 1;
        const uint32_t sa = hfs::be32(a + 8), sb = hfs::be32(b + 8);
        return sa == sb ? 0 : (sa < sb ? -1 : 1);
    }

    void leafRecord(Context &c, const uint8_t *rec, size_t ks, size_t recLen, uint32_t node) override {
        const uint8_t *d = rec + ks;
        const size_t dlen = recLen - ks;
        const uint32_t type = dlen >= 4 ? hfs::be32(d) : 0;
        const uint32_t fileId = hfs::be32(rec + 4);
        const uint8_t *extents = nullptr;
        c.attributeOwners.push_back(fileId);
        if (type == kAttrInlineData) {
            if (dlen < 16 || 16 + size_t(hfs::be32(d + 12)) > dlen)
                c.nodeFault(Severity::Major, "Invalid record length", hfs::kHFSAttributesFileID, node);
            return;
        }
        if (type == kAttrForkData && dlen >= 8 + 80)
            extents = d + 8 + 16;
        else if (type == kAttrExtents && dlen >= 8 + 64)
            extents = d + 8;
        if (!extents) {
            c.nodeFault(Severity::Major, "Invalid attribute record", hfs::kHFSAttributesFileID, node);
            return;
        }
        for (int i = 0; i < 8; ++i) {
            const uint32_t start = hfs::be32(extents + 8 * i), count = hfs::be32(extents + 8 * i + 4);
            if (count == 0)
                break;
            if (uint64_t(start) + count > c.totalBlocks) {
                c.nodeFault(Severity::Major, "Invalid extent entry", hfs::kHFSAttributesFileID, node);
                return;
            }
            c.attributeExtents.push_back({fileId, {start, count}});
        }
    }
};

} // namespace

void checkAttributesFile(Context &c) {
    std::unordered_set<uint32_t> owners;
    if (c.attributes.present) {
        AttributeRules rules;
        walkTree(c, c.attributes, rules);
        // Every attribute belongs to a file or folder of the catalog.
        uint32_t last = 0;
        for (uint32_t owner : c.attributeOwners) {
            if (owner == last)
                continue;
            last = owner;
            owners.insert(owner);
            if (!c.items.count(owner))
                c.fault(Severity::Major, "Orphaned extended attribute (id = " + std::to_string(owner) + ")");
        }
    }
    // A file or folder says in its flags whether it has attributes.
    constexpr uint16_t kHasAttributesMask = 0x0004;
    for (const CatalogEntry &e : c.entries) {
        const CatalogItem *item = c.items.get(e.cnid);
        if (!item || item->parent != e.parent)
            continue; // a second record of one CNID
        const bool flagged = item->flags & kHasAttributesMask;
        const bool has = owners.count(e.cnid) != 0;
        if (flagged != has) {
            c.fault(Severity::Major, "Incorrect number of extended attributes");
            c.detail("(It should be " + std::to_string(int(has)) + " instead of " +
                     std::to_string(int(flagged)) + ")");
        }
    }
}

} // namespace hfscheck::detail
