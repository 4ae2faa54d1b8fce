#include "platform/netif.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvanel::platform {
namespace {

InterfaceAddress V4(const char* text, int prefix) { return {*netutil::IP::Parse(text), prefix, true}; }

TEST(ListInterfaces, ReportsTheLoopbackInterfaceInIndexOrder) {
  const auto list = ListInterfaces();
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const NetInterface& a, const NetInterface& b) { return a.Index < b.Index; }));
  const auto lo = std::find_if(list.begin(), list.end(), [](const NetInterface& n) { return n.Name == "lo"; });
  ASSERT_NE(lo, list.end());
  EXPECT_GT(lo->Index, 0);
  EXPECT_TRUE(lo->Up);
  EXPECT_TRUE(lo->Loopback);
  EXPECT_EQ(lo->Type, 772);
  EXPECT_FALSE(lo->Hardware);
  const auto has = [&](const std::string& text) {
    return std::any_of(lo->Addresses.begin(), lo->Addresses.end(),
                       [&](const InterfaceAddress& a) { return a.String() == text; });
  };
  EXPECT_TRUE(has("127.0.0.1/8"));
}

TEST(ReadLinkAttributes, ReadsTheKindOfLinkFromItsFolder) {
  char tmpl[] = "/tmp/netif-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/wlan0/wireless");
  std::filesystem::create_directories(dir + "/devices/pci0/drivers/iwlwifi");
  std::filesystem::create_directory_symlink(dir + "/devices/pci0", dir + "/wlan0/device");
  std::filesystem::create_directory_symlink(dir + "/devices/pci0/drivers/iwlwifi", dir + "/devices/pci0/driver");
  std::ofstream(dir + "/wlan0/type") << "1\n";
  std::ofstream(dir + "/wlan0/operstate") << "up\n";
  std::ofstream(dir + "/wlan0/carrier") << "0\n";
  std::ofstream(dir + "/wlan0/ifalias") << "";

  NetInterface wlan;
  ReadLinkAttributes(dir + "/wlan0", wlan);
  EXPECT_EQ(wlan.Type, 1);
  EXPECT_EQ(wlan.OperState, "up");
  EXPECT_EQ(wlan.Carrier, std::optional<bool>(false));
  EXPECT_TRUE(wlan.Wireless);
  EXPECT_TRUE(wlan.Hardware);
  EXPECT_EQ(wlan.Driver, "iwlwifi");
  EXPECT_EQ(wlan.Alias, "");

  NetInterface gone;  // a folder that does not exist leaves the defaults
  ReadLinkAttributes(dir + "/missing", gone);
  EXPECT_EQ(gone.Type, -1);
  EXPECT_EQ(gone.OperState, "");
  EXPECT_FALSE(gone.Carrier.has_value());
  EXPECT_FALSE(gone.Hardware || gone.Wireless);
  std::filesystem::remove_all(dir);
}

TEST(ParseDefaultRoutes, KeepsUsableRoutesToEverywhere) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"   // via 192.168.0.1
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"   // 192.168.0.0/24 on-link
      "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"     // on-link default
      "eth1\t00000000\t0101A8C0\t0002\t0\t0\t10\t00000000\t0\t0\t0\n"    // not up
      "eth2\t00000000\t00000000\t0201\t0\t0\t10\t00000000\t0\t0\t0\n"    // reject
      "bad\tzz\n"
      "wlan0\t00000000\t01000A0A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";  // via 10.10.0.1
  const auto routes = ParseDefaultRoutes(table);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].Interface, "eth0");
  EXPECT_EQ(routes[0].Metric, 100u);
  ASSERT_TRUE(routes[0].Gateway.has_value());
  EXPECT_EQ(netutil::IP::V4(*routes[0].Gateway).String(), "192.168.0.1");
  EXPECT_EQ(routes[1].Interface, "wg0");
  EXPECT_FALSE(routes[1].Gateway.has_value());
  EXPECT_EQ(routes[2].Interface, "wlan0");
  EXPECT_EQ(netutil::IP::V4(*routes[2].Gateway).String(), "10.10.0.1");
  EXPECT_EQ(routes[2].Metric, 600u);
  EXPECT_TRUE(ParseDefaultRoutes("").empty());
}

TEST(IPv4DefaultRoutes, ReadsTheMachinesTable) {
  for (const DefaultRoute& r : IPv4DefaultRoutes()) EXPECT_FALSE(r.Interface.empty());
}

TEST(DetectNetworks, ListsPrivateNetworksOfRealInterfacesOnce) {
  const InterfaceLister lister = [] {
    NetInterface lo{1, "lo"};
    lo.Up = lo.Loopback = true;
    lo.Addresses = {V4("127.0.0.1", 8)};
    NetInterface eth{2, "eth0"};
    eth.Up = true;
    eth.Addresses = {V4("192.168.0.10", 24), {*netutil::IP::Parse("fe80::1"), 64, false}, V4("169.254.3.4", 16),
                     V4("8.8.8.8", 24), V4("10.1.2.3", 8)};
    NetInterface hyperv{3, "vEthernet (Default Switch)"};
    hyperv.Up = true;
    hyperv.Addresses = {V4("172.20.0.1", 20)};
    NetInterface wlan{4, "wlan0"};
    wlan.Up = true;
    wlan.Addresses = {V4("192.168.0.33", 24), V4("172.16.5.9", 12)};
    NetInterface down{5, "eth1"};
    down.Addresses = {V4("192.168.7.2", 24)};
    NetInterface dock{6, "docker0"};
    dock.Up = true;
    dock.Addresses = {V4("172.17.0.1", 16)};
    return std::vector<NetInterface>{lo, eth, hyperv, wlan, down, dock};
  };
  const auto nets = DetectNetworks(lister);
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0].Name, "eth0");
  EXPECT_EQ(nets[0].CIDR, "192.168.0.0/24");
  EXPECT_EQ(nets[1].Name, "eth0");
  EXPECT_EQ(nets[1].CIDR, "10.0.0.0/8");
  EXPECT_EQ(nets[2].Name, "wlan0");
  EXPECT_EQ(nets[2].CIDR, "172.16.0.0/12");

  EXPECT_TRUE(DetectNetworks([]() -> std::vector<NetInterface> { throw std::runtime_error("boom"); }).empty());
}

}  // namespace
}  // namespace corvanel::platform
