#include "netutil/ip.h"

#include <gtest/gtest.h>

namespace corvanel::netutil {
namespace {

TEST(IP, ParsesAndRejects) {
  for (const char* good : {"0.0.0.0", "192.168.1.10", "::", "::1", "fe80::1", "::ffff:10.1.2.3", "2001:db8::8:800:200c:417a"}) {
    EXPECT_TRUE(IP::Parse(good).has_value()) << good;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", " 1.2.3.4", "1.2.3.4 ", "fe80::1%eth0",
                          "[::1]", "localhost", "1.2.3.4/8", ":::"}) {
    EXPECT_FALSE(IP::Parse(bad).has_value()) << bad;
  }
  EXPECT_FALSE(IP::Parse(std::string_view("1.2.3.4\0", 8)).has_value());
}

// Every spelling the resolver (and libcurl) reads as an address is that
// address; anything else stays a name.
TEST(IP, ParseNumericHostReadsHostsAsTheResolverDoes) {
  struct Case {
    const char* host;
    const char* ip;  // empty: a name
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},      {"127.1", "127.0.0.1"},       {"127.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},     {"0x7f000001", "127.0.0.1"},  {"0X7F000001", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},   {"0177.0.0.1", "127.0.0.1"},  {"0x7f.1", "127.0.0.1"},
      {"127.000.000.001", "127.0.0.1"}, {"10.1", "10.0.0.1"},        {"0", "0.0.0.0"},
      {"3232235530", "192.168.0.10"},  {"0xffffffff", "255.255.255.255"},
      {"::1", "::1"},                  {"::ffff:127.0.0.1", "127.0.0.1"},
      {"", ""},                        {"0x", ""},                   {"08", ""},
      {"4294967296", ""},              {"1.2.3.4.5", ""},            {"127.0.0.1.", ""},
      {".1", ""},                      {"1..1", ""},                 {"127.0.0.1 x", ""},
      {"127.1\n", ""},                {"localhost", ""},            {"cafe", ""},
      {"[::1]", ""},                   {"abc.local", ""},
  };
  for (const Case& c : cases) {
    const auto ip = IP::ParseNumericHost(c.host);
    EXPECT_EQ(ip ? ip->String() : "", c.ip) << c.host;
  }
  EXPECT_FALSE(IP::ParseNumericHost(std::string_view("127.1\0", 6)).has_value());
}

TEST(IP, Classification) {
  struct Case {
    const char* ip;
    bool v4, unspecified, loopback, priv, linkLocal;
  };
  const Case cases[] = {
      {"0.0.0.0", true, true, false, false, false},
      {"::", false, true, false, false, false},
      {"127.0.0.1", true, false, true, false, false},
      {"127.255.0.9", true, false, true, false, false},
      {"::1", false, false, true, false, false},
      {"10.0.0.1", true, false, false, true, false},
      {"172.16.0.1", true, false, false, true, false},
      {"172.31.255.255", true, false, false, true, false},
      {"172.32.0.1", true, false, false, false, false},
      {"172.15.0.1", true, false, false, false, false},
      {"192.168.5.5", true, false, false, true, false},
      {"192.169.0.1", true, false, false, false, false},
      {"::ffff:192.168.0.1", true, false, false, true, false},
      {"8.8.8.8", true, false, false, false, false},
      {"169.254.1.1", true, false, false, false, true},
      {"fd00::1", false, false, false, true, false},
      {"fe80::1", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const IP ip = *IP::Parse(c.ip);
    EXPECT_EQ(ip.Is4(), c.v4);
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified);
    EXPECT_EQ(ip.IsLoopback(), c.loopback);
    EXPECT_EQ(ip.IsPrivate(), c.priv);
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.linkLocal);
  }
}

TEST(IP, MappedFormEqualsIPv4AndPrintsDotted) {
  const IP mapped = *IP::Parse("::ffff:10.1.2.3");
  EXPECT_EQ(mapped, IP::V4(10, 1, 2, 3));
  EXPECT_EQ(mapped.String(), "10.1.2.3");
  EXPECT_EQ((*mapped.To4()), (IP::Bytes4{10, 1, 2, 3}));
  EXPECT_EQ(IP::Parse("2001:DB8::1")->String(), "2001:db8::1");
  EXPECT_FALSE(IP::Parse("::1")->To4().has_value());
}

TEST(ParseCIDR, ParsesAndMasks) {
  struct Case {
    const char* in;
    const char* net;
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.77/24", "192.168.1.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"::ffff:10.1.2.3/104", "10.0.0.0/8"},
      {"10.0.0.0/008", "10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseCIDR(c.in).String(), c.net);
  }
}

TEST(ParseCIDR, ErrorsNameTheText) {
  for (const char* bad : {"10.0.0.1", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "x/8",
                          "fe80::1%eth0/64", "10.0.0.0/ 8", "/8"}) {
    SCOPED_TRACE(bad);
    try {
      ParseCIDR(bad);
      ADD_FAILURE() << "no error";
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid CIDR address: ") + bad);
    }
  }
}

TEST(IPNet, Contains) {
  struct Case {
    const char* net;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.9", true},
      {"172.16.0.0/12", "172.31.0.1", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "::1", true},
      {"::/0", "8.8.8.8", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"192.168.1.5/32", "192.168.1.5", true},
      {"192.168.1.5/32", "192.168.1.6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + c.ip);
    EXPECT_EQ(ParseCIDR(c.net).Contains(*IP::Parse(c.ip)), c.in);
  }
}

}  // namespace
}  // namespace corvanel::netutil
