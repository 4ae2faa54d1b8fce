#pragma once
// IP addresses and CIDR ranges with the classification the configuration,
// the LAN address choice and the trusted-proxy check need.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanel::netutil {

// An IPv4 or IPv6 address. IPv4 addresses are kept in their IPv4-mapped IPv6
// form (::ffff:a.b.c.d), so an address written either way compares equal.
class IP {
 public:
  using Bytes16 = std::array<std::uint8_t, 16>;
  using Bytes4 = std::array<std::uint8_t, 4>;

  IP() = default;  // the IPv6 unspecified address ::
  explicit IP(const Bytes16& b) : b_(b) {}
  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP V4(const Bytes4& b) { return V4(b[0], b[1], b[2], b[3]); }

  // Parses dotted-decimal IPv4 (no leading zeros) or textual IPv6, including
  // an embedded IPv4 tail; zones ("%eth0") and brackets are not accepted.
  static std::optional<IP> Parse(std::string_view text);

  // Parses a host the way the system resolver reads a numeric host without
  // asking anyone: IPv4 in every numbers-and-dots form inet_aton takes (one
  // to four parts, each decimal, octal with a leading 0 or hexadecimal with
  // 0x: "127.1", "2130706433", "0x7f000001", "0177.0.0.1"), or what Parse
  // takes. libcurl reads the hosts of URLs the same way, so a host this
  // refuses is a name.
  static std::optional<IP> ParseNumericHost(std::string_view text);

  // The IPv4 bytes when the address is IPv4 (also in IPv4-mapped form).
  std::optional<Bytes4> To4() const;
  bool Is4() const { return To4().has_value(); }
  const Bytes16& Bytes() const { return b_; }

  bool IsUnspecified() const;       // 0.0.0.0 or ::
  bool IsLoopback() const;          // 127.0.0.0/8 or ::1
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16 or fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16 or fe80::/10

  // Dotted decimal for IPv4, RFC 5952 text for IPv6.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  Bytes16 b_{};
};

// Failure to parse an address or range; the text reads like
// "invalid CIDR address: 10.0.0.0/33".
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string_view type, std::string_view text);
};

// A CIDR range: a network address (host bits cleared) and a prefix length in
// bits of its own family (0–32 for IPv4, 0–128 for IPv6).
class IPNet {
 public:
  IPNet(IP network, int prefix, bool v4) : ip_(network), prefix_(prefix), v4_(v4) {}

  const IP& Network() const { return ip_; }
  int Prefix() const { return prefix_; }
  bool Is4() const { return v4_; }

  // True when `ip` lies in the range. An IPv4 range holds only IPv4 addresses
  // (also in mapped form); an IPv6 range only addresses that are not IPv4.
  bool Contains(const IP& ip) const;

  std::string String() const;  // "10.0.0.0/8"

 private:
  IP ip_;
  int prefix_;
  bool v4_;
};

// Parses "address/prefix" (an IPv4 or IPv6 address, a decimal prefix length
// within the family's size). Throws ParseError("CIDR address", text).
IPNet ParseCIDR(std::string_view text);

}  // namespace corvanel::netutil
