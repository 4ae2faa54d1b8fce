#include "push/endpoint.h"

#include "netutil/url.h"
#include "push/error.h"

namespace corvanel::push {

bool PublicIP(const netutil::IP& ip) {
  if (ip.IsUnspecified() || ip.IsLoopback() || ip.IsPrivate() || ip.IsLinkLocalUnicast()) return false;
  if (const auto v4 = ip.To4()) {
    const auto& a = *v4;
    if ((a[0] & 0xf0) == 0xe0) return false;  // multicast 224/4
    if (a == netutil::IP::Bytes4{255, 255, 255, 255}) return false;
    return true;
  }
  return ip.Bytes()[0] != 0xff;  // multicast ff00::/8
}

void ValidateEndpoint(std::string_view endpoint) {
  netutil::URL u;
  bool ok = endpoint.size() <= kMaxEndpoint;
  if (ok) {
    try {
      u = netutil::ParseURL(endpoint);
    } catch (const netutil::URLError&) {
      ok = false;
    }
  }
  if (!ok || u.Scheme != "https" || u.Hostname().empty() || u.User.has_value() || u.HasFragment) {
    throw Error("invalid HTTPS push endpoint");
  }
  const std::string host = u.Hostname();
  if (const auto ip = netutil::IP::Parse(host); ip && !PublicIP(*ip)) throw Error("private push endpoint");
  if (host == "localhost") throw Error("local push endpoint");
}

}  // namespace corvanel::push
