// Catalog keys in the volume's order, each name folded once, so that a sort compares plain arrays.
#pragma once

#include "RadixSort.h"

#include <QtGlobal>
#include <algorithm>
#include <string_view>
#include <vector>

namespace catalogengine {

// Catalog keys in the volume's order with each name folded once (case-folding volumes: the folded
// units, the ignorable ones left out; case-sensitive volumes: the units as they are), so that a
// sort compares plain arrays and never folds again. Key i is the i-th one added, or the one set
// as key i (the keys may be set in any order, so that names are read where they lie).
class SortKeys {
  public:
    explicit SortKeys(bool caseSensitive) : m_caseSensitive(caseSensitive) {}
    void reserve(size_t keys, size_t units);
    void add(quint32 parent, std::u16string_view name);
    // Room for `keys` keys, each then set once.
    void resize(size_t keys);
    void set(size_t i, quint32 parent, std::u16string_view name);
    size_t size() const { return m_prefix.size(); }
    // <0, 0, >0 as compareCatalogKeys gives for the keys as added.
    int compare(size_t a, size_t b) const {
        if (m_prefix[a] != m_prefix[b])
            return m_prefix[a] < m_prefix[b] ? -1 : 1;
        return compareRest(a, b);
    }
    bool less(size_t a, size_t b) const { return compare(a, b) < 0; }
    // The key's name folds to nothing (it equals the key of its parent's thread).
    bool emptyName(size_t a) const { return m_length[a] == 0; }
    // Indices of all keys in key order; keys that compare equal are ordered by `tie(a, b)`. The
    // keys are grouped by parent first (plain integers), then each parent's few keys are sorted
    // by name, so that the name comparisons stay within memory the cache holds. With
    // `equalToPrevious`, whether each key of the order compares equal to the one before it.
    template <typename Tie>
    std::vector<quint32> sortedIndices(Tie tie, std::vector<bool> *equalToPrevious = nullptr) const {
        std::vector<quint64> byParent(size());
        for (size_t i = 0; i < byParent.size(); ++i)
            byParent[i] = (m_prefix[i] & ~quint64(0xFFFFFFFF)) | quint64(i);
        radixSort(byParent, 32, 64);
        // Each key with its prefix beside it: the sorts read no other array but the names.
        struct Entry {
            quint64 prefix;
            quint32 index;
        };
        std::vector<Entry> entries(byParent.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const quint32 k = quint32(byParent[i]);
            entries[i] = {m_prefix[k], k};
        }
        std::vector<quint64>().swap(byParent);
        auto compareEntries = [&](const Entry &a, const Entry &b) {
            return a.prefix != b.prefix ? (a.prefix < b.prefix ? -1 : 1) : compareRest(a.index, b.index);
        };
        for (size_t i = 0; i < entries.size();) {
            size_t j = i + 1;
            while (j < entries.size() && entries[j].prefix >> 32 == entries[i].prefix >> 32)
                ++j;
            std::sort(entries.begin() + std::ptrdiff_t(i), entries.begin() + std::ptrdiff_t(j),
                      [&](const Entry &a, const Entry &b) {
                          const int c = compareEntries(a, b);
                          return c != 0 ? c < 0 : tie(a.index, b.index);
                      });
            i = j;
        }
        std::vector<quint32> order(entries.size());
        if (equalToPrevious)
            equalToPrevious->assign(entries.size(), false);
        for (size_t i = 0; i < entries.size(); ++i) {
            order[i] = entries[i].index;
            if (equalToPrevious && i > 0)
                (*equalToPrevious)[i] = compareEntries(entries[i - 1], entries[i]) == 0;
        }
        return order;
    }

  private:
    int compareRest(size_t a, size_t b) const;
    bool m_caseSensitive;
    std::vector<quint64> m_prefix; // parent, then the first two units (0 past the end)
    std::vector<quint32> m_begin;  // where each key's units start in m_units
    std::vector<quint16> m_length; // and how many there are
    std::vector<char16_t> m_units;
};

} // namespace catalogengine
