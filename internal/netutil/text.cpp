#include "netutil/text.h"

#include <charconv>

namespace corvanel::netutil {

char32_t DecodeRune(std::string_view s, std::size_t& size) {
  constexpr char32_t kError = 0xFFFD;
  if (s.empty()) {
    size = 0;
    return kError;
  }
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  size = 1;
  if (c0 < 0x80) return c0;
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return kError;
  }
  if (s.size() < n) return kError;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kError;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kError;
  size = n;
  return cp;
}

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Size of the white space rune that ends `s`, or 0.
std::size_t TrailingSpace(std::string_view s) {
  // A UTF-8 sequence is at most 4 bytes; look back for its first byte.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[s.size() - n]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t size;
    char32_t r = DecodeRune(s.substr(s.size() - n), size);
    return (size == n && IsSpaceRune(r)) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t size;
    char32_t r = DecodeRune(s, size);
    if (r == 0xFFFD || !IsSpaceRune(r)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    std::size_t n = TrailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    std::size_t size;
    DecodeRune(s, size);
    s.remove_prefix(size);
    ++count;
  }
  return count;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::int64_t> ParseIntField(std::string_view text, std::int64_t min, std::int64_t max,
                                          IntFieldOptions opts) {
  if (opts.trimSpace) text = TrimSpace(text);
  std::string_view digits = text;
  if (opts.allowPlus && !digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars reads a '-' itself; after a '+' it must not get a second sign.
  if (digits.empty() || (digits.size() != text.size() && digits.front() == '-')) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < min || n > max) return std::nullopt;
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    if (static_cast<unsigned char>(s[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t size = 0;
    const char32_t r = DecodeRune(s.substr(at), size);
    if (r == 0xFFFD && size == 1) return false;
    at += size;
  }
  return true;
}

}  // namespace corvanel::netutil
