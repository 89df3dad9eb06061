// A client session to the test node through the delay line: 40 ms round
// trip, 1 % loss and some reordering between a client and a node namespace,
// sshd in the node namespace, the target behind it hashing what it gets.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/protocol/orvix2/client.h"
#include "core/protocol/orvix2/session.h"
#include "core/protocol/orvix2/ssh_carrier.h"
#include "platform/ssh/crypto.h"
#include "testbed/netns/delay_line.h"
#include "testbed/netns/netns.h"
#include "tests/core/orvix2/node_test_support.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/strand_loop.h"
#include "tests/support/wait_until.h"

namespace orvix::orvix2::node_delay_test {
namespace {

using namespace std::chrono_literals;
using namespace node_test;
using tolvan::ssh::test::NodeSshd;
using tolvan::ssh::test::NodeSshdOptions;
using tolvan::testbed::DelayLine;
using tolvan::testbed::NetNamespace;

uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Reads each connection to its end and answers with the length and FNV-1a
// hash of what came, as 16 bytes; or, with `echo`, sends every byte back.
class HashSink {
 public:
  explicit HashSink(const std::string& ip, bool echo = false)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = ip + ":" + std::to_string(ntohs(a.sin_port));
    accepter_ = std::thread([fd = fd_, echo] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread([c, echo] {
          std::vector<uint8_t> buf(65536);
          uint64_t h = 1469598103934665603ull, n = 0;
          for (;;) {
            const ssize_t got = ::recv(c, buf.data(), buf.size(), 0);
            if (got <= 0) break;
            if (echo) {
              if (::send(c, buf.data(), static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
              continue;
            }
            h = fnv1a(buf.data(), static_cast<size_t>(got), h);
            n += static_cast<uint64_t>(got);
          }
          uint8_t out[16];
          putU64(out, n);
          putU64(out + 8, h);
          if (!echo) ::send(c, out, sizeof out, MSG_NOSIGNAL);
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }).detach();
      }
    });
  }
  ~HashSink() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
  std::thread accepter_;
};

// Writes `data` while reading the echo to its end: its length and hash.
asio::awaitable<void> echoAndHash(connPtr flow, std::vector<uint8_t> data, uint64_t* n, uint64_t* h,
                                  std::shared_ptr<size_t> left,
                                  std::shared_ptr<protocol::Signal> done) {
  auto st = std::dynamic_pointer_cast<stream>(flow);
  asio::co_spawn(
      st->s.executor(),
      [](streamPtr st, std::vector<uint8_t> data) -> asio::awaitable<void> {
        co_await st->Write(data);
        st->CloseWrite();
      }(st, std::move(data)),
      asio::detached);
  std::vector<uint8_t> buf(65536);
  *h = 1469598103934665603ull;
  for (;;) {
    auto r = co_await st->Read(buf);
    *h = fnv1a(buf.data(), r.n, *h);
    *n += r.n;
    if (r.err) break;
  }
  st->Close();
  if (--*left == 0) done->fire();
}

// A duration as the journal prints it ("250ms", "1.5s", "900µs"), in ns.
nanos durationOf(const std::string& text) {
  size_t used = 0;
  const double v = std::stod(text, &used);
  const std::string unit = text.substr(used);
  if (unit == "s") return static_cast<nanos>(v * 1e9);
  if (unit == "ms") return static_cast<nanos>(v * 1e6);
  if (unit == "µs" || unit == "us") return static_cast<nanos>(v * 1e3);
  return static_cast<nanos>(v);
}

// The text after `key` in `line` up to the next blank, comma or bracket.
std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return line.substr(from, line.find_first_of(" ,)", from) - from);
}

// Sends `data` on the stream, half-closes and reads the sink's 16 bytes.
asio::awaitable<void> sendAndHash(connPtr flow, std::vector<uint8_t> data, uint64_t* n, uint64_t* h,
                                  std::shared_ptr<size_t> left,
                                  std::shared_ptr<protocol::Signal> done) {
  auto st = std::dynamic_pointer_cast<stream>(flow);
  auto w = co_await st->Write(data);
  EXPECT_FALSE(w.err) << w.err.message();
  EXPECT_FALSE(st->CloseWrite());
  std::vector<uint8_t> got, buf(64);
  for (;;) {
    auto r = co_await st->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  if (got.size() == 16) {
    *n = getU64(got.data());
    *h = getU64(got.data() + 8);
  }
  st->Close();
  if (--*left == 0) done->fire();
}

class Orvix2DelayLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeSshd::available() || !tolvan::testbed::haveNetAdmin())
      GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
    client_ = std::make_unique<NetNamespace>("o2c");
    node_ = std::make_unique<NetNamespace>("o2n");
    ASSERT_TRUE(client_->ok() && node_->ok());
    line_ = std::make_unique<DelayLine>(
        *client_, *node_,
        tolvan::testbed::DelayLineOptions{.delay = 20ms, .loss = 0.01, .reorder = 0.01});
    ASSERT_TRUE(line_->ok()) << line_->error();
    loop_ = std::make_unique<tolvan::test::StrandLoop>(client_->name());
    ASSERT_TRUE(loop_->joined());
  }
  void TearDown() override {
    if (s_)
      loop_->run([](SessionPtr s) -> asio::awaitable<int> {
        co_await s->Close();
        co_return 0;
      }(s_));
    if (loop_)
      loop_->call([&] {
        for (auto& c : carriers_) c->Close();
        carriers_.clear();
        s_.reset();
      });
    loop_.reset();
    sshd_.reset();
    line_.reset();
  }

  void startNode(const std::string& nodeConfig) {
    sshd_ = std::make_unique<NodeSshd>(signer_->PublicKey(),
                                       NodeSshdOptions{.program = ORVIX_NODE_PATH,
                                                       .ns = node_.get(),
                                                       .listenAddress = "10.78.0.2",
                                                       .nodeConfig = nodeConfig,
                                                       .hub = true,
                                                       .execProgram = ORVIX_NODE_PATH,
                                                       .execArguments = {"--orvix2"}});
    cfg_.Address = sshd_->address();
    cfg_.User = "root";
    cfg_.Signer = signer_;
    cfg_.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd_->hostKey());
  }

  asio::awaitable<Error> open(uint32_t carriers) {
    std::vector<settings> granted;
    for (uint32_t seq = 0; seq < carriers; ++seq) {
      auto c = co_await patientDial(cfg_);
      if (!c) co_return c.error();
      carriers_.push_back(c.value());
      auto g = co_await clientHandshake(*c.value(), helloFor(seq));
      if (!g) co_return g.error();
      granted.push_back(g.value());
    }
    Config cfg;
    cfg.Limits = limitsOf(granted[0]);
    cfg.Logf = [this](const std::string& l) {
      std::lock_guard lk(journalMu_);
      journal_.push_back(l);
    };
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < 16; ++i)
      id[i] = static_cast<uint8_t>(std::stoi(kSessionHex.substr(2 * i, 2), nullptr, 16));
    s_ = newSession(Context::Background(), loop_->strand(), 1, id, cfg.Limits, cfg);
    for (size_t i = 0; i < carriers_.size(); ++i)
      if (auto r = s_->addCarrierRole(carriers_[i], "ssh-" + std::to_string(i + 1), false); !r)
        co_return r.error();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Error err = co_await s_->start(ctx, carriers);
    cancel();
    co_return err;
  }

  std::string journalLine(const std::string& part) {
    std::lock_guard lk(journalMu_);
    for (auto& l : journal_)
      if (l.find(part) != std::string::npos) return l;
    return "";
  }
  std::string journalText() {
    std::lock_guard lk(journalMu_);
    std::string all;
    for (auto& l : journal_) all += l + "\n";
    return all;
  }
  bool journalHas(const std::string& part) {
    std::lock_guard lk(journalMu_);
    for (auto& l : journal_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ =
      std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
  std::unique_ptr<NetNamespace> client_, node_;
  std::unique_ptr<DelayLine> line_;
  std::unique_ptr<NodeSshd> sshd_;
  std::unique_ptr<tolvan::test::StrandLoop> loop_;
  protocol::SSHConfig cfg_;
  std::vector<SSHCarrierPtr> carriers_;
  SessionPtr s_;
  std::mutex journalMu_;
  std::vector<std::string> journal_;
};

// 16 MiB over four carriers arrive byte-exact, also when the node cuts one
// carrier mid-transfer: its chunks are sent again on the others.
TEST_F(Orvix2DelayLineTest, SixteenMiBOverFourCarriersArriveByteExact) {
  const struct {
    const char* config;
    const char* lost;  // the journal line of the cut carrier, when one is cut
  } cases[] = {
      {"", nullptr},
      {"drop_after_bytes_in=1000000\n", " lost (3 left): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    startNode(c.config);
    HashSink* sink = nullptr;
    node_->enter([&] { sink = new HashSink("10.78.0.2"); });
    std::unique_ptr<HashSink> own(sink);
    Error started = loop_->run(open(4));
    ASSERT_FALSE(started) << started.message() << "\n" << sshd_->nodeLog();
    constexpr size_t kStreams = 8, kEach = 2 << 20;
    std::vector<uint64_t> n(kStreams), h(kStreams), want(kStreams);
    loop_->run([&]() -> asio::awaitable<int> {
      auto left = std::make_shared<size_t>(kStreams);
      auto done = protocol::Signal::make(loop_->strand());
      for (size_t i = 0; i < kStreams; ++i) {
        auto flow = co_await s_->DialContext(Context::Background(), "tcp", sink->address());
        if (!flow) {
          ADD_FAILURE() << flow.error().message();
          co_return 0;
        }
        auto data = randomBytes(kEach, uint32_t(100 + i));
        want[i] = fnv1a(data.data(), data.size());
        asio::co_spawn(loop_->strand(),
                       sendAndHash(flow.value(), std::move(data), &n[i], &h[i], left, done),
                       asio::detached);
      }
      co_await protocol::waitAny(protocol::Clock::now() + 240s, done.get());
      co_return 0;
    }());
    for (size_t i = 0; i < kStreams; ++i) {
      EXPECT_EQ(n[i], kEach) << "stream " << i;
      EXPECT_EQ(h[i], want[i]) << "stream " << i;
    }
    if (c.lost) {
      EXPECT_TRUE(journalHas(c.lost)) << sshd_->nodeLog();
    }
    TearDown();
    if (c.config[0] == '\0') {
      line_ = std::make_unique<DelayLine>(
          *client_, *node_,
          tolvan::testbed::DelayLineOptions{.delay = 20ms, .loss = 0.01, .reorder = 0.01});
      ASSERT_TRUE(line_->ok()) << line_->error();
      loop_ = std::make_unique<tolvan::test::StrandLoop>(client_->name());
    }
  }
}

// A real blackout: every TCP segment between client and node is lost
// mid-transfer except connection openings, so the carriers (standby one
// too) fall silent while a fresh connection still gets through, as when a
// path comes back before the old connections' backed-off retransmissions
// notice. The session declares a blackout, the racer reaches the node and
// fires the standby carrier; once the path is whole again the standby
// carrier holds again after the regular carriers are heard, and the transfer
// arrives whole.
TEST_F(Orvix2DelayLineTest, ABlackHoledPathRacesBackAndFiresTheStandbyCarrier) {
  line_.reset();
  line_ = std::make_unique<DelayLine>(*client_, *node_,
                                      tolvan::testbed::DelayLineOptions{.delay = 20ms});
  ASSERT_TRUE(line_->ok()) << line_->error();
  startNode("");
  HashSink* sink = nullptr;
  node_->enter([&] { sink = new HashSink("10.78.0.2"); });
  std::unique_ptr<HashSink> own(sink);
  auto families = std::make_shared<FamilyDialer>();
  families->Base = cfg_;
  families->V4 = cfg_.Address;
  ClientConfig cfg;
  cfg.Carriers = 4;
  cfg.Limits = DefaultLimits();
  cfg.Families = families;
  cfg.Standby = true;
  cfg.Session.Logf = [this](const std::string& l) {
    std::lock_guard lk(journalMu_);
    journal_.push_back(l);
  };
  ClientPtr client;
  loop_->run([&]() -> asio::awaitable<int> {
    auto c = co_await Dial(Context::Background(), cfg);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      co_return 0;
    }
    client = c.value();
    co_return 0;
  }());
  ASSERT_TRUE(client) << sshd_->nodeLog();
  s_ = client->s;
  auto heldStandby = [&] {
    bool held = false;
    loop_->call([&] {
      std::lock_guard lk(s_->mu);
      for (auto& c : s_->carriers) held |= c->held();
    });
    return held;
  };
  ASSERT_TRUE(tolvan::test::waitUntil(heldStandby, 30s)) << "no standby carrier joined";

  constexpr size_t kEach = 8 << 20;
  auto data = randomBytes(kEach, 77);
  const uint64_t want = fnv1a(data.data(), data.size());
  uint64_t n = 0, h = 0;
  auto done = protocol::Signal::make(loop_->strand());
  loop_->run([&]() -> asio::awaitable<int> {
    auto flow = co_await s_->DialContext(Context::Background(), "tcp", sink->address());
    if (!flow) {
      ADD_FAILURE() << flow.error().message();
      co_return 0;
    }
    asio::co_spawn(
        loop_->strand(),
        sendAndHash(flow.value(), std::move(data), &n, &h, std::make_shared<size_t>(1), done),
        asio::detached);
    co_return 0;
  }());
  // The hole opens once the transfer runs, and closes once the racer fired:
  // a race between the racer and the kernel's retransmissions would decide
  // nothing here. Both ways, in the client's namespace.
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return s_->stats.bytesOut.load() > (1u << 20); }, 60s));
  const std::vector<std::vector<std::string>> hole = {
      {"nft", "add", "table", "inet", "blackout"},
      {"nft", "add chain inet blackout out { type filter hook output priority 0 ; }"},
      {"nft", "add chain inet blackout in { type filter hook input priority 0 ; }"},
      {"nft", "add rule inet blackout out ip daddr 10.78.0.2 tcp flags ! syn drop"},
      {"nft", "add rule inet blackout in ip saddr 10.78.0.2 tcp flags ! syn drop"}};
  for (const auto& cmd : hole) ASSERT_EQ(client_->run(cmd), 0) << cmd.back();
  const bool blackout = tolvan::test::waitUntil([&] { return s_->blackouts.load() >= 1; }, 60s);
  const bool fired =
      blackout && tolvan::test::waitUntil([&] { return s_->standbyFires.load() >= 1; }, 60s);
  ASSERT_EQ(client_->run({"nft", "delete", "table", "inet", "blackout"}), 0);
  ASSERT_TRUE(blackout) << "no blackout declared\n" << journalText();
  ASSERT_TRUE(fired) << "the racer never reached the node\n" << journalText();
  EXPECT_GE(s_->standbyActivations.load(), 1u);
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return done->fired(); }, 120s)) << "transfer stuck";
  EXPECT_EQ(n, kEach);
  EXPECT_EQ(h, want);
  EXPECT_TRUE(tolvan::test::waitUntil(heldStandby, 30s)) << "the standby carrier never held again";
  loop_->run([&]() -> asio::awaitable<int> {
    co_await client->Close();
    co_return 0;
  }());
  s_.reset();
}

// A carrier the node stops reading and writing mid-download is found
// stalled only after max(3 x rto, 250 ms) without a word from it, and what it
// held comes again over the others: every echo arrives whole.
TEST_F(Orvix2DelayLineTest, AStalledCarrierIsNoticedAndItsChunksMove) {
  startNode("stall_after_bytes=1000000\n");
  HashSink* sink = nullptr;
  node_->enter([&] { sink = new HashSink("10.78.0.2", true); });
  std::unique_ptr<HashSink> own(sink);
  Error started = loop_->run(open(4));
  ASSERT_FALSE(started) << started.message() << "\n" << sshd_->nodeLog();
  constexpr size_t kStreams = 4, kEach = 1 << 20;
  std::vector<uint64_t> n(kStreams), h(kStreams), want(kStreams);
  loop_->run([&]() -> asio::awaitable<int> {
    auto left = std::make_shared<size_t>(kStreams);
    auto done = protocol::Signal::make(loop_->strand());
    for (size_t i = 0; i < kStreams; ++i) {
      auto flow = co_await s_->DialContext(Context::Background(), "tcp", sink->address());
      if (!flow) {
        ADD_FAILURE() << flow.error().message();
        co_return 0;
      }
      auto data = randomBytes(kEach, uint32_t(200 + i));
      want[i] = fnv1a(data.data(), data.size());
      asio::co_spawn(loop_->strand(),
                     echoAndHash(flow.value(), std::move(data), &n[i], &h[i], left, done),
                     asio::detached);
    }
    co_await protocol::waitAny(protocol::Clock::now() + 240s, done.get());
    co_return 0;
  }());
  for (size_t i = 0; i < kStreams; ++i) {
    EXPECT_EQ(n[i], kEach) << "stream " << i;
    EXPECT_EQ(h[i], want[i]) << "stream " << i;
  }
  const std::string log = sshd_->nodeLog();
  const size_t at = log.find("orvix2: stalling carrier ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string id = log.substr(at + 25, log.find('\n', at) - at - 25);
  // Noticed by the client's upkeep, perhaps only after the last echo, when
  // the idle carrier's next probe (30 s) goes unanswered.
  const std::string stalled = "orvix2: carrier " + id + " stalled (gap ";
  std::string line;
  tolvan::test::waitUntil([&] { return !(line = journalLine(stalled)).empty(); }, 90s);
  ASSERT_FALSE(line.empty()) << stalled;
  const nanos gap = durationOf(field(line, "(gap ")), rto = durationOf(field(line, " rto "));
  EXPECT_GE(gap + kMilli, std::max(3 * rto, 250 * kMilli)) << line;
}

// The dialer's two-address race on the wire: the alternate's SYN goes first
// and the primary's waits out its 250 ms head start while the alternate is
// still trying; an alternate that is refused lets the primary go at once.
TEST_F(Orvix2DelayLineTest, AlternateIsDialledFirstAndThePrimary250msLater) {
  using SteadyClock = std::chrono::steady_clock;
  struct Dials {
    std::mutex mu;
    SteadyClock::time_point t0;
    std::vector<std::string> order;  // "start <address>", "end <address>"
    std::map<std::string, SteadyClock::duration> at;
    void note(const std::string& what, const std::string& address) {
      std::lock_guard lock(mu);
      order.push_back(what + " " + address);
      at[what + " " + address] = SteadyClock::now() - t0;
    }
    ptrdiff_t index(const std::string& event) {
      return std::find(order.begin(), order.end(), event) - order.begin();
    }
  };
  const struct {
    const char* name;
    const char* alternate;  // nothing answers at .9; .3 answers with a reset
    bool refused;
  } cases[] = {{"black-holed", "10.78.0.9", false}, {"refused", "10.78.0.3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clean line that keeps its packets.
    sshd_.reset();
    line_.reset();
    line_ = std::make_unique<DelayLine>(
        *client_, *node_, tolvan::testbed::DelayLineOptions{.delay = 20ms, .record = true});
    ASSERT_TRUE(line_->ok()) << line_->error();
    ASSERT_EQ(node_->run({"ip", "addr", "add", "10.78.0.3/24", "dev", "tvdelay0"}), 0);
    startNode("");
    const std::string port = std::to_string(sshd_->port());
    const std::string alternate = std::string(c.alternate) + ":" + port;
    auto dials = std::make_shared<Dials>();
    auto dial = [dials, alternate](Context ctx,
                                   std::string address) -> asio::awaitable<Result<tcp::socket>> {
      dials->note("start", address);
      // A second for the black hole; the primary has the ordinary time-out.
      auto [c, cancel] = WithTimeout(ctx, address == alternate ? 1s : 10s);
      auto r = co_await protocol::defaultSSHDial(c, address);
      cancel();
      dials->note("end", address);
      co_return r;
    };
    protocol::SSHConfig cfg = cfg_;
    cfg.AlternateAddress = alternate;
    cfg.DialContext = std::make_shared<protocol::SSHDialer>(dial);
    dials->t0 = SteadyClock::now();
    // The handshake gets the patient limits: a loaded machine outlasts the
    // stage's 5 s, and the race under test is over before it starts.
    auto r = loop_->run(patientDial(cfg));
    ASSERT_TRUE(r) << r.error().message() << "\n" << sshd_->log();
    // The carrier is the primary's, and the node runs the command on it.
    auto g = loop_->run(clientHandshake(*r.value(), helloFor(0)));
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    loop_->call([&] { r.value()->Close(); });

    std::optional<SteadyClock::time_point> alternateSyn, primarySyn, reset;
    const uint32_t alternateIp = c.refused ? 0x0a4e0003 : 0x0a4e0009;
    for (const tolvan::testbed::PacketRecord& p : line_->packets()) {
      if (p.protocol != 6) continue;
      const bool syn = (p.tcpFlags & 0x12) == 0x02;
      if (p.fromA && syn && p.destination == alternateIp && !alternateSyn) alternateSyn = p.at;
      if (p.fromA && syn && p.destination == 0x0a4e0002 && !primarySyn) primarySyn = p.at;
      if (!p.fromA && (p.tcpFlags & 0x04) && !reset) reset = p.at;
    }
    ASSERT_TRUE(alternateSyn && primarySyn);
    EXPECT_LT(*alternateSyn, *primarySyn);

    std::lock_guard lock(dials->mu);
    EXPECT_EQ(dials->index("start " + alternate), 0);
    const auto primaryStart = dials->at["start " + cfg.Address];
    if (!c.refused) {
      // The primary waits out its head start and does not wait for the
      // alternate's failure.
      EXPECT_GE(primaryStart, protocol::sshAddressRaceDelay);
      EXPECT_LT(dials->index("start " + cfg.Address), dials->index("end " + alternate));
      continue;
    }
    // The node's reset reached the client before the primary's SYN left,
    // and the primary started on the alternate's failure, not on the timer.
    ASSERT_TRUE(reset);
    EXPECT_LT(*reset, *primarySyn);
    EXPECT_LT(dials->index("end " + alternate), dials->index("start " + cfg.Address));
    const auto failedAt = dials->at["end " + alternate];
    if (failedAt < 150ms) {
      EXPECT_LT(primaryStart, protocol::sshAddressRaceDelay);
    }
  }
}

}  // namespace
}  // namespace orvix::orvix2::node_delay_test
