#include "store/settings_text.h"

#include <unicode/uchar.h>

#include "netutil/text.h"

namespace corvanel::store::settings_text {

namespace {

void appendRune(std::string& out, char32_t r) { netutil::AppendRune(out, r); }

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string JoinWords(std::string_view s) {
  std::string out;
  bool pendingBlank = false;
  while (!s.empty()) {
    std::size_t size;
    const char32_t r = netutil::DecodeRune(s, size);
    // An invalid byte decodes as U+FFFD: part of a word.
    if (IsSpace(r)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

std::string_view FirstRunes(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < n && end < s.size(); ++i) {
    std::size_t size;
    netutil::DecodeRune(s.substr(end), size);
    end += size;
  }
  return s.substr(0, end);
}

std::string Shorten(std::string_view s, std::size_t n) {
  s = netutil::TrimSpace(s);
  if (netutil::RuneCount(s) > n) s = netutil::TrimSpace(FirstRunes(s, n));
  return std::string(s);
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t size;
    const char32_t r = netutil::DecodeRune(s, size);
    if (r == 0xFFFD && size == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += s[0];  // an invalid byte stays as it is
    } else {
      appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    s.remove_prefix(size);
  }
  return out;
}

}  // namespace corvanel::store::settings_text
