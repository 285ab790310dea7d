#include "FinderOrder.h"

#include <algorithm>

namespace {

// Width folding: full-width ASCII forms (U+FF01..U+FF5E) to ASCII, the ideographic space to a
// blank, and half-width katakana left as they are.
char16_t foldWidth(char16_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E)
        return char16_t(c - 0xFF01 + 0x21);
    if (c == 0x3000)
        return u' ';
    return c;
}

char16_t foldUnit(char16_t c) {
    c = foldWidth(c);
    // Simple case folding of one unit (surrogates stay as they are).
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    return char16_t(QChar(c).toCaseFolded().unicode());
}

} // namespace

int finderSortWithLocale(const QString &a, const QString &b) {
    const int n = std::min(a.size(), b.size());
    for (int i = 0; i < n; ++i) {
        const char16_t ca = foldUnit(a.at(i).unicode());
        const char16_t cb = foldUnit(b.at(i).unicode());
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    // Forced ordering: equal under the folding, so the code units decide.
    for (int i = 0; i < n; ++i) {
        if (a.at(i) != b.at(i))
            return a.at(i).unicode() < b.at(i).unicode() ? -1 : 1;
    }
    return 0;
}

QStringList SortedString_Using_UCASorting(QStringList names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const QString &a, const QString &b) { return finderSortWithLocale(a, b) < 0; });
    return names;
}
