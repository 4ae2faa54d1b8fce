/*
 * Converts between bytes and Base64 text by regrouping bits. The encoder packs three bytes into 24
 * bits and cuts them into four 6-bit digits; the decoder shifts digits into an accumulator and
 * takes out a byte once eight bits are ready. Value is the inverse of the two digit tables, so a
 * change to one needs the same change in the other.
 */
#include "codec/base64.h"

#include <cstdint>

namespace corvanel::codec {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool url = alphabet == Base64Alphabet::URL;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* digits = alphabet == Base64Alphabet::URL ? kURL : kStandard;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (const std::size_t rest = n - i; rest > 0) {
    // The missing low bytes count as zero: "f" (0x66) gives v = 0x660000, whose top digits are 25
    // and 32, "Zg".
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    if (rest == 2) out += digits[(v >> 6) & 63];
    if (padding == Base64Padding::With) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

std::optional<std::string> DecodeBase64Unpadded(std::string_view text, Base64DecodeOptions options,
                                                std::size_t* badAt) {
  auto refuse = [&](std::size_t at) -> std::optional<std::string> {
    if (badAt) *badAt = at;
    return std::nullopt;
  };
  // One character alone cannot carry a byte.
  if (text.size() % 4 == 1) return refuse(text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = Value(text[i], options.alphabet);
    if (v < 0) return refuse(i);
    // Bytes already written are shifted off the top of the unsigned accumulator; only the low
    // `bits` bits, fewer than 8 before this step, still matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "Zh" gives 25 and 33: after "f" is taken out, 4 bits remain and hold 0001, so strict mode
  // refuses it. Leftover bits imply a non-empty text, so size - 1 cannot wrap.
  if (options.strictTrailingBits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return refuse(text.size() - 1);
  return out;
}

}  // namespace corvanel::codec
