// URL, host and IP parsing of the webhook and push destination policies:
// the first line is an address as an administrator or a browser gave it,
// the other lines the establishment's authorised networks.

#include "fuzz/fuzz_util.h"
#include "netutil/ip.h"
#include "netutil/url.h"
#include "push/endpoint.h"
#include "webhooks/policy.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lines = fuzz::Lines(fuzz::Text(data, size));
  const std::string_view url = lines.empty() ? std::string_view{} : lines.front();
  std::vector<std::string> networks;
  for (std::size_t i = 1; i < lines.size(); ++i) networks.emplace_back(lines[i]);
  const auto lan = webhooks::ParseLAN(networks);

  for (bool allowLAN : {false, true}) {
    try {
      std::string checked = webhooks::ValidateURL(url, allowLAN, lan);
      // What the check returns passes it again unchanged.
      if (webhooks::ValidateURL(checked, allowLAN, lan) != checked) __builtin_trap();
    } catch (const std::exception&) {
    }
  }
  try {
    push::ValidateEndpoint(url);
  } catch (const std::exception&) {
  }
  try {
    netutil::URL u = netutil::ParseURL(url);
    if (auto ip = netutil::IP::Parse(u.Hostname())) {
      (void)push::PublicIP(*ip);
      (void)webhooks::Public(*ip);
      for (bool https : {false, true}) {
        webhooks::Policy policy{https, true, lan};
        (void)policy.Check(*ip);
      }
    }
  } catch (const netutil::URLError&) {
  }
  return 0;
}
