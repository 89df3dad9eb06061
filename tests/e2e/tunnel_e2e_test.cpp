// The tunnel object end to end: the kernel's own clients in a client
// namespace send into a TUN device whose packets go through the tunnel's
// userspace stack and a v1 session on our SSH carrier to sshd hosting the
// test node in a node namespace, where the targets live at 10.99.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/adapter_writer.h"
#include "core/protocol/ssh_carrier.h"
#include "core/tunnel/session_dialer.h"
#include "core/tunnel/stack_tunnel.h"
#include "core/tunnel/tunnel_start.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "platform/netstack/header/udp_icmp.h"
#include "platform/ssh/crypto.h"
#include "platform/tun/tun.h"
#include "testbed/netns/netns.h"
#include "tests/e2e/e2e_support.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/strand_loop.h"
#include "tests/support/wait_until.h"

namespace orvix::tunnel {
namespace {

using namespace std::chrono_literals;
using tolvan::ssh::test::NodeSshd;
using tolvan::ssh::test::NodeSshdOptions;
using tolvan::test::Background;
using tolvan::test::StrandLoop;
using tolvan::testbed::NetNamespace;
namespace fs = std::filesystem;

bool haveRoot() {
  return NodeSshd::available() && tolvan::testbed::haveNetAdmin();
}

// Echoes UDP datagrams at 10.99.0.1:7007 in the node namespace.
class UdpEcho {
 public:
  explicit UdpEcho(const NetNamespace& ns) {
    ns.enter([&] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7007);
    ::inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error(std::string("UDP echo bind: ") + std::strerror(errno));
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_.load()) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

asio::awaitable<bool> closeSession(protocol::SessionPtr session) {
  session->Close();
  session.reset();
  co_return true;
}

// Each dial on the next session, and on the one after when a session has
// no flow left.
class SpreadDialer : public Dialer {
 public:
  explicit SpreadDialer(std::vector<std::shared_ptr<SessionDialer>> dialers)
      : dialers_(std::move(dialers)) {}
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    const std::size_t first = next_++;
    Result<ConnPtr> conn = Error::FromCode(Code::LimitExceeded);
    for (std::size_t i = 0; i < dialers_.size(); ++i) {
      conn = dialers_[(first + i) % dialers_.size()]->DialContext(ctx, network, address);
      if (conn || conn.error().code() != Code::LimitExceeded) break;
    }
    return conn;
  }
  bool CanDialICMP() const override { return true; }
  Result<ConnPtr> DialICMP(const Context& ctx, std::string_view address) override {
    return dialers_.front()->DialICMP(ctx, address);
  }

 private:
  const std::vector<std::shared_ptr<SessionDialer>> dialers_;
  std::atomic<std::size_t> next_{0};
};

class TunnelPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveRoot()) GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
    client_ = std::make_unique<NetNamespace>("tcli");
    node_ = std::make_unique<NetNamespace>("tnod");
    ASSERT_TRUE(client_->ok() && node_->ok());
    ASSERT_EQ(client_->veth("veth0", *node_, "veth1"), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.79.0.1/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"}})
      ASSERT_EQ(client_->run(cmd), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"},
             {"ip", "addr", "add", "10.79.0.2/24", "dev", "veth1"},
             {"ip", "link", "set", "veth1", "up"},
             // Black-holed at the client, whose kernel does not forward.
             {"ip", "route", "add", "10.97.0.0/16", "via", "10.79.0.1"},
             // The node's pings and a SYN that gets no answer within 3 s.
             {"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"},
             {"sysctl", "-q", "-w", "net.ipv4.tcp_syn_retries=1"}})
      ASSERT_EQ(node_->run(cmd), 0);

    sshd_ = std::make_unique<NodeSshd>(
        signer_->PublicKey(),
        NodeSshdOptions{
            .program = ORVIX_NODE_PATH, .ns = node_.get(), .listenAddress = "10.79.0.2"});
    loop_ = std::make_unique<StrandLoop>(client_->name());
    ASSERT_TRUE(loop_->joined());
    protocol::SSHConfig cfg;
    cfg.Address = sshd_->address();
    cfg.User = "root";
    cfg.Signer = signer_;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd_->hostKey());
    auto sessions =
        loop_->run(protocol::DialSSHChannels(Context::Background(), cfg, {}, sessionCount_));
    ASSERT_TRUE(sessions) << sessions.error().message() << "\n" << sshd_->log();
    session_ = sessions.value()[0];
    std::vector<std::shared_ptr<SessionDialer>> dialers;
    for (const auto& s : sessions.value()) {
      dialers.push_back(std::make_shared<SessionDialer>(loop_->strand(), s));
      if (s != session_) more_.push_back(s);
    }

    client_->enter(
        [&] { adapter_ = tolvan::tun::LinuxAdapter::create("tvtun0", {.offload = true}); });
    ASSERT_TRUE(adapter_);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", adapter_->name(), "mtu", "1500", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", adapter_->name()},
             {"ip", "route", "add", "10.96.0.0/12", "dev", adapter_->name()}})
      ASSERT_EQ(client_->run(cmd), 0);
    tun_ = adapter_->startSession();
    writer_ = std::make_unique<engine::adapterWriter>(tun_.get());
    TunnelTimings timings;
    timings.flowDial = 10s;
    std::shared_ptr<Dialer> dialer = dialers.front();
    if (dialers.size() > 1) dialer = std::make_shared<SpreadDialer>(std::move(dialers));
    auto t = StackTunnel::New(Context::Background(), std::move(dialer), writer_.get(),
                              StackTunnel::kBudgetLimit, timings);
    ASSERT_TRUE(t) << t.error().message();
    tunnel_ = t.value();
    pump_ = std::thread([this] {
      tolvan::tun::PacketBatch batch;
      while (!stop_.load()) {
        batch.clear();
        if (tun_->receiveBatch(batch, 64) == 0) {
          tun_->waitReadable(50ms);
          continue;
        }
        tunnel_->WriteAdapterBatch(batch);
      }
    });
    dir_ = fs::temp_directory_path() / ("tunnel-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (tunnel_) {
      tunnel_->Stop();
      const auto end = std::chrono::steady_clock::now() + 5s;
      // The flows' threads hold the tunnel: it goes here, before the session.
      while (tunnel_.use_count() > 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(tunnel_.use_count(), 1);
      tunnel_.reset();
    }
    if (writer_) writer_->close();
    if (tun_) tun_->end();
    // The session is closed and let go on its own executor, before it stops.
    if (session_) loop_->run(closeSession(std::move(session_)));
    for (auto& s : more_) loop_->run(closeSession(std::move(s)));
    loop_.reset();
    sshd_.reset();
    adapter_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  int curl(const std::vector<std::string>& extra, std::string* out = nullptr) {
    std::vector<std::string> args = {"curl", "-s", "--noproxy", "*"};
    args.insert(args.end(), extra.begin(), extra.end());
    return client_->run(args, out);
  }

  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ =
      std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
  std::unique_ptr<NetNamespace> client_, node_;
  std::unique_ptr<NodeSshd> sshd_;
  std::unique_ptr<StrandLoop> loop_;
  // Sessions over the carrier: one, unless a test needs more flows than a
  // session holds.
  int sessionCount_ = 1;
  protocol::SessionPtr session_;
  std::vector<protocol::SessionPtr> more_;
  std::unique_ptr<tolvan::tun::LinuxAdapter> adapter_;
  std::unique_ptr<tolvan::tun::Session> tun_;
  std::unique_ptr<engine::adapterWriter> writer_;
  std::shared_ptr<StackTunnel> tunnel_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
  fs::path dir_;
};

TEST_F(TunnelPathTest, CurlUdpEchoAndPingReachTargetsBehindTheNode) {
  // A file of random bytes served over HTTP in the node namespace.
  const std::vector<char> data = tolvan::test::writeRandomFile(dir_ / "www" / "big.bin", 100 << 20);
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "10.99.0.1",
                           "--directory", (dir_ / "www").string()});
  UdpEcho echo(*node_);

  // The server needs a moment to listen: the fetch is retried while the
  // connection is refused (curl's 7), and only then. A download that is
  // merely slow (a sanitizer build on a busy machine) runs on: starting it
  // over would only cost more.
  const std::string got = (dir_ / "got.bin").string();
  int rc = 7;
  for (int i = 0; i < 50 && rc == 7; ++i) {
    rc = curl({"-f", "--max-time", "200", "-o", got, "http://10.99.0.1:8080/big.bin"});
    if (rc == 7) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(rc, 0) << sshd_->log();
  const std::vector<char> fetched = tolvan::test::readFile(got);
  EXPECT_EQ(fetched.size(), data.size());
  EXPECT_TRUE(fetched == data) << "the body differs";

  // A UDP round trip from a kernel socket in the client namespace.
  int fd = -1;
  client_->enter([&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7007);
  ::inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string hello = "hello through the tunnel";
  ::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), hello);

  std::string pingOut;
  EXPECT_EQ(client_->run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.99.0.1"}, &pingOut), 0)
      << pingOut << "\n"
      << sshd_->nodeLog();
  EXPECT_NE(pingOut.find("3 received"), std::string::npos) << pingOut;
}

TEST_F(TunnelPathTest, DialFailuresOfUnreachableTargetsAreReportedByReason) {
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case cases[] = {
      {"http://10.99.0.1:1/", "refused"},       // nothing listens
      {"http://10.98.0.1:80/", "unreachable"},  // the node has no route
      {"http://10.97.0.1:80/", "timeout"},      // the SYN vanishes
  };
  tunnel_->egress().observe(true, true);  // IPv6 works
  for (const auto& c : cases) {
    EXPECT_NE(curl({"--max-time", "15", c.url}), 0) << c.url;
  }
  // No route and the time-out tell the egress tracker, the refusal does
  // not: one more IPv4 failure makes three.
  EXPECT_FALSE(tunnel_->IPv4EgressDown());
  tunnel_->egress().observe(false, false);
  EXPECT_TRUE(tunnel_->IPv4EgressDown());
  auto transport = nlohmann::json::parse(tunnel_->transportSnapshot());
  for (const auto& c : cases) {
    EXPECT_EQ(transport["dial_tcp"].value(c.reason, 0), 1) << c.reason << " " << transport.dump();
  }
  EXPECT_EQ(tunnel_->failed(), 3);
  EXPECT_NE(tunnel_->pressure().find("dial_failed=3"), std::string::npos) << tunnel_->pressure();
}

// The threads of this process.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A SYN from a source that never answers (no address of the client's).
std::vector<std::uint8_t> spoofedSyn(std::uint32_t n, std::uint16_t port) {
  namespace h = tolvan::netstack::header;
  const auto src = tolvan::netstack::Address::v4(10, 111, static_cast<std::uint8_t>(n >> 8),
                                                 static_cast<std::uint8_t>(1 + n % 250));
  const auto dst = tolvan::netstack::Address::v4(10, 99, 0, 1);
  h::TcpHeader t;
  t.srcPort = static_cast<std::uint16_t>(20000 + n % 40000);
  t.dstPort = port;
  t.seq = 1000 + n;
  t.flags = h::kTcpSyn;
  t.window = 65535;
  std::vector<std::uint8_t> tcp(h::kTcpMinHeader);
  h::writeTcp(tcp.data(), t);
  h::finishTcpChecksum(tcp, src, dst);
  std::vector<std::uint8_t> p(20 + tcp.size());
  h::Ipv4Header ip;
  ip.headerLength = 20;
  ip.totalLength = static_cast<std::uint16_t>(p.size());
  ip.ttl = 64;
  ip.protocol = 6;
  ip.src = src;
  ip.dst = dst;
  h::writeIpv4(p.data(), ip);
  std::copy(tcp.begin(), tcp.end(), p.begin() + 20);
  return p;
}

// 5,000 spoofed SYNs to a target that answers. Only a few at a time are
// dialled before their SYN is answered; the rest are answered at once and
// would be dialled once their handshake completed, which none does. A real
// connection goes through meanwhile, no thread waits per pending flow, and
// once the flood's handshakes have aged out nothing of it is left.
// Three sessions, as a pool of carriers has: room for every flow a flood
// keeps in flight.
class SynFloodPathTest : public TunnelPathTest {
 protected:
  SynFloodPathTest() { sessionCount_ = 3; }
};

TEST_F(SynFloodPathTest, HoldsNoThreadPerPendingFlowAndARealFlowGoesThrough) {
  const fs::path www = dir_ / "www";
  fs::create_directories(www);
  std::ofstream(www / "index.html") << "through the flood";
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "10.99.0.1",
                           "--directory", www.string()});
  // Takes the flood's connections in its backlog and never accepts them.
  int sink = -1;
  node_->enter([&] { sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(9090);
  ::inet_pton(AF_INET, "10.99.0.1", &at.sin_addr);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(sink, 4096), 0);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeSink{sink};

  std::string body;
  int rc = 7;
  for (int i = 0; i < 50 && rc == 7; ++i) {
    rc = curl({"--max-time", "20", "http://10.99.0.1:8080/index.html"}, &body);
    if (rc == 7) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(rc, 0) << sshd_->log();
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return tunnel_->trackedConns() == 0; }, 30s));
  const int idle = threadCount();

  std::atomic<bool> sampling{true};
  std::atomic<int> peak{idle};
  std::atomic<std::size_t> peakHalfOpen{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int n = threadCount();
      if (n > peak.load()) peak = n;
      peakHalfOpen = std::max(peakHalfOpen.load(), tunnel_->halfOpen());
      std::this_thread::sleep_for(2ms);
    }
  });
  for (std::uint32_t n = 0; n < 5000; ++n) {
    ASSERT_FALSE(tunnel_->WritePacket(spoofedSyn(n, 9090)));
  }
  const auto start = std::chrono::steady_clock::now();
  const auto waiting = tunnel_->halfOpen();
  body.clear();
  rc = curl({"--max-time", "20", "http://10.99.0.1:8080/index.html"}, &body);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(body, "through the flood");
  // The real flow's SYN is answered at once, not after the flood's: the page
  // comes before the kernel's second retransmission of its SYN (3 s after the first).
  EXPECT_LT(took, 2500ms) << "the real flow's first byte came late";
  // Past this many the flood is answered with cookies, which hold nothing.
  EXPECT_GE(waiting, StackTunnel::kCookiesFrom) << "the flood was over before the real flow came";
  // Nothing of the flood is left once its handshakes have aged out.
  EXPECT_TRUE(tolvan::test::waitUntil(
      [&] { return tunnel_->halfOpen() == 0 && tunnel_->pendingHandshakes() == 0; }, 60s))
      << tunnel_->halfOpen() << " in flight, " << tunnel_->pendingHandshakes() << " answered";
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return tunnel_->trackedConns() == 0; }, 60s))
      << tunnel_->trackedConns();
  sampling = false;
  sampler.join();
  EXPECT_LE(peak.load() - idle, 64) << "idle " << idle << ", peak " << peak.load();
  // No SYN past the cookies' threshold took an attempt's place (the real
  // flow, proven by its cookie, may be one more).
  EXPECT_LE(peakHalfOpen.load(), StackTunnel::kCookiesFrom + 1) << "the flood held its places";
  // The node's connections to the sink, which never accepts them: one per
  // flood SYN dialled.
  tcp_info sunk{};
  socklen_t size = sizeof sunk;
  ASSERT_EQ(::getsockopt(sink, IPPROTO_TCP, TCP_INFO, &sunk, &size), 0);
  EXPECT_LE(sunk.tcpi_unacked, 4 * StackTunnel::kDialFirstAttempts) << "the flood was dialled";
  std::cout << "real flow under the flood: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
            << peak.load() - idle << " threads above idle, " << sunk.tcpi_unacked
            << " of 5000 spoofed SYNs dialled\n";
}

// A datagram from a source that never answers to port `port` of the target.
std::vector<std::uint8_t> spoofedDatagram(std::uint32_t n, std::uint16_t port) {
  namespace h = tolvan::netstack::header;
  const auto src = tolvan::netstack::Address::v4(10, 112, static_cast<std::uint8_t>(n >> 8),
                                                 static_cast<std::uint8_t>(1 + n % 250));
  const auto dst = tolvan::netstack::Address::v4(10, 99, 0, 1);
  const std::string payload = "flood " + std::to_string(n);
  std::vector<std::uint8_t> p(20 + h::kUdpHeader + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 20 + h::kUdpHeader);
  h::writeUdp({p.data() + 20, p.size() - 20}, static_cast<std::uint16_t>(20000 + n % 40000), port,
              src, dst);
  h::Ipv4Header ip;
  ip.headerLength = 20;
  ip.totalLength = static_cast<std::uint16_t>(p.size());
  ip.ttl = 64;
  ip.protocol = 17;
  ip.src = src;
  ip.dst = dst;
  h::writeIpv4(p.data(), ip);
  return p;
}

// A UDP round trip to the echo from a kernel socket in the client namespace.
bool echoes(const NetNamespace& client, const std::string& text) {
  int fd = -1;
  client.enter([&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7007);
  ::inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 && std::string(buf, size_t(n)) == text;
}

// 1,500 associations from spoofed sources, each to a port of its own behind
// the node (below the tunnel's flow slots, which would refuse the real one
// past them): each is dialled and then waits for datagrams that never come.
// Their dials and their datagrams wait on the tunnel's fixed workers, not on
// two threads each, and a real round trip goes through meanwhile.
using UdpFloodPathTest = SynFloodPathTest;

TEST_F(UdpFloodPathTest, HoldsNoThreadPerAssociationAndARealOneGoesThrough) {
  UdpEcho echo(*node_);
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return echoes(*client_, "before the flood"); }))
      << sshd_->nodeLog();
  const int idle = threadCount();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{idle};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int n = threadCount();
      if (n > peak.load()) peak = n;
      std::this_thread::sleep_for(2ms);
    }
  });
  constexpr std::uint32_t kFlood = 1500;
  for (std::uint32_t n = 0; n < kFlood; ++n) {
    ASSERT_FALSE(tunnel_->WritePacket(spoofedDatagram(n, static_cast<std::uint16_t>(10000 + n))));
  }
  // The whole flood dialled, each association holding its two sides.
  const bool dialled = tolvan::test::waitUntil(
      [&] { return tunnel_->queuedDials() == 0 && tunnel_->trackedConns() >= 2 * kFlood; }, 60s);
  const std::size_t held = tunnel_->trackedConns();
  const bool through = echoes(*client_, "through the flood");
  sampling = false;
  sampler.join();
  EXPECT_LE(peak.load() - idle, 64) << "idle " << idle << ", peak " << peak.load();
  EXPECT_TRUE(dialled) << "queued " << tunnel_->queuedDials() << ", held " << held;
  EXPECT_TRUE(through);
  EXPECT_GE(tunnel_->trackedConns(), 2 * kFlood) << "the flood was over before the real one came";
  std::cout << "UDP flood: " << held / 2 << " associations held, " << peak.load() - idle
            << " threads above idle\n";
}

// Answers each TCP connection at 192.168.77.1:7008 in the node namespace
// with the address it came from, then closes it.
class PeerReporter {
 public:
  explicit PeerReporter(const NetNamespace& ns) {
    ns.enter([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7008);
    ::inet_pton(AF_INET, "192.168.77.1", &a.sin_addr);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error(std::string("peer reporter listen: ") + std::strerror(errno));
    thread_ = std::thread([this] {
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&from), &len);
        if (c < 0) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        ::send(c, text, std::strlen(text), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~PeerReporter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Binds sockets to the client namespace's veth0, its "physical" interface,
// and says whether the local network is up.
class VethProtector : public SocketProtector, public LocalNetwork {
 public:
  explicit VethProtector(const NetNamespace& ns) {
    ns.enter([&] { index_ = static_cast<int>(::if_nametoindex("veth0")); });
  }
  bool Protect(int socket, const sockaddr&) override {
    return ::setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index_, sizeof index_) == 0;
  }
  std::string LocalDNSServers() override { return ""; }
  std::string LocalDNSSuffixes() override { return ""; }
  bool LocalNetworkUp() override { return up.load(); }
  std::atomic<bool> up{true};

 private:
  int index_ = 0;
};

// Opens each socket inside the namespace, as the host's own dials are.
class NamespacedDialer : public Dialer {
 public:
  NamespacedDialer(const NetNamespace& ns, std::shared_ptr<Dialer> inner)
      : ns_(ns), inner_(std::move(inner)) {}
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    std::optional<Result<ConnPtr>> out;
    ns_.enter([&] { out.emplace(inner_->DialContext(ctx, network, address)); });
    return std::move(*out);
  }

 private:
  const NetNamespace& ns_;
  const std::shared_ptr<Dialer> inner_;
};

// A tunnel whose local-network router dials over veth0, and the kernel's
// TCP to 192.168.77.1:7008, which both veth0 and the tunnel reach.
class LocalNetworkPathTest : public TunnelPathTest {
 protected:
  void SetUp() override {
    TunnelPathTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The kernel's applications reach 192.168.77.0/24 through the adapter;
    // a socket bound to veth0 reaches it at the node directly.
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "route", "add", "192.168.77.0/24", "dev", adapter_->name()},
             {"ip", "route", "add", "192.168.77.0/24", "via", "10.79.0.2", "dev", "veth0", "metric",
              "100"}})
      ASSERT_EQ(client_->run(cmd), 0);
    ASSERT_EQ(node_->run({"ip", "addr", "add", "192.168.77.1/32", "dev", "lo"}), 0);
    reporter_ = std::make_unique<PeerReporter>(*node_);
    protector_ = std::make_unique<VethProtector>(*client_);
    auto physical =
        std::make_shared<NamespacedDialer>(*client_, newPhysicalFlowDialer(protector_.get()));
    tunnel_->setLocalNetwork(physical, newLocalNetRouter(protector_.get(), physical));
  }
  void TearDown() override {
    TunnelPathTest::TearDown();
    reporter_.reset();
  }
  // What the reporter saw as the connection's source, or the error.
  std::string ask(const char* host, std::uint16_t port) {
    int fd = -1;
    client_->enter([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &to.sin_addr);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      got = std::string("error: ") + std::strerror(errno);
    } else {
      char buf[64];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    }
    ::close(fd);
    return got;
  }
  bool flowsEnded() {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (tunnel_->live() != 0 || tunnel_->trackedConns() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::unique_ptr<PeerReporter> reporter_;
  std::unique_ptr<VethProtector> protector_;
};

TEST_F(LocalNetworkPathTest, FlowsLeaveOverThePhysicalInterfaceWhileALocalNetworkIsUp) {
  // Over veth0 the reporter sees the client's own address.
  EXPECT_EQ(ask("192.168.77.1", 7008), "10.79.0.1");
  EXPECT_TRUE(flowsEnded());
  // Without a local network the flow goes through the tunnel, and the node
  // dials it from its own namespace.
  protector_->up = false;
  EXPECT_EQ(ask("192.168.77.1", 7008), "192.168.77.1");
  EXPECT_TRUE(flowsEnded());
}

TEST_F(LocalNetworkPathTest, ARefusedFamilyIsResetAtOnceButLocalNetworkFlowsStillGo) {
  // IPv6 works and IPv4 has just failed three times.
  tunnel_->egress().observe(true, true);
  for (int i = 0; i < 3; ++i) tunnel_->egress().observe(false, false);
  const auto start = std::chrono::steady_clock::now();
  // A public address, not the local network's.
  ASSERT_EQ(client_->run({"ip", "route", "add", "198.51.100.0/24", "dev", adapter_->name()}), 0);
  EXPECT_EQ(ask("198.51.100.7", 7008), std::string("error: ") + std::strerror(ECONNREFUSED));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(tunnel_->egress().refused(), 1u);
  EXPECT_EQ(tunnel_->failed(), 0) << "refused before any dial";
  EXPECT_EQ(ask("192.168.77.1", 7008), "10.79.0.1");
  EXPECT_EQ(tunnel_->egress().refused(), 1u);
}

// An outward side that takes every byte and answers nothing until closed;
// with `answerAtEnd`, once the application has ended its stream it answers
// with the count of bytes it got and then ends its own.
class HoldConn : public Conn {
 public:
  explicit HoldConn(bool answerAtEnd) : answerAtEnd_(answerAtEnd) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || (answerAtEnd_ && halfClosed_); });
    if (closed_) return protocol::ErrClosed;
    if (answered_) return std::size_t{0};
    answered_ = true;
    const std::string answer = "got " + std::to_string(mine_);
    std::copy(answer.begin(), answer.end(), buffer.begin());
    return answer.size();
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    mine_ += bytes.size();
    received_ += bytes.size();
    return bytes.size();
  }
  void SetReadDeadline(ConnClock::time_point) override {}
  void SetWriteDeadline(ConnClock::time_point) override {}
  bool CloseWrite() override {
    std::lock_guard lock(mu_);
    halfClosed_ = true;
    cv_.notify_all();
    return true;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  static inline std::atomic<std::uint64_t> received_{0};

 private:
  const bool answerAtEnd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false, halfClosed_ = false, answered_ = false;
  std::uint64_t mine_ = 0;
};

class HoldDialer : public Dialer {
 public:
  Result<ConnPtr> DialContext(const Context&, std::string_view, std::string_view address) override {
    // Port 81 answers once the application has ended its stream.
    return ConnPtr(std::make_shared<HoldConn>(address.ends_with(":81")));
  }
};

// The kernel's TCP through a TUN device into the tunnel, whose outward side
// holds every flow open.
class FlowSlotsTest : public ::testing::Test {
 protected:
  static bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // 2048 handshakes under a sanitizer on a loaded machine take their SYN
  // retransmits: the deadline is for a real stall only.
  bool waitUntilLive(std::size_t n) {
    return waitFor([&] { return std::size_t(tunnel_->live()) == n; }, 120s);
  }
  void SetUp() override {
    if (!tolvan::testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    rlimit files{8192, 8192};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    client_ = std::make_unique<NetNamespace>("tslot");
    ASSERT_TRUE(client_->ok());
    client_->enter(
        [&] { adapter_ = tolvan::tun::LinuxAdapter::create("tvtun0", {.offload = true}); });
    ASSERT_TRUE(adapter_);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "set", adapter_->name(), "mtu", "1500", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", adapter_->name()},
             {"ip", "route", "add", "10.96.0.0/12", "dev", adapter_->name()},
             {"sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=20000 60000"}})
      ASSERT_EQ(client_->run(cmd), 0);
    tun_ = adapter_->startSession();
    writer_ = std::make_unique<engine::adapterWriter>(tun_.get());
    TunnelTimings timings;
    timings.slotWait = 1s;
    auto t = StackTunnel::New(Context::Background(), std::make_shared<HoldDialer>(), writer_.get(),
                              StackTunnel::kBudgetLimit, timings);
    ASSERT_TRUE(t) << t.error().message();
    tunnel_ = t.value();
    pump_ = std::thread([this] {
      tolvan::tun::PacketBatch batch;
      while (!stop_.load()) {
        batch.clear();
        if (tun_->receiveBatch(batch, 64) == 0) {
          tun_->waitReadable(50ms);
          continue;
        }
        tunnel_->WriteAdapterBatch(batch);
      }
    });
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    if (tunnel_) tunnel_->Stop();
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (tunnel_) {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (tunnel_.use_count() > 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(tunnel_->live(), 0);
      tunnel_.reset();
    }
    if (writer_) writer_->close();
    if (tun_) tun_->end();
  }
  // Starts `n` connections to 10.99.0.1:`port` from the client namespace.
  std::vector<int> connectMany(int n, std::uint16_t port = 80) {
    std::vector<int> out;
    client_->enter([&] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      ::inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
      for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        out.push_back(fd);
      }
    });
    fds_.insert(fds_.end(), out.begin(), out.end());
    return out;
  }
  // The socket's pending error once the connection is up or failed.
  static int waitConnected(int fd, int timeoutMs = 5000) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
  }

  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<tolvan::tun::LinuxAdapter> adapter_;
  std::unique_ptr<tolvan::tun::Session> tun_;
  std::unique_ptr<engine::adapterWriter> writer_;
  std::shared_ptr<StackTunnel> tunnel_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
  std::vector<int> fds_;
};

TEST_F(FlowSlotsTest, TheFlowPastTheLastSlotWaitsAndIsResetAfterItsWaitOrAdmittedWhenOneEnds) {
  const auto held = connectMany(int(StackTunnel::kMaxConcurrentFlows));
  ASSERT_TRUE(waitUntilLive(StackTunnel::kMaxConcurrentFlows));
  for (int fd : held) ASSERT_EQ(waitConnected(fd), 0);

  // The 2049th completes its handshake, waits for a slot, and is reset when
  // its wait ends.
  const int late = connectMany(1)[0];
  ASSERT_EQ(waitConnected(late), 0);
  EXPECT_TRUE(waitFor([&] { return tunnel_->waiting() == 1; }));
  const auto waitStart = std::chrono::steady_clock::now();
  pollfd p{late, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::recv(late, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_LT(std::chrono::steady_clock::now() - waitStart, 2s);
  EXPECT_EQ(tunnel_->diagnostics().slotDeadline.load(), 1u);
  EXPECT_EQ(tunnel_->refused(), 1);
  EXPECT_EQ(tunnel_->live(), 2048);

  // The next one is admitted as soon as a held flow ends.
  const int next = connectMany(1)[0];
  ASSERT_EQ(waitConnected(next), 0);
  ASSERT_TRUE(waitFor([&] { return tunnel_->waiting() == 1; }));
  // A reset: the held flow's far side answers nothing, so only an abort ends it.
  linger abort{1, 0};
  ::setsockopt(held[0], SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(held[0]);
  fds_[0] = -1;
  EXPECT_TRUE(waitFor([&] { return tunnel_->waiting() == 0; }));
  const std::string hello = "admitted";
  const auto before = HoldConn::received_.load();
  ASSERT_EQ(::send(next, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  EXPECT_TRUE(waitFor([&] { return HoldConn::received_.load() == before + hello.size(); }));
  EXPECT_EQ(tunnel_->refused(), 1);
}

TEST_F(FlowSlotsTest, AnApplicationThatEndsItsStreamStillReceivesUntilTheFarSideEnds) {
  const int fd = connectMany(1, 81)[0];
  ASSERT_EQ(waitConnected(fd), 0);
  const std::string request(100000, 'r');
  for (std::size_t sent = 0; sent < request.size();) {
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += std::size_t(n);
  }
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;  // the far side's end, as a FIN
    answer.append(buf, std::size_t(n));
  }
  EXPECT_EQ(answer, "got 100000");
  EXPECT_TRUE(waitFor([&] { return tunnel_->live() == 0; }));
}

}  // namespace
}  // namespace orvix::tunnel
