#include "netutil/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvanel::netutil {

namespace {

constexpr std::uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasV4Prefix(const IP::Bytes16& b) { return std::memcmp(b.data(), kV4Prefix, 12) == 0; }

}  // namespace

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Bytes16 bytes{};
  std::memcpy(bytes.data(), kV4Prefix, 12);
  bytes[12] = a, bytes[13] = b, bytes[14] = c, bytes[15] = d;
  return IP(bytes);
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton wants a terminated string; no address is longer than this.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  Bytes4 v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return V4(v4);
  Bytes16 v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return IP(v6);
  return std::nullopt;
}

std::optional<IP> IP::ParseNumericHost(std::string_view text) {
  if (auto ip = Parse(text)) return ip;
  // inet_aton also takes a number followed by white space and anything after
  // it, which no resolver does: only the characters of its numbers and dots.
  constexpr std::string_view kNumberChars = "0123456789abcdefABCDEFxX.";
  if (text.empty() || text.size() > 64 || text.find_first_not_of(kNumberChars) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  in_addr a{};
  if (inet_aton(s.c_str(), &a) == 0) return std::nullopt;
  Bytes4 v4;
  std::memcpy(v4.data(), &a.s_addr, 4);  // network order: the first byte is the first part
  return V4(v4);
}

std::optional<IP::Bytes4> IP::To4() const {
  if (!HasV4Prefix(b_)) return std::nullopt;
  return Bytes4{b_[12], b_[13], b_[14], b_[15]};
}

bool IP::IsUnspecified() const {
  if (auto v4 = To4()) return *v4 == Bytes4{};
  return b_ == Bytes16{};
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return (*v4)[0] == 127;
  Bytes16 one{};
  one[15] = 1;
  return b_ == one;
}

bool IP::IsPrivate() const {
  if (auto v4 = To4()) {
    const auto& a = *v4;
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (auto v4 = To4()) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

ParseError::ParseError(std::string_view type, std::string_view text)
    : std::runtime_error("invalid " + std::string(type) + ": " + std::string(text)) {}

namespace {

// True when the first `bits` bits of `a` and `b` agree.
bool PrefixEqual(const std::uint8_t* a, const std::uint8_t* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool IPNet::Contains(const IP& ip) const {
  const auto v4 = ip.To4();
  if (v4_ != v4.has_value()) return false;
  if (v4_) return PrefixEqual(ip_.Bytes().data() + 12, v4->data(), prefix_);
  return PrefixEqual(ip_.Bytes().data(), ip.Bytes().data(), prefix_);
}

std::string IPNet::String() const { return ip_.String() + "/" + std::to_string(prefix_); }

IPNet ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) throw ParseError("CIDR address", text);
  const auto addr = IP::Parse(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  if (!addr || digits.empty()) throw ParseError("CIDR address", text);
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw ParseError("CIDR address", text);
    prefix = prefix * 10 + (c - '0');
    if (prefix > 128) throw ParseError("CIDR address", text);
  }
  // An address written as IPv6 (even an IPv4-mapped one) takes a 128-bit
  // prefix; its IPv4 part is then what the range covers.
  const bool written4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const int bits = written4 ? 32 : 128;
  if (prefix > bits) throw ParseError("CIDR address", text);

  const bool v4 = addr->Is4();
  const int own = v4 ? (written4 ? prefix : std::max(prefix - 96, 0)) : prefix;
  IP::Bytes16 b = addr->Bytes();
  const int first = v4 ? 96 + own : own;  // first host bit in the 128-bit form
  for (int bit = first; bit < 128; ++bit) b[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  return IPNet(IP(b), own, v4);
}

}  // namespace corvanel::netutil
