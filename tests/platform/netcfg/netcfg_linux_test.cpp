// The Linux netcfg layer against the kernel: a namespace with two veth links
// to a peer namespace, its routes, links and addresses, and each link's DNS
// from its own files when systemd-resolved is absent.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/netcfg/netcfg.h"
#include "testbed/netns/netns.h"

namespace tolvan::netcfg {
namespace {

using testbed::NetNamespace;

class NetcfgLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    host = std::make_unique<NetNamespace>("ncf-host");
    peer = std::make_unique<NetNamespace>("ncf-peer");
    ASSERT_TRUE(host->ok() && peer->ok());
    ASSERT_EQ(host->veth("tvn-a0", *peer, "tvn-a1"), 0);
    ASSERT_EQ(host->veth("tvn-b0", *peer, "tvn-b1"), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.210.0.2/24", "dev", "tvn-a0"},
             {"ip", "addr", "add", "10.211.0.2/24", "dev", "tvn-b0"},
             {"ip", "link", "set", "tvn-a0", "up"},
             {"ip", "link", "set", "tvn-b0", "up"},
             {"ip", "route", "add", "default", "via", "10.210.0.1", "dev", "tvn-a0", "metric", "50"},
             {"ip", "route", "add", "10.220.0.0/16", "nexthop", "via", "10.210.0.1", "dev", "tvn-a0",
              "nexthop", "via", "10.211.0.1", "dev", "tvn-b0"}})
      ASSERT_EQ(host->run(cmd), 0);
    // b's peer end stays down: b has no carrier.
    ASSERT_EQ(peer->run({"ip", "link", "set", "tvn-a1", "up"}), 0);
    host->enter([&] {
      a = if_nametoindex("tvn-a0");
      b = if_nametoindex("tvn-b0");
    });
    ASSERT_NE(a, 0u);
    char tmpl[] = "/tmp/tolvan-netcfg-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!root.empty()) std::filesystem::remove_all(root);
    host.reset();
    peer.reset();
  }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }

  std::unique_ptr<NetNamespace> host, peer;
  uint32_t a = 0, b = 0;
  std::filesystem::path root;
};

TEST_F(NetcfgLinuxTest, RoutesLinksAndAddresses) {
  host->enter([&] {
    auto net = systemNetConfig();
    const auto routes = net->routes(AF_INET);
    ASSERT_TRUE(routes.ok()) << routes.message;
    const auto def = std::find_if(routes.value.begin(), routes.value.end(),
                                  [](const Route& r) { return r.prefixLength == 0; });
    ASSERT_NE(def, routes.value.end());
    EXPECT_EQ(def->interfaceIndex, a);
    EXPECT_EQ(def->metric, 50u);
    EXPECT_EQ(def->gateway, (IpBytes{10, 210, 0, 1}));
    EXPECT_EQ(def->table, 254u);  // main
    std::vector<uint32_t> hops;
    for (const auto& r : routes.value) {
      EXPECT_NE(r.table, 255u);  // the local table is left out
      if (r.destination == IpBytes{10, 220, 0, 0} && r.prefixLength == 16) hops.push_back(r.interfaceIndex);
    }
    EXPECT_EQ(hops, (std::vector<uint32_t>{a, b}));

    const auto links = net->interfaces();
    ASSERT_TRUE(links.ok());
    const auto find = [&](uint32_t index) {
      return *std::find_if(links.value.begin(), links.value.end(),
                           [&](const Interface& i) { return i.index == index; });
    };
    EXPECT_EQ(find(a).name, "tvn-a0");
    EXPECT_TRUE(find(a).connected);
    EXPECT_TRUE(find(b).up);
    EXPECT_FALSE(find(b).connected);
    EXPECT_EQ(find(a).mtu, 1500u);
    EXPECT_EQ(net->interfaceByIndex(b).value.name, "tvn-b0");
    EXPECT_EQ(net->interfaceByIndex(999999).error, ENODEV);

    const auto addrs = net->addresses(AF_INET);
    ASSERT_TRUE(addrs.ok());
    EXPECT_TRUE(std::any_of(addrs.value.begin(), addrs.value.end(), [&](const InterfaceAddress& x) {
      return x.interfaceIndex == a && x.address == IpBytes{10, 210, 0, 2} && x.prefixLength == 24;
    }));
  });
}

TEST_F(NetcfgLinuxTest, LinkDnsFromItsOwnFilesWhenResolvedIsAbsent) {
  write("run/systemd/netif/leases/" + std::to_string(a),
        "DNS=10.210.0.1 fe80::1\nDOMAINNAME=office.example\nDOMAIN_SEARCH_LIST=lab.example\n");
  write("run/resolvconf/interface/tvn-b0.dhclient", "nameserver 10.211.0.1\nsearch b.example\n");
  // No bus listens here: the systemd-resolved path fails and falls back.
  LinuxOptions options;
  options.resolvedBus = "unix:path=" + (root / "no-bus").string();
  options.fileRoot = root;
  host->enter([&] {
    auto net = linuxNetConfig(options);
    const auto dnsA = net->interfaceDns(a);
    ASSERT_TRUE(dnsA.ok());
    EXPECT_EQ(dnsA.value.source, "networkd");
    ASSERT_EQ(dnsA.value.servers.size(), 2u);
    EXPECT_EQ(dnsA.value.servers[0], (IpBytes{10, 210, 0, 1}));
    EXPECT_EQ(dnsA.value.connectionSuffix, "office.example");
    EXPECT_EQ(dnsA.value.searchSuffixes, (std::vector<std::string>{"lab.example"}));

    const auto dnsB = net->interfaceDns(b);  // found by the link's name
    EXPECT_EQ(dnsB.value.source, "resolvconf");
    EXPECT_EQ(dnsB.value.searchSuffixes, (std::vector<std::string>{"b.example"}));

    EXPECT_EQ(net->interfaceDns(1).value.source, "");  // lo: nothing known
    EXPECT_EQ(net->interfaceDns(999999).error, ENODEV);
    EXPECT_TRUE(net->systemSearchDomains().empty());
  });
}

}  // namespace
}  // namespace tolvan::netcfg
