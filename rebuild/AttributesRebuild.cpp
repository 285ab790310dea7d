// The extended attributes tree of the rebuilt volume: the records of the old tree that belong to
// a folder or file the new catalog keeps, one per key, in the key order of the published format
// (file ID, name code unit by code unit, start block), built by the one B-tree builder.
//
// An attribute whose value lives in a fork keeps its fork record and extents records only when
// every extent is found, lies inside the volume and holds blocks no other fork holds: a value is
// kept whole or not at all. Those blocks are claimed in the new allocation bitmap after every
// file's forks.
//
// Reads: d.attrRecords (their bytes in d.attrBytes), d.items' CNIDs, the new and old bitmaps.
// Builds: d.attrLeafRecords (the records kept, in key order), d.attrOwners, d.securityOwners, the
// attribute forks' blocks in d.newBitmap. Records are sorted as indices; their bytes stay where
// the scan put them. Frees: nothing.
#include "EngineContext.h"

#include <algorithm>

using namespace catalogengine;
using hfs::be16;
using hfs::be32;

namespace {

using Impl = Context;

constexpr quint32 kAttrInlineData = 0x10;
constexpr quint32 kAttrForkData = 0x20;
constexpr quint32 kAttrExtents = 0x30;
constexpr quint16 kMaxAttrKeyLength = 266;
const std::u16string kSecurityName = u"com.apple.system.Security";

// The name's units of a record (big-endian, in its key).
const char *nameOf(const Impl &d, const AttributeRecord &r) {
    return d.attrBytes.at(r.at) + 14;
}

int compareKeys(const Impl &d, const AttributeRecord &a, const AttributeRecord &b) {
    if (a.fileID != b.fileID)
        return a.fileID < b.fileID ? -1 : 1;
    // Code unit by code unit, a prefix first.
    const char *na = nameOf(d, a), *nb = nameOf(d, b);
    for (size_t i = 0; i < a.nameUnits && i < b.nameUnits; ++i) {
        const quint16 x = be16(na + 2 * i), y = be16(nb + 2 * i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.nameUnits != b.nameUnits)
        return a.nameUnits < b.nameUnits ? -1 : 1;
    if (a.startBlock != b.startBlock)
        return a.startBlock < b.startBlock ? -1 : 1;
    return 0;
}

bool sameName(const Impl &d, const AttributeRecord &a, const AttributeRecord &b) {
    return a.nameUnits == b.nameUnits && std::memcmp(nameOf(d, a), nameOf(d, b), 2 * size_t(a.nameUnits)) == 0;
}

// The data of a record (after its key).
const uint8_t *dataOf(const Impl &d, const AttributeRecord &r) {
    const char *bytes = d.attrBytes.at(r.at);
    return reinterpret_cast<const uint8_t *>(bytes) + 2 + be16(bytes);
}

void addExtents(const uint8_t *raw, std::vector<hfs::Extent> *out, bool *full) {
    size_t n = 0;
    for (int i = 0; i < 8; ++i) {
        const quint32 count = be32(raw + 8 * i + 4);
        if (count == 0)
            break;
        out->push_back({be32(raw + 8 * i), count});
        ++n;
    }
    *full = n == 8;
}

bool isSet(const std::vector<uint8_t> &bits, quint64 b) {
    return bits[b / 8] & (0x80 >> (b % 8));
}

} // namespace

namespace catalogengine {

void keepAttributes(Impl &d) {
    d.attrLeafRecords.clear();
    d.attrOwners.clear();
    d.securityOwners.clear();
    if (d.attrFork.extents.empty())
        return;
    std::vector<quint32> kept; // sorted
    kept.reserve(d.items.size());
    for (const auto &it : d.items)
        kept.push_back(it.cnid);
    std::sort(kept.begin(), kept.end());

    // One record per key: a copy from a node in use beats one of unknown state.
    std::vector<quint32> recs;
    for (size_t i = 0; i < d.attrRecords.size(); ++i)
        if (std::binary_search(kept.begin(), kept.end(), d.attrRecords[i].fileID))
            recs.push_back(quint32(i));
    std::vector<quint32>().swap(kept);
    auto rec = [&](quint32 i) -> const AttributeRecord & { return d.attrRecords[i]; };
    std::stable_sort(recs.begin(), recs.end(), [&](quint32 a, quint32 b) {
        const int c = compareKeys(d, rec(a), rec(b));
        return c != 0 ? c < 0 : rec(a).trust > rec(b).trust;
    });
    recs.erase(std::unique(recs.begin(), recs.end(),
                           [&](quint32 a, quint32 b) { return compareKeys(d, rec(a), rec(b)) == 0; }),
               recs.end());

    // Attribute by attribute (the records of one file ID and name are adjacent now).
    for (size_t i = 0; i < recs.size();) {
        size_t j = i;
        while (j < recs.size() && rec(recs[j]).fileID == rec(recs[i]).fileID && sameName(d, rec(recs[j]), rec(recs[i])))
            ++j;
        const AttributeRecord &head = rec(recs[i]);
        bool keep = false;
        size_t last = i + 1;
        if (head.startBlock == 0 && head.type == kAttrInlineData) {
            keep = true;
        } else if (head.startBlock == 0 && head.type == kAttrForkData) {
            const uint8_t *fork = dataOf(d, head) + 8;
            const quint64 totalBlocks = be32(fork + 12);
            std::vector<hfs::Extent> ext;
            bool full = false;
            addExtents(fork + 16, &ext, &full);
            quint64 have = 0;
            for (const auto &e : ext)
                have += e.blockCount;
            // Extents records continue the fork where the extents so far end.
            while (full && have < totalBlocks && last < j && rec(recs[last]).type == kAttrExtents &&
                   rec(recs[last]).startBlock == have) {
                const size_t before = ext.size();
                addExtents(dataOf(d, rec(recs[last])) + 8, &ext, &full);
                for (size_t e = before; e < ext.size(); ++e)
                    have += ext[e].blockCount;
                ++last;
            }
            keep = have == totalBlocks && hfs::be64(fork) <= have * d.blockSize;
            // Inside the volume, on blocks no other fork holds (nor the value itself twice).
            std::vector<quint64> blocks;
            for (const auto &e : ext) {
                if (!keep || quint64(e.startBlock) + e.blockCount > d.totalBlocks) {
                    keep = false;
                    break;
                }
                for (quint64 b = e.startBlock; keep && b < quint64(e.startBlock) + e.blockCount; ++b) {
                    keep =
                        !isSet(d.newBitmap, b) && (head.trust >= 2 || d.oldBitmap.isEmpty() ||
                                                   (uint8_t(d.oldBitmap.at(int(b / 8))) & (0x80 >> (b % 8))));
                    if (keep) {
                        d.newBitmap[b / 8] |= uint8_t(0x80 >> (b % 8));
                        blocks.push_back(b);
                    }
                }
            }
            if (!keep) {
                for (quint64 b : blocks)
                    d.newBitmap[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
            }
        }
        if (keep) {
            d.attrLeafRecords.insert(d.attrLeafRecords.end(), recs.begin() + long(i), recs.begin() + long(last));
            d.attrOwners.push_back(head.fileID);
            if (head.nameUnits == kSecurityName.size()) {
                bool security = true;
                for (size_t u = 0; u < kSecurityName.size() && security; ++u)
                    security = be16(nameOf(d, head) + 2 * u) == kSecurityName[u];
                if (security)
                    d.securityOwners.push_back(head.fileID);
            }
        }
        i = j;
    }
    // Attributes come in file ID order: the owner lists are sorted already; one entry each.
    d.attrOwners.erase(std::unique(d.attrOwners.begin(), d.attrOwners.end()), d.attrOwners.end());
    d.securityOwners.erase(std::unique(d.securityOwners.begin(), d.securityOwners.end()), d.securityOwners.end());
}

btree::TreeSpec attributesTreeSpec(const Impl &d) {
    btree::TreeSpec spec;
    spec.nodeSize = d.attrNodeSize;
    spec.totalNodes = quint32(d.attrFork.bytes() / d.attrNodeSize);
    spec.maxKeyLength = kMaxAttrKeyLength;
    spec.btreeType = d.attrBTreeType;
    spec.keyCompareType = d.attrCompareType;
    spec.attributes = d.attrAttributes | hfs::kBTBigKeysMask | hfs::kBTVariableIndexKeysMask;
    spec.clumpSize = d.attrClump;
    spec.fillLimit = 0;
    return spec;
}

void feedAttributes(const Impl &d, btree::TreeBuilder &builder) {
    for (quint32 i : d.attrLeafRecords) {
        const AttributeRecord &r = d.attrRecords[i];
        if (!builder.add(d.attrBytes.at(r.at), r.length))
            return;
    }
}

} // namespace catalogengine
