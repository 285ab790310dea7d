// The verifier's name rules: see HfsNames.h.
//
// The combining classes are those of Unicode 3.2 outside U+3100-U+FAFF; the replacements are the
// decompositions that changed between Unicode 2.1.2 and 3.2 (characters that gained one, and
// sequences that became one character or another sequence).
#include "HfsNames.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace hfs {

namespace {

// A range of units, both ends included, that share one canonical combining class.
struct ClassRun {
    char16_t first, last;
    uint8_t cls;
};

// The runs must stay sorted and must not overlap, because nameCombiningClass does a binary search
// on first. A unit that falls in no run has class 0, meaning it is not reordered and ends a run of
// marks.
constexpr ClassRun kClasses[] = {
    {0x0300, 0x0314, 230}, {0x0315, 0x0315, 232}, {0x0316, 0x0319, 220}, {0x031A, 0x031A, 232},
    {0x031B, 0x031B, 216}, {0x031C, 0x0320, 220}, {0x0321, 0x0322, 202}, {0x0323, 0x0326, 220},
    {0x0327, 0x0328, 202}, {0x0329, 0x0333, 220}, {0x0334, 0x0338, 1}, {0x0339, 0x033C, 220},
    {0x033D, 0x0344, 230}, {0x0345, 0x0345, 240}, {0x0346, 0x0346, 230}, {0x0347, 0x0349, 220},
    {0x034A, 0x034C, 230}, {0x034D, 0x034E, 220}, {0x0360, 0x0361, 234}, {0x0362, 0x0362, 233},
    {0x0363, 0x036F, 230}, {0x0483, 0x0486, 230}, {0x0591, 0x0591, 220}, {0x0592, 0x0595, 230},
    {0x0596, 0x0596, 220}, {0x0597, 0x0599, 230}, {0x059A, 0x059A, 222}, {0x059B, 0x059B, 220},
    {0x059C, 0x05A1, 230}, {0x05A3, 0x05A7, 220}, {0x05A8, 0x05A9, 230}, {0x05AA, 0x05AA, 220},
    {0x05AB, 0x05AC, 230}, {0x05AD, 0x05AD, 222}, {0x05AE, 0x05AE, 228}, {0x05AF, 0x05AF, 230},
    {0x05B0, 0x05B0, 10}, {0x05B1, 0x05B1, 11}, {0x05B2, 0x05B2, 12}, {0x05B3, 0x05B3, 13}, {0x05B4, 0x05B4, 14},
    {0x05B5, 0x05B5, 15}, {0x05B6, 0x05B6, 16}, {0x05B7, 0x05B7, 17}, {0x05B8, 0x05B8, 18}, {0x05B9, 0x05B9, 19},
    {0x05BB, 0x05BB, 20}, {0x05BC, 0x05BC, 21}, {0x05BD, 0x05BD, 22}, {0x05BF, 0x05BF, 23}, {0x05C1, 0x05C1, 24},
    {0x05C2, 0x05C2, 25}, {0x05C4, 0x05C4, 230}, {0x064B, 0x064B, 27}, {0x064C, 0x064C, 28},
    {0x064D, 0x064D, 29}, {0x064E, 0x064E, 30}, {0x064F, 0x064F, 31}, {0x0650, 0x0650, 32}, {0x0651, 0x0651, 33},
    {0x0652, 0x0652, 34}, {0x0653, 0x0654, 230}, {0x0655, 0x0655, 220}, {0x0670, 0x0670, 35},
    {0x06D6, 0x06DC, 230}, {0x06DF, 0x06E2, 230}, {0x06E3, 0x06E3, 220}, {0x06E4, 0x06E4, 230},
    {0x06E7, 0x06E8, 230}, {0x06EA, 0x06EA, 220}, {0x06EB, 0x06EC, 230}, {0x06ED, 0x06ED, 220},
    {0x0711, 0x0711, 36}, {0x0730, 0x0730, 230}, {0x0731, 0x0731, 220}, {0x0732, 0x0733, 230},
    {0x0734, 0x0734, 220}, {0x0735, 0x0736, 230}, {0x0737, 0x0739, 220}, {0x073A, 0x073A, 230},
    {0x073B, 0x073C, 220}, {0x073D, 0x073D, 230}, {0x073E, 0x073E, 220}, {0x073F, 0x0741, 230},
    {0x0742, 0x0742, 220}, {0x0743, 0x0743, 230}, {0x0744, 0x0744, 220}, {0x0745, 0x0745, 230},
    {0x0746, 0x0746, 220}, {0x0747, 0x0747, 230}, {0x0748, 0x0748, 220}, {0x0749, 0x074A, 230},
    {0x093C, 0x093C, 7}, {0x094D, 0x094D, 9}, {0x0951, 0x0951, 230}, {0x0952, 0x0952, 220},
    {0x0953, 0x0954, 230}, {0x09BC, 0x09BC, 7}, {0x09CD, 0x09CD, 9}, {0x0A3C, 0x0A3C, 7}, {0x0A4D, 0x0A4D, 9},
    {0x0ABC, 0x0ABC, 7}, {0x0ACD, 0x0ACD, 9}, {0x0B3C, 0x0B3C, 7}, {0x0B4D, 0x0B4D, 9}, {0x0BCD, 0x0BCD, 9},
    {0x0C4D, 0x0C4D, 9}, {0x0C55, 0x0C55, 84}, {0x0C56, 0x0C56, 91}, {0x0CCD, 0x0CCD, 9}, {0x0D4D, 0x0D4D, 9},
    {0x0DCA, 0x0DCA, 9}, {0x0E38, 0x0E39, 103}, {0x0E3A, 0x0E3A, 9}, {0x0E48, 0x0E4B, 107},
    {0x0EB8, 0x0EB9, 118}, {0x0EC8, 0x0ECB, 122}, {0x0F18, 0x0F19, 220}, {0x0F35, 0x0F35, 220},
    {0x0F37, 0x0F37, 220}, {0x0F39, 0x0F39, 216}, {0x0F71, 0x0F71, 129}, {0x0F72, 0x0F72, 130},
    {0x0F74, 0x0F74, 132}, {0x0F7A, 0x0F7D, 130}, {0x0F80, 0x0F80, 130}, {0x0F82, 0x0F83, 230},
    {0x0F84, 0x0F84, 9}, {0x0F86, 0x0F87, 230}, {0x0FC6, 0x0FC6, 220}, {0x1037, 0x1037, 7}, {0x1039, 0x1039, 9},
    {0x1714, 0x1714, 9}, {0x1734, 0x1734, 9}, {0x17D2, 0x17D2, 9}, {0x18A9, 0x18A9, 228}, {0x20D0, 0x20D1, 230},
    {0x20D2, 0x20D3, 1}, {0x20D4, 0x20D7, 230}, {0x20D8, 0x20DA, 1}, {0x20DB, 0x20DC, 230},
    {0x20E1, 0x20E1, 230}, {0x20E5, 0x20E6, 1}, {0x20E7, 0x20E7, 230}, {0x20E8, 0x20E8, 220},
    {0x20E9, 0x20E9, 230}, {0x20EA, 0x20EA, 1}, {0x302A, 0x302A, 218}, {0x302B, 0x302B, 228},
    {0x302C, 0x302C, 232}, {0x302D, 0x302D, 222}, {0x302E, 0x302F, 224}, {0x3099, 0x309A, 8},
    {0xFB1E, 0xFB1E, 26}, {0xFE20, 0xFE23, 230},};

// What a unit starts: a character that is replaced by its decomposition, or a sequence (the unit
// and `next`) that is replaced by `with`.
struct Replacement {
    char16_t unit;
    std::array<char16_t, 2> next; // units that must follow (0: none)
    std::array<char16_t, 3> with; // 0-terminated when shorter
};

// In the entries that use them, the base character stays and only the mark after it changes: 03B1
// 030D becomes 03B1 0301.
constexpr char16_t kTonosOld = 0x030D, kTonos = 0x0301;

// Must stay sorted by unit with one entry per unit: replacementAt searches it by halves and tries
// only the first entry found. The first entry's unit is also the threshold below which
// fixLegacyDecomposition skips a name, so a new smallest unit has to go at the top.
constexpr Replacement kReplacements[] = {
    {0x00A8, {kTonosOld, 0}, {0x00A8, kTonos, 0}},
    {0x01F8, {0, 0}, {0x004E, 0x0300, 0}},
    {0x01F9, {0, 0}, {0x006E, 0x0300, 0}},
    {0x0218, {0, 0}, {0x0053, 0x0326, 0}},
    {0x0219, {0, 0}, {0x0073, 0x0326, 0}},
    {0x021A, {0, 0}, {0x0054, 0x0326, 0}},
    {0x021B, {0, 0}, {0x0074, 0x0326, 0}},
    {0x021E, {0, 0}, {0x0048, 0x030C, 0}},
    {0x021F, {0, 0}, {0x0068, 0x030C, 0}},
    {0x0226, {0, 0}, {0x0041, 0x0307, 0}},
    {0x0227, {0, 0}, {0x0061, 0x0307, 0}},
    {0x0228, {0, 0}, {0x0045, 0x0327, 0}},
    {0x0229, {0, 0}, {0x0065, 0x0327, 0}},
    {0x022A, {0, 0}, {0x004F, 0x0308, 0x0304}},
    {0x022B, {0, 0}, {0x006F, 0x0308, 0x0304}},
    {0x022C, {0, 0}, {0x004F, 0x0303, 0x0304}},
    {0x022D, {0, 0}, {0x006F, 0x0303, 0x0304}},
    {0x022E, {0, 0}, {0x004F, 0x0307, 0}},
    {0x022F, {0, 0}, {0x006F, 0x0307, 0}},
    {0x0230, {0, 0}, {0x004F, 0x0307, 0x0304}},
    {0x0231, {0, 0}, {0x006F, 0x0307, 0x0304}},
    {0x0232, {0, 0}, {0x0059, 0x0304, 0}},
    {0x0233, {0, 0}, {0x0079, 0x0304, 0}},
    {0x0306, {0x0307, 0}, {0x0310, 0, 0}},
    {0x0308, {kTonosOld, 0}, {0x0308, kTonos, 0}},
    {0x0391, {kTonosOld, 0}, {0x0391, kTonos, 0}},
    {0x0395, {kTonosOld, 0}, {0x0395, kTonos, 0}},
    {0x0397, {kTonosOld, 0}, {0x0397, kTonos, 0}},
    {0x0399, {kTonosOld, 0}, {0x0399, kTonos, 0}},
    {0x039F, {kTonosOld, 0}, {0x039F, kTonos, 0}},
    {0x03A5, {kTonosOld, 0}, {0x03A5, kTonos, 0}},
    {0x03A9, {kTonosOld, 0}, {0x03A9, kTonos, 0}},
    {0x03B1, {kTonosOld, 0}, {0x03B1, kTonos, 0}},
    {0x03B5, {kTonosOld, 0}, {0x03B5, kTonos, 0}},
    {0x03B7, {kTonosOld, 0}, {0x03B7, kTonos, 0}},
    {0x03B9, {kTonosOld, 0}, {0x03B9, kTonos, 0}},
    {0x03BF, {kTonosOld, 0}, {0x03BF, kTonos, 0}},
    {0x03C5, {kTonosOld, 0}, {0x03C5, kTonos, 0}},
    {0x03C9, {kTonosOld, 0}, {0x03C9, kTonos, 0}},
    {0x03D2, {kTonosOld, 0}, {0x03D2, kTonos, 0}},
    {0x0400, {0, 0}, {0x0415, 0x0300, 0}},
    {0x040D, {0, 0}, {0x0418, 0x0300, 0}},
    {0x0450, {0, 0}, {0x0435, 0x0300, 0}},
    {0x045D, {0, 0}, {0x0438, 0x0300, 0}},
    {0x04EC, {0, 0}, {0x042D, 0x0308, 0}},
    {0x04ED, {0, 0}, {0x044D, 0x0308, 0}},
    {0x0622, {0, 0}, {0x0627, 0x0653, 0}},
    {0x0623, {0, 0}, {0x0627, 0x0654, 0}},
    {0x0624, {0, 0}, {0x0648, 0x0654, 0}},
    {0x0625, {0, 0}, {0x0627, 0x0655, 0}},
    {0x0626, {0, 0}, {0x064A, 0x0654, 0}},
    {0x06C0, {0, 0}, {0x06D5, 0x0654, 0}},
    {0x06C2, {0, 0}, {0x06C1, 0x0654, 0}},
    {0x06D3, {0, 0}, {0x06D2, 0x0654, 0}},
    {0x09AC, {0x09BC, 0}, {0x09B0, 0, 0}},
    {0x0A21, {0x0A3C, 0}, {0x0A5C, 0, 0}},
    {0x0A33, {0, 0}, {0x0A32, 0x0A3C, 0}},
    {0x0A36, {0, 0}, {0x0A38, 0x0A3C, 0}},
    {0x0B2F, {0x0B3C, 0}, {0x0B5F, 0, 0}},
    {0x0DDA, {0, 0}, {0x0DD9, 0x0DCA, 0}},
    {0x0DDC, {0, 0}, {0x0DD9, 0x0DCF, 0}},
    {0x0DDD, {0, 0}, {0x0DD9, 0x0DCF, 0x0DCA}},
    {0x0DDE, {0, 0}, {0x0DD9, 0x0DDF, 0}},
    {0x0E4D, {0x0E32, 0}, {0x0E33, 0, 0}},
    {0x0ECD, {0x0EB2, 0}, {0x0EB3, 0, 0}},
    {0x0FB2, {0x0F80, 0x0F71}, {0x0F77, 0, 0}},
    {0x0FB3, {0x0F80, 0x0F71}, {0x0F79, 0, 0}},
    {0x1026, {0, 0}, {0x1025, 0x102E, 0}},
    {0xFB1D, {0, 0}, {0x05D9, 0x05B4, 0}},
};

// Returns the entry that applies at position i, or null. i must lie inside the name. The following
// units have to match directly; a mark in between prevents the match.
const Replacement *replacementAt(std::u16string_view name, size_t i) {
    const char16_t u = name[i];
    const auto *end = std::end(kReplacements);
    const auto *r = std::lower_bound(std::begin(kReplacements), end, u,
                                     [](const Replacement &x, char16_t v) { return x.unit < v; });
    if (r == end || r->unit != u)
        return nullptr;
    // An entry whose next starts with 0 has nothing more to check and matches on its unit alone. A
    // sequence cut off by the end of the name does not match.
    for (size_t k = 0; k < r->next.size() && r->next[k]; ++k)
        if (i + 1 + k >= name.size() || name[i + 1 + k] != r->next[k])
            return nullptr;
    return r;
}

// The number of input units an entry consumes, which is unrelated to how many it writes. 01F8
// consumes one and writes two; 0FB2 0F80 0F71 consumes three and writes one.
size_t matchedLength(const Replacement &r) {
    size_t n = 1;
    while (n - 1 < r.next.size() && r.next[n - 1])
        ++n;
    return n;
}

} // namespace

// Matches the whole name only, so "..." or ".a" is not a dot name.
bool isDotName(std::u16string_view name) {
    return name == u"." || name == u"..";
}

// Produces the substitutes for "." (single) and ".." one attempt at a time, so a caller can go on
// counting up until a name is free. An empty result means that the supply is used up.
std::u16string dotNameCandidate(bool single, int attempt) {
    const std::u16string base = single ? u"dot\r" : u"dotdot\r";
    if (attempt == 0)
        return base;
    // Attempt 0 is the bare base, attempt 1 appends '0', attempt 2 appends '1', and so on through
    // ASCII. Attempt 79 appends '~', the last one; attempt 80 returns the empty string.
    const int c = '0' + attempt - 1;
    return c <= '~' ? base + char16_t(c) : std::u16string();
}

int nameCombiningClass(char16_t unit) {
    // No run of the table lies in this range, which holds the bulk of the CJK and Hangul
    // characters and the surrogates, so the search can be skipped.
    if (unit >= 0x3100 && unit < 0xFB00)
        return 0;
    const auto *end = std::end(kClasses);
    // Finds the first run that starts after the unit; the run before it is the only one that can
    // contain the unit. For 0x0315 that is the run starting at 0x0316, and stepping back gives
    // class 232.
    const auto *r = std::upper_bound(std::begin(kClasses), end, unit,
                                     [](char16_t v, const ClassRun &x) { return v < x.first; });
    // The unit lies below the first run, so there is nothing to step back to.
    if (r == std::begin(kClasses))
        return 0;
    --r;
    // The unit may fall in a gap between runs: 0x0350 steps back to 034D-034E, lies beyond its end
    // and gets 0.
    return unit <= r->last ? r->cls : 0;
}

// Makes one pass over the name, replacing old decompositions and sorting combining marks, and
// returns true only if the result differs in one of these ways and fits. fixed must not be null,
// and name must not view the string it points to, since that string is cleared before name is
// read. When the result is false, fixed may be untouched or may hold a rejected text, so it should
// be ignored.
bool fixLegacyDecomposition(std::u16string_view name, std::u16string *fixed) {
    // Units below the first one the rules know (U+00A8; combining marks start at U+0300) need nothing.
    if (std::all_of(name.begin(), name.end(), [](char16_t u) { return u < kReplacements[0].unit; }))
        return false;
    std::u16string &out = *fixed;
    out.clear();
    out.reserve(name.size() + 4);
    bool changed = false;
    // The run of combining marks the output ends with: where it starts, and its highest class.
    size_t runStart = std::u16string::npos;
    // Only meaningful while runStart is set; it lets marks that arrive in order be appended
    // without looking back.
    int runMax = 0;
    // Appends a unit, moving it back into canonical order inside the run it joins.
    auto put = [&](char16_t u) {
        const int cls = nameCombiningClass(u);
        if (cls == 0) {
            // A class 0 unit ends the run, so marks are never moved across a base character.
            runStart = std::u16string::npos;
        } else if (runStart == std::u16string::npos) {
            runStart = out.size();
            runMax = cls;
        } else if (cls >= runMax) {
            // Equal classes also come here and keep their order, as canonical ordering requires.
            runMax = cls;
        } else {
            size_t at = out.size();
            out.push_back(u);
            // Shifts marks of a higher class one place up until the new one fits. With 0301 (230)
            // already written, 0323 (220) is moved in front of it. The strict comparison keeps
            // marks of equal class in their order, and runMax stays valid because the new mark is
            // lower.
            while (at > runStart && nameCombiningClass(out[at - 1]) > cls) {
                out[at] = out[at - 1];
                --at;
            }
            out[at] = u;
            // Reordering alone counts as a change, even when no table entry matched.
            changed = true;
            return;
        }
        out.push_back(u);
    };
    for (size_t i = 0; i < name.size();) {
        if (const Replacement *r = replacementAt(name, i)) {
            // The replacement goes through put as well, because its marks may have to be sorted
            // with those that precede or follow them. What is written is not searched for further
            // replacements.
            for (char16_t w : r->with)
                if (w)
                    put(w);
            // Skips the whole matched sequence, so its later units cannot start a match of their
            // own.
            i += matchedLength(*r);
            changed = true;
        } else {
            put(name[i++]);
        }
    }
    // Replacements can lengthen a name, and 255 units is the limit for an HFS Plus name; a longer
    // result is reported as no fix.
    return changed && out.size() <= 255;
}

} // namespace hfs
