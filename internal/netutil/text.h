#pragma once
// Text helpers shared by the packages that check settings and headers: white
// space trimming, code points and HTML escaping with the same rules everywhere.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel::netutil {

// Removes leading and trailing white space: ASCII space, tab, line feed,
// vertical tab, form feed and carriage return, plus the Unicode white space
// characters (U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) written in UTF-8. Returns a view into `s`.
std::string_view TrimSpace(std::string_view s);

// Number of UTF-8 code points in `s`; every byte that does not start a valid
// sequence counts as one.
std::size_t RuneCount(std::string_view s);

// Decodes one UTF-8 code point at the start of `s`. Returns the code point and
// sets `size` to the bytes it used; an invalid or empty sequence returns
// U+FFFD with `size` 1 (0 for empty input).
char32_t DecodeRune(std::string_view s, std::size_t& size);

// Appends the UTF-8 form of the code point `r` (at most U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// & < > ' " as the character references &amp; &lt; &gt; &#39; &#34;, as
// every HTML text of ours is escaped.
std::string EscapeHTML(std::string_view s);

}  // namespace corvanel::netutil
