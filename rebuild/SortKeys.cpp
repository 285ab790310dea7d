// Catalog keys folded once for sorting: see SortKeys.h.
#include "SortKeys.h"

#include "HfsFormat.h"

namespace catalogengine {

void SortKeys::reserve(size_t keys, size_t units) {
    m_prefix.reserve(keys);
    m_begin.reserve(keys);
    m_length.reserve(keys);
    m_units.reserve(units);
}

void SortKeys::add(quint32 parent, std::u16string_view name) {
    resize(size() + 1);
    set(size() - 1, parent, name);
}

void SortKeys::resize(size_t keys) {
    m_prefix.resize(keys);
    m_begin.resize(keys);
    m_length.resize(keys);
}

// Units go to the end of m_units and m_begin records where, so keys can be set in any order.
void SortKeys::set(size_t i, quint32 parent, std::u16string_view name) {
    const size_t begin = m_units.size();
    for (char16_t ch : name) {
        const char16_t u = m_caseSensitive ? ch : char16_t(hfs::foldCase(uint16_t(ch)));
        // A unit that folds to 0 is ignorable and dropped; a case-sensitive key keeps even a zero
        // unit.
        if (u || m_caseSensitive)
            m_units.push_back(u);
    }
    const size_t n = m_units.size() - begin;
    m_begin[i] = quint32(begin);
    m_length[i] = quint16(n);
    const quint64 u0 = n > 0 ? m_units[begin] : 0, u1 = n > 1 ? m_units[begin + 1] : 0;
    // Case-sensitive, parent 2 with name "ab" gives 0x0000000200610062: one integer comparison
    // settles parent, then two units.
    m_prefix[i] = quint64(parent) << 32 | u0 << 16 | u1;
}

int SortKeys::compareRest(size_t a, size_t b) const {
    const char16_t *pa = m_units.data() + m_begin[a], *ea = pa + m_length[a];
    const char16_t *pb = m_units.data() + m_begin[b], *eb = pb + m_length[b];
    for (; pa != ea && pb != eb; ++pa, ++pb)
        if (*pa != *pb)
            return *pa < *pb ? -1 : 1;
    // The shorter name sorts first, which also separates "a" from "a" plus a zero unit, whose
    // prefixes are equal.
    return pa == ea ? (pb == eb ? 0 : -1) : 1;
}

} // namespace catalogengine
