// Names the verifier calls illegal in file and folder keys: "." and "..", and names its 2002
// decomposition fixer would rewrite: characters it decomposes, sequences it replaces, and
// combining marks out of canonical order.
//
// The combining classes are the format library's (Unicode 3.2; units from U+3100 to U+FAFF are
// never looked at).
#include "CheckContext.h"
#include "HfsNames.h"

#include <algorithm>
#include <array>

namespace hfscheck::detail {

namespace {

// Precomposed characters the fixer decomposes, with the number of units each becomes.
struct Decomposed {
    char16_t unit;
    uint8_t length;
};
constexpr Decomposed kDecomposed[] = {
    {0x01F8, 2}, {0x01F9, 2}, {0x0218, 2}, {0x0219, 2}, {0x021A, 2}, {0x021B, 2}, {0x021E, 2}, {0x021F, 2},
    {0x0226, 2}, {0x0227, 2}, {0x0228, 2}, {0x0229, 2}, {0x022A, 3}, {0x022B, 3}, {0x022C, 3}, {0x022D, 3},
    {0x022E, 2}, {0x022F, 2}, {0x0230, 3}, {0x0231, 3}, {0x0232, 2}, {0x0233, 2}, {0x0400, 2}, {0x040D, 2},
    {0x0450, 2}, {0x045D, 2}, {0x04EC, 2}, {0x04ED, 2}, {0x0622, 2}, {0x0623, 2}, {0x0624, 2}, {0x0625, 2},
    {0x0626, 2}, {0x06C0, 2}, {0x06C2, 2}, {0x06D3, 2}, {0x0A33, 2}, {0x0A36, 2}, {0x0DDA, 2}, {0x0DDC, 2},
    {0x0DDD, 3}, {0x0DDE, 2}, {0x1026, 2}, {0xFB1D, 2},
};

int decomposedLength(char16_t u) {
    const auto it = std::lower_bound(std::begin(kDecomposed), std::end(kDecomposed), u,
                                     [](const Decomposed &d, char16_t v) { return d.unit < v; });
    return it != std::end(kDecomposed) && it->unit == u ? it->length : 0;
}

// Letters that a following U+030D (a misused vertical line above) turns into an old sequence.
bool beforeVerticalLine(char16_t u) {
    switch (u) {
    case 0x00A8:
    case 0x0308:
    case 0x0391:
    case 0x0395:
    case 0x0397:
    case 0x0399:
    case 0x039F:
    case 0x03A5:
    case 0x03A9:
    case 0x03B1:
    case 0x03B5:
    case 0x03B7:
    case 0x03B9:
    case 0x03BF:
    case 0x03C5:
    case 0x03C9:
    case 0x03D2:
        return true;
    default:
        return false;
    }
}

// An old sequence starting at units[i].
bool oldSequenceAt(std::u16string_view s, size_t i) {
    const char16_t a = s[i], b = i + 1 < s.size() ? s[i + 1] : 0, c = i + 2 < s.size() ? s[i + 2] : 0;
    if (b == 0x030D && beforeVerticalLine(a))
        return true;
    switch (a) {
    case 0x0306:
        return b == 0x0307;
    case 0x09AC:
        return b == 0x09BC;
    case 0x0A21:
        return b == 0x0A3C;
    case 0x0B2F:
        return b == 0x0B3C;
    case 0x0E4D:
        return b == 0x0E32;
    case 0x0ECD:
        return b == 0x0EB2;
    case 0x0FB2:
    case 0x0FB3:
        return b == 0x0F80 && c == 0x0F71;
    default:
        return false;
    }
}

} // namespace

bool illegalName(std::u16string_view name) {
    if (name == u"." || name == u"..")
        return true;
    size_t grown = name.size();
    bool decomposes = false;
    uint8_t highest = 0; // the highest class in the current run of combining marks
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t u = name[i];
        if (u < 0x00A8) {
            highest = 0;
            continue;
        }
        if (const int length = decomposedLength(u)) {
            decomposes = true;
            grown += size_t(length - 1);
        }
        if (oldSequenceAt(name, i))
            return true;
        const uint8_t cls = uint8_t(hfs::nameCombiningClass(u));
        if (cls && cls < highest)
            return true;
        highest = cls ? std::max(highest, cls) : 0;
    }
    return decomposes && grown <= 255;
}

} // namespace hfscheck::detail
