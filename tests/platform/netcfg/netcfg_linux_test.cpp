// The Linux netcfg layer against the kernel: a namespace with two veth links
// to a peer namespace, its routes, links and addresses, and each link's DNS
// from its own files when systemd-resolved is absent.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/netcfg/netcfg.h"
#include "testbed/netns/netns.h"
#include "tests/platform/netcfg/fake_resolved.h"
#include "tests/platform/netcfg/private_resolved.h"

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
             {"ip", "route", "add", "default", "via", "10.210.0.1", "dev", "tvn-a0", "metric",
              "50"},
             {"ip", "route", "add", "10.220.0.0/16", "nexthop", "via", "10.210.0.1", "dev",
              "tvn-a0", "nexthop", "via", "10.211.0.1", "dev", "tvn-b0"}})
      ASSERT_EQ(host->run(cmd), 0);
    // b's peer end stays down: b has no carrier.
    ASSERT_EQ(peer->run({"ip", "link", "set", "tvn-a1", "up"}), 0);
    bool carrier = false;
    host->enter([&] {
      a = if_nametoindex("tvn-a0");
      b = if_nametoindex("tvn-b0");
      carrier = waitForCarrier("tvn-a0");
    });
    ASSERT_NE(a, 0u);
    // The kernel reports a new carrier a moment after the peer end comes up.
    ASSERT_TRUE(carrier) << "tvn-a0 never had a carrier";
    char tmpl[] = "/tmp/tolvan-netcfg-XXXXXX";
    root = mkdtemp(tmpl);
  }
  // Waits, in the calling thread's namespace, until `name` runs (has a carrier).
  static bool waitForCarrier(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool running = false;
    while (!running && std::chrono::steady_clock::now() < deadline) {
      ifreq request{};
      std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
      running = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return running;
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
  // The Linux layer with systemd-resolved at `bus` and the link files under `root`.
  std::shared_ptr<NetConfig> linuxNet(const std::string& bus) const {
    LinuxOptions options;
    options.resolvedBus = bus;
    options.fileRoot = root;
    // A loaded CI machine may be slow to answer on the private bus.
    options.busTimeoutMs = 10000;
    return linuxNetConfig(options);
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
      if (r.destination == IpBytes{10, 220, 0, 0} && r.prefixLength == 16)
        hops.push_back(r.interfaceIndex);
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

// The route for a socket bound to one interface is the table's entry through
// it, with the source the kernel picks there; and the watch sees a change
// the moment the kernel makes it.
TEST_F(NetcfgLinuxTest, RouteThroughAnInterfaceAndTheRoutingWatch) {
  // No IPv6 address work (duplicate detection ends a moment after a link
  // comes up) that the watch would tell of on its own.
  ASSERT_EQ(host->run({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}), 0);
  host->enter([&] {
    auto net = systemNetConfig();
    const IpBytes far = {10, 230, 0, 5};
    const auto direct = net->bestRoute(far);
    ASSERT_TRUE(direct.ok()) << direct.message;
    EXPECT_EQ(direct.value.interfaceIndex, a);
    EXPECT_EQ(direct.value.source, (IpBytes{10, 210, 0, 2}));

    const auto through = net->bestRouteThrough(far, a);
    ASSERT_TRUE(through.ok()) << through.message;
    EXPECT_EQ(through.value.interfaceIndex, a);
    EXPECT_EQ(through.value.prefixLength, 0);
    EXPECT_EQ(through.value.metric, 50u);
    EXPECT_EQ(through.value.gateway, (IpBytes{10, 210, 0, 1}));
    EXPECT_EQ(through.value.source, (IpBytes{10, 210, 0, 2}));
    // No entry leads there through b, though the kernel would send a bound
    // socket out on b as if the address were on its link.
    EXPECT_FALSE(net->bestRouteThrough(far, b).ok());
    const auto onLink = net->bestRouteThrough({10, 211, 0, 9}, b);
    ASSERT_TRUE(onLink.ok()) << onLink.message;
    EXPECT_EQ(onLink.value.prefixLength, 24);
    EXPECT_EQ(onLink.value.source, (IpBytes{10, 211, 0, 2}));

    auto watch = net->watchRouting();
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->changed());
    Route added;
    added.family = AF_INET;
    added.destination = {10, 230, 0, 0};
    added.prefixLength = 16;
    added.gateway = {10, 211, 0, 1};
    added.interfaceIndex = b;
    ASSERT_EQ(net->addRoute(added), 0);
    EXPECT_TRUE(watch->changed());
    EXPECT_FALSE(watch->changed()) << "each change is told once";
    EXPECT_EQ(net->bestRouteThrough(far, b).value.prefixLength, 16);
  });
}

// Records that outlive a process are kept per stack: each named namespace
// is one of its own, told apart from the caller's.
TEST_F(NetcfgLinuxTest, EachNamedNamespaceIsAStackOfItsOwn) {
  std::string inHost, inPeer;
  host->enter([&] { inHost = systemNetConfig()->stackId(); });
  peer->enter([&] { inPeer = systemNetConfig()->stackId(); });
  EXPECT_EQ(inHost, "netns-" + host->name());
  EXPECT_EQ(inPeer, "netns-" + peer->name());
  EXPECT_NE(systemNetConfig()->stackId(), inHost);
}

TEST_F(NetcfgLinuxTest, LinkDnsFromItsOwnFilesWhenResolvedIsAbsent) {
  write("run/systemd/netif/leases/" + std::to_string(a),
        "DNS=10.210.0.1 fe80::1\nDOMAINNAME=office.example\nDOMAIN_SEARCH_LIST=lab.example\n");
  write("run/resolvconf/interface/tvn-b0.dhclient", "nameserver 10.211.0.1\nsearch b.example\n");
  host->enter([&] {
    // No bus listens here: the systemd-resolved path fails and falls back.
    auto net = linuxNet("unix:path=" + (root / "no-bus").string());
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

TEST_F(NetcfgLinuxTest, LinkDnsFromSystemdResolved) {
  fake_resolved_config config{};
  config.ifindex = static_cast<int>(a);
  config.n_servers = 2;
  config.servers[0] = {AF_INET, {192, 168, 7, 1}};
  config.servers[1] = {AF_INET6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  config.n_domains = 2;
  config.domains[0] = {0, "office.example", 0};
  config.domains[1] = {0, "corp.example", 1};  // routing only
  config.n_global = 3;
  config.global[0] = {0, "global.example", 0};
  config.global[1] = {0, "route.example", 1};
  config.global[2] = {static_cast<int>(b), "b.example", 0};  // a link's, not global
  PrivateResolved resolved(root, config);
  ASSERT_TRUE(resolved.ready());
  // The link's own files say otherwise; systemd-resolved's view wins.
  write("run/systemd/netif/leases/" + std::to_string(a), "DNS=10.210.0.1\n");
  write("run/resolvconf/interface/tvn-b0", "nameserver 10.211.0.1\n");
  host->enter([&] {
    auto net = linuxNet(resolved.address());
    const auto dns = net->interfaceDns(a);
    ASSERT_TRUE(dns.ok());
    EXPECT_EQ(dns.value.source, "resolved");
    const IpBytes linkLocal(config.servers[1].address, config.servers[1].address + 16);
    EXPECT_EQ(dns.value.servers, (std::vector<IpBytes>{{192, 168, 7, 1}, linkLocal}));
    EXPECT_EQ(dns.value.searchSuffixes, (std::vector<std::string>{"office.example"}));
    EXPECT_EQ(net->systemSearchDomains(), (std::vector<std::string>{"global.example"}));
    // A link systemd-resolved does not know is read from its own files.
    EXPECT_EQ(net->interfaceDns(b).value.source, "resolvconf");
  });
}

TEST_F(NetcfgLinuxTest, LinkDnsSettingsGoToSystemdResolved) {
  fake_resolved_config config{};
  config.ifindex = static_cast<int>(a);
  config.n_servers = 1;
  config.servers[0] = {AF_INET, {192, 168, 7, 1}};
  PrivateResolved resolved(root, config);
  ASSERT_TRUE(resolved.ready());
  host->enter([&] {
    auto net = linuxNet(resolved.address());
    const IpBytes six = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
    ASSERT_EQ(net->setDnsServers(a, {{8, 8, 8, 8}, six}), 0);
    EXPECT_EQ(net->interfaceDns(a).value.servers, (std::vector<IpBytes>{{8, 8, 8, 8}, six}));
    ASSERT_EQ(net->setDnsServers(a, {}), 0);
    EXPECT_TRUE(net->interfaceDns(a).value.servers.empty());
    // A link it does not know is refused, not ignored.
    EXPECT_NE(net->setDnsServers(b, {{8, 8, 8, 8}}), 0);
    EXPECT_EQ(net->flushDnsCache(), 0);
  });
  EXPECT_EQ(resolved.flushes(), 1);
  std::filesystem::create_directories(root / "bare");
  PrivateResolved bare(root / "bare", fake_resolved_config{}, /*serve=*/false);
  host->enter([&] {
    EXPECT_EQ(linuxNet(bare.address())->setDnsServers(a, {{8, 8, 8, 8}}), ENOTSUP);
    EXPECT_EQ(linuxNet("none")->setDnsServers(a, {{8, 8, 8, 8}}), ENOTSUP);
    EXPECT_EQ(linuxNet(bare.address())->flushDnsCache(), ENOTSUP);
  });
}

TEST_F(NetcfgLinuxTest, BusWithoutSystemdResolvedFallsBack) {
  PrivateResolved bus(root, fake_resolved_config{}, /*serve=*/false);
  ASSERT_TRUE(bus.busUp());
  write("run/systemd/netif/leases/" + std::to_string(a), "DNS=10.210.0.1\n");
  host->enter([&] {
    auto net = linuxNet(bus.address());
    const auto dns = net->interfaceDns(a);
    EXPECT_EQ(dns.value.source, "networkd");
    EXPECT_TRUE(net->systemSearchDomains().empty());
  });
}

}  // namespace
}  // namespace tolvan::netcfg
