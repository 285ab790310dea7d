// The extended attributes tree of the rebuilt volume: the records of the old tree that belong to
// a folder or file the new catalog keeps, one per key, in the key order of the published format
// (file ID, name code unit by code unit, start block), built by the one B-tree builder.
//
// An attribute whose value lives in a fork keeps its fork record and extents records only when
// every extent is found, lies inside the volume and holds blocks no other fork holds: a value is
// kept whole or not at all. Those blocks are claimed in the new allocation bitmap after every
// file's forks.
#include "BTreeImage.h"
#include "CatalogEngineImpl.h"

#include <algorithm>

using namespace catalogengine;
using hfs::be16;
using hfs::be32;

namespace {

using Impl = CatalogRebuild::Impl;

constexpr quint32 kAttrInlineData = 0x10;
constexpr quint32 kAttrForkData = 0x20;
constexpr quint32 kAttrExtents = 0x30;
constexpr quint16 kMaxAttrKeyLength = 266;
const std::u16string kSecurityName = u"com.apple.system.Security";

int compareKeys(const AttributeRecord &a, const AttributeRecord &b) {
    if (a.fileID != b.fileID)
        return a.fileID < b.fileID ? -1 : 1;
    const int c = a.name.compare(b.name); // code unit by code unit, a prefix first
    if (c != 0)
        return c < 0 ? -1 : 1;
    if (a.startBlock != b.startBlock)
        return a.startBlock < b.startBlock ? -1 : 1;
    return 0;
}

// The data of a record (after its key).
const uint8_t *dataOf(const AttributeRecord &r) {
    return reinterpret_cast<const uint8_t *>(r.bytes.constData()) + 2 + be16(r.bytes.constData());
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
    std::vector<const AttributeRecord *> recs;
    for (const auto &r : d.attrRecords)
        if (std::binary_search(kept.begin(), kept.end(), r.fileID))
            recs.push_back(&r);
    std::stable_sort(recs.begin(), recs.end(), [](const AttributeRecord *a, const AttributeRecord *b) {
        const int c = compareKeys(*a, *b);
        return c != 0 ? c < 0 : a->trust > b->trust;
    });
    recs.erase(std::unique(recs.begin(), recs.end(),
                           [](const AttributeRecord *a, const AttributeRecord *b) {
                               return compareKeys(*a, *b) == 0;
                           }),
               recs.end());

    // Attribute by attribute (the records of one file ID and name are adjacent now).
    std::vector<const AttributeRecord *> out;
    for (size_t i = 0; i < recs.size();) {
        size_t j = i;
        while (j < recs.size() && recs[j]->fileID == recs[i]->fileID && recs[j]->name == recs[i]->name)
            ++j;
        const AttributeRecord &head = *recs[i];
        bool keep = false;
        size_t last = i + 1;
        if (head.startBlock == 0 && head.type == kAttrInlineData) {
            keep = true;
        } else if (head.startBlock == 0 && head.type == kAttrForkData) {
            const uint8_t *fork = dataOf(head) + 8;
            const quint64 totalBlocks = be32(fork + 12);
            std::vector<hfs::Extent> ext;
            bool full = false;
            addExtents(fork + 16, &ext, &full);
            quint64 have = 0;
            for (const auto &e : ext)
                have += e.blockCount;
            // Extents records continue the fork where the extents so far end.
            while (full && have < totalBlocks && last < j && recs[last]->type == kAttrExtents &&
                   recs[last]->startBlock == have) {
                const size_t before = ext.size();
                addExtents(dataOf(*recs[last]) + 8, &ext, &full);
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
            out.insert(out.end(), recs.begin() + long(i), recs.begin() + long(last));
            d.attrOwners.insert(head.fileID);
            if (head.name == kSecurityName)
                d.securityOwners.insert(head.fileID);
        }
        i = j;
    }
    for (const AttributeRecord *r : out)
        d.attrLeafRecords.push_back(r->bytes);
}

QByteArray buildAttributesTree(const Impl &d, QString *error) {
    btree::TreeSpec spec;
    spec.nodeSize = d.attrNodeSize;
    spec.totalNodes = quint32(d.attrFork.bytes() / d.attrNodeSize);
    spec.maxKeyLength = kMaxAttrKeyLength;
    spec.btreeType = d.attrBTreeType;
    spec.keyCompareType = d.attrCompareType;
    spec.attributes = d.attrAttributes | hfs::kBTBigKeysMask | hfs::kBTVariableIndexKeysMask;
    spec.clumpSize = d.attrClump;
    spec.fillLimit = 0;
    btree::TreeInfo info;
    return btree::buildTree(d.attrLeafRecords, spec, &info, error);
}

} // namespace catalogengine
