#pragma once
// The media type of a Content-Type value: its type and subtype, and its
// parameters when the whole value is well formed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::httpd {

// The text before the first ";", blanks (space, tab) trimmed, in lower case;
// what is left is not checked ("text/html x" stays as it is).
std::string MediaTypeName(std::string_view contentType);

struct MediaType {
  std::string type;  // "type/subtype" in lower case
  struct Param {
    std::string name;   // lower case
    std::string value;  // as written: a token, or a quoted string with its quotes and escapes
    bool spaced;        // blanks between the name and "=" or between "=" and the value
  };
  std::vector<Param> params;  // in the order written, a name possibly twice
};

// Parses blanks, a token "/" a token, then any number of "; name=value"
// (the value a token or a quoted string), blanks allowed around each ";"
// and "=", a trailing ";" allowed; tokens as RFC 2045 has them. None for
// anything else.
std::optional<MediaType> ParseMediaType(std::string_view contentType);

}  // namespace corvanel::httpd
