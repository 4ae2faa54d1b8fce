#include "netutil/hostport.h"

namespace corvanel::netutil {

AddrError::AddrError(std::string_view addr, std::string_view why)
    : std::runtime_error(addr.empty() ? std::string(why)
                                      : "address " + std::string(addr) + ": " + std::string(why)) {}

HostPort SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  constexpr auto npos = std::string_view::npos;

  const auto colon = hp.rfind(':');
  if (colon == npos) throw AddrError(hp, kMissingPort);

  HostPort out;
  std::size_t j = 0, k = 0;  // no '[' may appear from j on, no ']' from k on
  if (hp[0] == '[') {
    const auto end = hp.find(']');
    if (end == npos) throw AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) throw AddrError(hp, kMissingPort);
    if (end + 1 != colon) {
      // Either ']' is not followed by a colon, or by one that is not the last.
      throw AddrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, colon));
    if (out.host.find(':') != npos) throw AddrError(hp, kTooManyColons);
  }
  if (hp.find('[', j) != npos) throw AddrError(hp, "unexpected '[' in address");
  if (hp.find(']', k) != npos) throw AddrError(hp, "unexpected ']' in address");
  out.port = std::string(hp.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace corvanel::netutil
