/*
 * Checks the protector against an in-memory network configuration and a clock the tests move by
 * hand. The fixture describes a computer whose best default route is the tunnel's; tests change
 * its routes, interfaces or DNS and compare the chosen interface, source address and DNS facts.
 * Read and lookup counters of the configuration show what was cached and what was asked again.
 * Binding itself is checked on real sockets, with the loopback interface playing the physical
 * link.
 */
#include "core/physnet/physical_protect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace orvix::physnet {
namespace {

using tolvan::netcfg::Interface;
using tolvan::netcfg::InterfaceAddress;
using tolvan::netcfg::InterfaceDns;
using tolvan::netcfg::IpBytes;
using tolvan::netcfg::MemoryNetConfig;
using tolvan::netcfg::Route;

constexpr uint32_t kEth = 2, kWlan = 3, kTun = 9;

// The prefix length is not set here, so it keeps the default of Route; SetUp turns one such route
// into a /24 by setting it.
Route defaultVia(uint32_t index, uint32_t metric) {
  Route r;
  r.family = AF_INET;
  r.destination = {0, 0, 0, 0};
  r.interfaceIndex = index;
  r.metric = metric;
  return r;
}

// The size of the address decides the family: 4 bytes are IPv4, anything else is IPv6.
Route routeVia(uint32_t index, IpBytes destination, uint8_t prefixLength, uint32_t metric = 0) {
  Route r;
  r.family = destination.size() == 4 ? AF_INET : AF_INET6;
  r.destination = std::move(destination);
  r.prefixLength = prefixLength;
  r.interfaceIndex = index;
  r.metric = metric;
  return r;
}

IpBytes v6(const char* text) {
  IpBytes out(16);
  inet_pton(AF_INET6, text, out.data());
  return out;
}

// The socket address of a destination, as a dialer hands it over.
struct Destination {
  sockaddr_storage storage{};
  explicit Destination(const IpBytes& address) {
    if (address.size() == 4) {
      auto& in = reinterpret_cast<sockaddr_in&>(storage);
      in.sin_family = AF_INET;
      memcpy(&in.sin_addr, address.data(), 4);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
      in6.sin6_family = AF_INET6;
      memcpy(&in6.sin6_addr, address.data(), 16);
    }
  }
  // The reference points into this object, so a temporary may be passed to a call but the result
  // must not be kept beyond it.
  operator const sockaddr&() const { return reinterpret_cast<const sockaddr&>(storage); }
};

// An address that no specific route in these tests covers, so default routes decide about it.
const IpBytes kElsewhere = {203, 0, 113, 5};

int boundIndex(int fd) {
  int index = -1;
  socklen_t len = sizeof index;
  getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len);
  return index;
}

// Owns an IPv4 socket for one scope, so that threads and loops close it on every way out.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() { ::close(fd); }
};

// A computer with Ethernet, Wi-Fi and the tunnel adapter, whose default route
// points into the tunnel.
class PhysicalProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net->setInterface({kEth, "eth0", true, true, 1500});
    net->setInterface({kWlan, "wlan0", true, true, 1500});
    net->setInterface({kTun, "tolvan0", true, true, 1280});
    // Ethernet's local network has metric 0 but prefix 24, so it must not be mistaken for a
    // default route.
    Route lan = defaultVia(kEth, 0);
    lan.destination = {192, 168, 1, 0};
    lan.prefixLength = 24;
    // By metric the tunnel wins with 0. Once it is excluded, Ethernet with 100 beats Wi-Fi with
    // 600, although Wi-Fi is listed first.
    net->setRoutes(AF_INET,
                   {defaultVia(kTun, 0), lan, defaultVia(kWlan, 600), defaultVia(kEth, 100)});
    net->setAddresses({{kEth, AF_INET, {192, 168, 1, 20}, 24},
                       {kWlan, AF_INET, {10, 40, 0, 9}, 16},
                       {kWlan, AF_INET6, v6("2001:db8:40::9"), 64},
                       {kTun, AF_INET, {10, 203, 0, 2}, 32}});
    InterfaceDns dns;
    dns.servers = {{192, 168, 1, 1}, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    dns.connectionSuffix = "office";
    dns.searchSuffixes = {"corp.example"};
    net->setDns(kEth, dns);
    // The entry "dev test" holds two suffixes and is expected to come out as "dev,test".
    net->setSystemSearchDomains({"lab", "dev test"});
  }

  // The clock reads the fixture's member at each call, so raising now ages the caches of a
  // protector that already exists. The configuration is shared too, so later changes to net reach
  // it.
  physicalProtect make(uint64_t adapter = kTun) {
    return physicalProtect(adapter, net, [this] { return now; });
  }

  std::shared_ptr<MemoryNetConfig> net = std::make_shared<MemoryNetConfig>();
  Clock::time_point now{std::chrono::seconds(1000)};
};

TEST_F(PhysicalProtectTest, ChoosesThePhysicalRouteAndServesItsFacts) {
  auto p = make();
  const auto choice = p.physicalIndex();
  EXPECT_TRUE(choice.ok);
  EXPECT_EQ(choice.index, kEth);
  EXPECT_TRUE(p.LocalNetworkUp());
  EXPECT_EQ(p.LocalDNSServers(), "192.168.1.1");
  EXPECT_EQ(p.LocalDNSSuffixes(), "office,corp.example,lab,dev,test");
}

TEST_F(PhysicalProtectTest, AdapterLearnedLaterIsExcluded) {
  auto p = make(0);
  EXPECT_EQ(p.physicalIndex().index, kTun);  // unknown adapter: nothing excluded
  p.setAdapterLUID(kTun);
  // The first choice may still be cached, so the clock moves on by a full lifetime before the new
  // exclusion is checked.
  now += CacheFor;
  EXPECT_EQ(p.physicalIndex().index, kEth);
}

TEST_F(PhysicalProtectTest, CachesForOneSecond) {
  auto p = make();
  p.physicalIndex();
  p.LocalNetworkUp();
  // Both calls above need the physical choice, and the second is served from the first one's read.
  EXPECT_EQ(net->routeReads(), 1);
  EXPECT_EQ(p.LocalDNSServers(), "192.168.1.1");
  EXPECT_EQ(p.LocalDNSSuffixes(), "office,corp.example,lab,dev,test");
  EXPECT_EQ(net->dnsReads(), 1);
  EXPECT_EQ(net->routeReads(), 1);  // the facts' load reused the cached choice

  // A change within the second is not seen; after it, it is.
  InterfaceDns other;
  other.servers = {{10, 0, 0, 53}};
  net->setDns(kEth, other);
  now += std::chrono::milliseconds(999);
  // At 999 ms the old server is still given out; the further millisecond completes the lifetime.
  EXPECT_EQ(p.LocalDNSServers(), "192.168.1.1");
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(p.LocalDNSServers(), "10.0.0.53");
  // The new record has no suffixes of its own, so just the system's remain.
  EXPECT_EQ(p.LocalDNSSuffixes(), "lab,dev,test");
  EXPECT_EQ(net->routeReads(), 2);
  EXPECT_EQ(net->dnsReads(), 2);
}

// Where carriers leave, by destination: the kernel's route when it does not
// lead into the adapter, else the best route beside it, with that route's
// source address.
TEST_F(PhysicalProtectTest, CarriersLeaveByTheRouteToTheirDestination) {
  struct Case {
    const char* name;
    std::vector<Route> extra;  // added to the computer's IPv4 or IPv6 table
    IpBytes destination;
    uint32_t index;
    IpBytes source;
  };
  const std::vector<Case> cases = {
      {"a node behind the default route", {}, kElsewhere, kEth, {192, 168, 1, 20}},
      {"a node in the local network", {}, {192, 168, 1, 77}, kEth, {192, 168, 1, 20}},
      {"a node reachable only through the second link",
       {routeVia(kWlan, {10, 50, 0, 0}, 16, 600)},
       {10, 50, 0, 7},
       kWlan,
       {10, 40, 0, 9}},
      {"a tunnel route narrower than the second link's",
       {routeVia(kWlan, {10, 50, 0, 0}, 16, 600), routeVia(kTun, {10, 50, 0, 0}, 24)},
       {10, 50, 0, 7},
       kWlan,
       {10, 40, 0, 9}},
      {"an IPv6 node behind the second link",
       {routeVia(kTun, v6("::"), 0), routeVia(kWlan, v6("2001:db8:50::"), 48, 600)},
       v6("2001:db8:50::7"),
       kWlan,
       v6("2001:db8:40::9")},
      {"an IPv6 node only the adapter reaches",
       {routeVia(kTun, v6("::"), 0)},
       v6("2001:db8::1"),
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case replaced the route tables, so the fixture's IPv4 table is restored before
    // this case's extra routes are added. The IPv6 table is written on each pass, even when empty,
    // for the same reason.
    SetUp();
    std::vector<Route> v4 = net->routes(AF_INET).value, v6routes;
    for (const auto& r : c.extra) (r.family == AF_INET ? v4 : v6routes).push_back(r);
    net->setRoutes(AF_INET, v4);
    net->setRoutes(AF_INET6, v6routes);
    // A new protector for each case starts without cached answers from the one before.
    auto p = make();
    const auto egress = p.egressFor(c.destination);
    EXPECT_EQ(egress.interfaceIndex, c.index);
    EXPECT_EQ(egress.source, c.source);
  }
}

TEST_F(PhysicalProtectTest, ARouteChangeIsFollowedAtOnceAndABurstCostsOneLookup) {
  const IpBytes node = {10, 50, 0, 7};
  auto routes = net->routes(AF_INET).value;
  // The route goes last in the list, so that routes.back() can redirect it later in the test.
  routes.push_back(routeVia(kWlan, {10, 50, 0, 0}, 16, 600));
  net->setRoutes(AF_INET, routes);
  auto p = make();
  EXPECT_EQ(p.egressFor(node).interfaceIndex, kWlan);
  // The counter only serves as a baseline: one egress question may take several lookups, so the
  // tests compare differences and not a fixed number.
  const int oneLookup = net->routeLookups();
  ASSERT_GT(oneLookup, 0);

  // Within the cache's time nothing is asked again, also by many dialers.
  now += std::chrono::milliseconds(500);
  std::vector<std::thread> dialers;
  for (int i = 0; i < 8; ++i) {
    dialers.emplace_back([&] {
      Socket s;
      // The interface index and source address are invented and need not exist on this machine.
      // Protect still answers true, because a socket option that fails does not refuse the socket.
      EXPECT_TRUE(p.Protect(s.fd, Destination(node)));
    });
  }
  for (auto& t : dialers) t.join();
  EXPECT_EQ(net->routeLookups(), oneLookup);

  // The node moves to Ethernet: the next dial, in the same instant, follows.
  routes.back() = routeVia(kEth, {10, 50, 0, 0}, 16, 100);
  // The clock is not moved here, so the cached answer has to be dropped because the routes changed
  // and not because it expired.
  net->setRoutes(AF_INET, routes);
  EXPECT_EQ(p.egressFor(node).interfaceIndex, kEth);
  // And a burst of dials to a new destination costs what one dial there does.
  int before = net->routeLookups();
  // A fresh protector has nothing cached, so this measures the full cost of one dial to the new
  // destination, which p has not been asked about yet.
  make().egressFor(kElsewhere);
  const int oneDial = net->routeLookups() - before;
  before = net->routeLookups();
  dialers.clear();
  for (int i = 0; i < 8; ++i) {
    dialers.emplace_back([&] {
      Socket s;
      EXPECT_TRUE(p.Protect(s.fd, Destination(kElsewhere)));
    });
  }
  for (auto& t : dialers) t.join();
  EXPECT_EQ(p.egressFor(kElsewhere).interfaceIndex, kEth);
  // Eight concurrent dials and the question after them together cost one dial's lookups, so the
  // threads share a single answer.
  EXPECT_EQ(net->routeLookups() - before, oneDial);
}

TEST_F(PhysicalProtectTest, BurstOfDialsReadsTheTableOnce) {
  auto p = make();
  std::vector<std::thread> dialers;
  for (int i = 0; i < 8; ++i) {
    dialers.emplace_back([&] {
      p.LocalNetworkUp();
      p.LocalDNSServers();
    });
  }
  for (auto& t : dialers) t.join();
  // The DNS facts depend on the physical choice as well, so all sixteen calls share one read of
  // the table.
  EXPECT_EQ(net->routeReads(), 1);
  EXPECT_EQ(net->dnsReads(), 1);
}

TEST_F(PhysicalProtectTest, NoPhysicalInterface) {
  struct Case {
    const char* name;
    std::function<void(MemoryNetConfig&)> setUp;
  };
  const std::vector<Case> cases = {
      {"only the tunnel route",
       [](MemoryNetConfig& n) { n.setRoutes(AF_INET, {defaultVia(kTun, 0)}); }},
      {"table unreadable", [](MemoryNetConfig& n) { n.failRoutes(EIO); }},
      {"interfaces down",
       [](MemoryNetConfig& n) {
         n.setInterface({kEth, "eth0", true, false, 1500});
         n.setInterface({kWlan, "wlan0", false, false, 1500});
       }},
      {"interfaces gone",
       [](MemoryNetConfig& n) {
         n.removeInterface(kEth);
         n.removeInterface(kWlan);
       }},
  };
  for (const auto& c : cases) {
    // SetUp puts back the routes and interfaces a former case removed, but it does not clear a
    // route failure; failRoutes(0) does that.
    SetUp();
    net->failRoutes(0);
    c.setUp(*net);
    auto p = make();
    EXPECT_FALSE(p.physicalIndex().ok) << c.name;
    EXPECT_FALSE(p.LocalNetworkUp()) << c.name;
    EXPECT_EQ(p.LocalDNSServers(), "") << c.name;
    EXPECT_EQ(p.LocalDNSSuffixes(), "") << c.name;
    Socket s;
    // Without a physical interface the dial is still allowed, and the index of 0 read below shows
    // that the socket was left unbound.
    EXPECT_TRUE(p.Protect(s.fd, Destination(kElsewhere))) << c.name;
    EXPECT_EQ(boundIndex(s.fd), 0) << c.name;
  }
}

TEST_F(PhysicalProtectTest, ProtectBindsTheSocketToTheInterfaceAndItsSource) {
  // The loopback interface exists everywhere; route the table to it.
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  net->setInterface({lo, "lo", true, true, 65536});
  // The tunnel's metric 0 beats 5, so the loopback interface is chosen only because the adapter is
  // excluded. The IPv6 table below is built the same way.
  net->setRoutes(AF_INET, {defaultVia(kTun, 0), defaultVia(lo, 5)});
  net->setRoutes(AF_INET6, {routeVia(kTun, v6("::"), 0), routeVia(lo, v6("::"), 0, 5)});
  net->setAddresses({{lo, AF_INET, {127, 0, 0, 1}, 8}, {lo, AF_INET6, v6("::1"), 128}});
  auto p = make();
  for (const auto& [destination, source] : std::vector<std::pair<IpBytes, const char*>>{
           {kElsewhere, "127.0.0.1"}, {v6("2001:db8::1"), "::1"}}) {
    const int family = destination.size() == 4 ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The socket is not connected in this test, so an address that getsockname reports afterwards
    // can come only from Protect binding the source.
    EXPECT_TRUE(p.Protect(fd, Destination(destination)));
    EXPECT_EQ(boundIndex(fd), static_cast<int>(lo)) << family;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family,
              family == AF_INET
                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(local).sin_addr)
                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(local).sin6_addr),
              text, sizeof text);
    EXPECT_STREQ(text, source) << family;
    ::close(fd);
  }
  // A failing option never refuses the socket.
  EXPECT_TRUE(p.Protect(-1, Destination(kElsewhere)));
}

}  // namespace
}  // namespace orvix::physnet
