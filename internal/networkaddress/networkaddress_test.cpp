#include "networkaddress/networkaddress.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/netif.h"

namespace corvanel::networkaddress {
namespace {

IPv4 A(const char* text) { return *netutil::IP::Parse(text)->To4(); }
std::string S(const IPv4& ip) { return netutil::IP::V4(ip).String(); }

IPv4Net Net(const char* ip, const char* mask) { return {A(ip), A(mask)}; }

Adapter Physical(int index, const char* name, const char* ip, std::uint32_t metric = 0) {
  Adapter a;
  a.Index = index;
  a.Name = name;
  a.Description = "Intel(R) Ethernet Connection";
  a.Up = true;
  a.Metric = metric;
  a.IPv4 = {Net(ip, "255.255.255.0")};
  return a;
}

Route Via(int index, std::uint32_t metric, const char* gateway = nullptr) {
  Route r{index, metric, std::nullopt};
  if (gateway) r.Gateway = A(gateway);
  return r;
}

TEST(SelectIPv4, RanksPhysicalRoutedAdaptersFirst) {
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    std::vector<Route> routes;
    const char* want;
  };
  Adapter hyperv = Physical(3, "vEthernet (Default Switch)", "172.20.0.1", 5);
  hyperv.Description = "Hyper-V Virtual Ethernet Adapter";
  Adapter wireguard = Physical(4, "Ethernet 3", "10.8.0.2", 1);
  wireguard.Description = "WireGuard Tunnel";
  Adapter flagged = Physical(5, "eth9", "10.9.0.2", 1);
  flagged.Virtual = true;
  Adapter down = Physical(1, "eth0", "192.168.0.2");
  down.Up = false;
  Adapter loop = Physical(1, "lo", "192.168.0.3");
  loop.Loopback = true;
  Adapter noIndex = Physical(0, "eth0", "192.168.0.4");
  Adapter odd = Physical(2, "eth1", "8.8.8.8");
  odd.IPv4.push_back(Net("169.254.10.1", "255.255.0.0"));
  odd.IPv4.push_back(Net("127.0.0.1", "255.0.0.0"));
  Adapter twoNets = Physical(2, "eth1", "192.168.5.9");
  twoNets.IPv4.insert(twoNets.IPv4.begin(), Net("192.168.6.9", "255.255.255.0"));

  const Case cases[] = {
      {"wired beats hyper-v switch with a lower metric",
       {Physical(7, "Ethernet", "192.168.0.10", 25), hyperv},
       {Via(7, 0, "192.168.0.1"), Via(3, 0)},
       "192.168.0.10"},
      {"wireguard by description loses to any real address",
       {wireguard, Physical(9, "Ethernet", "192.168.1.50", 50)},
       {Via(4, 0)},
       "192.168.1.50"},
      {"virtual flag loses", {flagged, Physical(9, "eth0", "192.168.1.51", 50)}, {}, "192.168.1.51"},
      {"routed beats a lower interface metric",
       {Physical(1, "eth0", "192.168.0.20", 5), Physical(2, "wlan0", "192.168.1.20", 50)},
       {Via(2, 100, "192.168.1.1")},
       "192.168.1.20"},
      {"equal metric: gateway on the network wins",
       {Physical(1, "eth0", "192.168.0.20", 10), Physical(2, "wlan0", "192.168.1.20", 5)},
       {Via(1, 5, "10.0.0.1"), Via(2, 10, "192.168.1.1")},
       "192.168.1.20"},
      {"equal metric, neither matches: lower index",
       {Physical(3, "eth0", "192.168.0.20", 10), Physical(2, "wlan0", "192.168.1.20", 10)},
       {Via(3, 0), Via(2, 0)},
       "192.168.1.20"},
      {"equal metric, both match: lower index",
       {Physical(3, "eth0", "192.168.0.20"), Physical(2, "wlan0", "192.168.1.20")},
       {Via(3, 0, "192.168.0.1"), Via(2, 0, "192.168.1.1")},
       "192.168.1.20"},
      {"same adapter: lower address", {twoNets}, {Via(2, 0)}, "192.168.5.9"},
      {"best of several routes to one adapter",
       {Physical(1, "eth0", "192.168.0.20"), Physical(2, "eth1", "192.168.1.20")},
       {Via(1, 50), Via(2, 20), Via(1, 10)},
       "192.168.0.20"},
      {"equal routes: the matching gateway is kept",
       {Physical(3, "eth0", "192.168.0.20"), Physical(2, "eth1", "192.168.1.20")},
       {Via(3, 10, "10.0.0.1"), Via(3, 10, "192.168.0.1"), Via(2, 10, "10.0.0.1")},
       "192.168.0.20"},
      {"down, loopback and index 0 are ignored", {down, loop, noIndex}, {}, "127.0.0.1"},
      {"only public, link-local and loopback addresses", {odd}, {Via(2, 0)}, "127.0.0.1"},
      {"nothing at all", {}, {}, "127.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(S(SelectIPv4(c.adapters, c.routes)), c.want) << c.name;
}

TEST(VirtualName, KnowsVirtualAdapterNames) {
  for (const char* v : {"tun0 ", "TAP9 driver", "WG0 ", "br-1a2b3c ", "veth12ab ", "  tun0 x", "Ethernet 2 WireGuard Tunnel",
                        "vEthernet (WSL) Hyper-V Virtual Ethernet Adapter", "docker0 ", "Wi-Fi TAP-Windows Adapter V9",
                        "utun3 Tailscale", "lo loopback"}) {
    EXPECT_TRUE(VirtualName(v)) << v;
  }
  for (const char* p : {"eth0 e1000e", "wlan0 iwlwifi", "Ethernet Intel(R) Ethernet Connection", "enp3s0 r8169",
                        "Wi-Fi Intel(R) Wi-Fi 6 AX201"}) {
    EXPECT_FALSE(VirtualName(p)) << p;
  }
}

TEST(AdapterFromInterface, MapsLinuxLinkStateToTheAdapter) {
  platform::NetInterface eth;
  eth.Index = 2;
  eth.Name = "enp3s0";
  eth.Up = eth.Running = true;
  eth.Type = 1;
  eth.OperState = "up";
  eth.Carrier = true;
  eth.Hardware = true;
  eth.Driver = "r8169";
  eth.Addresses = {{*netutil::IP::Parse("192.168.3.7"), 20, true}, {*netutil::IP::Parse("fe80::1"), 64, false}};

  Adapter a = AdapterFromInterface(eth);
  EXPECT_EQ(a.Index, 2);
  EXPECT_EQ(a.Description, "r8169");
  EXPECT_TRUE(a.Up);
  EXPECT_FALSE(a.Virtual);
  EXPECT_FALSE(a.Loopback);
  ASSERT_EQ(a.IPv4.size(), 1u);
  EXPECT_EQ(S(a.IPv4[0].IP), "192.168.3.7");
  EXPECT_EQ(S(a.IPv4[0].Mask), "255.255.240.0");

  platform::NetInterface unplugged = eth;  // cable out
  unplugged.Carrier = false;
  unplugged.OperState = "down";
  unplugged.Running = false;
  EXPECT_FALSE(AdapterFromInterface(unplugged).Up);
  unplugged.OperState = "up";  // a carrier report overrides the state
  EXPECT_FALSE(AdapterFromInterface(unplugged).Up);

  platform::NetInterface quiet = eth;  // driver without operational state
  quiet.OperState = "unknown";
  quiet.Carrier.reset();
  EXPECT_TRUE(AdapterFromInterface(quiet).Up);
  quiet.Running = false;
  EXPECT_FALSE(AdapterFromInterface(quiet).Up);

  platform::NetInterface bridge = eth;  // software link
  bridge.Hardware = false;
  bridge.Driver.clear();
  EXPECT_TRUE(AdapterFromInterface(bridge).Virtual);
  platform::NetInterface wg = eth;
  wg.Type = 65534;
  EXPECT_TRUE(AdapterFromInterface(wg).Virtual);
  platform::NetInterface lo = bridge;
  lo.Type = 772;
  lo.Alias = "loopback alias";
  const Adapter l = AdapterFromInterface(lo);
  EXPECT_TRUE(l.Loopback);
  EXPECT_EQ(l.Description, "loopback alias");
}

TEST(SystemSnapshot, ReadsThisMachine) {
  const Snapshot s = SystemSnapshot();
  EXPECT_TRUE(std::any_of(s.Adapters.begin(), s.Adapters.end(), [](const Adapter& a) { return a.Loopback; }));
  const netutil::IP ip = ResolveLocalIPv4();
  ASSERT_TRUE(ip.Is4());
  EXPECT_TRUE(ip.IsPrivate() || ip.String() == "127.0.0.1") << ip.String();
}

// A detector that counts its runs and answers from the test.
struct FakePlatform {
  int runs = 0;
  bool fail = false;
  Snapshot snapshot{{Physical(2, "eth0", "192.168.0.10")}, {Via(2, 0, "192.168.0.1")}};
  std::chrono::system_clock::time_point now{std::chrono::hours(1000)};

  Detector Detect() {
    return [this] {
      ++runs;
      if (fail) throw std::runtime_error("network adapters: boom");
      return snapshot;
    };
  }
  Clock Now() {
    return [this] { return now; };
  }
};

TEST(Resolver, CachesAnswersAndFailuresForFiveSeconds) {
  FakePlatform p;
  Resolver r(p.Detect(), p.Now());

  Resolution got = r.ResolveIPv4();
  EXPECT_EQ(got.IP.String(), "192.168.0.10");
  EXPECT_EQ(got.Error, "");
  p.snapshot.Adapters[0].IPv4[0].IP = A("192.168.0.99");
  p.now += std::chrono::milliseconds(4999);
  EXPECT_EQ(r.ResolveIPv4().IP.String(), "192.168.0.10");
  EXPECT_EQ(p.runs, 1);
  p.now += std::chrono::milliseconds(1);
  EXPECT_EQ(r.ResolveIPv4().IP.String(), "192.168.0.99");
  EXPECT_EQ(p.runs, 2);

  p.fail = true;
  r.Invalidate();
  got = r.ResolveIPv4();
  EXPECT_EQ(got.IP.String(), "127.0.0.1");
  EXPECT_EQ(got.Error, "network adapters: boom");
  got = r.ResolveIPv4();  // the failure is remembered too
  EXPECT_EQ(got.Error, "network adapters: boom");
  EXPECT_EQ(p.runs, 3);

  p.fail = false;
  p.now -= std::chrono::seconds(1);  // the clock went back
  got = r.ResolveIPv4();
  EXPECT_EQ(got.IP.String(), "192.168.0.99");
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(p.runs, 4);
}

TEST(Resolver, UsesItsOwnTimeToLive) {
  FakePlatform p;
  Resolver r(p.Detect(), p.Now(), std::chrono::seconds(60));
  r.ResolveIPv4();
  p.now += std::chrono::seconds(59);
  r.ResolveIPv4();
  EXPECT_EQ(p.runs, 1);
  p.now += std::chrono::seconds(1);
  r.ResolveIPv4();
  EXPECT_EQ(p.runs, 2);
}

TEST(Resolver, ConcurrentCallersShareOneDetection) {
  std::atomic<int> runs{0};
  Resolver r([&] {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Snapshot{{Physical(2, "eth0", "192.168.0.10")}, {}};
  });
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (r.ResolveIPv4().IP.String() == "192.168.0.10") ++right;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(right, 8);
}

}  // namespace
}  // namespace corvanel::networkaddress
