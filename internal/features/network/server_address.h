#pragma once
// The address at which phones reach the server and whether it is usable on
// the local network (networkState, also served as JSON at
// GET /api/server-address), the machine's local IPv4 networks, and the name
// and key of the Wi-Fi the machine is connected to (GET
// /admin/configuracoes/wifi-local, administrators only, over HTTPS, never
// cached). The Wi-Fi key is a secret: it is shown to the administrator and
// never logged.

#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "httpd/http.h"
#include "platform/netif.h"
#include "platform/wireless.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::network {

struct serverAddressContext;  // server_address.cpp

// The server address as staff pages show it.
struct serverNetworkState {
  std::string PublicURL;   // the current public base URL
  std::string StaffURL;    // the current staff HTTPS base URL; empty when there is none
  bool Automatic = false;  // the configured public URL is exactly "auto"
  bool LocalOnly = true;   // the public URL can be reached only from this computer
  bool LANReady = false;   // the public URL's host is a private IPv4 address
  std::string LANIP;       // that address in dotted form; empty otherwise
};

// {"publicURL", "staffURL", "automatic", "localOnly", "lanReady", "lanIP"} in
// that order.
nlohmann::ordered_json networkStateJSON(const serverNetworkState& n);

// The current server address state.
serverNetworkState networkState(const Core& s);

// One local IPv4 network of the machine (interface name and CIDR).
using localNetwork = platform::LocalNetwork;

// The private IPv4 networks of the interfaces `list` gives (the machine's
// when empty) that are up, not loopback and not a virtual-machine or
// container switch; the first interface wins a network. Empty on any failure.
std::vector<localNetwork> detectNetworks(const platform::InterfaceLister& list = {});

// The connected Wi-Fi's name and key through `run` (RunCommand when empty),
// within 3 seconds; no further command starts once `cancel` fires. Throws
// platform::WifiError with the message for the administrator.
platform::WifiNetwork detectWifi(std::stop_token cancel, const platform::CommandRunner& run = {});

// GET /api/server-address: the network state as JSON, never cached;
// "refresh=1" with the automatic public URL detects the LAN address anew.
void serverAddress(const serverAddressContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// The machine probes of the server-address module; unset: the platform's.
// registerServerAddress provides them (the settings page's network list uses
// them; tests replace them).
struct networkProbes {
  platform::InterfaceLister interfaces;  // the machine's network interfaces (for detectNetworks)
  platform::CommandRunner wifi;          // the command runner of the Wi-Fi detection
};

// GET /admin/configuracoes/wifi-local: {"ssid","password"} with 200, or
// {"error"} with 503; never cached.
void wifiLocal(const serverAddressContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Appends the server-address and local Wi-Fi routes (server_address.cpp).
void registerServerAddress(Registrar& r);

}  // namespace corvanel::web::network
