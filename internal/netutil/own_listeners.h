#pragma once
// The program's own listening sockets, for the forms whose targets this
// server dials (printers, webhook destinations): a target on one of them
// would send into this server itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netutil/ip.h"

namespace corvanel::netutil {

struct OwnListeners {
  struct Listener {
    std::optional<IP> host;  // the address it is bound to, when given as an address
    std::uint16_t port = 0;
  };
  std::vector<Listener> listeners;
  // This machine's addresses; asked only for a target whose port is one of
  // the listeners' ports. Empty: none beyond loopback and the bound hosts.
  std::function<std::vector<IP>()> machineAddresses;

  // The listeners of the addresses the program listens on, as configured
  // (":8080", "0.0.0.0:8080", "[::1]:8443", "servidor:8080"). A text
  // without a port of 1 to 65535 adds none (port 0 leaves the choice to the
  // system, so it cannot be known here).
  static OwnListeners Of(const std::vector<std::string>& addrs, std::function<std::vector<IP>()> machineAddresses);

  // Whether `ip`:`port` reaches one of the listeners: the port is a
  // listener's and the address is loopback, unspecified, that listener's
  // bound address or one of this machine's addresses.
  bool Reaches(const IP& ip, std::uint16_t port) const;
  // Whether any of `ips` does.
  bool ReachesAny(const std::vector<IP>& ips, std::uint16_t port) const;
};

}  // namespace corvanel::netutil
