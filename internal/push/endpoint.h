#pragma once
// Which push endpoints and addresses the server will talk to: only HTTPS
// push services on public addresses, never the local network.

#include <string_view>

#include "netutil/ip.h"

namespace corvanel::push {

// Longest endpoint accepted, in bytes.
inline constexpr std::size_t kMaxEndpoint = 4096;

// Checks a subscription's endpoint, in this order: an https URL with a host
// name, no user information, no fragment and at most 4096 bytes, else Error
// "invalid HTTPS push endpoint"; a host that is an IP literal must be public
// ("private push endpoint"); the host "localhost" is refused ("local push
// endpoint"). Host names are not resolved here: the push client's dial guard
// checks the addresses they resolve to.
void ValidateEndpoint(std::string_view endpoint);

// True for a global unicast address (not unspecified, broadcast or
// multicast) outside the private ranges (10/8, 172.16/12, 192.168/16,
// fc00::/7), loopback and link-local unicast (169.254/16, fe80::/10). IPv4
// addresses in IPv6 form are judged as IPv4.
bool PublicIP(const netutil::IP& ip);

}  // namespace corvanel::push
