/*
 * Turns bytes into hexadecimal digits and back. Both EncodeHex overloads end in AppendHexByte,
 * which sets the digit order, and DecodeHex reads pairs in that same order through HexDigitValue.
 */
#include "codec/hex.h"

namespace corvanel::codec {

namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

}  // namespace

void AppendHexByte(std::string& out, unsigned char b, HexCase hexCase) {
  const char* digits = hexCase == HexCase::Upper ? kUpper : kLower;
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 15]);
}

std::string EncodeHex(const unsigned char* bytes, std::size_t n, HexCase hexCase) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) AppendHexByte(out, bytes[i], hexCase);
  return out;
}

std::string EncodeHex(std::string_view bytes, HexCase hexCase) {
  // Reading the bytes as unsigned keeps values from 0x80 up from turning negative, which would
  // break the table index.
  return EncodeHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hexCase);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> DecodeHex(std::string_view text) {
  // An even length is what makes text[i + 1] valid in the loop.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "2f" gives 2 << 4 | 15 = 47.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace corvanel::codec
