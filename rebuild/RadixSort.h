// A stable radix sort of 64-bit keys by a range of their bits.
//
// The engine's sorts of a million items are of packed keys: a CNID or a parent in the high 32
// bits and the item's index in the low ones, built in index order. Sorting such keys stably by
// their high bits alone gives the order std::sort gives the whole keys, in a few linear passes
// instead of n log n comparisons.
#pragma once

#include <QtGlobal>
#include <algorithm>
#include <vector>

namespace catalogengine {

// Sorts `keys` stably by bits [lowBit, highBit) (11 bits a pass; a pass whose digit is the same
// in every key is left out).
template <typename Key> void radixSort(std::vector<Key> &keys, unsigned lowBit, unsigned highBit) {
    constexpr unsigned kDigit = 11;
    if (keys.size() < 2)
        return;
    std::vector<Key> spare(keys.size());
    std::vector<size_t> count(size_t(1) << kDigit);
    for (unsigned shift = lowBit; shift < highBit; shift += kDigit) {
        const unsigned width = std::min(kDigit, highBit - shift);
        const quint64 mask = (quint64(1) << width) - 1;
        std::fill(count.begin(), count.end(), 0);
        for (const Key k : keys)
            ++count[size_t((quint64(k) >> shift) & mask)];
        if (count[size_t((quint64(keys.front()) >> shift) & mask)] == keys.size())
            continue;
        size_t at = 0;
        for (size_t &c : count) {
            const size_t n = c;
            c = at;
            at += n;
        }
        for (const Key k : keys)
            spare[count[size_t((quint64(k) >> shift) & mask)]++] = k;
        keys.swap(spare);
    }
}

} // namespace catalogengine
