// Plain HFS catalog names: the order the catalog B-tree keeps them in.
//
// HFS compares names as the classic file system's string comparison does: over the original
// Macintosh (Mac Roman) character set, case-insensitive and sensitive to diacritical marks. A
// lowercase letter with an uppercase form in that set ranks with its uppercase form; every letter
// with a diacritical mark ranks on its own, right after its base letter; the typographic quotes
// follow the plain quote; characters the original set did not have (codes $D9 up, and the symbols
// $A0-$FF not placed below) rank after everything else, by code. Names compare rank by rank; a
// name that is the start of another sorts first.
//
// The table below lists the ranked characters in order, one group per rank. Within a letter's
// group the marked forms keep the order the classic system's volumes use for them (the tests hold
// it against an independent implementation's volumes and the classic fixture).
#include "HfsFormat.h"

#include <array>

namespace hfs {

namespace {

// clang-format off
// One rank a string, from the lowest up; the characters of one string share their rank.
constexpr const char *kOrder[] = {
    // control characters keep their code order
    "\x01", "\x02", "\x03", "\x04", "\x05", "\x06", "\x07", "\x08", "\x09", "\x0A", "\x0B", "\x0C",
    "\x0D", "\x0E", "\x0F", "\x10", "\x11", "\x12", "\x13", "\x14", "\x15", "\x16", "\x17", "\x18",
    "\x19", "\x1A", "\x1B", "\x1C", "\x1D", "\x1E", "\x1F",
    " \xCA",                                  // space, non-breaking space
    "!", "\"", "\xD2", "\xD3", "\xC7", "\xC8", // quotation marks, guillemets
    "#", "$", "%", "&", "'", "\xD4", "\xD5",   // apostrophe, single quotes
    "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?", "@",
    "Aa", "\xCB\x88", "\x80\x8A", "\xCC\x8B", "\x81\x8C", "\xAE\xBE", "`", "\x87", "\x89", "\xBB",
    "Bb",
    "Cc", "\x82\x8D",
    "Dd",
    "Ee", "\x83\x8E", "\x8F", "\x90", "\x91",
    "Ff", "Gg", "Hh",
    "Ii", "\x92", "\x93", "\x94", "\x95",
    "Jj", "Kk", "Ll", "Mm",
    "Nn", "\x84\x96",
    "Oo", "\x85\x9A", "\xCD\x9B", "\xAF\xBF", "\xCE\xCF", "\x97", "\x98", "\x99", "\xBC",
    "Pp", "Qq", "Rr",
    "Ss", "\xA7",
    "Tt",
    "Uu", "\x86\x9F", "\x9C", "\x9D", "\x9E",
    "Vv", "Ww", "Xx",
    "Yy", "\xD8",
    "Zz",
    "[", "\\", "]", "^", "_", "{", "|", "}", "~", "\x7F",
};
// clang-format on

std::array<uint8_t, 256> buildRanks() {
    std::array<uint8_t, 256> rank{};
    std::array<bool, 256> placed{};
    placed[0] = true; // NUL ranks first (0)
    unsigned next = 1;
    for (const char *group : kOrder) {
        for (const char *p = group; *p; ++p) {
            rank[uint8_t(*p)] = uint8_t(next);
            placed[uint8_t(*p)] = true;
        }
        ++next;
    }
    for (unsigned c = 0; c < 256; ++c) {
        if (!placed[c])
            rank[c] = uint8_t(next++);
    }
    return rank;
}

const std::array<uint8_t, 256> &ranks() {
    static const std::array<uint8_t, 256> table = buildRanks();
    return table;
}

} // namespace

uint8_t macRomanRank(uint8_t c) {
    return ranks()[c];
}

int compareMacRomanNames(const uint8_t *a, size_t na, const uint8_t *b, size_t nb) {
    const auto &r = ranks();
    const size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        if (r[a[i]] != r[b[i]])
            return r[a[i]] < r[b[i]] ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

int compareClassicCatalogKeys(uint32_t parentA, const uint8_t *nameA, size_t lenA, uint32_t parentB,
                              const uint8_t *nameB, size_t lenB) {
    if (parentA != parentB)
        return parentA < parentB ? -1 : 1;
    return compareMacRomanNames(nameA, lenA, nameB, lenB);
}

} // namespace hfs
