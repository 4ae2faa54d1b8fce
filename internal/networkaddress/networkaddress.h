#pragma once
// Which IPv4 address of this machine phones on the establishment's network
// should use to reach it. The machine's adapters and default routes are read
// into a Snapshot; the choice prefers a physical adapter that carries the
// default route over virtual, VPN and unrouted ones, and the answer is cached
// for a few seconds. When nothing suitable exists the answer is 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netutil/ip.h"

namespace corvanel::platform {
struct NetInterface;
}

namespace corvanel::networkaddress {

using IPv4 = netutil::IP::Bytes4;

// An IPv4 address with its network mask (as many leading one bits as the
// on-link prefix length).
struct IPv4Net {
  IPv4 IP{};
  IPv4 Mask{};
};

// One network adapter as the platform reports it.
struct Adapter {
  int Index = 0;            // IPv4 interface index (0 when there is none)
  std::string Name;         // the name people see ("eth0", "wlp2s0")
  std::string Description;  // the driver's or administrator's text
  bool Up = false;          // operational and with its medium connected
  bool Loopback = false;
  bool Virtual = false;     // not a physical Ethernet or Wi-Fi adapter
  std::uint32_t Metric = 0; // the interface's own IPv4 metric
  std::vector<IPv4Net> IPv4;
};

// One IPv4 default route.
struct Route {
  int InterfaceIndex = 0;
  std::uint32_t Metric = 0;     // the route's own metric
  std::optional<IPv4> Gateway;  // absent when the next hop is not an IPv4 address
};

struct Snapshot {
  std::vector<Adapter> Adapters;
  std::vector<Route> DefaultRoutes;
};

// Produces a Snapshot; throws std::runtime_error when it cannot.
using Detector = std::function<Snapshot()>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A resolution: always an address, plus the detection's error (empty on
// success) for logs.
struct Resolution {
  netutil::IP IP;
  std::string Error;
};

// Cached resolution. Safe for concurrent use: one mutex is held across a whole
// detection, so concurrent callers wait for one detection and share it.
class Resolver {
 public:
  // Empty members take the defaults at first use: SystemSnapshot, the system
  // clock and 5 seconds.
  explicit Resolver(Detector detect = {}, Clock now = {}, std::chrono::nanoseconds ttl = {});
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The chosen address: the cached answer while it is valid, else a new
  // detection (127.0.0.1 with the error when detection fails; a failure is
  // cached like a success).
  Resolution ResolveIPv4();

  // Makes the next ResolveIPv4 detect again.
  void Invalidate();

 private:
  std::mutex mu_;
  Detector detect_;                               // guarded by mu_
  Clock now_;                                     // guarded by mu_
  std::chrono::nanoseconds ttl_;                  // guarded by mu_
  bool valid_ = false;                            // a cached answer exists
  std::chrono::system_clock::time_point checked_; // when it was made
  std::chrono::system_clock::time_point expires_; // checked_ + ttl_
  IPv4 ip_{};
  std::string err_;
};

// The process-wide resolver (system detector, system clock, 5 seconds).
Resolver& DefaultResolver();

// ResolveIPv4 of the default resolver.
Resolution ResolveIPv4();

// The default resolver's address alone (127.0.0.1 when detection fails); the
// automatic public URL uses it. Never throws.
netutil::IP ResolveLocalIPv4();

// The machine's adapters, then its IPv4 default routes. Throws
// std::runtime_error "network adapters: …" or "IPv4 default routes: …".
Snapshot SystemSnapshot();

// The platform's view of one interface as an Adapter (exposed for tests).
Adapter AdapterFromInterface(const platform::NetInterface& nif);

// The best private address of the adapters that are up, or 127.0.0.1.
IPv4 SelectIPv4(const std::vector<Adapter>& adapters, const std::vector<Route>& routes);

// Whether an adapter's "name description" text names a virtual, VPN or
// container adapter.
bool VirtualName(std::string_view text);

}  // namespace corvanel::networkaddress
