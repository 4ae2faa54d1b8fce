// The server address state, its JSON route and the local Wi-Fi route.

#include "features/network/server_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stop_token>

#include "testing/web/staff_network_testing.h"

namespace corvanel::web::network {
namespace {

class ServerAddressTest : public testing::staffNetworkTest {};

TEST_F(ServerAddressTest, NetworkState) {
  Start();
  struct Case {
    std::string publicURL;
    std::function<netutil::IP()> lan;  // the automatic address's source
    std::string wantPublic;
    bool automatic, localOnly, lanReady;
    std::string lanIP;
  };
  auto at = [](const char* ip) { return [ip] { return *netutil::IP::Parse(ip); }; };
  auto fails = []() -> netutil::IP { throw std::runtime_error("no adapters"); };
  const Case cases[] = {
      {"auto", at("192.168.0.10"), "http://192.168.0.10:8080", true, false, true, "192.168.0.10"},
      {"auto", at("127.0.0.1"), "http://127.0.0.1:8080", true, true, false, ""},
      {"auto", fails, "http://127.0.0.1:8080", true, true, false, ""},
      {"https://cardapio.casa.example", {}, "https://cardapio.casa.example", false, false, false, ""},
      {"http://10.1.2.3:8080/", {}, "http://10.1.2.3:8080", false, false, true, "10.1.2.3"},
      {"http://[::ffff:172.16.5.4]:8080", {}, "http://[::ffff:172.16.5.4]:8080", false, false, true, "172.16.5.4"},
      {"http://172.32.0.1:8080", {}, "http://172.32.0.1:8080", false, false, false, ""},
      {"http://caixa.LOCALHOST.:8080", {}, "http://caixa.LOCALHOST.:8080", false, true, false, ""},
      {"http://localhost:8080", {}, "http://localhost:8080", false, true, false, ""},
      {"http://0.0.0.0:8080", {}, "http://0.0.0.0:8080", false, true, false, ""},
      {"http://[::1]:8080", {}, "http://[::1]:8080", false, true, false, ""},
      {"http://caixa lan:8080", {}, "http://caixa lan:8080", false, true, false, ""},  // does not parse
      {"", {}, "", false, true, false, ""},
  };
  for (const Case& c : cases) {
    srv->EditConfig().PublicURL = c.publicURL;
    srv->EditConfig().ResolveLocalIPv4 = c.lan;
    const serverNetworkState n = networkState(*srv);
    EXPECT_EQ(n.PublicURL, c.wantPublic) << c.publicURL;
    EXPECT_EQ(n.Automatic, c.automatic) << c.publicURL;
    EXPECT_EQ(n.LocalOnly, c.localOnly) << c.publicURL;
    EXPECT_EQ(n.LANReady, c.lanReady) << c.publicURL;
    EXPECT_EQ(n.LANIP, c.lanIP) << c.publicURL;
  }
}

TEST_F(ServerAddressTest, ServerAddressRoute) {
  cfg.LocalTLSAddr = ":8443";
  Start();
  const std::string waiter = std::string(kHTTPS) + SignIn("waiter");
  for (const char* target : {"/api/server-address", "/api/server-address?refresh=1"}) {
    auto got = Get(target, waiter);
    EXPECT_EQ(got.status, 200) << target;
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(got.body,
              "{\"publicURL\":\"http://192.168.0.10:8080\",\"staffURL\":\"https://192.168.0.10:8443\","
              "\"automatic\":true,\"localOnly\":false,\"lanReady\":true,\"lanIP\":\"192.168.0.10\"}\n")
        << target;
  }
  // Signed-in staff only, over HTTPS only.
  EXPECT_NE(Get("/api/server-address", kHTTPS).status, 200);
  EXPECT_EQ(Get("/api/server-address", SignIn("waiter")).status, 303);  // to the staff URL
}

// A stand-in for nmcli: the active connections, then the Wi-Fi profile.
struct fakeNmcli {
  std::string active = "0b1c2d3e-aaaa-bbbb-cccc-0123456789ab:802-11-wireless\n";
  std::string profile = "802-11-wireless.ssid:Casa: 2G\n802-11-wireless-security.psk:segredo forte 123\n";
  bool fail = false;
  int calls = 0;
  std::string operator()(const std::string&, const std::vector<std::string>& args,
                         std::chrono::steady_clock::time_point) {
    ++calls;
    if (fail) throw std::runtime_error("nmcli: exit status 8");
    return std::find(args.begin(), args.end(), "--active") != args.end() ? active : profile;
  }
};

TEST_F(ServerAddressTest, WifiLocal) {
  Start();
  const std::string admin = std::string(kHTTPS) + SignIn("admin");
  struct Case {
    std::string name;
    fakeNmcli nmcli;
    int status;
    std::string body;
  };
  fakeNmcli broken;
  broken.fail = true;
  fakeNmcli offline;
  offline.active = "0b1c2d3e-aaaa-bbbb-cccc-0123456789ab:802-3-ethernet\n";
  fakeNmcli keyless;
  keyless.profile = "802-11-wireless.ssid:Casa\n802-11-wireless-security.psk:<hidden>\n";
  const Case cases[] = {
      {"connected", fakeNmcli{}, 200, "{\"ssid\":\"Casa: 2G\",\"password\":\"segredo forte 123\"}\n"},
      {"tool fails", broken, 503, "{\"error\":\"Wi-Fi local indisponível\"}\n"},
      {"cable only", offline, 503, "{\"error\":\"Nenhum Wi-Fi conectado\"}\n"},
      {"key not given", keyless, 503, "{\"error\":\"Senha do Wi-Fi indisponível\"}\n"},
  };
  for (const Case& c : cases) {
    srv->Service<networkProbes>().wifi = c.nmcli;
    auto got = Get("/admin/configuracoes/wifi-local", admin);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store") << c.name;
  }

  // Administrators only, over HTTPS only; the key is never logged.
  srv->Service<networkProbes>().wifi = fakeNmcli{};
  auto manager = Get("/admin/configuracoes/wifi-local", std::string(kHTTPS) + SignIn("manager"));
  EXPECT_EQ(manager.status, 403);
  EXPECT_EQ(manager.body.find("segredo"), std::string::npos);
  EXPECT_EQ(Get("/admin/configuracoes/wifi-local", SignIn("admin")).status, 403);
  EXPECT_EQ(logw.Text().find("segredo"), std::string::npos);
}

TEST(DetectWifi, StopsWhenTheClientLeaves) {
  fakeNmcli nmcli;
  std::stop_source left;
  left.request_stop();
  try {
    detectWifi(left.get_token(), std::ref(nmcli));
    FAIL() << "no error";
  } catch (const platform::WifiError& e) {
    EXPECT_STREQ(e.what(), "Wi-Fi local indisponível");
  }
  EXPECT_EQ(nmcli.calls, 0);
  EXPECT_EQ(detectWifi(std::stop_token{}, std::ref(nmcli)).SSID, "Casa: 2G");
  EXPECT_EQ(nmcli.calls, 2);
}

}  // namespace
}  // namespace corvanel::web::network
