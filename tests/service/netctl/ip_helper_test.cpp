// Routes, interfaces and lookups on an in-memory network table.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "service/netctl/ip_helper.h"

namespace tolvan::service {
namespace {

using netcfg::InterfaceAddress;
using netcfg::IpBytes;
using netcfg::Route;

// Runs the route, gateway, address and IPv6-block helpers against an in-memory network table
// instead of the kernel's. The fixture seeds four interfaces; the tests call the helpers on that
// table and check both the returned code and what the table holds afterwards. An interface's LUID
// and its index are the same number here, so the two are compared freely. GoogleTest builds a new
// fixture for each test, so routes left by one don't reach the next.
class IpHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net.setInterface({1, "lo", true, true, 65536, true});
    net.setInterface({2, "eth0", true, true, 1500, false});
    net.setInterface({3, "wlan0", true, true, 1500, false});
    net.setInterface({12, "tun12", true, true, 1400, false});
  }
  // A zero destination with prefix length 0 matches every IPv4 address, which is what makes this a
  // default route.
  static Route defaultVia(IpBytes gw, uint32_t ifindex, uint32_t metric) {
    return Route{AF_INET, {0, 0, 0, 0}, 0, std::move(gw), ifindex, metric, 254};
  }
  netcfg::MemoryNetConfig net;
};

TEST_F(IpHelperTest, ExistingAndMissingRoutesCountAsSuccess) {
  bool created = false;
  EXPECT_EQ(AddRoute(net, 2, "10.8.0.0/16", "", 5, &created), 0u);
  EXPECT_TRUE(created);
  // The repeat returns 0 like the first add, so only created tells whether the call made the route
  // or found it there.
  EXPECT_EQ(AddRoute(net, 2, "10.8.0.0/16", "", 5, &created), 0u);
  EXPECT_FALSE(created);
  EXPECT_EQ(net.routes(AF_INET).value.size(), 1u);
  EXPECT_EQ(DeleteRoute(net, 2, "10.8.0.0/16", ""), 0u);
  EXPECT_TRUE(net.routes(AF_INET).value.empty());
  EXPECT_EQ(DeleteRoute(net, 2, "10.8.0.0/16", ""), 0u);
  EXPECT_EQ(AddInterfaceRoute(net, 2, "2001:db8::/32", 1, &created), 0u);
  EXPECT_TRUE(created);
  EXPECT_EQ(AddInterfaceRoute(net, 2, "2001:db8::/32", 1, &created), 0u);
  EXPECT_FALSE(created);
  EXPECT_EQ(DeleteInterfaceRoute(net, 2, "2001:db8::/32"), 0u);
  EXPECT_EQ(DeleteInterfaceRoute(net, 2, "2001:db8::/32"), 0u);
  EXPECT_TRUE(net.routes(AF_INET6).value.empty());
  EXPECT_EQ(AddRoute(net, 77, "10.9.0.0/16", "", 5), ERROR_NOT_FOUND);
}

TEST_F(IpHelperTest, MalformedPrefixesAreRejectedBeforeTheTable) {
  // In order: no slash, a length above 32, an empty text, an empty length, text after the length,
  // no address, an IPv6 prefix given to IPv4 helpers, and a negative length.
  for (const char* bad : {"10.0.0.1", "10.0.0.0/33", "", "10.0.0.0/", "10.0.0.0/8x", "/8",
                          "2001:db8::/16", "10.0.0.0/-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(AddRoute(net, 2, bad, "", 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DeleteRoute(net, 2, bad, ""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DeleteRoutesForPrefix(net, bad), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(AddHostRouteViaGateway(net, bad, "192.168.1.1", 1), ERROR_INVALID_PARAMETER);
  }
  // The address parser reads only up to a NUL: what follows it must not vanish.
  for (const std::string& bad :
       {std::string("10.0.0.1\0junk/32", 16), std::string("2001:db8::\0x/64", 15)}) {
    // The explicit lengths, 16 and 15, carry the text past the NUL into the string; built from the
    // literal alone, the first would end at 10.0.0.1.
    EXPECT_EQ(AddRoute(net, 2, bad, "", 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(AddInterfaceRoute(net, 2, bad, 1), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(AddRoute(net, 2, "10.0.0.0/8", std::string("10.0.0.1\0x", 10), 1),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(BestInterfaceLuidFor(net, std::string("192.168.1.1\0x", 13)), 0u);
  EXPECT_EQ(AddRoute(net, 2, "10.0.0.0/8", "not-an-address", 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AddInterfaceRoute(net, 2, "2001:db8::/129", 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AddInterfaceRoute(net, 2, "10.0.0.0/8", 1), ERROR_INVALID_PARAMETER);
  // No route read at all means that the calls above gave up while parsing, before they looked at
  // the table.
  EXPECT_EQ(net.routeReads(), 0);
}

TEST_F(IpHelperTest, DefaultGatewayScan) {
  struct Case {
    std::vector<Route> routes;
    std::string gateway;
    Luid primary;
  };
  // The lowest metric decides: 25 beats 35 in the first two cases, whichever interface has it. At
  // 30 against 30 the route listed first, on interface 2, wins.
  const std::vector<Case> cases = {
      {{defaultVia({192, 168, 1, 1}, 2, 25), defaultVia({10, 0, 0, 1}, 3, 35)}, "192.168.1.1", 2},
      {{defaultVia({192, 168, 1, 1}, 2, 35), defaultVia({10, 0, 0, 1}, 3, 25)}, "10.0.0.1", 3},
      {{defaultVia({192, 168, 1, 1}, 2, 30), defaultVia({10, 0, 0, 1}, 3, 30)}, "192.168.1.1", 2},
      // An on-link tunnel default and the 0/1 half never count; without a
      // gateway route the first connected non-loopback interface is primary.
      {{defaultVia({0, 0, 0, 0}, 12, 1), Route{AF_INET, {0, 0, 0, 0}, 1, {10, 0, 0, 1}, 3, 1, 254}},
       "",
       2},
  };
  for (const auto& c : cases) {
    net.setRoutes(AF_INET, c.routes);
    std::string gw = "stale";
    DetectDefaultGateway(net, gw);
    EXPECT_EQ(gw, c.gateway);
    bool entered = false;
    // Finding no gateway is not an error: the last case also returns 0, with gw empty, so a caller
    // has to look at the text as well.
    EXPECT_EQ(FindDefaultGateway(net, gw, nullptr, &entered), 0);
    EXPECT_TRUE(entered);
    EXPECT_EQ(gw, c.gateway);
    std::string alias = "stale";
    EXPECT_EQ(PrimaryInterfaceLuid(net, &alias), c.primary);
    EXPECT_EQ(alias, c.primary == 2 ? "eth0" : "wlan0");
  }
  std::atomic<bool> cancelled{true};
  std::string gw;
  EXPECT_EQ(FindDefaultGateway(net, gw, &cancelled), 2);
  net.failRoutes(EIO);
  EXPECT_EQ(FindDefaultGateway(net, gw, nullptr), 5);
  EXPECT_EQ(gw, "");
}

TEST_F(IpHelperTest, LookupsAndBestRoute) {
  EXPECT_EQ(FindInterfaceLuid(net, "12"), 12u);  // the index first
  EXPECT_EQ(FindInterfaceLuid(net, "wlan0"), 3u);
  EXPECT_EQ(FindInterfaceLuid(net, ""), 0u);
  EXPECT_EQ(FindInterfaceLuid(net, "99"), 0u);
  net.setInterface({40, "40", true, true, 1500, false});
  net.setInterface({41, "7", true, true, 1500, false});
  EXPECT_EQ(FindInterfaceLuid(net, "7"), 41u);  // no index 7: the name 7
  EXPECT_EQ(LoopbackLuid(net), 1u);

  net.setRoutes(AF_INET, {defaultVia({192, 168, 1, 1}, 2, 100),
                          Route{AF_INET, {10, 8, 0, 0}, 16, {}, 12, 5, 254}});
  EXPECT_EQ(BestInterfaceLuidFor(net, "10.8.3.4"), 12u);
  EXPECT_EQ(BestInterfaceLuidFor(net, "198.51.100.1"), 2u);
  EXPECT_EQ(BestInterfaceLuidFor(net, "nonsense"), 0u);

  ASSERT_EQ(AddHostRouteViaGateway(net, "203.0.113.5/32", "10.8.0.1", 3), 0u);
  EXPECT_EQ(net.bestRoute({203, 0, 113, 5}).value.interfaceIndex, 12u);
  ASSERT_EQ(AddHostRouteViaGateway(net, "203.0.113.6/32", "", 3), 0u);
  EXPECT_EQ(net.bestRoute({203, 0, 113, 6}).value.interfaceIndex, 2u);
  EXPECT_EQ(DeleteRoutesForPrefix(net, "203.0.113.5/32"), 0u);
  EXPECT_NE(net.bestRoute({203, 0, 113, 5}).value.interfaceIndex, 12u);
}

TEST_F(IpHelperTest, InterfaceAddressMtuAndReadiness) {
  net.setAddresses({InterfaceAddress{12, AF_INET, {10, 203, 0, 2}, 24},
                    InterfaceAddress{12, AF_INET, {10, 203, 0, 9}, 32},
                    InterfaceAddress{2, AF_INET, {192, 168, 1, 5}, 24}});
  ASSERT_EQ(SetInterfaceAddress(net, 12, "10.203.0.2", 32), 0u);
  std::vector<InterfaceAddress> on12;
  for (const auto& a : net.addresses(AF_INET).value) {
    if (a.interfaceIndex == 12) on12.push_back(a);
  }
  ASSERT_EQ(on12.size(), 1u);
  EXPECT_EQ(on12[0].prefixLength, 32);
  EXPECT_EQ(SetInterfaceAddress(net, 12, "10.203.0.2", 32), 0u);
  EXPECT_EQ(SetInterfaceAddress(net, 12, "10.203.0.300", 32), ERROR_INVALID_PARAMETER);

  ASSERT_EQ(SetInterfaceMtuMetric(net, 12, 1280, 1), 0u);
  EXPECT_EQ(net.interfaceByIndex(12).value.mtu, 1280u);

  // Both start true, so a false below must have been written by the call.
  bool hasAddress = true, hasDns = true;
  net.setAddresses({InterfaceAddress{3, AF_INET, {169, 254, 3, 3}, 16}});
  EXPECT_EQ(InterfaceIPv4Ready(net, 3, hasAddress, hasDns), 0u);
  EXPECT_FALSE(hasAddress);
  EXPECT_FALSE(hasDns);
  netcfg::InterfaceDns dns;
  dns.servers = {{10, 0, 0, 53}};
  net.setDns(12, dns);
  // Interface 12 lost its addresses when the list was replaced above but has a DNS server, so the
  // two flags are independent.
  EXPECT_EQ(InterfaceIPv4Ready(net, 12, hasAddress, hasDns), 0u);
  EXPECT_FALSE(hasAddress);
  EXPECT_TRUE(hasDns);
  EXPECT_EQ(InterfaceIPv4Ready(net, 99, hasAddress, hasDns), ERROR_NOT_FOUND);
  // The tunnel's own servers count where the link shows none; only IPv4 ones.
  EXPECT_EQ(InterfaceIPv4Ready(net, 3, hasAddress, hasDns, {netcfg::IpBytes(16, 0x20)}), 0u);
  EXPECT_FALSE(hasDns);
  EXPECT_EQ(InterfaceIPv4Ready(net, 3, hasAddress, hasDns, {{10, 203, 0, 1}}), 0u);
  EXPECT_TRUE(hasDns);
}

TEST_F(IpHelperTest, Ipv6BlockIsABlackholeRouteUndoneOnce) {
  NetworkState state;
  bool entered = false;
  ASSERT_TRUE(BlockIPv6(net, state, nullptr, &entered));
  EXPECT_TRUE(entered);
  EXPECT_TRUE(state.ipv6Blocked);
  ASSERT_EQ(net.blackholes().size(), 1u);
  EXPECT_EQ(net.blackholes()[0].prefixLength, 0);
  EXPECT_EQ(net.blackholes()[0].metric, 1u);
  EXPECT_TRUE(net.bestRoute(IpBytes(16, 0x20)).value.blackhole);
  EXPECT_TRUE(BlockIPv6(net, state, nullptr));  // already ours: nothing changes
  EXPECT_EQ(net.blackholes().size(), 1u);
  ASSERT_TRUE(UnblockIPv6(net, state));
  EXPECT_TRUE(net.blackholes().empty());
  EXPECT_FALSE(state.ipv6Blocked);
  EXPECT_TRUE(UnblockIPv6(net, state));  // nothing blocked

  // A cancellable block remembers the loopback and owns only what it made.
  std::atomic<bool> cancel{false};
  NetworkState first, second;
  ASSERT_TRUE(BlockIPv6(net, first, &cancel));
  EXPECT_EQ(first.loopbackLuid, 1u);
  // The blackhole that first made is already there, so the call succeeds but leaves second
  // unmarked. Unblocking through second then removes nothing, and the count stays at 1.
  ASSERT_TRUE(BlockIPv6(net, second, &cancel));
  EXPECT_FALSE(second.ipv6Blocked);
  EXPECT_TRUE(UnblockIPv6(net, second));
  EXPECT_EQ(net.blackholes().size(), 1u);
  cancel = true;
  NetworkState third;
  EXPECT_FALSE(BlockIPv6(net, third, &cancel));
  // The remembered loopback is gone: the marks stay.
  net.removeInterface(1);
  // With the remembered interface missing the call fails, and ipv6Blocked stays set to record that
  // the block was not undone.
  EXPECT_FALSE(UnblockIPv6(net, first));
  EXPECT_TRUE(first.ipv6Blocked);
}

TEST_F(IpHelperTest, CoreConnectStepsLogFailuresAndStopOnCancel) {
  std::atomic<bool> cancelled{false};
  std::vector<std::string> log;
  auto sink = [&](std::string_view line) { log.emplace_back(line); };

  // With no interface to use, each step fails with 1168, the value of ERROR_NOT_FOUND. All three
  // lines appear, so a failed step does not stop the ones after it.
  AddCaptureRoutes(net, {cancelled, false, 0, sink});
  EXPECT_EQ(
      log, (std::vector<std::string>{"WARNING: step route 0.0.0.0/1 via IP helper failed (1168)",
                                     "WARNING: step route 128.0.0.0/1 via IP helper failed (1168)",
                                     "WARNING: step route 0.0.0.0/0 via IP helper failed (1168)"}));
  log.clear();
  AddCaptureRoutes(net, {cancelled, true, 12, sink});
  EXPECT_TRUE(log.empty());
  const auto routes = net.routes(AF_INET).value;
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].prefixLength, 1);
  EXPECT_EQ(routes[1].destination, (IpBytes{128, 0, 0, 0}));
  EXPECT_EQ(routes[2].prefixLength, 0);
  for (const auto& r : routes) {
    EXPECT_EQ(r.interfaceIndex, 12u);
    EXPECT_EQ(r.metric, 1u);
  }

  int ran = 0;
  cancelled = true;
  // The comma operator counts the run and yields 0 as the step's status. The flag is read before
  // the body, so the body never runs.
  EXPECT_THROW(RunIpHelperStep(
                   cancelled, "x", [&] { return ++ran, 0u; }, sink),
               owned_orvix::Cancelled);
  EXPECT_EQ(ran, 0);
  cancelled = false;
  // Here the body itself sets the flag and returns 5. The flag is read again afterwards and wins
  // over the status, so Cancelled is thrown.
  EXPECT_THROW(RunIpHelperStep(
                   cancelled, "x", [&] { return cancelled = true, ++ran, 5u; }, sink),
               owned_orvix::Cancelled);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.empty());  // a cancelled step is not logged
}

}  // namespace
}  // namespace tolvan::service
