#pragma once
// ASCII case helpers of the marketplace's texts: ids, codes and keys are
// compared and folded on ASCII letters only; and the escaping of the forms
// sent to it.

#include <string>
#include <string_view>

namespace corvanel::ifood {

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Appends `s` escaped as one key or value of an
// application/x-www-form-urlencoded body (space as "+").
void FormEscape(std::string& out, std::string_view s);

}  // namespace corvanel::ifood
