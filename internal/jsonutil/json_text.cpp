/*
 * Encodes JSON strings and checks decoded text for bad bytes. AppendString quotes raw text, while
 * AppendHTMLSafe goes over JSON that is already written; both share one helper for the characters
 * escaped for HTML. Encoder and checker use the same UTF-8 test but answer differently: the
 * encoder replaces a bad byte, the checker refuses the text.
 */
#include "jsonutil/json_text.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "codec/hex.h"

namespace corvanel::jsonutil {
namespace {

// Writes <, >, & and the two line separators escaped; true when `s` at `i` was one of them.
bool AppendUnsafe(std::string& out, std::string_view s, std::size_t& i) {
  switch (s[i]) {
    case '<': out += "\\u003c"; ++i; return true;
    case '>': out += "\\u003e"; ++i; return true;
    case '&': out += "\\u0026"; ++i; return true;
    default: break;
  }
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; the length test guards a sequence cut
  // off at the end.
  if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
    out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    i += 3;
    return true;
  }
  return false;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  // Needs i < s.size(). A result of 0 means malformed, so callers must step on by themselves or
  // loop forever.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 AF decodes to 0x2F, which fits
  // one byte, so it gives 0.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool CleanText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;  // U+0080-U+009F
    i += n;
  }
  return true;
}

bool CleanStrings(const nlohmann::json& v) {
  // Walks the document with a list of values still to visit rather than by
  // recursion, so that a deeply nested body (the parser takes any depth)
  // cannot exhaust the stack.
  std::vector<const nlohmann::json*> pending{&v};
  // The list points into `v`. The visiting order is free, as one bad string or key anywhere
  // decides the answer.
  while (!pending.empty()) {
    const nlohmann::json& e = *pending.back();
    pending.pop_back();
    if (e.is_string()) {
      if (!CleanText(e.get_ref<const std::string&>())) return false;
    } else if (e.is_object()) {
      for (auto it = e.begin(); it != e.end(); ++it) {
        if (!CleanText(it.key())) return false;
        pending.push_back(&it.value());
      }
    } else if (e.is_array()) {
      for (const auto& x : e) pending.push_back(&x);
    }
  }
  return true;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Comes before the UTF-8 branch, which would copy the two line separators unescaped as valid
    // sequences.
    if (AppendUnsafe(out, s, i)) continue;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        // Replaces one byte at a time, so a lone E2 80 gives two escapes.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          codec::AppendHexByte(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendHTMLSafe(std::string& out, std::string_view dumped) {
  out.reserve(out.size() + dumped.size() + 16);
  // Needs no tracking of quotes: in valid JSON these characters occur only inside strings, where
  // the escape means the same character.
  for (std::size_t i = 0; i < dumped.size();) {
    if (AppendUnsafe(out, dumped, i)) continue;
    out.push_back(dumped[i]);
    ++i;
  }
}

std::string HTMLSafe(std::string_view dumped) {
  std::string out;
  AppendHTMLSafe(out, dumped);
  return out;
}

}  // namespace corvanel::jsonutil
