#include "features/hub/json_writer.h"

#include <nlohmann/json.hpp>

#include "codec/hex.h"
#include "jsonutil/json_text.h"
#include "web/responses.h"

namespace corvanel::web::hub {

namespace {


// Whether `s` is well-formed UTF-8 throughout.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = jsonutil::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends the quoted string of well-formed UTF-8 `s`: the escapes of
// nlohmann's dump (\b \t \n \f \r \" \\, other control characters as \u00xx,
// everything else as it is) and the HTML-safe ones.
void appendValid(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  const auto flush = [&](std::size_t i) {
    out.append(s.data() + run, i - run);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default: break;
    }
    if (esc != nullptr) {
      flush(i);
      out += esc;
      run = i + 1;
    } else if (c < 0x20) {
      flush(i);
      out += "\\u00";
      codec::AppendHexByte(out, c);
      run = i + 1;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush(i);
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      run = i + 1;
    }
  }
  flush(s.size());
  out += '"';
}

}  // namespace

void appendEncodedString(std::string& out, std::string_view s) {
  if (validUtf8(s)) {
    appendValid(out, s);
  } else {
    // Stored text is checked on the way in, so this is rare: the dump's own
    // replacement of the bad bytes.
    out += encodeJSON(nlohmann::ordered_json(std::string(s)));
  }
}

}  // namespace corvanel::web::hub
