// Routes and interfaces against the kernel in a namespace: every change has
// its undo, and the undo leaves the tables as they were found.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include "service/netctl/ip_helper.h"
#include "testbed/netns/netns.h"
#include "tests/support/namespace_host.h"

namespace tolvan::service {
namespace {

using testbed::NetNamespace;

// Each test gets its own pair of namespaces joined by a veth link, with tvr0 on the host side
// holding an address and a default route. The helpers run inside the host namespace through
// enter(), and the results are read back with the ip tool, so what the kernel holds is checked as
// well as what the helpers return. Without the needed privilege SetUp skips the test before
// creating anything.
class IpHelperNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    host = std::make_unique<NetNamespace>("iph-h");
    peer = std::make_unique<NetNamespace>("iph-p");
    ASSERT_TRUE(host->ok() && peer->ok());
    ASSERT_EQ(host->veth("tvr0", *peer, "tvr1"), 0);
    // The order matters: the kernel refuses a route through a gateway it cannot reach yet, so the
    // address and the link come before the default route.
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.230.0.2/24", "dev", "tvr0"},
             {"ip", "link", "set", "tvr0", "up"},
             {"ip", "route", "add", "default", "via", "10.230.0.1", "dev", "tvr0", "metric", "50"}})
      ASSERT_EQ(host->run(cmd), 0);
    // A veth end has no carrier until its peer is up. The wait that follows keeps late link
    // changes from falling between two snapshots of the tables.
    ASSERT_EQ(peer->run({"ip", "link", "set", "tvr1", "up"}), 0);
    ASSERT_TRUE(test::linkSettled(*host, "tvr0"));
  }

  // What the clean-up must leave as it was.
  std::string tables() const {
    std::string out;
    // "table all" also shows routes outside the main table, which a plain listing leaves out.
    host->run({"ip", "-4", "route", "show", "table", "all"}, &out);
    host->run({"ip", "-6", "route", "show", "table", "all"}, &out);
    host->run({"ip", "-o", "addr", "show"}, &out);
    host->run({"ip", "-o", "link", "show"}, &out);
    return out;
  }
  std::string run(std::vector<std::string> argv) const {
    std::string out;
    host->run(std::move(argv), &out);
    return out;
  }

  std::unique_ptr<NetNamespace> host, peer;
};

TEST_F(IpHelperNetnsTest, ChangesAndTheirUndoAgainstTheKernel) {
  const std::string before = tables();
  netcfg::LinuxOptions options;
  options.resolvedBus = "none";
  // Interface names and indexes belong to a namespace, so the lookup of tvr0 has to happen in
  // here. A failed ASSERT leaves only this lambda, and the comparison of the tables after it still
  // runs.
  host->enter([&] {
    auto net = netcfg::linuxNetConfig(options);
    const Luid v = if_nametoindex("tvr0");
    ASSERT_NE(v, 0u);

    // The flag tells a route this call added from one that was already there. Both are success,
    // but only the first is the caller's to remove.
    bool created = false;
    EXPECT_EQ(AddRoute(*net, v, "198.51.100.0/24", "10.230.0.1", 7, &created), 0u);
    EXPECT_TRUE(created);
    EXPECT_EQ(AddRoute(*net, v, "198.51.100.0/24", "10.230.0.1", 7, &created), 0u);
    EXPECT_FALSE(created);
    EXPECT_NE(run({"ip", "route", "show", "198.51.100.0/24"}).find("via 10.230.0.1"),
              std::string::npos);
    // No interface is passed here; it has to follow from the gateway, which lies in tvr0's subnet.
    EXPECT_EQ(AddHostRouteViaGateway(*net, "203.0.113.7/32", "10.230.0.1", 3), 0u);
    EXPECT_EQ(AddInterfaceRoute(*net, v, "2001:db8:5::/48", 4, &created), 0u);
    EXPECT_TRUE(created);
    EXPECT_EQ(AddInterfaceRoute(*net, v, "2001:db8:5::/48", 4, &created), 0u);
    EXPECT_FALSE(created);
    EXPECT_EQ(AddRoute(*net, v, "10.0.0.1", "", 1), ERROR_INVALID_PARAMETER);

    // Best-route answers.
    EXPECT_EQ(BestInterfaceLuidFor(*net, "198.51.100.9"), v);
    EXPECT_EQ(BestInterfaceLuidFor(*net, "10.230.0.77"), v);
    std::string gateway;
    DetectDefaultGateway(*net, gateway);
    EXPECT_EQ(gateway, "10.230.0.1");
    std::string alias;
    EXPECT_EQ(PrimaryInterfaceLuid(*net, &alias), v);
    EXPECT_EQ(alias, "tvr0");
    EXPECT_EQ(LoopbackLuid(*net), if_nametoindex("lo"));
    // An interface can be given by its index in decimal text or by its name.
    EXPECT_EQ(FindInterfaceLuid(*net, std::to_string(v)), v);
    EXPECT_EQ(FindInterfaceLuid(*net, "tvr0"), v);
    // Both start as the opposite of the expected answer, so a call that left them unwritten would
    // fail the checks.
    bool hasAddress = false, hasDns = true;
    EXPECT_EQ(InterfaceIPv4Ready(*net, v, hasAddress, hasDns), 0u);
    EXPECT_TRUE(hasAddress);
    EXPECT_FALSE(hasDns);

    // The IPv6 block is a blackhole default route of metric 1.
    NetworkState state;
    ASSERT_TRUE(BlockIPv6(*net, state, nullptr));
    const auto six = run({"ip", "-6", "route", "show", "default"});
    EXPECT_NE(six.find("blackhole default"), std::string::npos) << six;
    // The trailing space matters: without it "metric 1024" would match too.
    EXPECT_NE(six.find("metric 1 "), std::string::npos) << six;
    // The kernel refuses a lookup that ends in a blackhole.
    const auto held = net->bestRoute(std::vector<uint8_t>(16, 0x20));
    EXPECT_TRUE(!held.ok() || held.value.blackhole);
    // Blocking again while the block is in force succeeds.
    EXPECT_TRUE(BlockIPv6(*net, state, nullptr));

    // 1280 is the smallest MTU IPv6 allows. Below it the kernel would take IPv6 off the link, and
    // the route added above with it.
    EXPECT_EQ(SetInterfaceMtuMetric(*net, v, 1280, 1), 0u);
    EXPECT_EQ(net->interfaceByIndex(v).value.mtu, 1280u);
    EXPECT_EQ(SetInterfaceAddress(*net, v, "10.230.0.2", 24), 0u);  // already so

    // The undo of each change, then once more: a missing route is success.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(DeleteRoute(*net, v, "198.51.100.0/24", "10.230.0.1"), 0u);
      EXPECT_EQ(DeleteRoutesForPrefix(*net, "203.0.113.7/32"), 0u);
      EXPECT_EQ(DeleteInterfaceRoute(*net, v, "2001:db8:5::/48"), 0u);
      EXPECT_TRUE(UnblockIPv6(*net, state));
    }
    // The snapshot includes the link's MTU, so it must be 1500 again before the tables are
    // compared.
    EXPECT_EQ(SetInterfaceMtuMetric(*net, v, 1500, 0), 0u);
  });
  EXPECT_EQ(tables(), before);
}

TEST_F(IpHelperNetnsTest, InterfaceAddressBecomesTheOnlyOne) {
  ASSERT_EQ(host->run({"ip", "addr", "add", "10.231.0.5/16", "dev", "tvr0"}), 0);
  host->enter([&] {
    auto net = netcfg::linuxNetConfig({});
    const Luid v = if_nametoindex("tvr0");
    // The wanted address with another length is made anew with this one.
    EXPECT_EQ(SetInterfaceAddress(*net, v, "10.231.0.5", 32), 0u);
  });
  const auto addresses = run({"ip", "-4", "-o", "addr", "show", "dev", "tvr0"});
  // The kernel keeps one address with two prefix lengths as two entries, so finding the /32 is not
  // enough: the /16 and the address from SetUp must both be gone.
  EXPECT_NE(addresses.find("10.231.0.5/32"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.230.0.2"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("/16"), std::string::npos) << addresses;
}

}  // namespace
}  // namespace tolvan::service
