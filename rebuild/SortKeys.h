// Catalog keys in the volume's order, each name folded once, so that a sort compares plain arrays.
#pragma once

#include <QtGlobal>
#include <algorithm>
#include <string_view>
#include <vector>

namespace catalogengine {

// Catalog keys in the volume's order with each name folded once (case-folding volumes: the folded
// units, the ignorable ones left out; case-sensitive volumes: the units as they are), so that a
// sort compares plain arrays and never folds again. Key i is the i-th one added.
class SortKeys {
  public:
    explicit SortKeys(bool caseSensitive) : m_caseSensitive(caseSensitive) {}
    void reserve(size_t keys, size_t units);
    void add(quint32 parent, std::u16string_view name);
    size_t size() const { return m_prefix.size(); }
    // <0, 0, >0 as compareCatalogKeys gives for the keys as added.
    int compare(size_t a, size_t b) const {
        if (m_prefix[a] != m_prefix[b])
            return m_prefix[a] < m_prefix[b] ? -1 : 1;
        return compareRest(a, b);
    }
    bool less(size_t a, size_t b) const { return compare(a, b) < 0; }
    // The key's name folds to nothing (it equals the key of its parent's thread).
    bool emptyName(size_t a) const { return m_offset[a] == m_offset[a + 1]; }
    // Indices of all keys in key order; keys that compare equal are ordered by `tie(a, b)`. The
    // keys are grouped by parent first (plain integers), then each parent's few keys are sorted
    // by name, so that the name comparisons stay within memory the cache holds.
    template <typename Tie> std::vector<quint32> sortedIndices(Tie tie) const {
        std::vector<quint64> byParent(size());
        for (size_t i = 0; i < byParent.size(); ++i)
            byParent[i] = (m_prefix[i] & ~quint64(0xFFFFFFFF)) | quint64(i);
        std::sort(byParent.begin(), byParent.end());
        std::vector<quint32> order(byParent.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = quint32(byParent[i]);
        std::vector<quint64>().swap(byParent);
        for (size_t i = 0; i < order.size();) {
            size_t j = i + 1;
            while (j < order.size() && m_prefix[order[j]] >> 32 == m_prefix[order[i]] >> 32)
                ++j;
            std::sort(order.begin() + std::ptrdiff_t(i), order.begin() + std::ptrdiff_t(j),
                      [&](quint32 a, quint32 b) {
                          const int c = compare(a, b);
                          return c != 0 ? c < 0 : tie(a, b);
                      });
            i = j;
        }
        return order;
    }

  private:
    int compareRest(size_t a, size_t b) const;
    bool m_caseSensitive;
    std::vector<quint64> m_prefix; // parent, then the first two units (0 past the end)
    std::vector<quint32> m_offset; // where each key's units start in m_units (one more entry at the end)
    std::vector<char16_t> m_units;
};

} // namespace catalogengine
