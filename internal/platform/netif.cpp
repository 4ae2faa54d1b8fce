#include "platform/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

namespace corvanel::platform {
namespace {

// Number of leading one bits of a netmask.
int PrefixOf(const std::uint8_t* mask, std::size_t len) {
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (mask[i] == 0xff) {
      bits += 8;
      continue;
    }
    bits += std::countl_one(mask[i]);
    break;
  }
  return bits;
}

std::optional<InterfaceAddress> AddressOf(const ifaddrs& ifa) {
  if (ifa.ifa_addr == nullptr) return std::nullopt;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    netutil::IP::Bytes4 b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    InterfaceAddress a{netutil::IP::V4(b), 32, true};
    if (ifa.ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
      a.Prefix = PrefixOf(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4);
    }
    return a;
  }
  if (ifa.ifa_addr->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    netutil::IP::Bytes16 b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    InterfaceAddress a{netutil::IP(b), 128, false};
    if (ifa.ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
      a.Prefix = PrefixOf(reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16);
    }
    return a;
  }
  return std::nullopt;
}

void SetFlags(NetInterface& nif, unsigned flags) {
  nif.Up = flags & IFF_UP;
  nif.Broadcast = flags & IFF_BROADCAST;
  nif.Loopback = flags & IFF_LOOPBACK;
  nif.PointToPoint = flags & IFF_POINTOPOINT;
  nif.Multicast = flags & IFF_MULTICAST;
  nif.Running = flags & IFF_RUNNING;
}

// The first line of a small sysfs attribute, without its line feed.
std::optional<std::string> ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return in.eof() ? std::optional<std::string>("") : std::nullopt;
  return line;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::uint32_t> Hex(std::string_view s) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keywords of virtual-machine and container switches in an interface name.
constexpr std::string_view kSwitchNames[] = {"vethernet", "virtualbox", "vmware", "hyper-v", "wsl", "docker"};

}  // namespace

std::string InterfaceAddress::String() const { return IP.String() + "/" + std::to_string(Prefix); }

void ReadLinkAttributes(const std::string& dir, NetInterface& nif) {
  if (const auto type = ReadAttribute(dir + "/type")) {
    int v = 0;
    const auto [end, ec] = std::from_chars(type->data(), type->data() + type->size(), v);
    if (ec == std::errc() && end == type->data() + type->size()) nif.Type = v;
  }
  if (const auto state = ReadAttribute(dir + "/operstate")) nif.OperState = *state;
  // Reading carrier fails (EINVAL) while the interface is down or when the
  // driver does not report it.
  if (const auto carrier = ReadAttribute(dir + "/carrier")) {
    if (*carrier == "1") nif.Carrier = true;
    if (*carrier == "0") nif.Carrier = false;
  }
  nif.Wireless = Exists(dir + "/wireless") || Exists(dir + "/phy80211");
  nif.Hardware = Exists(dir + "/device");
  if (nif.Hardware) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(dir + "/device/driver", ec);
    if (!ec) nif.Driver = target.filename().string();
  }
  if (const auto alias = ReadAttribute(dir + "/ifalias")) nif.Alias = *alias;
}

std::vector<NetInterface> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);

  // Link entries (AF_PACKET) name every interface with its index and flags;
  // address entries follow under the interface name, or under a label such
  // as "eth0:1" that begins with it.
  std::map<std::string, NetInterface> byName;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    NetInterface& nif = byName[ifa->ifa_name];
    nif.Name = ifa->ifa_name;
    nif.Index = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr)->sll_ifindex;
    SetFlags(nif, ifa->ifa_flags);
  }
  for (int family : {AF_INET, AF_INET6}) {
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family) continue;
      const auto addr = AddressOf(*ifa);
      if (!addr) continue;
      std::string name = ifa->ifa_name;
      if (!byName.count(name)) {
        const auto colon = name.find(':');
        if (colon != std::string::npos && byName.count(name.substr(0, colon))) name.resize(colon);
      }
      NetInterface& nif = byName[name];
      if (nif.Name.empty()) {  // no link entry was listed for it
        nif.Name = name;
        nif.Index = static_cast<int>(::if_nametoindex(name.c_str()));
        SetFlags(nif, ifa->ifa_flags);
      }
      nif.Addresses.push_back(*addr);
    }
  }

  std::vector<NetInterface> out;
  out.reserve(byName.size());
  for (auto& [name, nif] : byName) {
    // Names come from the kernel; refuse anything that would leave the folder.
    if (name.find('/') == std::string::npos && name != "." && name != "..") {
      ReadLinkAttributes("/sys/class/net/" + name, nif);
    }
    out.push_back(std::move(nif));
  }
  std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.Index < b.Index; });
  return out;
}

std::vector<netutil::IP> InterfaceIPs() {
  std::vector<netutil::IP> out;
  try {
    for (const NetInterface& nif : ListInterfaces()) {
      for (const InterfaceAddress& a : nif.Addresses) out.push_back(a.IP);
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::vector<DefaultRoute> ParseDefaultRoutes(std::string_view text) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window
  // IRTT; addresses are the in-memory 32-bit values written in hexadecimal.
  std::vector<DefaultRoute> out;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 8) continue;
    const auto dest = Hex(f[1]), gateway = Hex(f[2]), flags = Hex(f[3]), mask = Hex(f[7]);
    std::uint32_t metric = 0;
    const auto [end, ec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric);
    if (!dest || !gateway || !flags || !mask || ec != std::errc() || end != f[6].data() + f[6].size()) continue;
    if (*dest != 0 || *mask != 0 || !(*flags & RTF_UP) || (*flags & RTF_REJECT)) continue;
    DefaultRoute r;
    r.Interface = f[0];
    r.Metric = metric;
    if ((*flags & RTF_GATEWAY) && *gateway != 0) {
      netutil::IP::Bytes4 b;
      std::memcpy(b.data(), &*gateway, 4);
      r.Gateway = b;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<DefaultRoute> IPv4DefaultRoutes() {
  const char* path = "/proc/net/route";
  std::ifstream in(path);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) return {};
    throw std::system_error(err, std::generic_category(), path);
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path);
  auto routes = ParseDefaultRoutes(text);
  for (DefaultRoute& r : routes) r.InterfaceIndex = static_cast<int>(::if_nametoindex(r.Interface.c_str()));
  return routes;
}

std::vector<LocalNetwork> DetectNetworks(const InterfaceLister& list) {
  std::vector<NetInterface> interfaces;
  try {
    interfaces = list ? list() : ListInterfaces();
  } catch (const std::exception&) {
    return {};
  }
  std::vector<LocalNetwork> out;
  std::set<std::string> seen;
  for (const NetInterface& nif : interfaces) {
    if (!nif.Up || nif.Loopback) continue;
    std::string lower = nif.Name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::any_of(std::begin(kSwitchNames), std::end(kSwitchNames),
                    [&](std::string_view k) { return lower.find(k) != std::string::npos; })) {
      continue;
    }
    for (const InterfaceAddress& a : nif.Addresses) {
      const auto v4 = a.IP.To4();
      if (!v4 || a.Prefix < 0 || a.Prefix > 32) continue;
      const netutil::IP ip = netutil::IP::V4(*v4);
      if (!ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
      const std::string cidr = netutil::ParseCIDR(ip.String() + "/" + std::to_string(a.Prefix)).String();
      if (!seen.insert(cidr).second) continue;
      out.push_back({nif.Name, cidr});
    }
  }
  return out;
}

}  // namespace corvanel::platform
