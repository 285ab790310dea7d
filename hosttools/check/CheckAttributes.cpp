// Extended attributes file: key rules (file ID, name, start block), record kinds, the extents of
// attribute forks (counted as used by the bitmap pass), each fork's size, and the has-attributes and
// has-security flags of the catalog's records against the attributes they own.
#include "CheckContext.h"

#include <set>

namespace hfscheck::detail {

namespace {

constexpr uint32_t kAttrInlineData = 0x10;
constexpr uint32_t kAttrForkData = 0x20;
constexpr uint32_t kAttrExtents = 0x30;
constexpr size_t kAttrKeyHeader = 14; // keyLength, pad, fileID, startBlock, name length
const std::u16string kSecurityName = u"com.apple.system.Security";
const std::u16string kFirstLinkName = u"com.apple.system.hfs.firstlink";

// The name's UTF-16 units are stored big-endian and converted one by one. The length is not
// checked here, so the record must have passed recordFault first.
std::u16string keyName(const uint8_t *rec) {
    const size_t n = hfs::be16(rec + 12);
    std::u16string s(n, u'\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char16_t(hfs::be16(rec + kAttrKeyHeader + 2 * i));
    return s;
}

// The rules and state the tree walk uses for this file. The walk judges a node with recordFault
// before it compares keys, then passes leaf records on in key order. That order puts a fork record
// ahead of its extents records, so one open attribute is enough to follow.
struct AttributeRules : KeyRules {
    // The attribute whose fork is being followed: its owner, name, size and blocks found so far.
    struct Open {
        bool active = false;
        uint32_t owner = 0;
        std::u16string name;
        uint64_t logicalSize = 0;
        uint32_t totalBlocks = 0;
        // Also the start block that the next extents record of this attribute must carry.
        uint64_t blocks = 0;
    } open;
    std::set<uint32_t> owners, secured; // CNIDs with attributes, with an access control list

    // The result includes the two bytes of the length field, so the record's data begins at rec
    // plus this size; 0 means a malformed key. A four-letter name needs a key length of 12 + 8 =
    // 20 and gives 22.
    size_t keySize(const uint8_t *rec, size_t recLen, bool index) const override {
        if (recLen < kAttrKeyHeader)
            return 0;
        const size_t keyLength = hfs::be16(rec);
        const size_t nameLength = hfs::be16(rec + 12);
        if (keyLength < 12 || nameLength > 127 || keyLength + 2 > recLen)
            return 0;
        // An index key may be longer than its name needs, as fixed-length keys are padded; a leaf
        // key must fit exactly.
        if (index ? 12 + 2 * nameLength > keyLength : 12 + 2 * nameLength != keyLength)
            return 0;
        return keyLength + 2;
    }

    // Orders by file ID, then name, then start block, although the start block lies before the
    // name in the key. Names compare by plain code units without case folding, and a name that
    // begins another sorts before it.
    int compare(const uint8_t *a, const uint8_t *b) const override {
        const uint32_t fa = hfs::be32(a + 4), fb = hfs::be32(b + 4);
        if (fa != fb)
            return fa < fb ? -1 : 1;
        const size_t na = hfs::be16(a + 12), nb = hfs::be16(b + 12);
        for (size_t i = 0; i < na && i < nb; ++i) {
            const uint16_t ca = hfs::be16(a + kAttrKeyHeader + 2 * i),
                           cb = hfs::be16(b + kAttrKeyHeader + 2 * i);
            if (ca != cb)
                return ca < cb ? -1 : 1;
        }
        if (na != nb)
            return na < nb ? -1 : 1;
        const uint32_t sa = hfs::be32(a + 8), sb = hfs::be32(b + 8);
        return sa == sb ? 0 : (sa < sb ? -1 : 1);
    }

    const char *recordFault(const uint8_t *rec, size_t len, bool leaf) const override {
        if (len < kAttrKeyHeader)
            return "Invalid node structure";
        const size_t keyLength = hfs::be16(rec), nameLength = hfs::be16(rec + 12);
        if (nameLength > 127 || keyLength < 12 + 2 * nameLength)
            return "Invalid node structure";
        // Behind the key there must be at least four bytes: the child link in an index node, the
        // record type in a leaf.
        if (2 + keyLength + 4 > len)
            return "Invalid key length";
        if (!leaf)
            return nullptr;
        const uint8_t *d = rec + 2 + keyLength;
        const size_t dlen = len - 2 - keyLength;
        switch (hfs::be32(d)) {
        case kAttrInlineData:
            // Sixteen bytes precede the inline data, so a value of 10 bytes needs 26. The sum is
            // made in 64 bits, as a huge stored size could wrap a 32-bit one and pass.
            return dlen < 16 || 16 + uint64_t(hfs::be32(d + 12)) > dlen ? "Invalid node structure" : nullptr;
        case kAttrForkData:
            // Eight bytes of type and reserved space, then an 80-byte fork: size, clump size,
            // block count and eight extents. An extents record has just the eight extents after
            // them, hence 72.
            return dlen < 88 ? "Invalid node structure" : nullptr;
        case kAttrExtents:
            return dlen < 72 ? "Invalid node structure" : nullptr;
        // An unknown type passes here, where a fault would end the walk; leafRecord reports it and
        // goes on.
        default:
            return nullptr;
        }
    }

    // The fixed 12 bytes plus 127 name units of two bytes each: 12 + 254 = 266.
    unsigned maxKeyLength() const override { return 266; }

    // An attribute's fork ends: its size in the fork record against the blocks found.
    void close(Context &c) {
        // Clearing active makes a repeated call harmless, so callers need not know whether a fork
        // is open.
        if (!open.active)
            return;
        open.active = false;
        const CatalogItem *item = c.items.get(open.owner);
        const std::string what =
            "attribute " + u16ToUtf8(open.name) + " of file " +
            (item ? u16ToUtf8(c.name(item->name)) : "id = " + std::to_string(open.owner));
        if (open.blocks != open.totalBlocks) {
            c.fault(Severity::Major, "Incorrect block count for " + what);
            c.shouldBe(open.blocks, open.totalBlocks);
        } else if (open.logicalSize > uint64_t(open.totalBlocks) * c.blockSize) {
            // Only a size beyond the allocated blocks is a fault: with 3 blocks of 4096 bytes,
            // 12288 still fits and 12289 does not.
            c.fault(Severity::Major, "Incorrect size for " + what);
            c.shouldBe(uint64_t(open.totalBlocks) * c.blockSize, open.logicalSize);
        }
    }

    // The valid extents of a fork or extents record; an invalid one ends the check.
    void takeExtents(Context &c, uint32_t owner, const uint8_t *descriptors, uint32_t node) {
        const ForkBlocks b = forkBlocks(c, owner, 0, descriptors, false);
        if (b.invalid)
            c.stopAt(Severity::Fatal, "Invalid extent entry", hfs::kHFSAttributesFileID, node);
        for (const hfs::Extent &e : b.extents)
            c.attributeExtents.push_back({owner, e});
        open.blocks += b.blocks;
    }

    void leafRecord(Context &c, const uint8_t *rec, size_t ks, size_t, uint32_t node) override {
        const uint8_t *d = rec + ks;
        const uint32_t type = hfs::be32(d);
        const uint32_t owner = hfs::be32(rec + 4);
        const uint32_t startBlock = hfs::be32(rec + 8);
        const std::u16string name = keyName(rec);
        // Must be worked out before close, which clears active.
        const bool sameAttribute = open.active && open.owner == owner && open.name == name;
        auto invalid = [&](const char *text, Severity s) {
            c.nodeFault(s, text, hfs::kHFSAttributesFileID, node);
            if (s == Severity::Fatal)
                c.stop();
        };
        // Anything but a continuation of the open attribute means its last extent has been seen,
        // so its totals can be judged now.
        if (type != kAttrExtents || !sameAttribute)
            close(c);
        switch (type) {
        case kAttrInlineData:
        case kAttrForkData:
            if (startBlock != 0)
                invalid("Invalid allocation block start", Severity::Fatal);
            break;
        case kAttrExtents:
            // Extents without their fork record are reported and skipped, so their blocks don't
            // reach attributeExtents.
            if (!sameAttribute) {
                invalid("Invalid attribute record", Severity::Major);
                return;
            }
            // Extents records must join without a gap: if 8 blocks have been found so far, the
            // next record must start at 8.
            if (startBlock != open.blocks)
                invalid("Invalid allocation block start", Severity::Fatal);
            break;
        default:
            invalid("Invalid attribute record", Severity::Major);
            return;
        }
        // The root folder and user files count; other reserved IDs are left out of the comparison
        // with the catalog's flags.
        if (owner >= hfs::kHFSFirstUserCatalogNodeID || owner == hfs::kHFSRootFolderID) {
            owners.insert(owner);
            if (name == kSecurityName)
                secured.insert(owner);
        }
        if (type == kAttrInlineData) {
            if (name == kFirstLinkName) {
                const uint32_t size = hfs::be32(d + 12);
                std::string value(reinterpret_cast<const char *>(d + 16), size);
                // The value is cut at its first zero byte. Without one, find gives npos and the
                // minimum keeps the full length.
                value.resize(std::min(value.find('\0'), value.size()));
                c.links.firstLinkAttributes[owner] = value;
            }
            return;
        }
        if (type == kAttrForkData) {
            // The fork starts at byte 8, with its block count 12 bytes in and its extents 16 bytes
            // in. The count of found blocks must be reset before takeExtents adds to it.
            open = {true, owner, name, hfs::be64(d + 8), hfs::be32(d + 8 + 12), 0};
            takeExtents(c, owner, d + 8 + 16, node);
        } else {
            takeExtents(c, owner, d + 8, node);
        }
    }

    // The last attribute has no record after it to close it.
    void afterWalk(Context &c) override { close(c); }
};

} // namespace

void checkAttributesFile(Context &c) {
    AttributeRules rules;
    walkTree(c, c.attributes, rules);
    // The flags of the catalog's records against the attributes they own.
    std::set<uint32_t> flagged, flaggedSecure;
    for (const CatalogEntry &e : c.entries) {
        const CatalogItem *item = c.items.get(e.cnid);
        if (!item)
            continue;
        if (item->flags & hfs::kHFSHasAttributesMask)
            flagged.insert(e.cnid);
        if (item->flags & hfs::kHFSHasSecurityMask)
            flaggedSecure.insert(e.cnid);
    }
    // The sets are compared by member and not by size, so a flag on the wrong file is a fault even
    // when the counts agree.
    if (rules.owners != flagged) {
        c.fault(Severity::Major, "Incorrect number of extended attributes");
        c.shouldBe(rules.owners.size(), flagged.size());
    }
    if (rules.secured != flaggedSecure) {
        c.fault(Severity::Major, "Incorrect number of Access Control Lists");
        c.shouldBe(rules.secured.size(), flaggedSecure.size());
    }
}

} // namespace hfscheck::detail
