#include "core/physnet/physical_protect.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace orvix::physnet {
namespace {

using tolvan::netcfg::Interface;
using tolvan::netcfg::InterfaceDns;
using tolvan::netcfg::MemoryNetConfig;
using tolvan::netcfg::Route;

constexpr uint32_t kEth = 2, kWlan = 3, kTun = 9;

Route defaultVia(uint32_t index, uint32_t metric) {
  Route r;
  r.family = AF_INET;
  r.destination = {0, 0, 0, 0};
  r.interfaceIndex = index;
  r.metric = metric;
  return r;
}

int boundIndex(int fd) {
  int index = -1;
  socklen_t len = sizeof index;
  getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len);
  return index;
}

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
    Route lan = defaultVia(kEth, 0);
    lan.destination = {192, 168, 1, 0};
    lan.prefixLength = 24;
    net->setRoutes(AF_INET,
                   {defaultVia(kTun, 0), lan, defaultVia(kWlan, 600), defaultVia(kEth, 100)});
    InterfaceDns dns;
    dns.servers = {{192, 168, 1, 1}, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    dns.connectionSuffix = "office";
    dns.searchSuffixes = {"corp.example"};
    net->setDns(kEth, dns);
    net->setSystemSearchDomains({"lab", "dev test"});
  }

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
  now += CacheFor;
  EXPECT_EQ(p.physicalIndex().index, kEth);
}

TEST_F(PhysicalProtectTest, CachesForOneSecond) {
  auto p = make();
  p.physicalIndex();
  p.LocalNetworkUp();
  Socket s;
  p.Protect(s.fd);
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
  EXPECT_EQ(p.LocalDNSServers(), "192.168.1.1");
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(p.LocalDNSServers(), "10.0.0.53");
  EXPECT_EQ(p.LocalDNSSuffixes(), "lab,dev,test");
  EXPECT_EQ(net->routeReads(), 2);
  EXPECT_EQ(net->dnsReads(), 2);
}

TEST_F(PhysicalProtectTest, BurstOfDialsReadsTheTableOnce) {
  auto p = make();
  std::vector<std::thread> dialers;
  for (int i = 0; i < 8; ++i) {
    dialers.emplace_back([&] {
      Socket s;
      EXPECT_TRUE(p.Protect(s.fd));
      p.LocalDNSServers();
    });
  }
  for (auto& t : dialers) t.join();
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
    SetUp();
    net->failRoutes(0);
    c.setUp(*net);
    auto p = make();
    EXPECT_FALSE(p.physicalIndex().ok) << c.name;
    EXPECT_FALSE(p.LocalNetworkUp()) << c.name;
    EXPECT_EQ(p.LocalDNSServers(), "") << c.name;
    EXPECT_EQ(p.LocalDNSSuffixes(), "") << c.name;
    Socket s;
    EXPECT_TRUE(p.Protect(s.fd)) << c.name;
    EXPECT_EQ(boundIndex(s.fd), 0) << c.name;
  }
}

TEST_F(PhysicalProtectTest, ProtectBindsTheSocketToTheInterface) {
  // The loopback interface exists everywhere; route the table to it.
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  net->setInterface({lo, "lo", true, true, 65536});
  net->setRoutes(AF_INET, {defaultVia(kTun, 0), defaultVia(lo, 5)});
  auto p = make();
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(p.Protect(fd));
    EXPECT_EQ(boundIndex(fd), static_cast<int>(lo)) << family;
    ::close(fd);
  }
  EXPECT_TRUE(p.Protect(-1));  // a failing option never refuses the socket
}

}  // namespace
}  // namespace orvix::physnet
