// Carrier sockets leave by the physical interface while the default route
// points into the tunnel: a client namespace with a TUN device and a veth
// link to a node namespace, whose address is reachable only through the veth.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/physnet/carrier_socket.h"
#include "core/physnet/physical_protect.h"
#include "platform/tun/tun.h"
#include "testbed/netns/netns.h"

namespace orvix::physnet {
namespace {

using tolvan::testbed::NetNamespace;

constexpr const char* kNodeAddress = "10.202.0.1";
constexpr uint16_t kNodePort = 4422;

sockaddr_in nodeAddress() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kNodePort);
  inet_pton(AF_INET, kNodeAddress, &a.sin_addr);
  return a;
}

// Connects without blocking for long; true when the handshake completed.
bool connectWithin(int fd, int timeoutMs) {
  const auto addr = nodeAddress();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  int err = -1;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// SYNs that reached the tunnel adapter for the node's address.
int synsToNode(tolvan::tun::Session& session) {
  std::vector<std::vector<uint8_t>> packets;
  session.receivePackets(packets, 64);
  in_addr node{};
  inet_pton(AF_INET, kNodeAddress, &node);
  int syns = 0;
  for (const auto& p : packets) {
    if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) continue;
    const size_t ihl = (p[0] & 0x0f) * 4u;
    if (memcmp(&p[16], &node, 4) == 0 && p.size() > ihl + 13 && (p[ihl + 13] & 0x02)) ++syns;
  }
  return syns;
}

class BindingNetnsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!tolvan::testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    client = std::make_unique<NetNamespace>("pbc");
    node = std::make_unique<NetNamespace>("pbn");
    ASSERT_TRUE(client->ok() && node->ok());
    ASSERT_EQ(client->veth("tvn-phys0", *node, "tvn-phys1"), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.201.0.2/24", "dev", "tvn-phys0"},
             {"ip", "link", "set", "tvn-phys0", "up"},
             {"ip", "route", "add", "default", "via", "10.201.0.1", "dev", "tvn-phys0", "metric",
              "100"}})
      ASSERT_EQ(client->run(cmd), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.201.0.1/24", "dev", "tvn-phys1"},
             {"ip", "link", "set", "tvn-phys1", "up"},
             {"ip", "addr", "add", std::string(kNodeAddress) + "/32", "dev", "lo"}})
      ASSERT_EQ(node->run(cmd), 0);
    node->enter([&] {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const auto addr = nodeAddress();
      EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
          << std::strerror(errno);
      EXPECT_EQ(listen(listener, 8), 0) << std::strerror(errno);
    });
    client->enter([&] { adapter = tolvan::tun::LinuxAdapter::create("TolvanVPN ORVIX"); });
    ASSERT_TRUE(adapter);
    session = adapter->startSession();
    const std::string tun = adapter->name();
    ASSERT_EQ(client->run({"ip", "addr", "add", "10.99.0.1/24", "dev", tun}), 0);
    ASSERT_EQ(client->run({"ip", "link", "set", tun, "up"}), 0);
    // The tunnel's capture, as the runner sets it.
    if (std::string(GetParam()) == "default") {
      ASSERT_EQ(client->run({"ip", "route", "add", "default", "dev", tun, "metric", "10"}), 0);
    } else {
      ASSERT_EQ(client->run({"ip", "route", "add", "0.0.0.0/1", "dev", tun}), 0);
      ASSERT_EQ(client->run({"ip", "route", "add", "128.0.0.0/1", "dev", tun}), 0);
    }
  }

  void TearDown() override {
    if (listener >= 0) ::close(listener);
    session.reset();
    adapter.reset();
    client.reset();
    node.reset();
  }

  std::unique_ptr<NetNamespace> client, node;
  std::unique_ptr<tolvan::tun::LinuxAdapter> adapter;
  std::unique_ptr<tolvan::tun::Session> session;
  int listener = -1;
};

TEST_P(BindingNetnsTest, CarrierLeavesByThePhysicalInterface) {
  client->enter([&] {
    // Unbound, the connection goes into the tunnel.
    const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(connectWithin(plain, 300));
    ::close(plain);
    EXPECT_GE(synsToNode(*session), 1);

    physicalProtect protector(adapter->index());
    ASSERT_TRUE(protector.LocalNetworkUp());
    EXPECT_EQ(protector.physicalIndex().index, if_nametoindex("tvn-phys0"));

    const int carrier = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(protectCarrierSocket(carrier, &protector));
    EXPECT_TRUE(connectWithin(carrier, 3000));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(carrier, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "10.201.0.2");
    const auto info = readTcpInfo(carrier);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, 1);  // established
    ::close(carrier);
    EXPECT_EQ(synsToNode(*session), 0);
  });
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
}

TEST_P(BindingNetnsTest, WithoutAPhysicalRouteTheSocketStaysUnbound) {
  ASSERT_EQ(client->run({"ip", "route", "del", "default", "via", "10.201.0.1"}), 0);
  client->enter([&] {
    physicalProtect protector(adapter->index());
    EXPECT_FALSE(protector.LocalNetworkUp());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(protector.Protect(fd));
    int bound = -1;
    socklen_t len = sizeof bound;
    getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len);
    EXPECT_EQ(bound, 0);
    ::close(fd);
  });
}

TEST_P(BindingNetnsTest, LocalFactsOfThePhysicalLink) {
  char tmpl[] = "/tmp/tolvan-physnet-XXXXXX";
  const std::filesystem::path root = mkdtemp(tmpl);
  uint32_t phys = 0;
  client->enter([&] { phys = if_nametoindex("tvn-phys0"); });
  const auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("run/systemd/netif/leases/" + std::to_string(phys),
        "DNS=10.201.0.1 fe80::1\nDOMAINNAME=office\nDOMAIN_SEARCH_LIST=lab.example\n");
  // A record of the tunnel adapter is not the physical link's.
  write("run/resolvconf/interface/" + adapter->name(),
        "nameserver 10.99.0.53\nsearch tunnel.example\n");
  tolvan::netcfg::LinuxOptions options;
  options.resolvedBus = "unix:path=" + (root / "no-bus").string();  // systemd-resolved absent
  options.fileRoot = root;
  client->enter([&] {
    physicalProtect protector(adapter->index(), tolvan::netcfg::linuxNetConfig(options));
    EXPECT_EQ(protector.LocalDNSServers(), "10.201.0.1");
    EXPECT_EQ(protector.LocalDNSSuffixes(), "office,lab.example");
  });
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Capture, BindingNetnsTest, ::testing::Values("default", "halves"));

}  // namespace
}  // namespace orvix::physnet
