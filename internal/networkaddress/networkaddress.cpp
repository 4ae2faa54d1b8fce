#include "networkaddress/networkaddress.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace corvanel::networkaddress {

netutil::IP ResolveLocalIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "network interfaces");
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);

  std::optional<netutil::IP> other;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = ifa->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    netutil::IP::Bytes4 b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    const netutil::IP ip = netutil::IP::V4(b);
    if (ip.IsLoopback() || ip.IsUnspecified()) continue;
    if (ip.IsPrivate()) return ip;
    if (!other) other = ip;
  }
  if (other) return *other;
  throw std::runtime_error("no IPv4 address on an active network interface");
}

}  // namespace corvanel::networkaddress
