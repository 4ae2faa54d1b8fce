#pragma once
// Text helpers shared by the packages that check settings and headers: white
// space trimming, code points and HTML escaping with the same rules everywhere.

#include <cstddef>
#include <cstdint>
#include <optional>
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
// Every byte of `s` is part of a well-formed UTF-8 sequence (as DecodeRune
// reads them).
bool ValidUTF8(std::string_view s);

// Appends the UTF-8 form of the code point `r` (at most U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// & < > ' " as the character references &amp; &lt; &gt; &#39; &#34;, as
// every HTML text of ours is escaped.
std::string EscapeHTML(std::string_view s);

// How ParseIntField reads a field.
struct IntFieldOptions {
  bool trimSpace = false;  // remove TrimSpace's white space around the number first
  bool allowPlus = true;   // accept one leading '+' (a leading '-' is always accepted)
};

// A decimal integer typed into a form field, query parameter or setting:
// an optional sign, then one or more ASCII digits and nothing else, within
// [min, max]. None for anything else: an empty text, a sign alone, two
// signs ("+-1"), blanks (unless trimmed), a value out of range or beyond
// 64 bits. Callers that treat an empty field as absent check for it first.
std::optional<std::int64_t> ParseIntField(std::string_view text, std::int64_t min, std::int64_t max,
                                          IntFieldOptions opts = {});

}  // namespace corvanel::netutil
