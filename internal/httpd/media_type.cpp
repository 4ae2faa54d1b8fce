/*
 * Reads a Content-Type value in two ways. MediaTypeName just cuts off the parameters and checks
 * nothing, while ParseMediaType requires the whole text to be well formed and otherwise returns
 * nothing at all. Both put the type in lower case.
 */
#include "httpd/media_type.h"

namespace corvanel::httpd {

namespace {

bool mediaTokenChar(char c) {
  // Bytes above 127 fail whether char is signed (negative, so below the space) or unsigned.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::size_t mediaTokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && mediaTokenChar(s[n])) ++n;
  return n;
}

std::string_view skipMediaBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string MediaTypeName(std::string_view contentType) {
  std::string_view ct = contentType;
  auto semi = ct.find(';');
  if (semi != std::string_view::npos) ct = ct.substr(0, semi);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  return lowerASCII(ct);
}

std::optional<MediaType> ParseMediaType(std::string_view contentType) {
  std::string_view s = skipMediaBlanks(contentType);
  const std::size_t type = mediaTokenLength(s);
  // The size test comes first so that s[type] is never read past the end.
  if (type == 0 || type >= s.size() || s[type] != '/') return std::nullopt;
  const std::size_t sub = mediaTokenLength(s.substr(type + 1));
  if (sub == 0) return std::nullopt;
  MediaType out;
  out.type = lowerASCII(s.substr(0, type + 1 + sub));
  s = skipMediaBlanks(s.substr(type + 1 + sub));
  while (!s.empty()) {
    if (s.front() != ';') return std::nullopt;
    s = skipMediaBlanks(s.substr(1));
    // A ";" with nothing after it is accepted.
    if (s.empty()) break;
    const std::size_t name = mediaTokenLength(s);
    if (name == 0) return std::nullopt;
    MediaType::Param param{.name = lowerASCII(s.substr(0, name)), .value = {}, .spaced = false};
    std::string_view rest = skipMediaBlanks(s.substr(name));
    // Notes blanks on either side of "=": in "charset =utf-8" 7 bytes follow the name but 6 remain
    // after skipping, so spaced is true.
    param.spaced = rest.size() != s.size() - name;
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    s = skipMediaBlanks(rest.substr(1));
    if (s.size() != rest.size() - 1) param.spaced = true;
    std::size_t valueLength = 0;
    if (!s.empty() && s.front() == '"') {
      std::size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        // Steps over the escaped byte, so \" does not end the value. After a final backslash i can
        // pass s.size() by one, hence the >= below.
        if (s[i] == '\\') ++i;
      }
      if (i >= s.size()) return std::nullopt;
      valueLength = i + 1;
    } else {
      valueLength = mediaTokenLength(s);
      if (valueLength == 0) return std::nullopt;
    }
    // Kept as received, quotes, backslashes and letter case included: for "a" in quotes i is 2 and
    // valueLength 3.
    param.value = std::string(s.substr(0, valueLength));
    out.params.push_back(std::move(param));
    s = skipMediaBlanks(s.substr(valueLength));
  }
  return out;
}

}  // namespace corvanel::httpd
