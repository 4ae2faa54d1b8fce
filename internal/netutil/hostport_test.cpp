#include "netutil/hostport.h"

#include <gtest/gtest.h>

namespace corvanel::netutil {
namespace {

TEST(SplitHostPort, Splits) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {":8080", "", "8080"},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"host:", "host", ""},
      {"host:http", "host", "http"},
      {"[]:1", "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const HostPort hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

TEST(SplitHostPort, Errors) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"host", "address host: missing port in address"},
      {"", "missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"1:2:3", "address 1:2:3: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      SplitHostPort(c.in);
      ADD_FAILURE() << "no error";
    } catch (const AddrError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "8443"), "10.0.0.1:8443");
  EXPECT_EQ(JoinHostPort("", "8080"), ":8080");
  const HostPort back = SplitHostPort(JoinHostPort("fe80::2", "1"));
  EXPECT_EQ(back.host, "fe80::2");
}

}  // namespace
}  // namespace corvanel::netutil
