// A client session over carriers to the test node through sshd and
// dropbear: the first carrier creates the session, three join it, the node
// authorizes it and carries TCP flows to a real echo server behind it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/protocol/orvix2/handshake.h"
#include "core/protocol/orvix2/session.h"
#include "core/protocol/orvix2/ssh_carrier.h"
#include "platform/ssh/crypto.h"
#include "tests/core/protocol_v1/v1_test_support.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/platform/ssh/peer_servers.h"
#include "tests/support/strand_loop.h"

namespace orvix::orvix2::node_session_test {
namespace {

using Loop = tolvan::test::StrandLoop;
using tolvan::ssh::test::NodeSshd;
using tolvan::ssh::test::NodeSshdOptions;
using namespace std::chrono_literals;

const std::string kID = "0badc0de0badc0de0badc0de0badc0de";

hello helloFor(uint32_t seq) {
  hello h;
  h.SessionID = kID;
  h.CarrierSeq = seq;
  h.Join = seq > 0;
  h.Features = {"m4", "resume"};
  h.MaxChunk = MaxChunk;
  h.MaxDatagram = MaxDatagram;
  h.StreamWindow = 1 << 20;
  h.ConnectionWindow = 16 << 20;
  h.MaxFlows = 4096;
  return h;
}

Limits limitsOf(const settings& s) {
  Limits l;
  l.Features = s.Features;
  l.MaxChunk = s.MaxChunk;
  l.MaxDatagram = s.MaxDatagram;
  l.StreamWindow = s.StreamWindow;
  l.ConnectionWindow = s.ConnectionWindow;
  l.MaxFlows = s.MaxFlows;
  l.UDPIdle = static_cast<nanos>(s.UDPIdleMS) * kMilli;
  l.IdleProbe = static_cast<nanos>(s.IdleProbeMS) * kMilli;
  l.SessionGrace = static_cast<nanos>(s.SessionGraceMS) * kMilli;
  return l;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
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

  // A first carrier and `joins` more, each greeted, then the session on them.
  asio::awaitable<int> open(uint32_t joins) {
    for (uint32_t seq = 0; seq <= joins; ++seq) {
      auto c = co_await DialSSH(Context::Background(), cfg_);
      if (!c) {
        ADD_FAILURE() << "dial " << seq << ": " << c.error().message();
        co_return 0;
      }
      bed_.carriers.push_back(c.value());
      auto s = co_await clientHandshake(*c.value(), helloFor(seq));
      if (!s) {
        ADD_FAILURE() << "handshake " << seq << ": " << s.error().message();
        co_return 0;
      }
      bed_.granted.push_back(s.value());
    }
    Config cfg;
    cfg.Limits = limitsOf(bed_.granted[0]);
    cfg.Logf = [this](const std::string& l) { bed_.journal.push_back(l); };
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < 16; ++i)
      id[i] = static_cast<uint8_t>(std::stoi(kID.substr(2 * i, 2), nullptr, 16));
    bed_.s = newSession(Context::Background(), loop_.strand(), 1, id, cfg.Limits, cfg);
    for (size_t i = 0; i < bed_.carriers.size(); ++i)
      EXPECT_TRUE(bed_.s->addCarrierRole(bed_.carriers[i], "ssh-" + std::to_string(i + 1), false));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    bed_.started = co_await bed_.s->start(ctx, static_cast<uint32_t>(bed_.carriers.size()));
    cancel();
    co_return 0;
  }

  Loop loop_;
  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ =
      std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
  std::unique_ptr<NodeSshd> sshd_;
  protocol::SSHConfig cfg_;
  Bed bed_;
};

TEST_F(Orvix2NodeSessionTest, FourCarriersCarryManyStreamsByteExactBothWays) {
  startNode();
  protocol::testing::TcpEcho echo(loop_.io());
  loop_.run(open(3));
  ASSERT_FALSE(bed_.started) << bed_.started.message() << "\n" << sshd_->nodeLog();
  ASSERT_EQ(bed_.granted.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bed_.granted[i].SessionState, i == 0 ? "new" : "joined");
    EXPECT_EQ(bed_.granted[i].CarrierID, i + 1);
  }
  constexpr size_t kStreams = 300;
  struct result {
    std::vector<uint8_t> sent, back;
    uint32_t id = 0;
  };
  std::vector<result> results(kStreams);
  loop_.run([&]() -> asio::awaitable<int> {
    // Opened in turn, so the ids show their order; then all at once.
    std::vector<streamPtr> streams;
    for (size_t i = 0; i < kStreams; ++i) {
      auto st = co_await bed_.s->DialContext(Context::Background(), "tcp", echo.address());
      if (!st) {
        ADD_FAILURE() << "open " << i << ": " << st.error().message();
        co_return 0;
      }
      results[i].id = st.value()->id;
      streams.push_back(st.value());
    }
    auto left = std::make_shared<size_t>(kStreams);
    auto done = protocol::Signal::make(loop_.strand());
    for (size_t i = 0; i < kStreams; ++i) {
      // One large stream among many small ones.
      results[i].sent = randomBytes(i == 0 ? 4 << 20 : 1 + (i * 7919) % 40000, uint32_t(i));
      asio::co_spawn(
          loop_.strand(),
          [&, i, st = streams[i], left, done]() -> asio::awaitable<void> {
            results[i].back = co_await echoRound(st, results[i].sent);
            if (--*left == 0) done->fire();
          },
          asio::detached);
    }
    co_await protocol::waitAny(protocol::Clock::now() + 120s, done.get());
    co_return 0;
  }());
  for (size_t i = 0; i < kStreams; ++i) {
    EXPECT_EQ(results[i].id, 2 * i + 1);
    ASSERT_EQ(results[i].back.size(), results[i].sent.size()) << "stream " << i;
    EXPECT_TRUE(results[i].back == results[i].sent) << "stream " << i;
  }
  // Every carrier carried some of it.
  loop_.call([&] {
    std::lock_guard lk(bed_.s->mu);
    for (auto& c : bed_.s->carriers) EXPECT_GT(c->sentBytes.load(), 0u) << "carrier " << c->id;
  });
}

}  // namespace
}  // namespace orvix::orvix2::node_session_test
