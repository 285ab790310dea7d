// Catalog keys folded once for sorting: see SortKeys.h.
#include "SortKeys.h"

#include "HfsFormat.h"

namespace catalogengine {

void SortKeys::reserve(size_t keys, size_t units) {
    m_prefix.reserve(keys);
    m_offset.reserve(keys + 1);
    m_units.reserve(units);
}

void SortKeys::add(quint32 parent, std::u16string_view name) {
    if (m_offset.empty())
        m_offset.push_back(0);
    for (char16_t ch : name) {
        const char16_t u = m_caseSensitive ? ch : char16_t(hfs::foldCase(uint16_t(ch)));
        if (u || m_caseSensitive)
            m_units.push_back(u);
    }
    const size_t begin = m_offset.back(), n = m_units.size() - begin;
    m_offset.push_back(quint32(m_units.size()));
    const quint64 u0 = n > 0 ? m_units[begin] : 0, u1 = n > 1 ? m_units[begin + 1] : 0;
    m_prefix.push_back(quint64(parent) << 32 | u0 << 16 | u1);
}

int SortKeys::compareRest(size_t a, size_t b) const {
    const char16_t *pa = m_units.data() + m_offset[a], *ea = m_units.data() + m_offset[a + 1];
    const char16_t *pb = m_units.data() + m_offset[b], *eb = m_units.data() + m_offset[b + 1];
    for (; pa != ea && pb != eb; ++pa, ++pb)
        if (*pa != *pb)
            return *pa < *pb ? -1 : 1;
    return pa == ea ? (pb == eb ? 0 : -1) : 1;
}

} // namespace catalogengine
