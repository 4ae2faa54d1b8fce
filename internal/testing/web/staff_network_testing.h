#pragma once
// Test fixture of the staff network routes: the live-server fixture with a
// LAN address given by the test (the machine's own network never matters),
// public URL "auto" on 192.168.0.10 port 8080 and no staff HTTPS listener.

#include <string>

#include "netutil/ip.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::testing {

class staffNetworkTest : public liveServerTest {
 protected:
  staffNetworkTest() {
    cfg.PublicURL = "auto";
    cfg.Addr = ":8080";
    cfg.ResolveLocalIPv4 = [] { return *netutil::IP::Parse("192.168.0.10"); };
  }

  // The session cookie header of a new user of "casa" with `role`.
  std::string SignIn(const std::string& role) { return liveServerTest::SignIn(role).Cookie(); }

  httpd::testing::Response Get(const std::string& target, const std::string& headers = "") {
    return Do("GET", target, headers);
  }
};

}  // namespace corvanel::web::testing
