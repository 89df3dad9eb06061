// tun2socks' command line and its SOCKS5 handshake against a real server
// (microsocks); the whole road through a TUN device is in the namespace test.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/svc/process.h"
#include "service/tun2socks/tun2socks.h"
#include "tests/support/bound_socket.h"

namespace tolvan::service::tun2socks {
namespace {

TEST(Tun2socksTest, TheCommandLineNamesTheDeviceAndTheProxy) {
  Options options;
  std::string error;
  ASSERT_TRUE(ParseArguments(
      {"-device", "tun://wintun", "-proxy", "socks5://127.0.0.1:10808", "-loglevel", "info"},
      options, error))
      << error;
  EXPECT_EQ(options.device, "wintun");
  EXPECT_EQ(options.proxyHost, "127.0.0.1");
  EXPECT_EQ(options.proxyPort, 10808);
  EXPECT_EQ(options.logLevel, LogLevel::info);
  ASSERT_TRUE(
      ParseArguments({"--device", "tun://t0", "--proxy", "socks5://[::1]:1080"}, options, error));
  EXPECT_EQ(options.proxyHost, "::1");

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"-device", "wintun", "-proxy", "socks5://h:1"}, "-device must be tun://NAME"},
           {{"-device", "tun://t", "-proxy", "http://h:1"}, "-proxy must be socks5://HOST:PORT"},
           {{"-device", "tun://t", "-proxy", "socks5://h:0"}, "-proxy must be socks5://HOST:PORT"},
           {{"-device", "tun://t", "-proxy", "socks5://h:1", "-loglevel", "trace"},
            "unknown log level trace"},
           {{"-device", "tun://t", "-proxy"}, "-proxy needs a value"},
           {{"-device", "tun://t"}, "-device and -proxy are required"},
           {{"-x", "1"}, "unknown argument -x"},
       }) {
    Options parsed;
    EXPECT_FALSE(ParseArguments(c.args, parsed, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(Tun2socksTest, RelayDatagramsCarryTheirHeaderAndMalformedOnesAreDropped) {
  const std::vector<uint8_t> payload{'h', 'i'};
  const auto out = Socks5UdpDatagram({198, 51, 100, 1}, 53, payload);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 1, 198, 51, 100, 1, 0, 53, 'h', 'i'}));
  const auto back = Socks5UdpPayload(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), payload);
  std::vector<uint8_t> named{0, 0, 0, 3, 1, 'x', 0, 7, 'y'};
  ASSERT_TRUE(Socks5UdpPayload(named));
  EXPECT_EQ(Socks5UdpPayload(named)->size(), 1u);
  for (const std::vector<uint8_t>& bad : std::vector<std::vector<uint8_t>>{
           {0, 0, 1, 1, 1, 2, 3, 4, 0, 53},  // a fragment
           {0, 0, 0, 1, 1, 2, 3},            // cut short
           {0, 0, 0, 9, 1, 2, 3, 4, 0, 53},  // unknown address type
           {0, 0, 0, 3, 200, 'x'},           // name longer than the datagram
       }) {
    EXPECT_FALSE(Socks5UdpPayload(bad));
  }
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return -1;
}

// A listening socket on loopback and its port.
int listener(uint16_t& port) {
  return tolvan::test::boundSocket(SOCK_STREAM, tolvan::test::loopbackAt(0), &port, 4);
}

TEST(Tun2socksTest, TheHandshakeReachesTheTargetAndNamesWhyAProxyRefuses) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "needs microsocks";
  uint16_t free = 0;
  ::close(listener(free));
  const std::string port = std::to_string(free);
  int error = 0;
  svc::SpawnOptions open;
  open.argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port};
  svc::Process proxy = svc::Process::spawn(open, error);
  ASSERT_TRUE(proxy.valid());

  uint16_t targetPort = 0;
  const int target = listener(targetPort);
  const std::vector<uint8_t> loopback{127, 0, 0, 1};
  std::string why;
  int fd = connectTo(free);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Socks5Connect(fd, loopback, targetPort, why)) << why;
  const int accepted = ::accept(target, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  char got[4] = {};
  EXPECT_EQ(::recv(accepted, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ::close(accepted);
  ::close(fd);
  ::close(target);  // nothing listens there any more

  fd = connectTo(free);
  EXPECT_FALSE(Socks5Connect(fd, loopback, targetPort, why));
  EXPECT_EQ(why, "proxy refused: connection refused");
  ::close(fd);
  EXPECT_FALSE(Socks5Connect(-1, {1, 2, 3}, 1, why));
  EXPECT_EQ(why, "address is neither IPv4 nor IPv6");
  proxy.kill();
  proxy.wait(std::chrono::seconds(3));

  svc::SpawnOptions guarded = open;
  guarded.argv.insert(guarded.argv.end(), {"-u", "user", "-P", "secret"});
  proxy = svc::Process::spawn(guarded, error);
  fd = connectTo(free);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Socks5Connect(fd, loopback, targetPort, why));
  EXPECT_EQ(why, "proxy requires authentication");
  ::close(fd);
  proxy.kill();
}

// Proxies that accept and then say nothing, or stop halfway through a
// reply: the handshake gives up at its deadline instead of holding the flow.
TEST(Tun2socksTest, ASilentOrStalledProxyEndsTheHandshakeAtItsDeadline) {
  struct Case {
    const char* what;
    std::vector<uint8_t> says;  // everything the proxy ever writes
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"silent", {}, "proxy did not answer in time during the greeting"},
           {"stalls after the greeting", {5, 0}, "proxy did not answer in time during the request"},
           {"stalls mid-reply",
            {5, 0, 5, 0, 0, 1, 127},
            "proxy did not answer in time during the reply"},
           {"stalls in a name",
            {5, 0, 5, 0, 0, 3, 9, 'a'},
            "proxy did not answer in time during the reply"},
       }) {
    SCOPED_TRACE(c.what);
    uint16_t port = 0;
    const int proxy = listener(port);
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const int accepted = ::accept(proxy, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    if (!c.says.empty()) {
      ASSERT_EQ(::send(accepted, c.says.data(), c.says.size(), 0),
                static_cast<ssize_t>(c.says.size()));
    }
    std::string why;
    EXPECT_FALSE(Socks5Connect(fd, {127, 0, 0, 1}, 80, why, std::chrono::milliseconds(300)));
    EXPECT_EQ(why, c.error);
    for (int s : {fd, accepted, proxy}) ::close(s);
  }
}

sockaddr_storage socketAddress(const char* text, uint16_t port) {
  sockaddr_storage out{};
  if (auto* four = reinterpret_cast<sockaddr_in*>(&out);
      ::inet_pton(AF_INET, text, &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
  } else {
    auto* six = reinterpret_cast<sockaddr_in6*>(&out);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &six->sin6_addr);
  }
  return out;
}

// Datagrams go only to the proxy's own address, whatever relay it names.
TEST(Tun2socksTest, TheUdpRelayIsTheProxysOwnAddressOrNone) {
  const std::vector<uint8_t> six(16, 0);
  std::vector<uint8_t> loopback6(16, 0);
  loopback6[15] = 1;
  struct Case {
    const char* proxy;
    std::vector<uint8_t> bound;
    uint16_t port;
    const char* relay;  // nullptr: refused
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", {127, 0, 0, 1}, 4000, "127.0.0.1", ""},
           {"127.0.0.1", {0, 0, 0, 0}, 4000, "127.0.0.1", ""},
           {"127.0.0.1", {}, 4000, "127.0.0.1", ""},  // a name
           {"::1", loopback6, 4000, "::1", ""},
           {"::1", six, 4000, "::1", ""},
           {"127.0.0.1",
            {192, 0, 2, 1},
            4000,
            nullptr,
            "proxy named a relay that is not its own address"},
           {"127.0.0.1",
            {198, 18, 0, 1},
            4000,
            nullptr,  // back into the tunnel
            "proxy named a relay that is not its own address"},
           {"127.0.0.1", loopback6, 4000, nullptr,
            "proxy named a relay that is not its own address"},
           {"::1",
            {127, 0, 0, 1},
            4000,
            nullptr,
            "proxy named a relay that is not its own address"},
           {"127.0.0.1", {127, 0, 0, 1}, 0, nullptr, "proxy named no relay port"},
       }) {
    SCOPED_TRACE(std::string(c.proxy) + " relay port " + std::to_string(c.port));
    sockaddr_storage relay{};
    std::string error;
    const bool ok =
        Socks5RelayEndpoint(socketAddress(c.proxy, 1080), c.bound, c.port, relay, error);
    EXPECT_EQ(ok, c.relay != nullptr);
    EXPECT_EQ(error, c.error);
    if (ok) {
      const auto want = socketAddress(c.relay, c.port);
      EXPECT_EQ(std::memcmp(&relay, &want, sizeof relay), 0);
    }
  }
}

}  // namespace
}  // namespace tolvan::service::tun2socks
