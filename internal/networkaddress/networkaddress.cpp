#include "networkaddress/networkaddress.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <tuple>

#include "netutil/text.h"
#include "platform/netif.h"

namespace corvanel::networkaddress {
namespace {

constexpr auto kDefaultTTL = std::chrono::seconds(5);
constexpr IPv4 kLoopback{127, 0, 0, 1};
constexpr int kEthernetType = 1;    // ARPHRD_ETHER: wired Ethernet and Wi-Fi
constexpr int kLoopbackType = 772;  // ARPHRD_LOOPBACK

constexpr std::string_view kVirtualWords[] = {
    "vpn",     "wireguard", "tailscale", "zerotier", "openvpn", "wintun", "tap-windows", "tun/tap",
    "vethernet", "virtualbox", "vmware", "hyper-v", "docker", "wsl",     "loopback",
};
constexpr std::string_view kVirtualPrefixes[] = {"tun", "tap", "wg", "br-", "veth"};

bool Usable(const IPv4& b) {
  const netutil::IP ip = netutil::IP::V4(b);
  return ip.IsPrivate() && !ip.IsLoopback() && !ip.IsLinkLocalUnicast();
}

bool Contains(const IPv4Net& net, const IPv4& ip) {
  for (int i = 0; i < 4; ++i) {
    if ((net.IP[i] & net.Mask[i]) != (ip[i] & net.Mask[i])) return false;
  }
  return true;
}

IPv4 MaskOf(int prefix) {
  IPv4 m{};
  for (int i = 0; i < 4; ++i) {
    const int bits = std::clamp(prefix - 8 * i, 0, 8);
    m[i] = static_cast<std::uint8_t>(0xFF00u >> bits);
  }
  return m;
}

struct Candidate {
  IPv4 ip{};
  int index = 0;
  bool isVirtual = false;
  bool routed = false;
  bool gatewayMatch = false;
  std::uint64_t metric = 0;
};

}  // namespace

bool VirtualName(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view w : kVirtualWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  const std::string_view trimmed = netutil::TrimSpace(lower);
  for (std::string_view p : kVirtualPrefixes) {
    if (trimmed.starts_with(p)) return true;
  }
  return false;
}

IPv4 SelectIPv4(const std::vector<Adapter>& adapters, const std::vector<Route>& routes) {
  std::vector<Candidate> candidates;
  for (const Adapter& a : adapters) {
    if (!a.Up || a.Loopback || a.Index <= 0) continue;
    for (const IPv4Net& net : a.IPv4) {
      if (!Usable(net.IP)) continue;
      Candidate c;
      c.ip = net.IP;
      c.index = a.Index;
      c.isVirtual = a.Virtual || VirtualName(a.Name + " " + a.Description);
      c.metric = a.Metric;
      for (const Route& r : routes) {
        if (r.InterfaceIndex != a.Index) continue;
        const std::uint64_t effective = std::uint64_t{r.Metric} + a.Metric;
        const bool match = r.Gateway && Contains(net, *r.Gateway);
        if (!c.routed || effective < c.metric || (effective == c.metric && match && !c.gatewayMatch)) {
          c.routed = true;
          c.metric = effective;
          c.gatewayMatch = match;
        }
      }
      candidates.push_back(c);
    }
  }
  if (candidates.empty()) return kLoopback;
  const auto key = [](const Candidate& c) {
    return std::make_tuple(c.isVirtual, !c.routed, c.metric, !c.gatewayMatch, c.index, c.ip);
  };
  return std::min_element(candidates.begin(), candidates.end(),
                          [&](const Candidate& a, const Candidate& b) { return key(a) < key(b); })
      ->ip;
}

Adapter AdapterFromInterface(const platform::NetInterface& nif) {
  Adapter a;
  a.Index = nif.Index;
  a.Name = nif.Name;
  a.Description = nif.Alias.empty() ? nif.Driver : nif.Alias;
  // Operationally up: the kernel says so, or, for drivers that keep no
  // operational state ("unknown"), the interface is up and running. A
  // reported missing carrier (cable out) overrides both.
  const bool running = nif.Up && nif.Running;
  bool up = nif.OperState.empty() || nif.OperState == "unknown" ? running : nif.Up && nif.OperState == "up";
  if (nif.Carrier == false) up = false;
  a.Up = up;
  a.Loopback = nif.Loopback || nif.Type == kLoopbackType;
  // Physical adapters are Ethernet-type links backed by a device; bridges,
  // veth pairs, tun and WireGuard links have no device or another type.
  a.Virtual = nif.Type != kEthernetType || !nif.Hardware;
  a.Metric = 0;  // Linux keeps the whole metric on the route
  for (const platform::InterfaceAddress& addr : nif.Addresses) {
    if (!addr.Is4 || addr.Prefix < 0 || addr.Prefix > 32) continue;
    const auto v4 = addr.IP.To4();
    if (!v4) continue;
    a.IPv4.push_back({*v4, MaskOf(addr.Prefix)});
  }
  return a;
}

Snapshot SystemSnapshot() {
  Snapshot s;
  try {
    for (const platform::NetInterface& nif : platform::ListInterfaces()) s.Adapters.push_back(AdapterFromInterface(nif));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("network adapters: ") + e.what());
  }
  try {
    for (const platform::DefaultRoute& r : platform::IPv4DefaultRoutes()) {
      if (r.InterfaceIndex <= 0) continue;  // its interface went away meanwhile
      s.DefaultRoutes.push_back({r.InterfaceIndex, r.Metric, r.Gateway});
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("IPv4 default routes: ") + e.what());
  }
  return s;
}

Resolver::Resolver(Detector detect, Clock now, std::chrono::nanoseconds ttl)
    : detect_(std::move(detect)), now_(std::move(now)), ttl_(ttl) {}

Resolution Resolver::ResolveIPv4() {
  const std::lock_guard<std::mutex> lock(mu_);
  if (!detect_) detect_ = SystemSnapshot;
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (ttl_ <= std::chrono::nanoseconds::zero()) ttl_ = kDefaultTTL;

  const auto now = now_();
  if (valid_ && now >= checked_ && now < expires_) return {netutil::IP::V4(ip_), err_};

  IPv4 ip = kLoopback;
  std::string err;
  try {
    const Snapshot s = detect_();
    ip = SelectIPv4(s.Adapters, s.DefaultRoutes);
  } catch (const std::exception& e) {
    err = e.what();
    if (err.empty()) err = "network detection failed";
  }
  ip_ = ip;
  err_ = err;
  checked_ = now_();
  expires_ = checked_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl_);
  valid_ = true;
  return {netutil::IP::V4(ip), err};
}

void Resolver::Invalidate() {
  const std::lock_guard<std::mutex> lock(mu_);
  valid_ = false;
}

Resolver& DefaultResolver() {
  static Resolver resolver;
  return resolver;
}

Resolution ResolveIPv4() { return DefaultResolver().ResolveIPv4(); }

netutil::IP ResolveLocalIPv4() { return ResolveIPv4().IP; }

}  // namespace corvanel::networkaddress
