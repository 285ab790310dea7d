// The new catalog's leaf records: every folder and file kept and a thread for each, in the
// volume's key order, written straight from the record store into the tree.
//
// Reads: d.items (names and data in the record store), d.keyOrder. Builds: d.leafOrder, where 2i
// stands for item i's record and 2i + 1 for its thread (keyed by its CNID, an empty name). Where
// the unique-name check left the items in key order, the threads (in CNID order) are merged into
// it; otherwise every key is sorted again. Two equal keys fail the pass. Frees: d.keyOrder.
#include "ClassicEngine.h"
#include "EngineContext.h"
#include "RadixSort.h"
#include "SortKeys.h"

using hfs::put16;
using hfs::put32;

namespace catalogengine {

namespace {

using Item = Context::Item;

// Every key sorted again: each item's record and thread.
bool sortAllKeys(Context &d) {
    const auto &items = d.items;
    SortKeys keys(d.caseSensitive);
    size_t units = 0;
    for (const auto &it : items)
        units += it.nameUnits;
    keys.reserve(items.size() * 2, units);
    for (const auto &it : items) {
        keys.add(it.parent, d.nameOf(it));
        keys.add(it.cnid, std::u16string_view());
    }
    // Equal keys are refused below; their order does not matter.
    d.leafOrder = keys.sortedIndices([](quint32 a, quint32 b) { return a < b; });
    for (size_t i = 1; i < d.leafOrder.size(); ++i)
        if (keys.compare(d.leafOrder[i - 1], d.leafOrder[i]) >= 0)
            return false;
    return true;
}

// A name that folds to nothing: its key equals the thread key of its parent.
bool foldsEmpty(const Context &d, const Item &it) {
    if (d.caseSensitive)
        return it.nameUnits == 0;
    for (char16_t u : d.nameOf(it))
        if (hfs::foldCase(uint16_t(u)))
            return false;
    return true;
}

} // namespace

bool orderLeafRecords(Context &d) {
    const auto &items = d.items;
    std::vector<quint32> keyOrder;
    keyOrder.swap(d.keyOrder);
    d.leafOrder.clear();
    if (keyOrder.size() != items.size())
        return sortAllKeys(d);
    // Threads by CNID; a thread's key (CNID, no name) comes before every record keyed under that
    // CNID as parent.
    std::vector<quint64> threads;
    threads.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        threads.push_back(quint64(items[i].cnid) << 32 | i);
    radixSort(threads, 32, 64);
    for (size_t i = 1; i < threads.size(); ++i)
        if (threads[i] >> 32 == threads[i - 1] >> 32)
            return false;
    d.leafOrder.reserve(items.size() * 2);
    size_t r = 0, t = 0;
    while (r < keyOrder.size() || t < threads.size()) {
        if (r < keyOrder.size() && t < threads.size()) {
            const Item &rec = items[keyOrder[r]];
            const quint32 cnid = quint32(threads[t] >> 32);
            if (cnid == rec.parent && foldsEmpty(d, rec))
                return false;
            if (cnid <= rec.parent)
                d.leafOrder.push_back(2 * quint32(threads[t++]) + 1);
            else
                d.leafOrder.push_back(2 * keyOrder[r++]);
        } else if (r < keyOrder.size()) {
            d.leafOrder.push_back(2 * keyOrder[r++]);
        } else {
            d.leafOrder.push_back(2 * quint32(threads[t++]) + 1);
        }
    }
    return true;
}

btree::TreeSpec catalogTreeSpec(const Context &d) {
    btree::TreeSpec spec;
    // The catalog fork's size (as far as its extents were found) decides the node count.
    spec.nodeSize = d.catNodeSize;
    spec.totalNodes = quint32(d.catFork.bytes() / d.catNodeSize);
    spec.maxKeyLength = 516;
    spec.keyCompareType = d.catCompareType;
    spec.attributes = d.catAttributes | hfs::kBTBigKeysMask | hfs::kBTVariableIndexKeysMask;
    spec.clumpSize = d.catClump;
    if (d.classic) {
        // Plain HFS: one-byte key lengths, fixed-size index keys, no header fields past the counts.
        spec.maxKeyLength = hfs::kHFSCatalogKeyMaximumLength;
        spec.keyCompareType = 0;
        spec.attributes = 0;
        spec.clumpSize = 0;
    }
    spec.fillLimit = btree::defaultFillLimit(spec.nodeSize);
    return spec;
}

void feedCatalog(const Context &d, btree::TreeBuilder &builder, bool lengthsOnly) {
    char buf[1024];
    if (lengthsOnly && !d.classic) {
        // A counting builder reads a record's length and its key length field alone.
        for (const quint32 k : d.leafOrder) {
            const Item &it = d.items[k / 2];
            const quint32 n = k % 2 == 0 ? 8 + 2 * quint32(it.nameUnits) + it.dataLength : 18 + 2 * quint32(it.nameUnits);
            put16(buf, k % 2 == 0 ? uint16_t(6 + 2 * it.nameUnits) : 6);
            if (!builder.add(buf, n))
                return;
        }
        return;
    }
    const std::vector<quint32> &order = d.leafOrder;
    for (size_t at = 0; at < order.size(); ++at) {
        // The items come in key order: theirs, then their names and data, are fetched ahead.
        if (at + 2 * kAhead < order.size())
            __builtin_prefetch(&d.items[order[at + 2 * kAhead] / 2]);
        if (at + kAhead < order.size()) {
            const quint32 ahead = order[at + kAhead];
            const Item &it = d.items[ahead / 2];
            d.prefetch(it, ahead % 2 == 0 ? it.dataLength : 0);
        }
        const quint32 k = order[at];
        size_t n = 0;
        if (d.classic) {
            n = classicengine::leafRecord(d, k, buf);
        } else {
            const Item &it = d.items[k / 2];
            const std::u16string_view name = d.nameOf(it);
            const int units = int(name.size());
            char *p = buf;
            if (k % 2 == 0) {
                put16(p, uint16_t(6 + 2 * units));
                put32(p + 2, it.parent);
                put16(p + 6, uint16_t(units));
                p += 8;
            } else {
                put16(p, 6);
                put32(p + 2, it.cnid);
                put16(p + 6, 0);
                put16(p + 8, uint16_t(it.type + 2));
                put16(p + 10, 0);
                put32(p + 12, it.parent);
                put16(p + 16, uint16_t(units));
                p += 18;
            }
            for (int u = 0; u < units; ++u, p += 2)
                put16(p, uint16_t(name[size_t(u)]));
            if (k % 2 == 0) {
                std::memcpy(p, d.dataOf(it), it.dataLength);
                p += it.dataLength;
            }
            n = size_t(p - buf);
        }
        if (!builder.add(buf, quint32(n)))
            return;
    }
}

} // namespace catalogengine
