#include "netutil/own_listeners.h"

#include <gtest/gtest.h>

namespace corvanel::netutil {
namespace {

IP ip(const char* text) { return *IP::Parse(text); }

// The program's own listening ports on every address of this machine; the
// same port elsewhere on the network, or another port here, is no listener.
TEST(OwnListeners, TheProgramsOwnPortsOnThisMachine) {
  // HTTP on every address, the staff HTTPS on the LAN address; the texts
  // without a usable port add nothing.
  const OwnListeners own =
      OwnListeners::Of({":8080", "192.168.0.10:8443", "", ":0", "servidor:http", "[::1]:"},
                       [] { return std::vector{ip("192.168.0.10"), ip("10.9.0.1"), ip("fd00::10")}; });
  struct Case {
    const char* host;
    std::uint16_t port;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1", 8080, true},        {"127.1.2.3", 8080, true},    {"::1", 8080, true},
      {"::ffff:127.0.0.1", 8080, true}, {"0.0.0.0", 8080, true},      {"::", 8080, true},
      {"192.168.0.10", 8080, true},     {"10.9.0.1", 8080, true},     {"fd00::10", 8080, true},
      {"127.0.0.1", 8443, true},        {"192.168.0.10", 8443, true}, {"192.168.0.50", 8080, false},
      {"10.9.0.2", 8443, false},        {"127.0.0.1", 9100, false},   {"192.168.0.10", 9100, false},
      {"127.0.0.1", 80, false},         {"127.0.0.1", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own.Reaches(ip(c.host), c.port), c.own) << c.host << ":" << c.port;
  }
  EXPECT_TRUE(own.ReachesAny({ip("192.168.0.50"), ip("::1")}, 8080)) << "one own address refuses the name";
  EXPECT_FALSE(own.ReachesAny({}, 8080));

  // Without the machine's list the bound address still counts.
  const OwnListeners bound = OwnListeners::Of({"192.168.0.10:8443"}, {});
  EXPECT_TRUE(bound.Reaches(ip("192.168.0.10"), 8443));
  EXPECT_FALSE(bound.Reaches(ip("10.9.0.1"), 8443));
  EXPECT_FALSE(OwnListeners{}.Reaches(ip("127.0.0.1"), 8080));
}

}  // namespace
}  // namespace corvanel::netutil
