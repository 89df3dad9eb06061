// The health of a node's two carrier addresses on a clock the test moves,
// the host's paths read from interfaces the test describes, and the carrier
// plan and v2 family dialer built from them.

#include <gtest/gtest.h>

#include "core/tunnel/carrier_plan.h"
#include "core/tunnel/family_health.h"

namespace orvix::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = familyHealth::Clock;

const std::string kV4 = "198.51.100.7:443";
const std::string kV6 = "[2001:db8::7]:443";

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

hostInterface iface(std::string name, std::vector<std::pair<asio::ip::address, int>> addrs,
                    bool up = true, bool loopback = false) {
  return {std::move(name), up, loopback, std::move(addrs)};
}

// The host's interfaces for one test; restored afterwards.
struct hostScope {
  explicit hostScope(std::optional<std::vector<hostInterface>> list) {
    setInterfaceSource([list] { return list; });
    familyCache().clear();
  }
  ~hostScope() {
    setInterfaceSource({});
    familyCache().clear();
  }
};

const std::vector<hostInterface> kDualHost = {
    iface("lo", {{ip("127.0.0.1"), 8}, {ip("::1"), 128}}, true, true),
    iface("eth0", {{ip("192.168.1.5"), 24}, {ip("2001:db8:1:2::5"), 64}, {ip("fe80::1"), 64}}),
};

TEST(FamilyHealthHost, WhatCountsAsAPath) {
  setOwnAdapterInterface("myvpn0");
  const struct {
    const char* name;
    bool tunnel;
  } names[] = {
      {"utun3", true},  {"tun0", true},   {"tap1", true},       {"wg0", true},
      {"ipsec0", true}, {"ppp0", true},   {"tolvan0", true},    {"TolvanVPN-ORVIX", true},
      {"myvpn0", true}, {"eth0", false},  {"wlan0", false},     {"Tun0", false},
      {"WG0", false},   {"myvpn", false}, {"enp0s31f6", false},
  };
  for (const auto& n : names) EXPECT_EQ(tunnelInterfaceName(n.name), n.tunnel) << n.name;
  setOwnAdapterInterface("");

  const struct {
    const char* text;
    bool v6;
  } addrs[] = {
      {"2001:db8::1", true}, {"2a00:1450::e", true},
      {"fe80::1", false},    {"fd00::1", false},
      {"fc12::1", false},    {"::1", false},
      {"::", false},         {"ff02::1", false},
      {"192.0.2.1", false},  {"::ffff:192.0.2.1", false},
      {"junk", false},       {"", false},
  };
  for (const auto& a : addrs) EXPECT_EQ(addressCountsAsIPv6(a.text), a.v6) << a.text;
}

TEST(FamilyHealthHost, FamiliesAndIdentityFromTheInterfaces) {
  {
    std::vector<hostInterface> list = kDualHost;
    // Tunnels and interfaces that are down never count.
    list.push_back(iface("wg0", {{ip("2001:db8:9::1"), 64}}));
    list.push_back(iface("TolvanVPN-ORVIX", {{ip("2001:db8:7::1"), 64}, {ip("10.8.0.2"), 24}}));
    list.push_back(iface("eth1", {{ip("2001:db8:5::1"), 64}}, false));
    list.push_back(iface("eth2", {{ip("2001:db8:1:2::9"), 64}}));
    hostScope host(list);
    EXPECT_TRUE(pathHasIPv6());
    EXPECT_TRUE(pathHasIPv4());
    EXPECT_EQ(globalIPv6Prefixes(), (std::vector<std::string>{"2001:db8:1:2::", "2001:db8:1:2::"}));
    EXPECT_EQ(networkIdentity(), "v6:2001:db8:1:2::,2001:db8:1:2::");
  }
  {
    // Only link-local and private IPv6 on the path, global IPv6 on tunnels;
    // IPv4 only on loopback, link-local and a tunnel.
    hostScope host(std::vector<hostInterface>{
        iface("lo", {{ip("127.0.0.1"), 8}}, true, true),
        iface("eth0", {{ip("fe80::1"), 64}, {ip("fd00::5"), 64}, {ip("169.254.3.4"), 16}}),
        iface("wg0", {{ip("2001:db8:9::1"), 64}, {ip("10.7.0.2"), 24}}),
        iface("tun0", {{ip("2001:db8:8::1"), 64}}),
    });
    EXPECT_FALSE(pathHasIPv6());
    EXPECT_FALSE(pathHasIPv4());
    EXPECT_TRUE(globalIPv6Prefixes().empty());
    EXPECT_EQ(networkIdentity(), "v6:");
  }
  {
    hostScope host(std::nullopt);  // the list cannot be read
    EXPECT_FALSE(pathHasIPv6());
    EXPECT_TRUE(pathHasIPv4());
    EXPECT_EQ(networkIdentity(), "v6:");
  }
  // The real host's list reads without failing.
  EXPECT_TRUE(readHostInterfaces().has_value());
}

TEST(FamilyHealthPlan, PlansBySlotAndHost) {
  protocol::SSHConfig base;
  base.Address = kV4;
  base.AlternateAddress = kV6;
  {
    hostScope host(kDualHost);
    for (const std::string& alt : {std::string(), kV4}) {
      protocol::SSHConfig b = base;
      b.AlternateAddress = alt;
      auto plan = carrierPlan::New(b);
      EXPECT_FALSE(plan->dualStack()) << alt;
      EXPECT_FALSE(plan->health()) << alt;
      EXPECT_EQ(plan->families(), "v4") << alt;
    }
    auto plan = carrierPlan::New(base);
    ASSERT_TRUE(plan->dualStack());
    ASSERT_TRUE(plan->health());
    EXPECT_EQ(plan->health()->cacheKey(), kV4 + "|" + kV6 + "|v6:2001:db8:1:2::");
    EXPECT_EQ(plan->families(), "dual");
    const std::pair<std::string, std::string> order[] = {
        {kV4, kV6}, {kV6, kV4}, {kV4, kV6}, {kV6, kV4}};
    for (int slot = 0; slot < 4; ++slot) {
      const protocol::SSHConfig c = plan->config(slot);
      EXPECT_EQ(std::make_pair(c.Address, c.AlternateAddress), order[slot]) << slot;
      EXPECT_TRUE(c.AddressResult) << slot;
    }
    // The v2 dialer: both families, reports reaching the health.
    auto families = newFamilies(*plan);
    EXPECT_EQ(families->V4, kV4);
    EXPECT_EQ(families->V6, kV6);
    EXPECT_TRUE(families->Base.Address.empty());
    families->Report("v6", Error());
    families->Report("v4", Error::New("dial tcp: timed out"));
    EXPECT_EQ(plan->families().rfind("alternate-only (primary failed, probe in ", 0), 0u)
        << plan->families();
  }
  {
    // No global IPv6: the alternate is never dialled.
    hostScope host(std::vector<hostInterface>{iface("eth0", {{ip("192.168.1.5"), 24}})});
    auto plan = carrierPlan::New(base);
    EXPECT_FALSE(plan->dualStack());
    EXPECT_TRUE(plan->base().AlternateAddress.empty());
    EXPECT_TRUE(plan->config(1).AlternateAddress.empty());
    EXPECT_EQ(newFamilies(*plan)->V6, "");
  }
  {
    // IPv6 but no usable IPv4: the primary is out from the start.
    hostScope host(std::vector<hostInterface>{iface("eth0", {{ip("2001:db8:1:2::5"), 64}})});
    auto plan = carrierPlan::New(base);
    ASSERT_TRUE(plan->dualStack());
    EXPECT_EQ(plan->families(), "alternate-only (primary failed, probe in 1m0s, probes 0)");
    for (int slot = 0; slot < 4; ++slot) {
      const protocol::SSHConfig c = plan->config(slot);
      EXPECT_EQ(c.Address, kV6) << slot;
      EXPECT_TRUE(c.AlternateAddress.empty()) << slot;
    }
    // The v2 dialer starts with v4 out as well.
    EXPECT_EQ(newFamilies(*plan)->Bad(), (std::vector<std::string>{"v4"}));
    EXPECT_EQ(newFamilies(*plan)->Choose(0), "v6");
  }
}

class FamilyHealthTest : public ::testing::Test {
 protected:
  Clock::time_point t = Clock::time_point(std::chrono::hours(24 * 365 * 50));
  hostScope host{kDualHost};
  std::unique_ptr<familyHealth> make(const std::string& key = "k") {
    return std::make_unique<familyHealth>(kV4, kV6, key, [this] { return t; });
  }
};

TEST_F(FamilyHealthTest, AFailureAfterTheOtherWorkedMarksItAndProbesBackOff) {
  auto h = make();
  h->record(kV6, Error());
  t += 5min;
  h->record(kV4, Error::New("timed out"));
  EXPECT_EQ(h->usable(), std::make_pair(false, true));
  EXPECT_EQ(h->describe(true), "alternate-only (primary failed, probe in 1m0s, probes 0)");
  EXPECT_EQ(h->describe(false), "v4");
  ASSERT_TRUE(h->outRole());
  EXPECT_EQ(h->outRole()->address, kV4);

  // Probes at 60 s, then 120, 240, 480, 600 and 600 s after each failure.
  for (auto gap : {60s, 120s, 240s, 480s, 600s, 600s}) {
    t += gap - 1s;
    EXPECT_FALSE(h->dueProbe()) << gap.count();
    t += 1s;
    auto due = h->dueProbe();
    ASSERT_TRUE(due) << gap.count();
    EXPECT_EQ(due->address, kV4);
    EXPECT_FALSE(h->dueProbe());  // one at a time
    h->probeDone(due->role, Error::New("timed out"));
  }
  EXPECT_EQ(h->probes(rolePrimary), 6);
  EXPECT_EQ(h->describe(true), "alternate-only (primary failed, probe in 10m0s, probes 6)");
  // A success clears the mark and its memory.
  h->record(kV4, Error());
  EXPECT_EQ(h->usable(), std::make_pair(true, true));
  EXPECT_EQ(h->describe(true), "dual");
  EXPECT_FALSE(familyCache().get("k", t));
}

TEST_F(FamilyHealthTest, WhatMarksAndClears) {
  {
    // Evidence older than 600 s blames nobody.
    auto h = make();
    h->record(kV6, Error());
    t += 601s;
    h->record(kV4, Error::New("x"));
    EXPECT_EQ(h->describe(true), "dual");
  }
  {
    // A success of one after the other failed recently marks the other.
    auto h = make();
    h->record(kV6, Error::New("x"));
    t += 10s;
    h->record(kV4, Error());
    EXPECT_EQ(h->describe(true), "primary-only (alternate failed, probe in 1m0s, probes 0)");
    // Two failures in a row of the primary: the alternate was wrongly blamed.
    h->record(kV4, Error::New("x"));
    EXPECT_EQ(h->usable(), std::make_pair(true, false));
    h->record(kV4, Error::New("x"));
    EXPECT_EQ(h->usable(), std::make_pair(true, true));
    EXPECT_FALSE(familyCache().get("k", t));
  }
  {
    // Other addresses are ignored; markOut is not remembered.
    auto h = make("k2");
    h->record("203.0.113.1:443", Error::New("x"));
    h->markOut(roleAlternate);
    EXPECT_EQ(h->usable(), std::make_pair(true, false));
    EXPECT_FALSE(familyCache().get("k2", t));
    h->markOut(rolePrimary);  // the other is out already
    EXPECT_EQ(h->usable(), std::make_pair(true, false));
  }
}

TEST_F(FamilyHealthTest, TheNextTunnelOnTheNetworkStartsWithTheMark) {
  {
    auto h = make();
    h->record(kV6, Error());
    h->record(kV4, Error::New("x"));
    t += 60s;
    auto due = h->dueProbe();
    ASSERT_TRUE(due);
    h->probeDone(due->role, Error::New("x"));  // written again, 120 s
  }
  const Clock::time_point written = t;
  t = written + 20min;
  {
    auto h = make();
    EXPECT_EQ(h->usable(), std::make_pair(false, true));
    EXPECT_EQ(h->describe(true), "alternate-only (primary failed, probe in 2m0s, probes 0)");
    EXPECT_FALSE(make("other")->outRole());
  }
  t = written + 31min;
  EXPECT_EQ(make()->describe(true), "dual");
}

TEST_F(FamilyHealthTest, ProbesRunOnTheirTick) {
  auto h = make();
  h->record(kV6, Error());
  h->record(kV4, Error::New("x"));
  std::vector<std::string> probed;
  int ticks = 0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  h->runProbes(
      ctx,
      [&](const Context&, const std::string& address) {
        probed.push_back(address);
        // Each probe's own dial report, as the v1 carrier gives it.
        h->record(address, probed.size() == 1 ? Error::New("x") : Error());
        return probed.size() == 1 ? Error::New("x") : Error();
      },
      [&](const Context&, Clock::duration d) {
        EXPECT_EQ(d, familyProbeTick);
        t += d;
        return ++ticks <= 60;
      });
  cancel();
  // At 60 s, then 120 s later; the second worked and cleared the mark.
  EXPECT_EQ(probed, (std::vector<std::string>{kV4, kV4}));
  EXPECT_EQ(h->describe(true), "dual");
}

}  // namespace
}  // namespace orvix::tunnel
