// Server address, local networks and the local Wi-Fi.

#include "features/network/server_address.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "env/env.h"
#include "netutil/ip.h"
#include "netutil/url.h"
#include "networkaddress/networkaddress.h"
#include "web/core.h"
#include "web/responses.h"

namespace corvanel::web::network {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

}  // namespace

// What the server-address routes use: the configuration and the machine
// probes.
struct serverAddressContext {
  Core& core;
  networkProbes& probes;
};

serverNetworkState networkState(const Core& s) {
  const config::URLs urls = s.Config().CurrentURLs();
  serverNetworkState n;
  n.PublicURL = urls.Public;
  n.StaffURL = urls.Staff;
  n.Automatic = s.Config().PublicURL == "auto";
  try {
    std::string host = Lower(netutil::ParseURL(urls.Public).Hostname());
    if (!host.empty() && host.back() == '.') host.pop_back();
    const auto ip = netutil::IP::Parse(host);
    n.LocalOnly = host.empty() || host == "localhost" || host.ends_with(".localhost") ||
                  (ip && (ip->IsLoopback() || ip->IsUnspecified()));
    if (ip) {
      if (const auto v4 = ip->To4()) {
        const netutil::IP plain = netutil::IP::V4(*v4);
        if (plain.IsPrivate()) {
          n.LANReady = true;
          n.LANIP = plain.String();
        }
      }
    }
  } catch (const std::exception&) {
    // A public URL that does not parse stays local-only and not LAN-ready.
  }
  return n;
}

nlohmann::ordered_json networkStateJSON(const serverNetworkState& n) {
  return nlohmann::ordered_json{{"publicURL", n.PublicURL}, {"staffURL", n.StaffURL}, {"automatic", n.Automatic},
                                {"localOnly", n.LocalOnly}, {"lanReady", n.LANReady}, {"lanIP", n.LANIP}};
}

std::vector<localNetwork> detectNetworks(const platform::InterfaceLister& list) {
  return platform::DetectNetworks(list);
}

platform::WifiNetwork detectWifi(std::stop_token cancel, const platform::CommandRunner& run) {
  return platform::DetectWifi([&](const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::steady_clock::time_point deadline) {
    // The client left: the next command is not started (one already running
    // ends by the shared 3-second limit).
    if (cancel.stop_requested()) throw std::runtime_error(program + ": canceled");
    return run ? run(program, args, deadline) : platform::RunCommand(program, args, deadline);
  });
}

void serverAddress(const serverAddressContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const config::Config& cfg = c.core.Config();
  if (r.Query().Get("refresh") == "1" && cfg.PublicURL == "auto" && !cfg.ResolveLocalIPv4) {
    networkaddress::DefaultResolver().Invalidate();
  }
  w.Headers().Set("Cache-Control", "no-store");
  jsonResponse(w, 200, networkStateJSON(networkState(c.core)));
}

void wifiLocal(const serverAddressContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Content-Type", "application/json");
  int status = 200;
  nlohmann::ordered_json body;
  try {
    platform::WifiNetwork net = detectWifi(r.cancel, c.probes.wifi);
    body = nlohmann::ordered_json{{"ssid", std::move(net.SSID)}, {"password", std::move(net.Password)}};
  } catch (const platform::WifiError& e) {
    status = 503;
    body = nlohmann::ordered_json{{"error", e.what()}};
  }
  w.WriteHeader(status);
  w.Write(encodeJSON(body) + "\n");
}

void registerServerAddress(Registrar& r) {
  networkProbes& probes = r.Own(std::make_unique<networkProbes>());
  probes.wifi = r.Env().run;
  r.Provide(probes);
  auto& c = r.Own(std::make_unique<serverAddressContext>(serverAddressContext{r.Core(), probes}));
  r.Route("GET", "/api/server-address", AccessUser, handlerOf(c, serverAddress, r.Core().StoreErrors()));
  r.Route("GET", "/admin/configuracoes/wifi-local", AccessAdmin, handlerOf(c, wifiLocal, r.Core().StoreErrors()));
  r.Path({.prefix = "/api/server-address", .exact = true, .httpsOnly = true});
}

}  // namespace corvanel::web::network
