#include "token/token.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "env/system.h"

namespace corvanel::token {
namespace {

constexpr std::size_t kBytes = 16;
constexpr std::size_t kLength = 26;  // ceil(128 / 5)
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

void RandomBytes(std::uint8_t* out, std::size_t n) {
  try {
    env::SystemRandom({out, n});
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "generate public token");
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
