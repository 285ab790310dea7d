// Names the verifier calls illegal in file and folder keys: "." and "..", and names its 2002
// decomposition fixer would rewrite: characters it decomposes, sequences it replaces, and
// combining marks out of canonical order.
//
// The combining classes are those of Unicode 3.2 (generated from its character database); units
// from U+3100 to U+FAFF are never looked at.
#include "CheckContext.h"

#include <algorithm>
#include <array>

namespace hfscheck::detail {

namespace {

struct ClassRange {
    uint16_t first, last;
    uint8_t combiningClass;
};

// Unicode 3.2 canonical combining classes below U+3100 and from U+FB00, as ranges.
constexpr ClassRange kClasses[] = {
    {0x0300, 0x0314, 230}, {0x0315, 0x0315, 232}, {0x0316, 0x0319, 220}, {0x031A, 0x031A, 232},
    {0x031B, 0x031B, 216}, {0x031C, 0x0320, 220}, {0x0321, 0x0322, 202}, {0x0323, 0x0326, 220},
    {0x0327, 0x0328, 202}, {0x0329, 0x0333, 220}, {0x0334, 0x0338, 1},   {0x0339, 0x033C, 220},
    {0x033D, 0x0344, 230}, {0x0345, 0x0345, 240}, {0x0346, 0x0346, 230}, {0x0347, 0x0349, 220},
    {0x034A, 0x034C, 230}, {0x034D, 0x034E, 220}, {0x0360, 0x0361, 234}, {0x0362, 0x0362, 233},
    {0x0363, 0x036F, 230}, {0x0483, 0x0486, 230}, {0x0591, 0x0591, 220}, {0x0592, 0x0595, 230},
    {0x0596, 0x0596, 220}, {0x0597, 0x0599, 230}, {0x059A, 0x059A, 222}, {0x059B, 0x059B, 220},
    {0x059C, 0x05A1, 230}, {0x05A3, 0x05A7, 220}, {0x05A8, 0x05A9, 230}, {0x05AA, 0x05AA, 220},
    {0x05AB, 0x05AC, 230}, {0x05AD, 0x05AD, 222}, {0x05AE, 0x05AE, 228}, {0x05AF, 0x05AF, 230},
    {0x05B0, 0x05B0, 10},  {0x05B1, 0x05B1, 11},  {0x05B2, 0x05B2, 12},  {0x05B3, 0x05B3, 13},
    {0x05B4, 0x05B4, 14},  {0x05B5, 0x05B5, 15},  {0x05B6, 0x05B6, 16},  {0x05B7, 0x05B7, 17},
    {0x05B8, 0x05B8, 18},  {0x05B9, 0x05B9, 19},  {0x05BB, 0x05BB, 20},  {0x05BC, 0x05BC, 21},
    {0x05BD, 0x05BD, 22},  {0x05BF, 0x05BF, 23},  {0x05C1, 0x05C1, 24},  {0x05C2, 0x05C2, 25},
    {0x05C4, 0x05C4, 230}, {0x064B, 0x064B, 27},  {0x064C, 0x064C, 28},  {0x064D, 0x064D, 29},
    {0x064E, 0x064E, 30},  {0x064F, 0x064F, 31},  {0x0650, 0x0650, 32},  {0x0651, 0x0651, 33},
    {0x0652, 0x0652, 34},  {0x0653, 0x0654, 230}, {0x0655, 0x0655, 220}, {0x0670, 0x0670, 35},
    {0x06D6, 0x06DC, 230}, {0x06DF, 0x06E2, 230}, {0x06E3, 0x06E3, 220}, {0x06E4, 0x06E4, 230},
    {0x06E7, 0x06E8, 230}, {0x06EA, 0x06EA, 220}, {0x06EB, 0x06EC, 230}, {0x06ED, 0x06ED, 220},
    {0x0711, 0x0711, 36},  {0x0730, 0x0730, 230}, {0x0731, 0x0731, 220}, {0x0732, 0x0733, 230},
    {0x0734, 0x0734, 220}, {0x0735, 0x0736, 230}, {0x0737, 0x0739, 220}, {0x073A, 0x073A, 230},
    {0x073B, 0x073C, 220}, {0x073D, 0x073D, 230}, {0x073E, 0x073E, 220}, {0x073F, 0x0741, 230},
    {0x0742, 0x0742, 220}, {0x0743, 0x0743, 230}, {0x0744, 0x0744, 220}, {0x0745, 0x0745, 230},
    {0x0746, 0x0746, 220}, {0x0747, 0x0747, 230}, {0x0748, 0x0748, 220}, {0x0749, 0x074A, 230},
    {0x093C, 0x093C, 7},   {0x094D, 0x094D, 9},   {0x0951, 0x0951, 230}, {0x0952, 0x0952, 220},
    {0x0953, 0x0954, 230}, {0x09BC, 0x09BC, 7},   {0x09CD, 0x09CD, 9},   {0x0A3C, 0x0A3C, 7},
    {0x0A4D, 0x0A4D, 9},   {0x0ABC, 0x0ABC, 7},   {0x0ACD, 0x0ACD, 9},   {0x0B3C, 0x0B3C, 7},
    {0x0B4D, 0x0B4D, 9},   {0x0BCD, 0x0BCD, 9},   {0x0C4D, 0x0C4D, 9},   {0x0C55, 0x0C55, 84},
    {0x0C56, 0x0C56, 91},  {0x0CCD, 0x0CCD, 9},   {0x0D4D, 0x0D4D, 9},   {0x0DCA, 0x0DCA, 9},
    {0x0E38, 0x0E39, 103}, {0x0E3A, 0x0E3A, 9},   {0x0E48, 0x0E4B, 107}, {0x0EB8, 0x0EB9, 118},
    {0x0EC8, 0x0ECB, 122}, {0x0F18, 0x0F19, 220}, {0x0F35, 0x0F35, 220}, {0x0F37, 0x0F37, 220},
    {0x0F39, 0x0F39, 216}, {0x0F71, 0x0F71, 129}, {0x0F72, 0x0F72, 130}, {0x0F74, 0x0F74, 132},
    {0x0F7A, 0x0F7D, 130}, {0x0F80, 0x0F80, 130}, {0x0F82, 0x0F83, 230}, {0x0F84, 0x0F84, 9},
    {0x0F86, 0x0F87, 230}, {0x0FC6, 0x0FC6, 220}, {0x1037, 0x1037, 7},   {0x1039, 0x1039, 9},
    {0x1714, 0x1714, 9},   {0x1734, 0x1734, 9},   {0x17D2, 0x17D2, 9},   {0x18A9, 0x18A9, 228},
    {0x20D0, 0x20D1, 230}, {0x20D2, 0x20D3, 1},   {0x20D4, 0x20D7, 230}, {0x20D8, 0x20DA, 1},
    {0x20DB, 0x20DC, 230}, {0x20E1, 0x20E1, 230}, {0x20E5, 0x20E6, 1},   {0x20E7, 0x20E7, 230},
    {0x20E8, 0x20E8, 220}, {0x20E9, 0x20E9, 230}, {0x20EA, 0x20EA, 1},   {0x302A, 0x302A, 218},
    {0x302B, 0x302B, 228}, {0x302C, 0x302C, 232}, {0x302D, 0x302D, 222}, {0x302E, 0x302F, 224},
    {0x3099, 0x309A, 8},   {0xFB1E, 0xFB1E, 26},  {0xFE20, 0xFE23, 230},
};

uint8_t combiningClass(char16_t u) {
    if (u < 0x0300 || (u >= 0x3100 && u < 0xFB00))
        return 0;
    const auto it = std::upper_bound(std::begin(kClasses), std::end(kClasses), u,
                                     [](char16_t v, const ClassRange &r) { return v < r.first; });
    if (it == std::begin(kClasses))
        return 0;
    const ClassRange &r = *(it - 1);
    return u <= r.last ? r.combiningClass : 0;
}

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
        const uint8_t cls = combiningClass(u);
        if (cls && cls < highest)
            return true;
        highest = cls ? std::max(highest, cls) : 0;
    }
    return decomposes && grown <= 255;
}

} // namespace hfscheck::detail
