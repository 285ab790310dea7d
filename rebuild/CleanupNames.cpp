// Clean-up: names. Names the system's verifier refuses in file and folder keys are given the
// names its repair gives: "." and ".." become "dot\r" and "dotdot\r" (with one of '0' to '~'
// appended when a sibling has that name already), and a name written with an older decomposition
// or with combining marks out of order is rewritten with those spots corrected (HfsNames.h). Then
// keys must be unique: a second child whose name equals another's in the volume's order keeps its
// record under a name made unique with its CNID, instead of being dropped. The item keeps its
// CNID, its place and its content; its thread is written from the new name. Plain HFS names (Mac
// Roman bytes) know the dot rule, and hold no colon: it separates a path's names, so no file whose
// name has one can be reached by its path (a colon becomes '/', which the system shows as ':').
//
// Reads: d.items' parents and names. Builds: new names (appended to the record store); the items
// in key order (d.keyOrder) when the last round of the unique-name check found no two keys equal,
// for the leaf records. Frees: the sort keys of each round.
#include "EngineContext.h"
#include "HfsNames.h"
#include "SortKeys.h"

#include <QString>
#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>

namespace catalogengine {

namespace {

using Item = Context::Item;

std::string macBytes(std::u16string_view n) {
    std::string b;
    for (char16_t c : n)
        b.push_back(char(uint8_t(c)));
    return b;
}

bool sameKey(const Context &d, quint32 parent, std::u16string_view a, std::u16string_view b) {
    if (d.classic) {
        const std::string x = macBytes(a), y = macBytes(b);
        return hfs::compareClassicCatalogKeys(parent, reinterpret_cast<const uint8_t *>(x.data()), x.size(), parent,
                                              reinterpret_cast<const uint8_t *>(y.data()), y.size()) == 0;
    }
    return hfs::compareCatalogKeys(parent, reinterpret_cast<const uint16_t *>(a.data()), a.size(), parent,
                                   reinterpret_cast<const uint16_t *>(b.data()), b.size(), d.caseSensitive) == 0;
}

} // namespace

void fixIllegalNames(Context &d) {
    if (d.classic) {
        for (auto &it : d.items) {
            const std::u16string_view name = d.nameOf(it);
            if (name.find(u':') == std::u16string_view::npos)
                continue;
            std::u16string slashed(name);
            std::replace(slashed.begin(), slashed.end(), u':', u'/');
            d.setName(it, slashed);
        }
    }
    std::set<quint32> dotParents;
    std::u16string fixed;
    d.forEachInStoreOrder([&](const quint32 i) {
        Item &it = d.items[i];
        if (it.cnid == hfs::kHFSRootFolderID)
            return;
        if (hfs::isDotName(d.nameOf(it)))
            dotParents.insert(it.parent);
        else if (!d.classic && hfs::fixLegacyDecomposition(d.nameOf(it), &fixed))
            d.setName(it, fixed);
    });
    if (dotParents.empty())
        return;
    // Names in the store never move: the sibling lists hold them in place.
    std::map<quint32, std::vector<std::u16string_view>> siblings;
    for (const auto &it : d.items)
        if (dotParents.count(it.parent) && !hfs::isDotName(d.nameOf(it)))
            siblings[it.parent].push_back(d.nameOf(it));
    for (auto &it : d.items) {
        if (it.cnid == hfs::kHFSRootFolderID || !hfs::isDotName(d.nameOf(it)))
            continue;
        auto &taken = siblings[it.parent];
        const bool single = it.nameUnits == 1;
        for (int attempt = 0;; ++attempt) {
            const std::u16string candidate = hfs::dotNameCandidate(single, attempt);
            if (candidate.empty())
                break; // every candidate taken: the duplicate-name rule makes it unique
            bool clash = false;
            for (std::u16string_view s : taken)
                clash = clash || sameKey(d, it.parent, s, candidate);
            if (clash)
                continue;
            d.setName(it, candidate);
            taken.push_back(d.nameOf(it));
            break;
        }
        if (hfs::isDotName(d.nameOf(it)))
            d.setName(it, hfs::dotNameCandidate(single, 0));
    }
}

void makeNamesUnique(Context &d) {
    auto &items = d.items;
    const bool cs = d.caseSensitive;
    const bool classic = d.classic;
    d.keyOrder.clear();
    // Plain HFS names are Mac Roman bytes (one a unit) of at most 31.
    const size_t maxName = classic ? hfs::kHFSMaxNameLength : 255;
    auto cmp = [&](const Item &a, const Item &b) {
        const std::u16string_view na = d.nameOf(a), nb = d.nameOf(b);
        if (classic) {
            const std::string ba = macBytes(na), bb = macBytes(nb);
            return hfs::compareClassicCatalogKeys(a.parent, reinterpret_cast<const uint8_t *>(ba.data()), ba.size(),
                                                  b.parent, reinterpret_cast<const uint8_t *>(bb.data()), bb.size());
        }
        return hfs::compareCatalogKeys(a.parent, reinterpret_cast<const uint16_t *>(na.data()), na.size(), b.parent,
                                       reinterpret_cast<const uint16_t *>(nb.data()), nb.size(), cs);
    };
    for (int round = 0; round < 16; ++round) {
        // HFS+ keys are folded once for the round; plain HFS volumes are small.
        SortKeys keys(cs);
        if (!classic) {
            size_t units = 0;
            for (const auto &it : items)
                units += it.nameUnits;
            keys.reserve(items.size(), units);
            keys.resize(items.size());
            d.forEachInStoreOrder([&](const quint32 i) {
                keys.set(i, items[i].parent, d.nameOf(items[i]));
            });
        }
        auto cmpAt = [&](size_t a, size_t b) { return classic ? cmp(items[a], items[b]) : keys.compare(a, b); };
        auto tie = [&](size_t a, size_t b) {
            return std::make_tuple(bool(items[a].reparented), -int(items[a].trust), items[a].cnid) <
                   std::make_tuple(bool(items[b].reparented), -int(items[b].trust), items[b].cnid);
        };
        std::vector<quint32> order;
        std::vector<bool> equal; // HFS+: each key of the order equal to the one before it
        if (classic) {
            order.resize(items.size());
            std::iota(order.begin(), order.end(), 0u);
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                const int c = cmpAt(a, b);
                return c != 0 ? c < 0 : tie(a, b);
            });
        } else {
            order = keys.sortedIndices(tie, &equal);
        }
        bool renamed = false, prevRenamed = false;
        for (size_t k = 1; k < order.size(); ++k) {
            // A neighbour renamed just now is compared by its new name.
            Item &cur = items[order[k]];
            const int c = prevRenamed ? cmp(items[order[k - 1]], cur)
                          : classic   ? cmpAt(order[k - 1], order[k])
                                      : (equal[k] ? 0 : 1);
            prevRenamed = false;
            if (c != 0)
                continue;
            const std::u16string suffix = u" " + QString::number(cur.cnid).toStdU16String();
            std::u16string name(d.nameOf(cur).substr(0, maxName - suffix.size()));
            d.setName(cur, name + suffix);
            renamed = prevRenamed = true;
        }
        if (!renamed) {
            // No two keys equal: this is the items' key order.
            if (!classic)
                d.keyOrder = std::move(order);
            break;
        }
    }
}

} // namespace catalogengine
