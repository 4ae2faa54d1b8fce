#include "netutil/own_listeners.h"

#include <algorithm>

#include "netutil/hostport.h"

namespace corvanel::netutil {

OwnListeners OwnListeners::Of(const std::vector<std::string>& addrs,
                              std::function<std::vector<IP>()> machineAddresses) {
  OwnListeners own;
  own.machineAddresses = std::move(machineAddresses);
  for (const std::string& addr : addrs) {
    HostPort hp;
    try {
      hp = SplitHostPort(addr);
    } catch (const AddrError&) {
      continue;
    }
    // The port as the listener reads it: decimal digits only.
    if (hp.port.empty() || hp.port.size() > 5 ||
        !std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const int port = std::stoi(hp.port);
    if (port < 1 || port > 65535) continue;
    // A name binds to one of this machine's addresses, which the machine's
    // own list covers.
    own.listeners.push_back({IP::Parse(hp.host), static_cast<std::uint16_t>(port)});
  }
  return own;
}

bool OwnListeners::Reaches(const IP& ip, std::uint16_t port) const { return ReachesAny({ip}, port); }

bool OwnListeners::ReachesAny(const std::vector<IP>& ips, std::uint16_t port) const {
  bool portTaken = false;
  for (const Listener& l : listeners) {
    if (l.port != port) continue;
    portTaken = true;
    for (const IP& ip : ips) {
      if (ip.IsLoopback() || ip.IsUnspecified() || (l.host && *l.host == ip)) return true;
    }
  }
  if (!portTaken || !machineAddresses) return false;
  const std::vector<IP> mine = machineAddresses();
  for (const IP& ip : ips) {
    if (std::find(mine.begin(), mine.end(), ip) != mine.end()) return true;
  }
  return false;
}

}  // namespace corvanel::netutil
