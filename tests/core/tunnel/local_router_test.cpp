#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/tunnel/local_router.h"
#include "core/tunnel/socket_dial.h"
#include "core/tunnel/transport_diagnostics.h"
#include "tests/support/bound_socket.h"
#include "tunnel_test_support.h"

namespace orvix::tunnel::testing {
namespace {

struct FakeLocalNetwork : LocalNetwork {
  std::string LocalDNSServers() override { return "192.168.1.1"; }
  std::string LocalDNSSuffixes() override { return "lan"; }
  bool LocalNetworkUp() override { return up.load(); }
  std::atomic<bool> up{true};
};

TEST(LocalNetRouter, CoversPrivateIPv4OutsideTheTunnelsOwnRange) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1:80", true},   {"10.203.0.1:53", false},  // the tunnel's own addresses
      {"10.203.1.1:53", true}, {"172.16.0.1:443", true},          {"172.31.255.255:1", true},
      {"172.32.0.1:1", false}, {"192.168.1.20:631", true},        {"169.254.3.4:80", true},
      {"8.8.8.8:53", false},   {"[::ffff:192.168.1.1]:80", true}, {"[::ffff:8.8.8.8]:80", false},
      {"[fe80::1]:80", false}, {"[2001:db8::1]:80", false},       {"printer.local:631", false},
      {"192.168.1.1", false},
  };
  FakeLocalNetwork facts;
  localNetRouter router(&facts, nullptr);
  for (const auto& [address, covered] : cases) {
    EXPECT_EQ(router.covers(address), covered) << address;
  }
}

TEST(LocalNetRouter, DialsCoveredFlowsDirectlyOnlyWhileALocalNetworkIsUp) {
  FakeLocalNetwork facts;
  auto direct = std::make_shared<FakeDialer>();
  auto router = newLocalNetRouter(&facts, direct);
  localNetRouter::TunnelDial tunnel = [](const Context&) -> Result<ConnPtr> {
    ADD_FAILURE() << "the router does not dial the tunnel for these";
    return Error::New("no");
  };
  const Context ctx;

  auto dialed = router->dial(ctx, "tcp", "8.8.8.8:443", tunnel);
  EXPECT_FALSE(dialed.handled);
  dialed = router->dial(ctx, "udp", "192.168.1.20:5353", tunnel);
  EXPECT_TRUE(dialed.handled);
  EXPECT_TRUE(dialed.conn);
  EXPECT_EQ(direct->dials(), std::vector<std::string>{"udp 192.168.1.20:5353"});

  facts.up = false;
  EXPECT_FALSE(router->dial(ctx, "tcp", "192.168.1.20:80", tunnel).handled);
  facts.up = true;

  // A failed direct dial is the router's answer, its cause kept.
  direct->dial = [](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
    return SysError(ECONNREFUSED);
  };
  dialed = router->dial(ctx, "tcp", "10.1.2.3:22", tunnel);
  EXPECT_TRUE(dialed.handled);
  EXPECT_EQ(dialed.error.message(), "local network: " + SysError(ECONNREFUSED).message());
  EXPECT_EQ(dialReasonName(dialFailureReason(dialed.error)), "refused");

  // Without a physical dialer nothing is handled.
  EXPECT_FALSE(newLocalNetRouter(&facts, nullptr)->dial(ctx, "tcp", "10.1.2.3:22", tunnel).handled);
}

// A kernel socket on 127.0.0.1 that echoes TCP until the peer's end, then
// ends its own stream; or echoes UDP datagrams.
// A socket bound to a free port of 127.0.0.1.
// A stream socket listens with `backlog`, or not at all with kNoListen.
int boundLoopback(int type, std::uint16_t& port, int backlog = 4) {
  return tolvan::test::boundSocket(type, tolvan::test::loopbackAt(0), &port, backlog);
}

class LoopbackEcho {
 public:
  explicit LoopbackEcho(int type) {
    fd_ = boundLoopback(type, port_);
    if (type == SOCK_STREAM) {
      thread_ = std::thread([this] {
        const int c = ::accept(fd_, nullptr, nullptr);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, size_t(n), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        ::close(c);
      });
    } else {
      thread_ = std::thread([this] {
        char buf[4096];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      });
    }
  }
  ~LoopbackEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string readAll(Conn& conn) {
  std::string out;
  std::uint8_t buf[256];
  conn.SetReadDeadline(ConnClock::now() + 3s);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n || n.value() == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), n.value());
  }
}

TEST(SocketDialer, CarriesTcpWithHalfCloseAndUdpDatagrams) {
  std::vector<int> prepared;
  auto dialer = newSocketDialer(2s, [&](int fd, const sockaddr&) {
    prepared.push_back(fd);
    return Error();
  });
  LoopbackEcho tcpEcho(SOCK_STREAM);
  auto tcp = dialer->DialContext(Context(), "tcp", tcpEcho.address());
  ASSERT_TRUE(tcp) << tcp.error().message();
  const std::string hello = "through the local network";
  ASSERT_TRUE(
      tcp.value()->Write({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}));
  // Our end of writing ends the echo's stream after all came back.
  ASSERT_TRUE(tcp.value()->CloseWrite());
  EXPECT_EQ(readAll(*tcp.value()), hello);

  LoopbackEcho bulkEcho(SOCK_STREAM);
  auto bulk = dialer->DialContext(Context(), "tcp", bulkEcho.address());
  ASSERT_TRUE(bulk);
  // Far more than the socket buffers hold: writes wait for room and go on.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  auto echoed = std::async(std::launch::async, [&] { return readAll(*bulk.value()); });
  ASSERT_TRUE(bulk.value()->Write({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}));
  bulk.value()->CloseWrite();
  EXPECT_TRUE(echoed.get() == big);

  LoopbackEcho udpEcho(SOCK_DGRAM);
  auto udp = dialer->DialContext(Context(), "udp", udpEcho.address());
  ASSERT_TRUE(udp) << udp.error().message();
  EXPECT_FALSE(udp.value()->CloseWrite());
  const Bytes datagram{1, 2, 3, 4};
  ASSERT_TRUE(udp.value()->Write(datagram));
  std::uint8_t buf[16];
  udp.value()->SetReadDeadline(ConnClock::now() + 3s);
  auto n = udp.value()->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf, buf + n.value()), datagram);
  EXPECT_EQ(prepared.size(), 3u);
}

TEST(SocketDialer, ReportsRefusalsDeadlinesAndClosesAsTheirErrors) {
  auto dialer = newSocketDialer(2s, nullptr);
  std::uint16_t port = 0;
  const int probe = boundLoopback(SOCK_STREAM, port, tolvan::test::kNoListen);
  const std::string unused = "127.0.0.1:" + std::to_string(port);
  auto refused = dialer->DialContext(Context(), "tcp", unused);
  ::close(probe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(dialReasonName(dialFailureReason(refused.error())), "refused");

  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:99999", "[::1:80"}) {
    EXPECT_FALSE(dialer->DialContext(Context(), "tcp", bad)) << bad;
  }
  EXPECT_FALSE(dialer->DialContext(Context(), "icmp", "127.0.0.1:1"));
  auto refusing = newSocketDialer(2s, [](int, const sockaddr&) { return Error::New("not bound"); });
  auto notBound = refusing->DialContext(Context(), "udp", "127.0.0.1:9");
  ASSERT_FALSE(notBound);
  EXPECT_EQ(notBound.error().message(), "not bound");

  // A write to a peer that reads nothing waits for its deadline.
  std::uint16_t silentPort = 0;
  const int silent = boundLoopback(SOCK_STREAM, silentPort, 1);
  auto stuck = dialer->DialContext(Context(), "tcp", "127.0.0.1:" + std::to_string(silentPort));
  ASSERT_TRUE(stuck);
  stuck.value()->SetWriteDeadline(ConnClock::now() + 200ms);
  const Bytes lots(32 << 20, 1);
  auto written = stuck.value()->Write(lots);
  ::close(silent);
  ASSERT_FALSE(written);
  EXPECT_TRUE(IsTimeout(written.error()));

  // A read waits for its deadline; a close from another thread ends it.
  LoopbackEcho udpEcho(SOCK_DGRAM);
  auto udp = dialer->DialContext(Context(), "udp", udpEcho.address());
  ASSERT_TRUE(udp);
  std::uint8_t buf[16];
  udp.value()->SetReadDeadline(ConnClock::now() + 100ms);
  auto timedOut = udp.value()->Read(buf);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(IsTimeout(timedOut.error()));
  udp.value()->SetReadDeadline(ConnClock::time_point::max());
  auto reading = std::async(std::launch::async, [&] { return udp.value()->Read(buf); });
  std::this_thread::sleep_for(50ms);
  udp.value()->Close();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  auto closed = reading.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(protocol::ErrClosed));
}

}  // namespace
}  // namespace orvix::tunnel::testing
