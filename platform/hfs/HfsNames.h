// Names the system's verifier refuses in HFS Plus (and plain HFS) file and folder keys, and the
// names its repair gives them instead: "." and "..", and names written with decompositions older
// than the format's (from before 2002) or with combining marks out of canonical order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hfs {

// "." or ".." (HFS Plus units, or plain HFS bytes as units).
bool isDotName(std::u16string_view name);

// The names the repair tries, in order, for "." (single) or "..": "dot\r" ("dotdot\r"), then the
// same with one of '0' to '~' appended. `attempt` counts from 0; empty past the last one.
std::u16string dotNameCandidate(bool single, int attempt);

// Canonical combining class of a unit (Unicode 3.2) as the verifier's name check knows it: 0 for
// units U+3100 to U+FAFF, which it never examines, and for surrogates.
int nameCombiningClass(char16_t unit);

// A name that holds a decomposition the format's rules no longer give (a character decomposed
// since, or a sequence that now stands for one character) or a run of combining marks out of
// canonical order: *fixed is the name rewritten with each such spot corrected and every other
// unit kept. False (and *fixed unspecified) when the name needs nothing, or when the rewrite
// would pass 255 units.
bool fixLegacyDecomposition(std::u16string_view name, std::u16string *fixed);

} // namespace hfs
