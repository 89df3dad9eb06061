// A client session over carriers to the test node through sshd and
// dropbear: the first carrier creates the session, three join it, the node
// authorizes it and carries TCP flows to a real echo server behind it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <random>
#include <thread>

#include "core/protocol/orvix2/handshake.h"
#include "core/protocol/orvix2/session.h"
#include "core/protocol/orvix2/ssh_carrier.h"
#include "platform/ssh/crypto.h"
#include "tests/core/orvix2/node_test_support.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/platform/ssh/peer_servers.h"
#include "tests/support/strand_loop.h"
#include "tests/support/wait_until.h"

namespace orvix::orvix2::node_session_test {
namespace {

using Loop = tolvan::test::StrandLoop;
using tolvan::ssh::test::NodeSshd;
using tolvan::ssh::test::NodeSshdOptions;
using namespace std::chrono_literals;
using namespace orvix::orvix2::node_test;

// TCP echo on loopback with a thread per connection, so that it outlives no
// event loop: echoes until the client half-closes, then half-closes; counts
// the connections that were reset.
// A TCP listener on a free loopback port; `receiveBuffer`, when given, is
// what each accepted connection starts with.
int listenOnLoopback(uint16_t& port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(fd, 1024), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

class ThreadEcho {
 public:
  ThreadEcho() {
    fd_ = listenOnLoopback(port_);
    accepter_ = std::thread([fd = fd_, resets = resets_] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread([c, resets] {
          std::vector<uint8_t> buf(65536);
          for (;;) {
            const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n < 0 && errno == ECONNRESET) ++*resets;
            if (n <= 0) break;
            if (::send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }).detach();
      }
    });
  }
  ~ThreadEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t resets() const { return resets_->load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::shared_ptr<std::atomic<size_t>> resets_ = std::make_shared<std::atomic<size_t>>(0);
  std::thread accepter_;
};

// UDP echo on loopback on a thread of its own.
class ThreadUDPEcho {
 public:
  ThreadUDPEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    const int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    worker_ = std::thread([fd = fd_] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (n == 4 && std::memcmp(buf.data(), "stop", 4) == 0) return;
        ::sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 flen);
      }
    });
  }
  ~ThreadUDPEcho() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::sendto(s, "stop", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
    worker_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread worker_;
};

// Sends each datagram and waits for its echo, sending it again when none
// came within a second (the path may lose it, and a loaded machine may lose
// several in a row): what came back for each. Only a datagram no copy of
// which comes back within 30 s is given up.
asio::awaitable<void> datagramRounds(assocPtr a, std::vector<std::vector<uint8_t>> sent,
                                     std::vector<std::vector<uint8_t>>* back,
                                     std::shared_ptr<size_t> left,
                                     std::shared_ptr<protocol::Signal> done) {
  for (const auto& d : sent) {
    std::vector<uint8_t> got;
    const auto giveUp = protocol::Clock::now() + 30s;
    while (got != d && protocol::Clock::now() < giveUp) {
      auto w = co_await a->Write(d);
      EXPECT_FALSE(w.err) << w.err.message();
      a->SetReadDeadline(protocol::Clock::now() + 1s);
      for (;;) {
        auto r = co_await a->ReadDatagram();
        if (!r) break;
        got = std::move(r.value());
        if (got == d) break;  // an echo of an earlier copy is passed over
      }
    }
    back->push_back(std::move(got));
  }
  a->Close();
  if (--*left == 0) done->fire();
}

// Writes `data`, half-closes and reads until the end: the echo's copy.
asio::awaitable<std::vector<uint8_t>> echoRound(streamPtr st, std::vector<uint8_t> data) {
  auto w = co_await st->Write(data);
  EXPECT_FALSE(w.err) << w.err.message();
  EXPECT_FALSE(st->CloseWrite());
  std::vector<uint8_t> back, buf(65536);
  for (;;) {
    auto r = co_await st->Read(buf);
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) {
      EXPECT_TRUE(r.err == protocol::ErrEOF) << r.err.message();
      break;
    }
  }
  st->Close();
  co_return back;
}

// One echo round whose result goes to `back`; the last of `left` fires `done`.
asio::awaitable<void> roundInto(streamPtr st, std::vector<uint8_t> data, std::vector<uint8_t>* back,
                                std::shared_ptr<size_t> left,
                                std::shared_ptr<protocol::Signal> done) {
  *back = co_await echoRound(st, std::move(data));
  if (--*left == 0) done->fire();
}

asio::awaitable<void> writeOwned(connPtr st, std::vector<uint8_t> data) {
  co_await st->Write(data);
}

struct Bed {
  std::vector<std::string> journal;  // on the loop
  std::vector<SSHCarrierPtr> carriers;
  std::vector<settings> granted;
  SessionPtr s;
  Error started;
};

class Orvix2NodeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeSshd::available()) GTEST_SKIP() << "needs root and sshd";
  }
  void TearDown() override {
    if (bed_.s) {
      loop_.run([](SessionPtr s) -> asio::awaitable<int> {
        co_await s->Close();
        co_return 0;
      }(bed_.s));
    }
    loop_.call([&] {
      for (auto& c : bed_.carriers) c->Close();
      bed_ = Bed{};
    });
  }

  void startNode(const std::string& nodeConfig = "") {
    sshd_ = std::make_unique<NodeSshd>(signer_->PublicKey(),
                                       NodeSshdOptions{.program = ORVIX_NODE_PATH,
                                                       .nodeConfig = nodeConfig,
                                                       .hub = true,
                                                       .execProgram = ORVIX_NODE_PATH,
                                                       .execArguments = {"--orvix2"}});
    cfg_.Address = sshd_->address();
    cfg_.User = "root";
    cfg_.Signer = signer_;
    cfg_.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd_->hostKey());
  }
  // Dropbear in front of the same hub, through sshd's dispatch script.
  bool useDropbear() {
    if (!tolvan::ssh::test::DropbearServer::available()) return false;
    dropbear_ = std::make_unique<tolvan::ssh::test::DropbearServer>(signer_->PublicKey(), 0,
                                                                    sshd_->dir() + "/dispatch.sh");
    cfg_.Address = "127.0.0.1:" + std::to_string(dropbear_->port());
    cfg_.HostKeyCallback = tolvan::ssh::pinnedHostKey(dropbear_->ed25519HostKey());
    return true;
  }

  // Opens `n` streams to the echo in turn, then runs them all at once: each
  // writes its bytes, half-closes and reads the echo to its end.
  void carryMany(size_t n, size_t firstBytes, const std::string& echoAddress) {
    struct result {
      std::vector<uint8_t> sent, back;
      uint32_t id = 0;
    };
    std::vector<result> results(n);
    loop_.run([&]() -> asio::awaitable<int> {
      std::vector<streamPtr> streams;
      for (size_t i = 0; i < n; ++i) {
        auto st = co_await bed_.s->DialContext(Context::Background(), "tcp", echoAddress);
        if (!st) {
          ADD_FAILURE() << "open " << i << ": " << st.error().message();
          co_return 0;
        }
        results[i].id = st.value()->id;
        streams.push_back(std::dynamic_pointer_cast<stream>(st.value()));
      }
      auto left = std::make_shared<size_t>(n);
      auto done = protocol::Signal::make(loop_.strand());
      for (size_t i = 0; i < n; ++i) {
        // One large stream among many small ones.
        results[i].sent = randomBytes(i == 0 ? firstBytes : 1 + (i * 7919) % 40000, uint32_t(i));
        asio::co_spawn(loop_.strand(),
                       roundInto(streams[i], results[i].sent, &results[i].back, left, done),
                       asio::detached);
      }
      co_await protocol::waitAny(protocol::Clock::now() + 120s, done.get());
      co_return 0;
    }());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(results[i].id, 2 * i + 1);
      ASSERT_EQ(results[i].back.size(), results[i].sent.size()) << "stream " << i << journal();
      EXPECT_TRUE(results[i].back == results[i].sent) << "stream " << i;
    }
  }
  // Opens `n` associations to the echo in turn, then runs them all at once:
  // each sends its datagrams and gets every one back unchanged.
  void carryDatagrams(size_t n, size_t perAssoc, const std::string& echoAddress) {
    std::vector<std::vector<std::vector<uint8_t>>> sent(n), back(n);
    std::vector<uint32_t> ids(n);
    loop_.run([&]() -> asio::awaitable<int> {
      std::vector<assocPtr> assocs;
      for (size_t i = 0; i < n; ++i) {
        auto a = co_await bed_.s->DialContext(Context::Background(), "udp", echoAddress);
        if (!a) {
          ADD_FAILURE() << "open " << i << ": " << a.error().message();
          co_return 0;
        }
        ids[i] = a.value()->id;
        assocs.push_back(std::dynamic_pointer_cast<assoc>(a.value()));
      }
      auto left = std::make_shared<size_t>(n);
      auto done = protocol::Signal::make(loop_.strand());
      for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < perAssoc; ++k)
          sent[i].push_back(randomBytes(k == 0 && i == 0 ? 60000 : 1 + (i * 131 + k * 977) % 1400,
                                        uint32_t(i * 1000 + k)));
        asio::co_spawn(loop_.strand(), datagramRounds(assocs[i], sent[i], &back[i], left, done),
                       asio::detached);
      }
      // Each round gives up by itself; this only catches a stuck one.
      co_await protocol::waitAny(protocol::Clock::now() + 300s, done.get());
      co_return 0;
    }());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ids[i], ids[0] + 2 * i);
      ASSERT_EQ(back[i].size(), sent[i].size()) << "association " << i << " still running";
      for (size_t k = 0; k < sent[i].size(); ++k)
        EXPECT_TRUE(back[i][k] == sent[i][k])
            << "association " << i << " datagram " << k << ": " << back[i][k].size() << " of "
            << sent[i][k].size() << " bytes back";
    }
  }
  // The session's journal, for a failure's message.
  std::string journal() {
    std::string out = "\njournal:\n";
    loop_.call([&] {
      for (auto& l : bed_.journal) out += l + "\n";
    });
    return out;
  }
  bool journalHas(const std::string& part) {
    bool found = false;
    loop_.call([&] {
      for (auto& l : bed_.journal) found |= l.find(part) != std::string::npos;
    });
    return found;
  }

  // A first carrier and `joins` more, each greeted, then the session on them.
  // With `standby`, the last one joins as a standby carrier.
  asio::awaitable<int> open(uint32_t joins, std::chrono::seconds authorizeWithin = 20s,
                            bool standby = false) {
    for (uint32_t seq = 0; seq <= joins; ++seq) {
      auto c = co_await patientDial(cfg_);
      if (!c) {
        // The callers' check of `started` then stops the test before it uses
        // a session that never came.
        bed_.started = c.error();
        ADD_FAILURE() << "dial " << seq << ": " << c.error().message();
        co_return 0;
      }
      bed_.carriers.push_back(c.value());
      hello h = nodeHello(seq, credit_);
      if (standby && seq == joins && seq > 0) {
        h.Features.push_back("standby");
        h.CarrierRole = "standby";
      }
      auto s = co_await clientHandshake(*c.value(), h);
      if (!s) {
        bed_.started = s.error();
        ADD_FAILURE() << "handshake " << seq << ": " << s.error().message();
        co_return 0;
      }
      bed_.granted.push_back(s.value());
    }
    Config cfg;
    cfg.Limits = limitsOf(bed_.granted[0]);
    cfg.Logf = [this](const std::string& l) { bed_.journal.push_back(l); };
    if (clockAhead_) {
      // Real time, moved on by what the test adds; read by carrier threads too.
      cfg.clock = [ahead = clockAhead_, since = std::chrono::steady_clock::now()] {
        return kSecond * 1000 +
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - since)
                   .count() +
               ahead->load();
      };
    }
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < 16; ++i)
      id[i] = static_cast<uint8_t>(std::stoi(kSessionHex.substr(2 * i, 2), nullptr, 16));
    bed_.s = newSession(Context::Background(), loop_.strand(), 1, id, cfg.Limits, cfg);
    for (size_t i = 0; i < bed_.carriers.size(); ++i)
      EXPECT_TRUE(bed_.s->addCarrierRole(bed_.carriers[i], "ssh-" + std::to_string(i + 1),
                                         standby && i + 1 == bed_.carriers.size() && i > 0));
    auto [ctx, cancel] = WithTimeout(Context::Background(), authorizeWithin);
    bed_.started = co_await bed_.s->start(ctx, static_cast<uint32_t>(bed_.carriers.size()));
    cancel();
    co_return 0;
  }

  // Moves the session's clock `d` on (`clockAhead_` must be set) and waits
  // for two of its sweeps on the far side.
  void moveClockAndSweep(nanos d) {
    nanos from = 0;
    loop_.call([&] {
      *clockAhead_ += d;
      from = bed_.s->now();
    });
    EXPECT_TRUE(tolvan::test::waitUntil(
        [&] {
          bool swept = false;
          loop_.call([&] {
            std::lock_guard lk(bed_.s->mu);
            swept = bed_.s->lastMaint > from + 250 * kMilli;
          });
          return swept;
        },
        60s));
  }

  // The client asks for credit flow control unless a test says otherwise.
  bool credit_ = true;
  // When set before `open`, the session's clock runs this far ahead of real time.
  std::shared_ptr<std::atomic<nanos>> clockAhead_;
  Loop loop_;
  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ =
      std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
  std::unique_ptr<NodeSshd> sshd_;
  std::unique_ptr<tolvan::ssh::test::DropbearServer> dropbear_;
  protocol::SSHConfig cfg_;
  Bed bed_;
};

TEST_F(Orvix2NodeSessionTest, FourCarriersCarryManyStreamsByteExactBothWays) {
  startNode();
  ThreadEcho echo;
  loop_.run(open(3));
  ASSERT_FALSE(bed_.started) << bed_.started.message() << "\n" << sshd_->nodeLog();
  ASSERT_EQ(bed_.granted.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bed_.granted[i].SessionState, i == 0 ? "new" : "joined");
    EXPECT_EQ(bed_.granted[i].CarrierID, i + 1);
  }
  carryMany(1000, 4 << 20, echo.address());
  // Every carrier carried some of it, within the node's credit.
  loop_.call([&] {
    std::lock_guard lk(bed_.s->mu);
    EXPECT_TRUE(bed_.s->credit.on);
    for (auto& c : bed_.s->carriers) EXPECT_GT(c->sentBytes.load(), 0u) << "carrier " << c->id;
  });
  EXPECT_EQ(sshd_->nodeLog().find("credit violation"), std::string::npos) << sshd_->nodeLog();
}

// The node keeps a flow's chunks on its home carrier while that carrier has
// room: the echo comes back mostly on one carrier rather than spread over
// all four. Where a loaded machine starves the reader, the node spills what
// the home cannot hold, and the home still brings more than an even share.
TEST_F(Orvix2NodeSessionTest, OneFlowComesBackOnItsHomeCarrier) {
  startNode();
  ThreadEcho echo;
  loop_.run(open(3));
  ASSERT_FALSE(bed_.started) << bed_.started.message() << "\n" << sshd_->nodeLog();
  carryMany(1, 8 << 20, echo.address());
  loop_.call([&] {
    std::lock_guard lk(bed_.s->mu);
    uint64_t total = 0, most = 0;
    for (auto& c : bed_.s->carriers) {
      total += c->recvBytes.load();
      most = std::max(most, c->recvBytes.load());
    }
    EXPECT_GT(total, uint64_t{8 << 20});
    EXPECT_GT(most, total / 3) << "the most any one carrier brought, of " << total;
  });
}

// A node without credit flow control: the plain windows carry the flows.
TEST_F(Orvix2NodeSessionTest, WithoutCreditTheWindowsCarryTheFlows) {
  credit_ = false;
  startNode();
  ThreadEcho echo;
  loop_.run(open(1));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  carryMany(50, 2 << 20, echo.address());
  loop_.call([&] { EXPECT_FALSE(bed_.s->credit.on); });
}

// A node that grants nothing beyond the first edges holds the writer at
// 64 KiB; the client probes for credit and never sends past the edge.
TEST_F(Orvix2NodeSessionTest, WithheldCreditHoldsTheWriterAtItsFirstEdge) {
  startNode("withhold_credit=1\n");
  ThreadEcho echo;
  loop_.run(open(0));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  streamPtr st;
  loop_.run([&]() -> asio::awaitable<int> {
    auto c = co_await bed_.s->DialContext(Context::Background(), "tcp", echo.address());
    if (!c) {
      ADD_FAILURE() << c.error().message();
      co_return 0;
    }
    st = std::dynamic_pointer_cast<stream>(c.value());
    asio::co_spawn(loop_.strand(), writeOwned(c.value(), randomBytes(1 << 20, 5)), asio::detached);
    // The echo of what went through comes back whole.
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    while (got < 65536) {
      auto r = co_await st->Read(buf);
      if (r.err) break;
      got += r.n;
    }
    EXPECT_EQ(got, 65536u);
    const auto deadline = protocol::Clock::now() + 30s;
    while (bed_.s->stats.creditProbes.load() < 2 && protocol::Clock::now() < deadline) {
      asio::steady_timer t(loop_.strand(), 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return 0;
  }());
  ASSERT_TRUE(st);
  loop_.call([&] {
    std::lock_guard lk(bed_.s->mu);
    EXPECT_GE(bed_.s->stats.creditProbes.load(), 2u);
    EXPECT_EQ(st->sentU, 65536u);
    EXPECT_EQ(st->edgeU, 65536u);
    EXPECT_GT(st->pendingBytes(), 0);
  });
  EXPECT_EQ(sshd_->nodeLog().find("credit violation"), std::string::npos) << sshd_->nodeLog();
}

// A target that reads nothing until the client has filled its credit, as
// a slow receiver behind the node does, and then reads to the end. The
// writes are as small as the tunnel's segments, so the node holds many
// chunks: they reach the target whole and in order, and the node holds no
// thread per chunk meanwhile (once that many threads piled up, the node
// could start no more and died with the flows).
TEST_F(Orvix2NodeSessionTest, ATargetThatReadsLateGetsManySmallWritesWhole) {
  startNode();
  uint16_t port = 0;
  // A small buffer, so that the backlog builds in the node, not in the kernel.
  const int lfd = listenOnLoopback(port, 16384);
  std::atomic<bool> release{false};
  std::vector<uint8_t> got;
  std::thread target([&] {
    const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    std::vector<uint8_t> buf(65536);
    for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;)
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    ::close(c);
  });
  struct Closer {
    int fd;
    std::atomic<bool>& release;
    std::thread& t;
    ~Closer() {
      release = true;
      ::shutdown(fd, SHUT_RDWR);
      if (t.joinable()) t.join();
      ::close(fd);
    }
  } closer{lfd, release, target};

  loop_.run(open(1));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  const auto sent = std::make_shared<const std::vector<uint8_t>>(randomBytes(8 << 20, 17));
  static constexpr size_t kSegment = 1240;
  streamPtr st;
  auto wrote = std::make_shared<std::atomic<bool>>(false);
  loop_.run([&]() -> asio::awaitable<int> {
    auto c = co_await bed_.s->DialContext(Context::Background(), "tcp",
                                          "127.0.0.1:" + std::to_string(port));
    if (!c) {
      ADD_FAILURE() << c.error().message();
      co_return 0;
    }
    st = std::dynamic_pointer_cast<stream>(c.value());
    co_return 0;
  }());
  ASSERT_TRUE(st);
  const pid_t hub = sshd_->hubPid();
  auto threadsOf = [](pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };
  const int before = threadsOf(hub);
  ASSERT_GT(before, 0);
  loop_.call([&] {
    asio::co_spawn(
        loop_.strand(),
        [](streamPtr st, std::shared_ptr<const std::vector<uint8_t>> bytes,
           std::shared_ptr<std::atomic<bool>> wrote) -> asio::awaitable<void> {
          for (size_t off = 0; off < bytes->size(); off += kSegment) {
            const size_t n = std::min(kSegment, bytes->size() - off);
            const std::span<const uint8_t> piece(bytes->data() + off, n);
            auto w = co_await st->Write(piece);
            if (w.err) break;
          }
          st->CloseWrite();
          *wrote = true;
        }(st, sent, wrote),
        asio::detached);
  });
  // The writer is held at the node's edge and the node has every chunk it
  // sent: the backlog sits in the node.
  auto heldAtTheEdge = [&] {
    bool held = false;
    loop_.call([&] {
      std::lock_guard lk(bed_.s->mu);
      held = st->sentU > (1u << 20) && st->edgeU - st->sentU < kSegment && st->unackedB == 0 &&
             st->pendingBytes() > 0;
    });
    return held;
  };
  ASSERT_TRUE(tolvan::test::waitUntil(heldAtTheEdge, 60s)) << [&] {
    std::string state;
    loop_.call([&] {
      std::lock_guard lk(bed_.s->mu);
      state = "sent " + std::to_string(st->sentU) + " edge " + std::to_string(st->edgeU) +
              " unacked " + std::to_string(st->unackedB) + " pending " +
              std::to_string(st->pendingBytes()) + "\n";
    });
    return state;
  }() << sshd_->nodeLog();
  EXPECT_FALSE(wrote->load());
  EXPECT_LE(threadsOf(hub), before + 2);
  release = true;
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return wrote->load(); }, 60s));
  target.join();
  EXPECT_EQ(got.size(), sent->size());
  EXPECT_TRUE(got == *sent);
  loop_.call([&] { st->Close(); });
}

// A target that stops reading in the middle of a 32 MiB upload and, 45 s
// later, reads everything: the flow stays open and every byte arrives in
// order. The session's clock is moved 45 s on while the writer is held at
// the node's credit, so that its sweeps see the whole pause.
TEST_F(Orvix2NodeSessionTest, AnUploadWhoseTargetPauses45sArrivesWhole) {
  startNode();
  clockAhead_ = std::make_shared<std::atomic<nanos>>(0);
  uint16_t port = 0;
  const int lfd = listenOnLoopback(port, 16384);
  constexpr size_t kBefore = 8 << 20;
  std::atomic<bool> paused{false}, release{false};
  std::vector<uint8_t> got;
  std::thread target([&] {
    const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::vector<uint8_t> buf(65536);
    for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
      got.insert(got.end(), buf.begin(), buf.begin() + n);
      if (got.size() >= kBefore && !paused) {
        paused = true;
        while (!release.load()) std::this_thread::sleep_for(1ms);
      }
    }
    ::close(c);
  });
  struct Closer {
    int fd;
    std::atomic<bool>& release;
    std::thread& t;
    ~Closer() {
      release = true;
      ::shutdown(fd, SHUT_RDWR);
      if (t.joinable()) t.join();
      ::close(fd);
    }
  } closer{lfd, release, target};

  loop_.run(open(1));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  const auto sent = std::make_shared<const std::vector<uint8_t>>(randomBytes(32 << 20, 23));
  streamPtr st;
  auto wrote = std::make_shared<std::atomic<int>>(0);  // 1 written and half-closed, 2 failed
  loop_.run([&]() -> asio::awaitable<int> {
    auto c = co_await bed_.s->DialContext(Context::Background(), "tcp",
                                          "127.0.0.1:" + std::to_string(port));
    if (!c) {
      ADD_FAILURE() << c.error().message();
      co_return 0;
    }
    st = std::dynamic_pointer_cast<stream>(c.value());
    asio::co_spawn(
        loop_.strand(),
        [](streamPtr st, std::shared_ptr<const std::vector<uint8_t>> bytes,
           std::shared_ptr<std::atomic<int>> wrote) -> asio::awaitable<void> {
          for (size_t off = 0; off < bytes->size(); off += 65536) {
            const size_t n = std::min<size_t>(65536, bytes->size() - off);
            auto w = co_await st->Write(std::span<const uint8_t>(bytes->data() + off, n));
            if (w.err) {
              *wrote = 2;
              co_return;
            }
          }
          *wrote = st->CloseWrite() ? 2 : 1;
        }(st, sent, wrote),
        asio::detached);
    co_return 0;
  }());
  ASSERT_TRUE(st);
  // Paused, and the writer held at the node's edge with nothing in flight.
  auto held = [&] {
    bool h = false;
    loop_.call([&] {
      std::lock_guard lk(bed_.s->mu);
      h = paused && st->unackedB == 0 && st->pendingBytes() > 0 &&
          st->edgeU - st->sentU < creditSplitMin;
    });
    return h;
  };
  ASSERT_TRUE(tolvan::test::waitUntil(held, 60s)) << sshd_->nodeLog() << journal();
  moveClockAndSweep(45 * kSecond);
  release = true;
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return wrote->load() != 0; }, 120s)) << journal();
  EXPECT_EQ(wrote->load(), 1) << journal();
  target.join();
  EXPECT_EQ(got.size(), sent->size()) << journal();
  EXPECT_TRUE(got == *sent);
  EXPECT_FALSE(journalHas("without progress")) << journal();
  loop_.call([&] { st->Close(); });
}

// Flows whose targets never read take what credit they may, and the node
// holds their bytes; they stay open both ways. A new flow beside them
// carries its megabyte each way (the node grants each only a fair share, so
// what they hold leaves room past the new flow's first window), and none of
// them is given up, however long its target reads nothing.
TEST_F(Orvix2NodeSessionTest, FlowsWhoseTargetsNeverReadLeaveRoomForANewFlow) {
  startNode("connection_window=524288\nstream_window=262144\n");
  clockAhead_ = std::make_shared<std::atomic<nanos>>(0);
  uint16_t stuckPort = 0;
  const int stuckFd = listenOnLoopback(stuckPort, 4096);
  std::vector<int> stuckConns;
  std::thread stuckTarget([&] {
    for (int c; (c = ::accept4(stuckFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
      stuckConns.push_back(c);
  });
  struct Closer {
    int fd;
    std::thread& t;
    std::vector<int>& accepted;
    ~Closer() {
      ::shutdown(fd, SHUT_RDWR);
      if (t.joinable()) t.join();
      ::close(fd);
      for (int c : accepted) ::close(c);
    }
  } closer{stuckFd, stuckTarget, stuckConns};
  ThreadEcho echo;

  loop_.run(open(1));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  std::vector<streamPtr> stuck;
  for (int i = 0; i < 4; ++i) {
    loop_.run([&]() -> asio::awaitable<int> {
      auto c = co_await bed_.s->DialContext(Context::Background(), "tcp",
                                            "127.0.0.1:" + std::to_string(stuckPort));
      if (!c) {
        ADD_FAILURE() << c.error().message();
        co_return 0;
      }
      stuck.push_back(std::dynamic_pointer_cast<stream>(c.value()));
      asio::co_spawn(loop_.strand(), writeOwned(c.value(), randomBytes(8 << 20, 30 + i)),
                     asio::detached);
      co_return 0;
    }());
    ASSERT_EQ(stuck.size(), size_t(i + 1));
  }
  // Every stuck flow that has bytes to send has waited a second for credit.
  ASSERT_TRUE(tolvan::test::waitUntil(
      [&] {
        bool held = false;
        loop_.call([&] {
          std::lock_guard lk(bed_.s->mu);
          const nanos now = bed_.s->now();
          int waiting = 0;
          held = true;
          for (auto& st : stuck) {
            if (st->pendingBytes() == 0) continue;
            ++waiting;
            held = held && st->blockedAt != 0 && now - st->blockedAt > kSecond;
          }
          held = held && waiting >= 2;
        });
        return held;
      },
      60s))
      << sshd_->nodeLog();

  const auto data = randomBytes(1 << 20, 41);
  std::vector<uint8_t> back;
  auto left = std::make_shared<size_t>(1);
  auto done = protocol::Signal::make(loop_.strand());
  streamPtr fresh;
  loop_.run([&]() -> asio::awaitable<int> {
    auto c = co_await bed_.s->DialContext(Context::Background(), "tcp", echo.address());
    if (!c) {
      ADD_FAILURE() << "a fresh flow: " << c.error().message();
      done->fire();
      co_return 0;
    }
    fresh = std::dynamic_pointer_cast<stream>(c.value());
    asio::co_spawn(loop_.strand(),
                   roundInto(std::dynamic_pointer_cast<stream>(c.value()), data, &back, left, done),
                   asio::detached);
    co_return 0;
  }());
  // The new flow's end or the first stuck flow given up, whichever comes.
  bool givenUp = false;
  ASSERT_TRUE(tolvan::test::waitUntil(
      [&] {
        bool over = false;
        loop_.call([&] {
          std::lock_guard lk(bed_.s->mu);
          for (auto& st : stuck) givenUp = givenUp || st->resetSent;
          over = givenUp || done->fired();
        });
        return over;
      },
      120s));
  EXPECT_FALSE(givenUp) << "the new flow waited for a stuck flow to be given up; " << back.size()
                        << " bytes back";
  EXPECT_TRUE(tolvan::test::waitUntil(
      [&] {
        bool fired = false;
        loop_.call([&] { fired = done->fired(); });
        return fired;
      },
      120s));
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes back";
  moveClockAndSweep(120 * kSecond);
  loop_.call([&] {
    std::lock_guard lk(bed_.s->mu);
    for (auto& st : stuck) EXPECT_FALSE(st->resetSent || st->removed) << "stream " << st->id;
  });
  loop_.call([&] {
    if (fresh) fresh->Close();
    for (auto& st : stuck) st->Close();
  });
  EXPECT_EQ(sshd_->nodeLog().find("credit violation"), std::string::npos) << sshd_->nodeLog();
}

// Writes `data` and reads as many bytes back, leaving the stream open;
// counts the streams whose echo came whole in `answered`.
asio::awaitable<void> echoAndStay(streamPtr st, std::vector<uint8_t> data,
                                  std::shared_ptr<size_t> answered, std::shared_ptr<size_t> left,
                                  std::shared_ptr<protocol::Signal> done) {
  auto w = co_await st->Write(data);
  std::vector<uint8_t> back, buf(256);
  while (!w.err && back.size() < data.size()) {
    auto r = co_await st->Read(buf);
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  if (back == data) ++*answered;
  if (--*left == 0) done->fire();
}

// Hundreds of flows that moved a few bytes each way and stay open, their
// targets silent, take none of the client's session credit from a new
// flow: each of them answers, and a flow opened after them carries.
TEST_F(Orvix2NodeSessionTest, ManyOpenQuietFlowsLeaveRoomForANewFlow) {
  startNode();
  ThreadEcho echo;
  loop_.run(open(1));
  ASSERT_FALSE(bed_.started) << bed_.started.message() << "\n" << sshd_->nodeLog();
  // Well past what the session's credit would cover at a first window each.
  constexpr size_t kQuiet = 600;
  std::vector<streamPtr> quiet;
  auto answered = std::make_shared<size_t>(0);
  auto left = std::make_shared<size_t>(kQuiet);
  auto done = protocol::Signal::make(loop_.strand());
  loop_.run([&]() -> asio::awaitable<int> {
    for (size_t i = 0; i < kQuiet; ++i) {
      auto c = co_await bed_.s->DialContext(Context::Background(), "tcp", echo.address());
      if (!c) {
        ADD_FAILURE() << "open " << i << ": " << c.error().message();
        co_return 0;
      }
      quiet.push_back(std::dynamic_pointer_cast<stream>(c.value()));
      asio::co_spawn(loop_.strand(),
                     echoAndStay(quiet.back(), randomBytes(16, uint32_t(i)), answered, left, done),
                     asio::detached);
    }
    co_return 0;
  }());
  ASSERT_EQ(quiet.size(), kQuiet);
  // Each gives up only when the session ends; this bounds a stuck one.
  EXPECT_TRUE(tolvan::test::waitUntil(
      [&] {
        bool fired = false;
        loop_.call([&] { fired = done->fired(); });
        return fired;
      },
      120s));
  size_t got = 0;
  loop_.call([&] { got = *answered; });
  EXPECT_EQ(got, kQuiet) << "flows whose echo came back" << journal();

  const auto data = randomBytes(256 << 10, 77);
  // Owned by the round: a round still running when the test gives up
  // writes to it as the session ends.
  auto back = std::make_shared<std::vector<uint8_t>>();
  auto freshLeft = std::make_shared<size_t>(1);
  auto freshDone = protocol::Signal::make(loop_.strand());
  loop_.run([&]() -> asio::awaitable<int> {
    auto c = co_await bed_.s->DialContext(Context::Background(), "tcp", echo.address());
    if (!c) {
      ADD_FAILURE() << "a new flow: " << c.error().message();
      freshDone->fire();
      co_return 0;
    }
    asio::co_spawn(
        loop_.strand(),
        [](streamPtr st, std::vector<uint8_t> d, std::shared_ptr<std::vector<uint8_t>> into,
           std::shared_ptr<size_t> l,
           std::shared_ptr<protocol::Signal> f) -> asio::awaitable<void> {
          co_await roundInto(st, std::move(d), into.get(), l, f);
        }(std::dynamic_pointer_cast<stream>(c.value()), data, back, freshLeft, freshDone),
        asio::detached);
    co_return 0;
  }());
  EXPECT_TRUE(tolvan::test::waitUntil(
      [&] {
        bool fired = false;
        loop_.call([&] { fired = freshDone->fired(); });
        return fired;
      },
      120s));
  loop_.call([&] {
    EXPECT_TRUE(*back == data) << back->size() << " of " << data.size() << " bytes back";
  });
  loop_.call([&] {
    for (auto& st : quiet) st->Close();
  });
  EXPECT_EQ(sshd_->nodeLog().find("credit violation"), std::string::npos) << sshd_->nodeLog();
}

// The node holds a standby carrier as the client does: no chunk of its own
// goes there while the client sends nothing on it.
TEST_F(Orvix2NodeSessionTest, AHeldStandbyCarrierCarriesNoTraffic) {
  startNode();
  ThreadEcho echo;
  loop_.run(open(2, 20s, true));
  ASSERT_FALSE(bed_.started) << bed_.started.message() << "\n" << sshd_->nodeLog();
  carryMany(50, 4 << 20, echo.address());
  loop_.call([&] {
    std::lock_guard lk(bed_.s->mu);
    uint64_t regular = 0;
    for (auto& c : bed_.s->carriers) {
      if (!c->standby) {
        regular += c->recvBytes.load();
        continue;
      }
      EXPECT_FALSE(c->active);
      // Its probes' answers only.
      EXPECT_LT(c->recvBytes.load(), 4096u) << "standby carrier " << c->id;
    }
    EXPECT_GT(regular, uint64_t{4 << 20});
  });
}

TEST_F(Orvix2NodeSessionTest, AssociationsCarryDatagramsByteExactBothWays) {
  startNode();
  ThreadUDPEcho echo;
  loop_.run(open(3));
  ASSERT_FALSE(bed_.started) << bed_.started.message() << "\n" << sshd_->nodeLog();
  carryDatagrams(1000, 8, echo.address());
  loop_.call([&] {
    EXPECT_EQ(bed_.s->stats.assocsOpened.load(), 1000u);
    std::shared_lock lk(bed_.s->amu);
    EXPECT_TRUE(bed_.s->assocs.empty());  // each closed its own
  });
  // The node saw the opens and, after the closes, forgets them.
  EXPECT_NE(sshd_->nodeLog().find("orvix2 open udp 1999"), std::string::npos);
}

// Chunks and datagrams the way loses, repeats or reorders: the streams stay
// byte-exact, lost chunks are sent again, copies of datagrams are dropped.
TEST_F(Orvix2NodeSessionTest, LostRepeatedAndReorderedFramesChangeNothing) {
  const struct {
    const char* config;
    const char* fault;
    bool retransmits, dgramCopies;
  } cases[] = {
      {"chunk_drop_every=9\n", "dropped chunk", true, false},
      {"chunk_dup_every=5\n", "duplicated chunk", false, false},
      {"chunk_reorder_every=3\n", "reordered chunk", false, false},
      {"dgram_drop_every=4\n", "dropped datagram", false, false},
      {"dgram_dup_every=3\n", "duplicated datagram", false, true},
      {"dgram_reorder_every=5\n", "reordered datagram", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    startNode(c.config);
    ThreadEcho echo;
    ThreadUDPEcho udp;
    loop_.run(open(3));
    ASSERT_FALSE(bed_.started) << bed_.started.message();
    carryMany(20, 2 << 20, echo.address());
    carryDatagrams(40, 6, udp.address());
    EXPECT_NE(sshd_->nodeLog().find("orvix2 fault: " + std::string(c.fault)), std::string::npos);
    loop_.call([&] {
      if (c.retransmits) {
        EXPECT_GT(bed_.s->stats.retransmits.load(), 0u);
      }
      if (c.dgramCopies) {
        EXPECT_GT(bed_.s->stats.dupDropped.load(), 0u);
      }
    });
    TearDown();
  }
}

TEST_F(Orvix2NodeSessionTest, CarriersThroughDropbear) {
  startNode();
  if (!useDropbear()) GTEST_SKIP() << "needs dropbear-bin";
  ThreadEcho echo;
  loop_.run(open(3));
  ASSERT_FALSE(bed_.started) << bed_.started.message() << "\n" << sshd_->nodeLog();
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bed_.granted[i].CarrierID, i + 1);
  carryMany(100, 1 << 20, echo.address());
  ThreadUDPEcho udp;
  carryDatagrams(50, 4, udp.address());
}

TEST_F(Orvix2NodeSessionTest, ACarrierCutMidTransferLosesNothing) {
  startNode("drop_after_bytes=1000000\n");
  ThreadEcho echo;
  loop_.run(open(3));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  carryMany(8, 8 << 20, echo.address());
  EXPECT_TRUE(journalHas(" lost (3 left): ")) << sshd_->nodeLog();
  EXPECT_NE(sshd_->nodeLog().find("orvix2: cutting carrier"), std::string::npos);
}

// A carrier the node stops reading and writing is found stalled and what it
// held is sent again on the others.
TEST_F(Orvix2NodeSessionTest, AStalledCarrierLosesNothing) {
  // Idle carriers are probed every 2 s, so that a stall the transfer did not
  // run into is noticed soon after it too.
  startNode("stall_after_bytes=1000000\nidle_ping_ms=2000\n");
  ThreadEcho echo;
  loop_.run(open(3));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  carryMany(8, 8 << 20, echo.address());
  const std::string log = sshd_->nodeLog();
  const size_t at = log.find("orvix2: stalling carrier ");
  ASSERT_NE(at, std::string::npos) << log;
  // The client numbers its carriers as the node does, and notices the stall
  // once the carrier owed an answer for three retransmission times (at most
  // 9 s) after its last word.
  const std::string line =
      "orvix2: carrier " + log.substr(at + 25, log.find('\n', at) - at - 25) + " stalled (gap ";
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return journalHas(line); }, 60s)) << line;
}

// The node's fBye retires a carrier: the client drains it and carries on
// over the others.
TEST_F(Orvix2NodeSessionTest, ACarrierTheNodeRetiresIsDrained) {
  startNode("orvix2_bye=1\n");
  ThreadEcho echo;
  loop_.run(open(2));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  carryMany(20, 2 << 20, echo.address());
  bool second = false;
  loop_.call([&] {
    std::lock_guard lk(bed_.s->mu);
    for (auto& c : bed_.s->carriers) {
      EXPECT_EQ(c->draining, c->id == 2) << "carrier " << c->id;
      second |= c->id == 2;
    }
  });
  // Still draining, or already let go.
  if (!second) {
    EXPECT_TRUE(journalHas("orvix2: carrier 2 "));
  }
}

// Resets both ways: the node's reset of a flow reaches the stream with its
// code; the client's reset of a flow resets the target's connection.
TEST_F(Orvix2NodeSessionTest, ResetsBothWays) {
  startNode("reset_after_bytes=200000\nreset_code=9\n");
  ThreadEcho echo;
  loop_.run(open(1));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  loop_.run([&]() -> asio::awaitable<int> {
    auto st = co_await bed_.s->DialContext(Context::Background(), "tcp", echo.address());
    if (!st) {
      ADD_FAILURE() << st.error().message();
      co_return 0;
    }
    const auto data = randomBytes(1 << 20, 3);
    asio::co_spawn(loop_.strand(), writeOwned(st.value(), data), asio::detached);
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    Error err;
    while (!err) {
      auto r = co_await st.value()->Read(buf);
      got += r.n;
      err = r.err;
    }
    EXPECT_TRUE(err == Error::FromCode(Code::ConnectionRefused)) << err.message();
    EXPECT_LT(got, data.size());

    auto second = co_await bed_.s->DialContext(Context::Background(), "tcp", echo.address());
    if (!second) {
      ADD_FAILURE() << second.error().message();
      co_return 0;
    }
    const auto small = randomBytes(1000, 4);
    co_await second.value()->Write(small);
    auto r = co_await second.value()->Read(buf);
    EXPECT_GT(r.n, 0u);
    second.value()->Close();
    co_return 0;
  }());
  // The echo sees its connection reset, not ended.
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return echo.resets() >= 1; }));
}

// Sends each connection more than the client takes unread, until the node
// stops reading it (its reader then waits for the client's credit, not in
// its socket), reads `after` bytes of the client's, then resets it (RST,
// not FIN) with the client's bytes still coming.
class ThreadResetter {
 public:
  explicit ThreadResetter(size_t after) {
    fd_ = listenOnLoopback(port_);
    accepter_ = std::thread([fd = fd_, after] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread([c, after] {
          std::vector<uint8_t> buf(65536);
          for (size_t sent = 0; sent < (64u << 20);) {
            const ssize_t n = ::send(c, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
              sent += static_cast<size_t>(n);
              continue;
            }
            if (n < 0 && errno != EAGAIN) break;
            // No room for a while, past the client's 1 MiB window: the node
            // holds the rest.
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0 && sent > (2u << 20)) break;
          }
          for (size_t got = 0; got < after;) {
            const ssize_t n = ::recv(c, buf.data(), std::min(buf.size(), after - got), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(c);
        }).detach();
      }
    });
  }
  ~ThreadResetter() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepter_;
};

// Uploads whose target resets them mid-way, while the node holds what the
// target sent them: the node's write to the target meets the reset first.
// Each flow still ends with the node's reset, never a clean end, and its
// uploader is released. What
// the client sent after the reset is dropped, not held against the
// session's window: a fresh flow carries a megabyte each way.
TEST_F(Orvix2NodeSessionTest, UploadsThatTheirTargetResetsEndWithAResetAndHoldNothing) {
  startNode();
  constexpr size_t kFlows = 8;
  ThreadResetter target(256 << 10);
  ThreadEcho echo;
  loop_.run(open(1));
  ASSERT_FALSE(bed_.started) << bed_.started.message();
  struct Outcome {
    bool written = false, read = false;
    Error writeEnd, readEnd;
  };
  std::vector<Outcome> outcomes(kFlows);
  loop_.run([&]() -> asio::awaitable<int> {
    std::vector<streamPtr> streams;
    for (size_t i = 0; i < kFlows; ++i) {
      auto st = co_await bed_.s->DialContext(Context::Background(), "tcp", target.address());
      if (!st) {
        ADD_FAILURE() << "open " << i << ": " << st.error().message();
        co_return 0;
      }
      streams.push_back(std::dynamic_pointer_cast<stream>(st.value()));
    }
    // The uploads first, their downloads left unread until they end.
    auto left = std::make_shared<size_t>(kFlows);
    auto done = protocol::Signal::make(loop_.strand());
    for (size_t i = 0; i < kFlows; ++i)
      asio::co_spawn(
          loop_.strand(),
          [](streamPtr st, Outcome* o, std::shared_ptr<size_t> left,
             std::shared_ptr<protocol::Signal> done) -> asio::awaitable<void> {
            const auto chunk = randomBytes(65536, 5);
            for (size_t sent = 0; sent < (16u << 20) && !o->writeEnd; sent += chunk.size())
              o->writeEnd = (co_await st->Write(chunk)).err;
            o->written = true;
            if (--*left == 0) done->fire();
          }(streams[i], &outcomes[i], left, done),
          asio::detached);
    co_await protocol::waitAny(protocol::Clock::now() + 30s, done.get());
    left = std::make_shared<size_t>(kFlows);
    done = protocol::Signal::make(loop_.strand());
    for (size_t i = 0; i < kFlows; ++i)
      asio::co_spawn(
          loop_.strand(),
          [](streamPtr st, Outcome* o, std::shared_ptr<size_t> left,
             std::shared_ptr<protocol::Signal> done) -> asio::awaitable<void> {
            std::vector<uint8_t> buf(65536);
            while (!o->readEnd) o->readEnd = (co_await st->Read(buf)).err;
            o->read = true;
            if (--*left == 0) done->fire();
          }(streams[i], &outcomes[i], left, done),
          asio::detached);
    co_await protocol::waitAny(protocol::Clock::now() + 30s, done.get());
    for (auto& st : streams) st->Close();
    co_return 0;
  }());
  for (size_t i = 0; i < kFlows; ++i) {
    SCOPED_TRACE("flow " + std::to_string(i));
    EXPECT_TRUE(outcomes[i].read) << "its reader still waits";
    EXPECT_TRUE(outcomes[i].readEnd == Error::FromCode(Code::ConnectionRefused))
        << outcomes[i].readEnd.message();
    EXPECT_TRUE(outcomes[i].written) << "its uploader is held";
    EXPECT_TRUE(outcomes[i].writeEnd) << "16 MiB went to a target that reset";
  }
  const auto data = randomBytes(1 << 20, 6);
  std::vector<uint8_t> back;
  loop_.run([&]() -> asio::awaitable<int> {
    auto st = co_await bed_.s->DialContext(Context::Background(), "tcp", echo.address());
    if (!st) {
      ADD_FAILURE() << "a fresh flow: " << st.error().message();
      co_return 0;
    }
    // Within a deadline: a session whose window the reset flows still
    // hold carries nothing more.
    auto left = std::make_shared<size_t>(1);
    auto done = protocol::Signal::make(loop_.strand());
    asio::co_spawn(
        loop_.strand(),
        roundInto(std::dynamic_pointer_cast<stream>(st.value()), data, &back, left, done),
        asio::detached);
    co_await protocol::waitAny(protocol::Clock::now() + 30s, done.get());
    st.value()->Close();
    co_return 0;
  }());
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes back";
}

// What the node does wrong ends the session as the client must see it.
TEST_F(Orvix2NodeSessionTest, NodeFaultsEndTheSession) {
  const struct {
    const char* config;
    Error want;
  } cases[] = {
      {"orvix2_double_open_ok=1\n", ErrProtocol},
      {"goaway=4,0\n", Error::FromCode(Code::PolicyDenied)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    startNode(c.config);
    ThreadEcho echo;
    loop_.run(open(1));
    loop_.run([&]() -> asio::awaitable<int> {
      if (!bed_.started) co_await bed_.s->DialContext(Context::Background(), "tcp", echo.address());
      co_await protocol::waitAny(protocol::Clock::now() + 20s, &bed_.s->Done());
      co_return 0;
    }());
    loop_.call([&] {
      ASSERT_TRUE(bed_.s->Done().fired());
      EXPECT_TRUE(bed_.s->Err() == c.want) << bed_.s->Err().message();
    });
    TearDown();
  }
}

TEST_F(Orvix2NodeSessionTest, ASilentNodeNeverAuthorizes) {
  startNode("orvix2_silent_session=1\n");
  loop_.run(open(0, 2s));
  EXPECT_TRUE(bed_.started.Is(ErrDeadlineExceeded())) << bed_.started.message();
  EXPECT_NE(sshd_->nodeLog().find("orvix2 cSession"), std::string::npos);
}

}  // namespace
}  // namespace orvix::orvix2::node_session_test
