#pragma once
// The writer of the hub's large answers (the staff catalogue): the shared
// compact JSON writer with strings written exactly as encodeJSON writes them
// (nlohmann's dump escapes, invalid UTF-8 replaced as it replaces it, then
// <, >, &, U+2028 and U+2029 as \u escapes), so the text is byte for byte
// what an ordered_json of the same values would give.

#include <string>
#include <string_view>

#include "jsonutil/compact_json.h"

namespace corvanel::web::hub {

// Appends `s` quoted as encodeJSON writes a string.
void appendEncodedString(std::string& out, std::string_view s);

struct jsonWriter : jsonutil::Writer {
  jsonWriter() : jsonutil::Writer(appendEncodedString) {}
};

}  // namespace corvanel::web::hub
