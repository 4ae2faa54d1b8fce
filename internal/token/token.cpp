#include "token/token.h"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace corvanel::token {
namespace {

constexpr std::size_t kBytes = 16;
constexpr std::size_t kLength = 26;  // ceil(128 / 5)
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// A public token is the only key to what it opens (a table's page, a place
// in the waitlist, a web order): its bytes come from OpenSSL's cryptographic
// source, as every secret of the program.
void RandomBytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "generate public token");
  }
}

}  // namespace

std::string New() {
  std::array<std::uint8_t, kBytes> raw{};
  RandomBytes(raw.data(), raw.size());
  std::string out;
  out.reserve(kLength);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : raw) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

bool Valid(std::string_view s) {
  if (s.size() != kLength) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace corvanel::token
