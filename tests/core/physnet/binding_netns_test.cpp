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
  // Non-blocking mode lets the wait be bounded by poll instead of the kernel's long connect
  // timeout. The flag stays set, so the caller gets the socket back non-blocking.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // EINPROGRESS means the handshake has started; another errno is an immediate failure, such as no
  // route.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  // A timeout gives 0 and an error gives -1, and both count as not connected. A SYN that vanishes
  // into the tunnel ends here, since nothing answers it.
  if (poll(&p, 1, timeoutMs) != 1) return false;
  // POLLOUT is also raised when the handshake fails, so SO_ERROR decides. Starting from -1 makes a
  // failed getsockopt count as a failure too.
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
    // An IPv4 header and a TCP header take at least 20 bytes each. The size is tested first, so
    // that bytes 0, 9 and 16 to 19 exist when they are read; packets of other protocols are passed
    // over.
    if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) continue;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, which puts the TCP flags at
    // byte 33. IP options can push the header to 60 bytes, beyond the 40 checked above, hence the
    // second size test below.
    const size_t ihl = (p[0] & 0x0f) * 4u;
    if (memcmp(&p[16], &node, 4) == 0 && p.size() > ihl + 13 && (p[ihl + 13] & 0x02)) ++syns;
  }
  return syns;
}

// SetUp builds both namespaces, the listener and the tunnel, then adds the capture routes named by
// the parameter. Test bodies work inside client->enter, because routes, interface names and new
// sockets belong to the namespace of the thread that uses them.
class BindingNetnsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does,
    // with null pointers and a listener of -1.
    if (!tolvan::testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    client = std::make_unique<NetNamespace>("pbc");
    node = std::make_unique<NetNamespace>("pbn");
    ASSERT_TRUE(client->ok() && node->ok());
    ASSERT_EQ(client->veth("tvn-phys0", *node, "tvn-phys1"), 0);
    // The commands run in this order for a reason: the kernel accepts a gateway only when it is
    // reachable through a live link, so the address and the link come before the default route.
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
    // A socket stays in the namespace it was created in, so the listener made here can be used
    // later from outside it.
    node->enter([&] {
      // SOCK_NONBLOCK makes the test's accept4 return an error at once if no connection arrived,
      // instead of hanging the run.
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const auto addr = nodeAddress();
      EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
          << std::strerror(errno);
      EXPECT_EQ(listen(listener, 8), 0) << std::strerror(errno);
    });
    // The TUN device belongs to the namespace it is created in, so this runs in the client. A
    // fatal assertion inside the lambda would leave just the lambda, which is why the pointer is
    // checked after it.
    client->enter([&] { adapter = tolvan::tun::LinuxAdapter::create("TolvanVPN ORVIX"); });
    ASSERT_TRUE(adapter);
    session = adapter->startSession();
    const std::string tun = adapter->name();
    ASSERT_EQ(client->run({"ip", "addr", "add", "10.99.0.1/24", "dev", tun}), 0);
    ASSERT_EQ(client->run({"ip", "link", "set", tun, "up"}), 0);
    // The tunnel's capture, as the service sets it.
    if (std::string(GetParam()) == "default") {
      // Both default routes have prefix length 0, so the metric decides: 10 for the tunnel beats
      // 100 for the physical link.
      ASSERT_EQ(client->run({"ip", "route", "add", "default", "dev", tun, "metric", "10"}), 0);
    } else {
      ASSERT_EQ(client->run({"ip", "route", "add", "0.0.0.0/1", "dev", tun}), 0);
      ASSERT_EQ(client->run({"ip", "route", "add", "128.0.0.0/1", "dev", tun}), 0);
    }
  }

  // This also runs after a skip or a failed assertion, so each member may still be unset; reset on
  // an empty pointer does nothing. The session goes before the adapter it was started from, and
  // the adapter before its namespace.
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
    // This is the control for the rest of the test: it shows that the routes do capture the node's
    // address. Without it, the count of zero further down could just mean that nothing was ever
    // captured.
    EXPECT_FALSE(connectWithin(plain, 300));
    ::close(plain);
    // Reading the packets here also takes them out of the way, so that the later count covers the
    // protected carrier alone.
    EXPECT_GE(synsToNode(*session), 1);

    physicalProtect protector(adapter->index());
    // A failure here leaves the lambda but not the test, so the accept below is still tried.
    ASSERT_TRUE(protector.LocalNetworkUp());
    // The name is looked up in the client's namespace; outside enter it would not be found.
    EXPECT_EQ(protector.physicalIndex().index, if_nametoindex("tvn-phys0"));

    const int carrier = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto to = nodeAddress();
    // The protection must come before connect, because connect picks the route and the source
    // address and sends the SYN.
    ASSERT_TRUE(protectCarrierSocket(carrier, reinterpret_cast<const sockaddr&>(to), &protector));
    EXPECT_TRUE(connectWithin(carrier, 3000));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(carrier, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    // The source address proves the path: through the tunnel's route it would have been 10.99.0.1.
    EXPECT_STREQ(text, "10.201.0.2");
    const auto info = readTcpInfo(carrier);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, 1);  // established
    ::close(carrier);
    EXPECT_EQ(synsToNode(*session), 0);
  });
  // The kernel finishes the handshake without the application, so the connection is already
  // waiting in the backlog even though the client has closed its end.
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
    const auto to = nodeAddress();
    // Having nothing to bind to is not a refusal: Protect still answers true, and the dial may go
    // ahead unbound.
    EXPECT_TRUE(protector.Protect(fd, reinterpret_cast<const sockaddr&>(to)));
    // The kernel reports 0 for an unbound socket. The start value of -1 keeps a failed getsockopt
    // from looking like that answer.
    int bound = -1;
    socklen_t len = sizeof bound;
    getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len);
    EXPECT_EQ(bound, 0);
    ::close(fd);
  });
}

TEST_P(BindingNetnsTest, LocalFactsOfThePhysicalLink) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/tolvan-physnet-XXXXXX";
  const std::filesystem::path root = mkdtemp(tmpl);
  uint32_t phys = 0;
  // The lease file is named by interface index, and that index is valid in the client's namespace,
  // so it is read there.
  client->enter([&] { phys = if_nametoindex("tvn-phys0"); });
  // The temporary stream is closed at the end of its statement, so the text is on disk before
  // anything reads it.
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
    // The lease also lists fe80::1, which is left out because the servers are reported as IPv4
    // only. The domain name comes before the search list.
    EXPECT_EQ(protector.LocalDNSServers(), "10.201.0.1");
    EXPECT_EQ(protector.LocalDNSSuffixes(), "office,lab.example");
  });
  std::filesystem::remove_all(root);
}

// Any value other than "default" takes the branch with the two /1 routes.
INSTANTIATE_TEST_SUITE_P(Capture, BindingNetnsTest, ::testing::Values("default", "halves"));

// A computer with two links: the default route leaves by one, and the node
// sits behind the other, reachable through a route of its own. The far end
// of the default link knows nothing of the node, and the node answers only
// the second link's addresses.
struct SecondLinkCase {
  const char* capture;  // "default": the tunnel takes the default route;
                        // "narrower": a tunnel route narrower than the node's
  int family;
};

// Four runs combine two kinds of capture with two address families. Links and routes are set up
// for both families each time; the listener and the destination follow the parameter.
class SecondLinkNetnsTest : public ::testing::TestWithParam<SecondLinkCase> {
 protected:
  void SetUp() override {
    if (!tolvan::testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    client = std::make_unique<NetNamespace>("plc");
    wan = std::make_unique<NetNamespace>("plw");
    node = std::make_unique<NetNamespace>("pln");
    ASSERT_TRUE(client->ok() && wan->ok() && node->ok());
    ASSERT_EQ(client->veth("tvn-wan0", *wan, "tvn-wan1"), 0);
    ASSERT_EQ(client->veth("tvn-lnk0", *node, "tvn-lnk1"), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.211.0.2/24", "dev", "tvn-wan0"},
             {"ip", "-6", "addr", "add", "fd11::2/64", "dev", "tvn-wan0", "nodad"},
             {"ip", "link", "set", "tvn-wan0", "up"},
             {"ip", "addr", "add", "10.212.0.2/24", "dev", "tvn-lnk0"},
             {"ip", "-6", "addr", "add", "fd12::2/64", "dev", "tvn-lnk0", "nodad"},
             {"ip", "link", "set", "tvn-lnk0", "up"},
             {"ip", "route", "add", "default", "via", "10.211.0.1", "dev", "tvn-wan0", "metric",
              "100"},
             {"ip", "-6", "route", "add", "default", "via", "fd11::1", "dev", "tvn-wan0", "metric",
              "100"},
             {"ip", "route", "add", "10.213.0.0/24", "via", "10.212.0.1", "dev", "tvn-lnk0"},
             {"ip", "-6", "route", "add", "fd13::/64", "via", "fd12::1", "dev", "tvn-lnk0"}})
      ASSERT_EQ(client->run(cmd), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.211.0.1/24", "dev", "tvn-wan1"},
             {"ip", "-6", "addr", "add", "fd11::1/64", "dev", "tvn-wan1", "nodad"},
             {"ip", "link", "set", "tvn-wan1", "up"}})
      ASSERT_EQ(wan->run(cmd), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.212.0.1/24", "dev", "tvn-lnk1"},
             {"ip", "-6", "addr", "add", "fd12::1/64", "dev", "tvn-lnk1", "nodad"},
             {"ip", "link", "set", "tvn-lnk1", "up"},
             {"ip", "addr", "add", "10.213.0.1/32", "dev", "lo"},
             {"ip", "-6", "addr", "add", "fd13::1/128", "dev", "lo", "nodad"}})
      ASSERT_EQ(node->run(cmd), 0);
    const bool v4 = GetParam().family == AF_INET;
    inet_pton(AF_INET, "10.213.0.1", &to4.sin_addr);
    to4.sin_family = AF_INET;
    to4.sin_port = htons(kNodePort);
    inet_pton(AF_INET6, "fd13::1", &to6.sin6_addr);
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(kNodePort);
    node->enter([&] {
      listener = ::socket(GetParam().family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // The length has to match the family, since the two address structures differ in size.
      EXPECT_EQ(bind(listener, &to(), v4 ? sizeof to4 : sizeof to6), 0) << std::strerror(errno);
      EXPECT_EQ(listen(listener, 8), 0) << std::strerror(errno);
    });
    client->enter([&] { adapter = tolvan::tun::LinuxAdapter::create("TolvanVPN ORVIX"); });
    ASSERT_TRUE(adapter);
    session = adapter->startSession();
    const std::string tun = adapter->name();
    ASSERT_EQ(client->run({"ip", "addr", "add", "10.99.0.1/24", "dev", tun}), 0);
    ASSERT_EQ(client->run({"ip", "link", "set", tun, "up"}), 0);
    if (std::string(GetParam().capture) == "default") {
      // The node's /24 is still more specific than this route. This case therefore checks that the
      // carrier is not bound to tvn-wan0 merely because that link has the best physical default
      // route.
      ASSERT_EQ(client->run({"ip", "route", "add", "default", "dev", tun, "metric", "10"}), 0);
      // IPv6 is blackholed for the tunnel's time, as the service does.
      ASSERT_EQ(client->run({"ip", "-6", "route", "add", "blackhole", "::/0", "metric", "1"}), 0);
    } else {
      ASSERT_EQ(client->run({"ip", "route", "add", "10.213.0.0/25", "dev", tun}), 0);
      ASSERT_EQ(client->run({"ip", "-6", "route", "add", "fd13::/80", "dev", tun}), 0);
    }
  }

  void TearDown() override {
    if (listener >= 0) ::close(listener);
    session.reset();
    adapter.reset();
    client.reset();
    wan.reset();
    node.reset();
  }

  // The reference points into the fixture, so it is valid as long as the test object lives.
  const sockaddr& to() const {
    return GetParam().family == AF_INET ? reinterpret_cast<const sockaddr&>(to4)
                                        : reinterpret_cast<const sockaddr&>(to6);
  }
  bool connectToNode(int fd, int timeoutMs) const {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const socklen_t len = GetParam().family == AF_INET ? sizeof to4 : sizeof to6;
    if (connect(fd, &to(), len) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    int err = -1;
    socklen_t errLen = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
    return err == 0;
  }
  // Gives 0 for an unbound socket and -1 when the option cannot be read.
  static int boundIndex(int fd) {
    int index = -1;
    socklen_t len = sizeof index;
    getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len);
    return index;
  }
  // The family the kernel filled in selects the reading. If getsockname fails, the zeroed storage
  // takes the IPv6 branch and gives "::", which matches no expected address.
  static std::string localAddress(int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(local).sin_addr, text, sizeof text);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(local).sin6_addr, text, sizeof text);
    return text;
  }

  std::unique_ptr<NetNamespace> client, wan, node;
  std::unique_ptr<tolvan::tun::LinuxAdapter> adapter;
  std::unique_ptr<tolvan::tun::Session> session;
  sockaddr_in to4{};
  sockaddr_in6 to6{};
  int listener = -1;
};

TEST_P(SecondLinkNetnsTest, CarrierLeavesByTheLinkTheNodeIsBehind) {
  const bool v4 = GetParam().family == AF_INET;
  client->enter([&] {
    physicalProtect protector(adapter->index());
    const int carrier = ::socket(GetParam().family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(protectCarrierSocket(carrier, to(), &protector));
    EXPECT_EQ(boundIndex(carrier), static_cast<int>(if_nametoindex("tvn-lnk0")));
    EXPECT_TRUE(connectToNode(carrier, 3000));
    EXPECT_EQ(localAddress(carrier), v4 ? "10.212.0.2" : "fd12::2");
    const auto info = readTcpInfo(carrier);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, 1);  // established
    ::close(carrier);
  });
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
}

TEST_P(SecondLinkNetnsTest, TheNextCarrierFollowsARouteChangeAtOnce) {
  const bool v4 = GetParam().family == AF_INET;
  // One protector serves both dials, so the second one meets whatever the first left cached.
  physicalProtect protector(adapter->index());
  // Each call uses a new socket, because a binding belongs to the socket and would outlast a route
  // change.
  const auto boundFor = [&] {
    int index = -1;
    client->enter([&] {
      const int fd = ::socket(GetParam().family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_TRUE(protector.Protect(fd, to()));
      index = boundIndex(fd);
      ::close(fd);
    });
    return index;
  };
  int lnk = 0, wanLink = 0;
  client->enter([&] {
    lnk = static_cast<int>(if_nametoindex("tvn-lnk0"));
    wanLink = static_cast<int>(if_nametoindex("tvn-wan0"));
  });
  EXPECT_EQ(boundFor(), lnk);
  // The node's route now leaves by the default link, well within the time a
  // cached answer would otherwise be kept.
  ASSERT_EQ(client->run(v4 ? std::vector<std::string>{"ip", "route", "replace", "10.213.0.0/24",
                                                      "via", "10.211.0.1", "dev", "tvn-wan0"}
                           : std::vector<std::string>{"ip", "-6", "route", "replace", "fd13::/64",
                                                      "via", "fd11::1", "dev", "tvn-wan0"}),
            0);
  // In the "narrower" case the tunnel's route still wins in the kernel, so the change has to be
  // noticed in the route beneath it. No connection is tried, as the default link's far end cannot
  // reach the node.
  EXPECT_EQ(boundFor(), wanLink);
}

INSTANTIATE_TEST_SUITE_P(
    Capture, SecondLinkNetnsTest,
    ::testing::Values(SecondLinkCase{"default", AF_INET}, SecondLinkCase{"default", AF_INET6},
                      SecondLinkCase{"narrower", AF_INET}, SecondLinkCase{"narrower", AF_INET6}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores and must be unique; the first
      // case becomes "defaultIPv4".
      return std::string(info.param.capture) + (info.param.family == AF_INET ? "IPv4" : "IPv6");
    });

}  // namespace
}  // namespace orvix::physnet
