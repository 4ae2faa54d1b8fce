#pragma once
// JSON text as every part of the program writes it: <, > and & escaped as
// \u003c, \u003e and \u0026 (and U+2028/U+2029 escaped), so that JSON can sit
// inside HTML and be logged or stored safely.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace corvanel::jsonutil {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// Whether `s` is text a person could have typed into a field: valid UTF-8
// with no control character (U+0000-U+001F, U+007F, U+0080-U+009F) other
// than tab, line feed and carriage return. Form and JSON text that reaches
// the store or a page is held to it.
bool CleanText(std::string_view s);

// Whether every string in `v` (object keys included, at any depth) passes
// CleanText. nlohmann's parser refuses raw invalid UTF-8 but lets escapes such
// as \u0000 through.
bool CleanStrings(const nlohmann::json& v);

// Appends `s` as a quoted JSON string. Invalid UTF-8 bytes become \ufffd.
void AppendString(std::string& out, std::string_view s);

// Escapes <, >, &, U+2028 and U+2029 in already-serialised JSON text (such as
// nlohmann's dump, which leaves them as they are) and appends it to `out`.
void AppendHTMLSafe(std::string& out, std::string_view dumped);

// The same, returned.
std::string HTMLSafe(std::string_view dumped);

}  // namespace corvanel::jsonutil
