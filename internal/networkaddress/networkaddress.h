#pragma once
// Which IPv4 address of this machine phones on the establishment's network
// should use to reach the server.

#include "netutil/ip.h"

namespace corvanel::networkaddress {

// Looks at the IPv4 addresses of the network interfaces that are up, running
// and not loopback, and returns the first private one (10/8, 172.16/12,
// 192.168/16, link-local excluded); when there is none, the first other
// non-loopback address. Throws std::runtime_error when no interface has an
// IPv4 address, std::system_error when the interfaces cannot be listed.
netutil::IP ResolveLocalIPv4();

}  // namespace corvanel::networkaddress
