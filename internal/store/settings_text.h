#pragma once
// Text rules shared by the settings sections: Unicode white space as the
// settings forms understand it, word joining, and cutting to a number of code
// points. Used by the sections' .cpp files only.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel::store::settings_text {

// True for ASCII white space (tab, line feed, vertical tab, form feed,
// carriage return, space) and U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// The words of `s` (split at runs of white space) joined by single blanks:
// trimmed, with inner runs collapsed.
std::string JoinWords(std::string_view s);

// The first `n` code points of `s` (all of `s` when it has fewer); a byte that
// starts no valid sequence counts as one code point.
std::string_view FirstRunes(std::string_view s, std::size_t n);

// Trimmed; over `n` code points, its first `n`, trimmed again.
std::string Shorten(std::string_view s, std::size_t n);

// Each code point in lower case (simple Unicode case mapping).
std::string Lower(std::string_view s);

}  // namespace corvanel::store::settings_text
