#pragma once
// The machine's network interfaces and IPv4 default routes as the Linux kernel
// reports them: getifaddrs for the interfaces, their flags and addresses,
// /sys/class/net/<name>/ for what kind of link each one is, and
// /proc/net/route for the default routes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netutil/ip.h"

namespace corvanel::platform {

// One address of an interface with its on-link prefix length (in bits of the
// address's own family: 0–32 for IPv4, 0–128 for IPv6).
struct InterfaceAddress {
  netutil::IP IP;
  int Prefix = 0;
  bool Is4 = false;

  // "192.168.0.10/24", "fe80::1/64".
  std::string String() const;
};

// One network interface.
struct NetInterface {
  int Index = 0;     // the kernel's interface index (above 0)
  std::string Name;  // "eth0", "wlp2s0", "docker0"

  // Interface flags.
  bool Up = false;            // administratively up
  bool Broadcast = false;
  bool Loopback = false;
  bool PointToPoint = false;
  bool Multicast = false;
  bool Running = false;       // the link is usable (carrier on)

  // What /sys/class/net/<name>/ tells; the defaults stand when it does not.
  int Type = -1;                 // link type (ARPHRD_*): 1 Ethernet and Wi-Fi, 772 loopback, 65534 none (tun, WireGuard)
  std::string OperState;         // "up", "down", "dormant", "lowerlayerdown", "unknown"…
  std::optional<bool> Carrier;   // absent when the driver does not say (or the interface is down)
  bool Wireless = false;         // an IEEE 802.11 interface
  bool Hardware = false;         // backed by a device (not a bridge, veth, tun or other software link)
  std::string Driver;            // the device's driver, such as "e1000e" or "iwlwifi"; empty for software links
  std::string Alias;             // the administrator's description (ifalias); usually empty

  std::vector<InterfaceAddress> Addresses;  // IPv4 then IPv6 in the kernel's order
};

// Lists every interface of the machine (those without addresses too), ordered
// by index. Throws std::system_error when the kernel cannot list them.
std::vector<NetInterface> ListInterfaces();

// Every address of every interface; none when the kernel cannot list them.
std::vector<netutil::IP> InterfaceIPs();

// A source of interface lists, so that callers can run against given data.
using InterfaceLister = std::function<std::vector<NetInterface>()>;

// Fills the /sys/class/net fields of `nif` from the folder `dir` (normally
// /sys/class/net/<name>); attributes that cannot be read keep their defaults.
void ReadLinkAttributes(const std::string& dir, NetInterface& nif);

// One IPv4 default route (destination 0.0.0.0/0) of the main table.
struct DefaultRoute {
  std::string Interface;    // the interface's name
  int InterfaceIndex = 0;   // its index; 0 when the interface is gone
  std::uint32_t Metric = 0; // the route's own metric
  std::optional<netutil::IP::Bytes4> Gateway;  // absent for an on-link route
};

// The default routes of a /proc/net/route text, in table order: the rows to
// 0.0.0.0/0 that are up and not reject routes. Rows that do not parse are
// skipped; InterfaceIndex is left 0.
std::vector<DefaultRoute> ParseDefaultRoutes(std::string_view procNetRoute);

// The machine's IPv4 default routes with their interface indexes. A machine
// without IPv4 (no /proc/net/route) has none. Throws std::system_error when
// the table exists but cannot be read.
std::vector<DefaultRoute> IPv4DefaultRoutes();

// One local IPv4 network the machine is on.
struct LocalNetwork {
  std::string Name;  // the interface's name
  std::string CIDR;  // the network with its host bits cleared, "192.168.0.0/24"
};

// The private IPv4 networks of the interfaces that are up, not loopback and
// whose name does not mark a virtual-machine or container switch; the first
// interface wins when two are on the same network. Any failure of `list`
// (ListInterfaces when empty) gives an empty list.
std::vector<LocalNetwork> DetectNetworks(const InterfaceLister& list = {});

}  // namespace corvanel::platform
