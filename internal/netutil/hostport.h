#pragma once
// Splitting and joining "host:port" texts, with IPv6 hosts in square brackets.

#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanel::netutil {

// An unusable "host:port" text; reads like "address 1.2.3.4: missing port in
// address".
class AddrError : public std::runtime_error {
 public:
  AddrError(std::string_view addr, std::string_view why);
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or ":port" at the last colon. The port is
// returned as written (not checked to be numeric) and may be empty ("host:").
// Throws AddrError for a missing port, too many colons outside brackets, or
// stray brackets.
HostPort SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace corvanel::netutil
