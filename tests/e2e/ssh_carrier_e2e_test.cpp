// SSH carriers end to end: v1 sessions through OpenSSH's sshd hosting the
// test node, the two-address race and the pipelined login's round trips
// measured at the delay line, and a carrier killed mid-transfer resumed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <atomic>
#include <thread>

#include "core/protocol/flow.h"
#include "core/protocol/ssh_carrier.h"
#include "core/tunnel/pool.h"
#include "core/tunnel/rehoming_conn.h"
#include "platform/ssh/crypto.h"
#include "testbed/netns/delay_line.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/proc_stat.h"
#include "tests/support/strand_loop.h"
#include "tests/support/wait_until.h"

namespace orvix::protocol {
namespace {

using namespace std::chrono_literals;
using tolvan::ssh::test::NodeSshd;
using tolvan::ssh::test::NodeSshdOptions;
using tolvan::test::StrandLoop;
using tolvan::testbed::DelayLine;
using tolvan::testbed::NetNamespace;
using tolvan::testbed::PacketRecord;

std::shared_ptr<tolvan::ssh::Ed25519Signer> deviceKey() {
  return std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
}

SSHConfig carrierConfig(const NodeSshd& sshd, std::shared_ptr<tolvan::ssh::Signer> signer) {
  SSHConfig cfg;
  cfg.Address = sshd.address();
  cfg.User = "root";
  cfg.Signer = std::move(signer);
  cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd.hostKey());
  cfg.PipelinedAuth = true;
  return cfg;
}

bool haveRoot() {
  return NodeSshd::available() && tolvan::testbed::haveNetAdmin();
}

// A TCP sink on loopback that hashes what it receives and echoes it back,
// so that both directions can be checked after the fact. It serves on the
// loop's strand, where it is also torn down; the coroutine shares its state,
// so a completion already queued at teardown finds it still there.
class HashingEcho {
 public:
  explicit HashingEcho(StrandLoop& loop) : loop_(loop), state_(std::make_shared<State>(loop)) {
    asio::co_spawn(loop.strand(), serve(state_), asio::detached);
  }
  ~HashingEcho() {
    loop_.call([this] {
      asio::error_code ignored;
      state_->acceptor.close(ignored);
      state_->sock.close(ignored);
    });
  }
  HashingEcho(const HashingEcho&) = delete;
  HashingEcho& operator=(const HashingEcho&) = delete;
  std::string address() const { return state_->address; }
  std::array<uint8_t, 32> digest() {
    std::lock_guard lock(state_->mu);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_MD_CTX_copy_ex(copy.get(), state_->sha.get());
    std::array<uint8_t, 32> out{};
    EVP_DigestFinal_ex(copy.get(), out.data(), nullptr);
    return out;
  }
  uint64_t received() {
    std::lock_guard lock(state_->mu);
    return state_->received;
  }

 private:
  struct State {
    explicit State(StrandLoop& loop)
        : acceptor(loop.strand(), {asio::ip::make_address("127.0.0.1"), 0}), sock(loop.strand()) {
      EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    }
    asio::ip::tcp::acceptor acceptor;
    const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    asio::ip::tcp::socket sock;
    std::mutex mu;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    uint64_t received = 0;
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> self) {
    auto [ec] = co_await self->acceptor.async_accept(self->sock, tolvan::ssh::kAsTuple);
    if (ec) co_return;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [rec, n] = co_await self->sock.async_read_some(asio::buffer(buf), tolvan::ssh::kAsTuple);
      if (rec) break;
      {
        std::lock_guard lock(self->mu);
        EVP_DigestUpdate(self->sha.get(), buf.data(), n);
        self->received += n;
      }
      auto [wec, wn] = co_await asio::async_write(self->sock, asio::buffer(buf.data(), n),
                                                  tolvan::ssh::kAsTuple);
      if (wec) break;
    }
    asio::error_code ignored;
    self->sock.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  StrandLoop& loop_;
  std::shared_ptr<State> state_;
};

// `sessions` resumable sessions on one connection: the first comes back,
// the others go to `more` as they start.
asio::awaitable<Result<std::vector<SessionPtr>>> dialSlot(Context ctx, SSHConfig cfg, Options o,
                                                          int sessions,
                                                          std::function<void(SessionPtr)> more) {
  co_return co_await DialSSHChannelsEarly(ctx, cfg, o, sessions, more);
}

// ---- the handshake through sshd

TEST(SSHCarrierE2E, SessionsThroughSshdCompleteTheHandshake) {
  if (!haveRoot()) GTEST_SKIP() << "needs root and sshd";
  auto signer = deviceKey();
  NodeSshd sshd(signer->PublicKey(), {.program = ORVIX_NODE_PATH});
  StrandLoop loop;
  auto r =
      loop.run(DialSSHChannels(Context::Background(), carrierConfig(sshd, signer), Options{}, 2));
  ASSERT_TRUE(r) << r.error().message() << "\n" << sshd.log();
  ASSERT_EQ(r.value().size(), 2u);
  for (auto& s : r.value()) {
    EXPECT_EQ(s->limits().session_id.size(), 32u);
    EXPECT_FALSE(s->Err());
    // No resume stream: the carrier is always attached, and nothing to recover.
    EXPECT_TRUE(s->CarrierAttached());
    EXPECT_FALSE(s->RecoverCarrier());
  }
  EXPECT_NE(r.value()[0]->limits().session_id, r.value()[1]->limits().session_id);
  // sshd may log the session after the client already has its answer.
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return sshd.log().find("Starting session: subsystem 'tolvan-orvix'") != std::string::npos;
  })) << sshd.log();
  for (auto& s : r.value()) s->Close();
}

// ---- through the delay line

// Client and node namespaces joined by the delay line at 20 ms each way; sshd
// listens in the node namespace at 10.78.0.2.
class DelayedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveRoot()) GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
    client_ = std::make_unique<NetNamespace>("cli");
    node_ = std::make_unique<NetNamespace>("node");
    ASSERT_TRUE(client_->ok() && node_->ok());
    line_ = std::make_unique<DelayLine>(
        *client_, *node_, tolvan::testbed::DelayLineOptions{.delay = 20ms, .record = true});
    ASSERT_TRUE(line_->ok()) << line_->error();
    sshd_ = std::make_unique<NodeSshd>(
        signer_->PublicKey(), NodeSshdOptions{.ns = node_.get(), .listenAddress = "10.78.0.2"});
    loop_ = std::make_unique<StrandLoop>(client_->name());
    ASSERT_TRUE(loop_->joined());
  }
  void TearDown() override {
    loop_.reset();
    sshd_.reset();
    line_.reset();
  }

  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ = deviceKey();
  std::unique_ptr<NetNamespace> client_, node_;
  std::unique_ptr<DelayLine> line_;
  std::unique_ptr<NodeSshd> sshd_;
  std::unique_ptr<StrandLoop> loop_;
};

// The dials of the race in the order they started and ended, each with
// when it started, relative to `t0`.
struct DialEvents {
  std::mutex mu;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  std::vector<std::string> order;  // "start <address>", "end <address>"
  std::map<std::string, std::chrono::steady_clock::duration> startedAt;
  void note(const std::string& what, const std::string& address) {
    std::lock_guard lock(mu);
    order.push_back(what + " " + address);
    if (what == "start") startedAt[address] = std::chrono::steady_clock::now() - t0;
  }
};

// A 1 s connect time-out, so that a black-holed address reports soon.
asio::awaitable<Result<tcp::socket>> shortDial(std::shared_ptr<DialEvents> events, Context ctx,
                                               std::string address) {
  events->note("start", address);
  auto [c, cancel] = WithTimeout(ctx, 1s);
  auto r = co_await defaultSSHDial(c, address);
  cancel();
  events->note("end", address);
  co_return r;
}

struct ShortDial {
  std::shared_ptr<DialEvents> events;
  asio::awaitable<Result<tcp::socket>> operator()(Context ctx, std::string address) const {
    return shortDial(events, std::move(ctx), std::move(address));
  }
};

struct Outcomes {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;  // address, succeeded
};

struct RecordOutcome {
  std::shared_ptr<Outcomes> out;
  void operator()(std::string_view address, const Error& err) const {
    std::lock_guard lock(out->mu);
    out->seen.emplace_back(std::string(address), !err);
  }
};

TEST_F(DelayedPathTest, AlternateIsDialledFirstAndThePrimary250msLater) {
  auto outcomes = std::make_shared<Outcomes>();
  auto events = std::make_shared<DialEvents>();
  SSHConfig cfg = carrierConfig(*sshd_, signer_);
  const std::string port = std::to_string(sshd_->port());
  // Nothing answers at .9: its SYN vanishes in the node namespace.
  cfg.AlternateAddress = "10.78.0.9:" + port;
  cfg.DialContext = std::make_shared<SSHDialer>(ShortDial{events});
  cfg.AddressResult = RecordOutcome{outcomes};
  auto [ctx, cancel] = WithCancel(Context::Background());
  events->t0 = std::chrono::steady_clock::now();
  auto r = loop_->run(dialSSHCarriers(ctx, cfg, CarrierDial{}));
  ASSERT_TRUE(r) << r.error().message() << "\n" << sshd_->log();

  // On the wire too, the alternate's SYN goes first.
  std::optional<std::chrono::steady_clock::time_point> alternateSyn, primarySyn;
  for (const PacketRecord& p : line_->packets()) {
    if (!p.fromA || p.protocol != 6 || (p.tcpFlags & 0x12) != 0x02) continue;
    if (p.destination == 0x0a4e0009 && !alternateSyn) alternateSyn = p.at;
    if (p.destination == 0x0a4e0002 && !primarySyn) primarySyn = p.at;
  }
  ASSERT_TRUE(alternateSyn && primarySyn);
  EXPECT_LT(*alternateSyn, *primarySyn);

  // Both outcomes are told: the winner once its handshake is done, the
  // loser when its dial gives up, a second after it started. Which comes
  // first depends on how long the handshake takes.
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    std::lock_guard lock(outcomes->mu);
    return outcomes->seen.size() >= 2;
  }));
  {
    std::lock_guard lock(outcomes->mu);
    auto seen = outcomes->seen;
    std::sort(seen.begin(), seen.end());
    auto told = std::vector<std::pair<std::string, bool>>{{cfg.Address, true},
                                                          {cfg.AlternateAddress, false}};
    std::sort(told.begin(), told.end());
    EXPECT_EQ(seen, told);
  }
  // The primary waits out its head start, whatever the load, and starts
  // while the alternate is still trying: it does not wait for its failure.
  std::lock_guard lock(events->mu);
  const auto at = [&](const std::string& event) {
    return std::find(events->order.begin(), events->order.end(), event) - events->order.begin();
  };
  EXPECT_EQ(at("start " + cfg.AlternateAddress), 0);
  EXPECT_LT(at("start " + cfg.Address), at("end " + cfg.AlternateAddress));
  EXPECT_GE(events->startedAt[cfg.Address], sshAddressRaceDelay);
  cancel();
  r.value()[0]->Close();
}

// The client's flights of one dial, from the packet at `from` to the
// node's last answer: each run of segments with data from the client that
// the node has not yet answered is one. What the client sends after the
// last answer (the session's Ready) waits for nothing and is not counted.
int answeredFlights(const std::vector<PacketRecord>& all, size_t from) {
  size_t lastAnswer = from;
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].protocol == 6 && all[i].payload > 0 && !all[i].fromA) lastAnswer = i;
  int count = 0;
  bool inFlight = false;
  for (size_t i = from; i < lastAnswer; ++i) {
    const PacketRecord& p = all[i];
    if (p.protocol != 6 || p.payload == 0) continue;
    if (p.fromA) {
      if (!inFlight) ++count;
      inFlight = true;
    } else {
      inFlight = false;
    }
  }
  return count;
}

// At 40 ms round trip the pipelined login, with the first channel's open
// riding behind it, makes the carrier usable one round trip after the key
// exchange; the ordinary login takes three and the channel open one more:
// four client flights more on the wire. The flights are counted, not timed:
// on a loaded machine sshd's own delays swamp a few round trips.
TEST_F(DelayedPathTest, PipeliningSavesFourRoundTrips) {
  std::map<bool, int> flights;
  std::map<bool, std::chrono::milliseconds> took;
  for (bool pipelined : {true, false}) {
    testing::resetPipelinedAuthRefused();
    SSHConfig cfg = carrierConfig(*sshd_, signer_);
    cfg.PipelinedAuth = pipelined;
    const size_t before = line_->packets().size();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = loop_->run(dialSSHCarriers(Context::Background(), cfg, CarrierDial{}));
    took[pipelined] = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sshd_->log();
    // Only this dial's packets: the flights up to the subsystem's answer.
    flights[pipelined] = answeredFlights(line_->packets(), before);
    r.value()[0]->Abort();
  }
  EXPECT_EQ(flights[false] - flights[true], 4)
      << "pipelined " << flights[true] << " flights in " << took[true].count() << " ms, ordinary "
      << flights[false] << " in " << took[false].count() << " ms";
  EXPECT_EQ(sshd_->log().find("Postponed publickey"), sshd_->log().rfind("Postponed publickey"));
}

// ---- resume

asio::awaitable<void> writeAll(FlowPtr f, const tolvan::ssh::Bytes* bytes,
                               std::shared_ptr<std::string> error) {
  for (size_t sent = 0; sent < bytes->size();) {
    const size_t n = std::min<size_t>(32768, bytes->size() - sent);
    auto w = co_await f->Write(std::span(bytes->data() + sent, n));
    if (!w) {
      *error = "write: " + w.error().message();
      co_return;
    }
    sent += n;
  }
  if (Error e = co_await f->CloseWrite()) *error = "close-write: " + e.message();
}

// Sends `bytes` through a TCP flow to `address` and returns what comes back
// until the far end closes.
asio::awaitable<std::string> echoThrough(SessionPtr s, std::string address,
                                         const tolvan::ssh::Bytes* bytes) {
  auto flow = co_await s->DialContext(Context::Background(), "tcp", address);
  if (!flow) co_return "dial: " + flow.error().message();
  FlowPtr f = flow.value();
  auto error = std::make_shared<std::string>();
  asio::co_spawn(co_await asio::this_coro::executor, writeAll(f, bytes, error), asio::detached);
  std::string back;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto got = co_await f->Read(buf);
    if (!got) {
      if (got.error() != ErrEOF) back += " read: " + got.error().message();
      break;
    }
    back.append(buf.begin(), buf.begin() + long(got.value()));
  }
  f->Close();
  co_return back + *error;
}

// Through sshd and the node's hub: the node cuts the carrier part way
// through a transfer; the session's stream comes back on a new SSH
// connection from the acknowledged offset, and the target receives every
// byte once, in order, as does the client in return.
TEST(SSHCarrierE2E, CarrierKilledMidTransferResumesByteExact) {
  if (!haveRoot()) GTEST_SKIP() << "needs root and sshd";
  auto signer = deviceKey();
  NodeSshd sshd(
      signer->PublicKey(),
      {.program = ORVIX_NODE_PATH, .nodeConfig = "drop_after_bytes=300000\n", .hub = true});
  StrandLoop loop;
  HashingEcho target(loop);
  Options o;
  o.Resume = true;
  auto r = loop.run(DialSSHChannels(Context::Background(), carrierConfig(sshd, signer), o, 1));
  ASSERT_TRUE(r) << r.error().message() << "\n" << sshd.log();
  SessionPtr session = r.value()[0];
  ASSERT_TRUE(session->limits().hasFeature(feature::CarrierResume));
  auto firstConnection = [&] { return sshd.log().find("Accepted publickey"); }();
  ASSERT_NE(firstConnection, std::string::npos);

  constexpr size_t kTotal = 2 * 1024 * 1024;
  const tolvan::ssh::Bytes data = tolvan::ssh::crypto::randomBytes(kTotal);
  const std::string back = loop.run(echoThrough(session, target.address(), &data));
  ASSERT_EQ(back.size(), kTotal) << back.substr(0, 200) << "\n" << sshd.log();
  EXPECT_EQ(std::memcmp(back.data(), data.data(), kTotal), 0);
  std::array<uint8_t, 32> expected;
  EVP_Digest(data.data(), data.size(), expected.data(), nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(target.received(), kTotal);
  EXPECT_EQ(target.digest(), expected);
  // The carrier was cut and a second SSH connection carried the rest.
  const std::string log = sshd.log();
  EXPECT_NE(log.find("Accepted publickey", firstConnection + 1), std::string::npos)
      << log << "\n"
      << sshd.nodeLog() << "\n"
      << std::ifstream(sshd.nodeConfigPath()).rdbuf();
  EXPECT_FALSE(session->Err());
  session->Close();
}

}  // namespace
}  // namespace orvix::protocol

namespace orvix::protocol {
namespace {

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Drops the carrier of `s` and tells whether it was attached just after.
asio::awaitable<bool> recoverAndLook(SessionPtr s) {
  EXPECT_TRUE(s->RecoverCarrier());
  co_return s->CarrierAttached();
}

// Three resumable sessions share one SSH connection; dropping one carrier
// drops the connection under all three. The first redial builds one new
// connection, the others only open their channels on it, each resuming its
// own session.
TEST(SSHCarrierE2E, SessionsOfAGroupResumeOnOneNewConnection) {
  if (!haveRoot()) GTEST_SKIP() << "needs root and sshd";
  auto signer = deviceKey();
  NodeSshd sshd(signer->PublicKey(), {.program = ORVIX_NODE_PATH, .hub = true});
  StrandLoop loop;
  HashingEcho target(loop);
  Options o;
  o.Resume = true;
  // The first session within the set-up's budget, the other two on the same
  // connection after it, as the tunnel opens them: on a busy machine three
  // handshakes in a row may outlast the budget.
  auto later = std::make_shared<std::pair<std::mutex, std::vector<SessionPtr>>>();
  std::function<void(SessionPtr)> more = [later](SessionPtr s) {
    std::lock_guard lock(later->first);
    later->second.push_back(std::move(s));
  };
  auto r = loop.run(dialSlot(Context::Background(), carrierConfig(sshd, signer), o, 3, more));
  ASSERT_TRUE(r) << r.error().message() << "\n" << sshd.log();
  ASSERT_EQ(r.value().size(), 1u);
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    std::lock_guard lock(later->first);
    return later->second.size() == 2;
  })) << sshd.log();
  std::vector<SessionPtr> sessions = r.value();
  {
    std::lock_guard lock(later->first);
    sessions.insert(sessions.end(), later->second.begin(), later->second.end());
  }

  EXPECT_FALSE(loop.run(recoverAndLook(sessions[0])));
  tolvan::test::waitUntil([&] {
    return std::all_of(sessions.begin(), sessions.end(),
                       [](const SessionPtr& s) { return s->CarrierAttached(); });
  });
  for (const auto& s : sessions) EXPECT_TRUE(s->CarrierAttached());
  // sshd logs each channel's session in its own time, after the client's answer.
  tolvan::test::waitUntil(
      [&] { return occurrences(sshd.log(), "Starting session: subsystem 'tolvan-orvix'") >= 6; });
  const std::string log = sshd.log();
  EXPECT_EQ(occurrences(log, "Accepted publickey"), 2u) << log;
  EXPECT_EQ(occurrences(log, "Starting session: subsystem 'tolvan-orvix'"), 6u) << log;
  // The client may see its carrier back before the node has logged the resume.
  const auto allResumed = [&](const std::string& text) {
    return std::all_of(sessions.begin(), sessions.end(), [&](const SessionPtr& s) {
      return text.find("resumed " + s->limits().session_id) != std::string::npos;
    });
  };
  std::string nodeLog;
  tolvan::test::waitUntil([&] { return allResumed(nodeLog = sshd.nodeLog()); });
  for (const auto& s : sessions)
    EXPECT_NE(nodeLog.find("resumed " + s->limits().session_id), std::string::npos) << nodeLog;

  // And the resumed session still carries a flow.
  const tolvan::ssh::Bytes data = tolvan::ssh::crypto::randomBytes(10000);
  const std::string back = loop.run(echoThrough(sessions[2], target.address(), &data));
  ASSERT_EQ(back.size(), data.size()) << back;
  EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
  for (const auto& s : sessions) s->Close();
}

// Ending one resumable session aborts its carrier, and with it the shared
// connection: the others come back on a new one.
TEST(SSHCarrierE2E, ClosingOneSessionOfAGroupMovesTheOthers) {
  if (!haveRoot()) GTEST_SKIP() << "needs root and sshd";
  auto signer = deviceKey();
  NodeSshd sshd(signer->PublicKey(), {.program = ORVIX_NODE_PATH, .hub = true});
  StrandLoop loop;
  Options o;
  o.Resume = true;
  auto r = loop.run(DialSSHChannels(Context::Background(), carrierConfig(sshd, signer), o, 2));
  ASSERT_TRUE(r) << r.error().message();
  r.value()[0]->Close();
  tolvan::test::waitUntil([&] { return occurrences(sshd.log(), "Accepted publickey") >= 2; });
  tolvan::test::waitUntil([&] { return r.value()[1]->CarrierAttached(); });
  EXPECT_EQ(occurrences(sshd.log(), "Accepted publickey"), 2u) << sshd.log();
  EXPECT_TRUE(r.value()[1]->CarrierAttached());
  EXPECT_FALSE(r.value()[1]->Err());
  r.value()[1]->Close();
}

}  // namespace
}  // namespace orvix::protocol

namespace orvix::protocol {
namespace {

struct KeepShared {
  std::shared_ptr<std::shared_ptr<sharedClient>> slot;
  void operator()(const std::shared_ptr<sharedClient>& shared) const { *slot = shared; }
};

asio::awaitable<Result<CarrierPtr>> groupDial(std::shared_ptr<resumeSSHGroup> group,
                                              const Limits& l) {
  co_return co_await group->dial(Context::Background(), l);
}

asio::awaitable<bool> sharedClosed(std::shared_ptr<sharedClient> shared) {
  co_return shared->closed();
}

// A redial on an open connection opens a channel only; a node that does not
// know the session answers SessionUnavailable, which comes back as that code
// and drops the connection, so the next redial starts on a new one.
TEST(SSHCarrierE2E, ResumeGroupReusesAnOpenConnectionAndDropsItOnARefusal) {
  if (!haveRoot()) GTEST_SKIP() << "needs root and sshd";
  auto signer = deviceKey();
  NodeSshd sshd(signer->PublicKey(), {.program = ORVIX_NODE_PATH, .hub = true});
  StrandLoop loop;
  const SSHConfig cfg = carrierConfig(sshd, signer);
  auto slot = std::make_shared<std::shared_ptr<sharedClient>>();
  CarrierDial d;
  d.connected = KeepShared{slot};
  auto carriers = loop.run(dialSSHCarriers(Context::Background(), cfg, d));
  ASSERT_TRUE(carriers) << carriers.error().message();
  ASSERT_TRUE(*slot);
  auto group = std::make_shared<resumeSSHGroup>(cfg, *slot);

  Limits unknown = defaultLimits();
  unknown.features.emplace_back(feature::CarrierResume);
  unknown.session_id = std::string(32, 'a');
  auto refused = loop.run(groupDial(group, unknown));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::SessionUnavailable);
  EXPECT_EQ(occurrences(sshd.log(), "Accepted publickey"), 1u);
  EXPECT_EQ(occurrences(sshd.log(), "Starting session: subsystem 'tolvan-orvix'"), 2u);
  EXPECT_TRUE(loop.run(sharedClosed(*slot)));

  auto again = loop.run(groupDial(group, unknown));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Code::SessionUnavailable);
  EXPECT_EQ(occurrences(sshd.log(), "Accepted publickey"), 2u) << sshd.log();
  EXPECT_NE(group->current(), *slot);
}

}  // namespace
}  // namespace orvix::protocol

namespace orvix::protocol {
namespace {

using tunnel::carrierDialer;
using tunnel::lateSinkFunc;
using tunnel::muxPtr;

// A server behind the node that sends `bytes` to its one client and ends.
class Sender {
 public:
  explicit Sender(tolvan::ssh::Bytes bytes) : bytes_(std::move(bytes)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    thread_ = std::thread([this] {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      for (size_t off = 0; off < bytes_.size();) {
        const ssize_t n = ::send(conn, bytes_.data() + off, bytes_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(conn);
    });
  }
  ~Sender() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& address() const { return address_; }

 private:
  tolvan::ssh::Bytes bytes_;
  int listener_ = -1;
  std::string address_;
  std::thread thread_;
};

uint16_t localPort(int fd) {
  sockaddr_storage at{};
  socklen_t len = sizeof(at);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) return 0;
  return ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);
}

// The processes holding the server's end of the loopback TCP connection
// from `clientPort` to `serverPort`: sshd's processes for that connection.
std::vector<pid_t> holdersOf(uint16_t serverPort, uint16_t clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, skip;
    fields >> slot >> local >> remote;
    for (int i = 0; i < 6; ++i) fields >> skip;
    std::string node;
    fields >> node;
    const auto portOf = [](const std::string& a) {
      return static_cast<uint16_t>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16));
    };
    if (portOf(local) == serverPort && portOf(remote) == clientPort) inode = node;
  }
  std::vector<pid_t> pids;
  if (inode.empty()) return pids;
  const std::string want = "socket:[" + inode + "]";
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(fd.path(), lec).string() == want) {
        pids.push_back(std::stoi(name));
        break;
      }
    }
  }
  return pids;
}

// Two slots of two resumable sessions each, as the tunnel runs them. The
// sshd processes of the carrier that carries a download are killed part
// way through: its session resumes on a new SSH connection and the
// download arrives whole.
TEST(PoolE2E, KillingOneCarriersSshdMidDownloadLosesNoByte) {
  if (!haveRoot()) GTEST_SKIP() << "needs root and sshd";
  auto signer = deviceKey();
  NodeSshd sshd(signer->PublicKey(), {.program = ORVIX_NODE_PATH, .hub = true});
  // Well beyond a flow's window (8 MiB), so that the kill at a quarter
  // leaves bytes the node has not sent yet.
  constexpr size_t kTotal = 24 * 1024 * 1024;
  const tolvan::ssh::Bytes data = tolvan::ssh::crypto::randomBytes(kTotal);
  Sender sender(data);
  StrandLoop loop;
  const SSHConfig cfg = carrierConfig(sshd, signer);
  Options o;
  o.Resume = true;
  asio::any_io_executor executor = loop.strand();
  carrierDialer dial = [&](const Context& ctx, int,
                           lateSinkFunc late) -> Result<std::vector<muxPtr>> {
    std::function<void(SessionPtr)> more = [executor, late](SessionPtr s) {
      late(tunnel::sessionMux(executor, std::move(s)));
    };
    auto r = loop.run(dialSlot(ctx, cfg, o, 2, more));
    if (!r) return r.error();
    std::vector<muxPtr> muxes;
    for (auto& s : r.value()) muxes.push_back(tunnel::sessionMux(executor, s));
    return muxes;
  };
  auto started = tunnel::pool::newPoolWithStartupTimeout(Context::Background(), 2, dial, 30s);
  ASSERT_TRUE(started) << started.error().message() << "\n" << sshd.log();
  auto p = started.value();
  tolvan::test::waitUntil([&] { return p->Count() >= 4; });
  ASSERT_EQ(p->Count(), 4) << p->Status();
  EXPECT_EQ(p->Status(), "2/2");

  auto conn = p->DialContext(Context::Background(), "tcp", sender.address());
  ASSERT_TRUE(conn) << conn.error().message();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  std::vector<pid_t> killed;
  for (;;) {
    auto n = conn.value()->Read(buf);
    ASSERT_TRUE(n) << n.error().message() << " after " << got;
    if (n.value() == 0) break;
    EVP_DigestUpdate(sha.get(), buf.data(), n.value());
    got += n.value();
    if (got >= kTotal / 4 && killed.empty()) {
      for (const auto& m : p->snapshot()) {
        if (m->Health().Flows == 0) continue;
        killed = holdersOf(sshd.port(), localPort(m->Transport()));
        for (pid_t pid : killed) ::kill(pid, SIGKILL);
        break;
      }
      ASSERT_FALSE(killed.empty()) << "no sshd process found for the download's carrier";
    }
  }
  conn.value()->Close();
  EXPECT_EQ(got, kTotal);
  std::array<uint8_t, 32> want{}, have{};
  EVP_Digest(data.data(), data.size(), want.data(), nullptr, EVP_sha256(), nullptr);
  EVP_DigestFinal_ex(sha.get(), have.data(), nullptr);
  EXPECT_EQ(have, want);
  // Two carriers, and a third SSH connection for the resumed sessions.
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return occurrences(sshd.log(), "Accepted publickey") >= 3u;
  })) << sshd.log();
  EXPECT_FALSE(p->Done().Done()) << p->Err().message();
  uint64_t received = 0;
  for (const auto& m : p->snapshot())
    received += m->Stats().value_or(SessionStats{}).wire_received_bytes;
  EXPECT_GE(received, kTotal);
  p->Close();
}

// A UDP echo on loopback, answering each datagram to where it came from,
// at once or, once a delay is set, that much later. It keeps what it
// received and what it sent, each with its peer and time, so that a test
// can tell which of a flow's legs carried a datagram.
class UdpEcho {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    std::vector<uint8_t> payload;
    std::string peer;  // host:port
    Clock::time_point at;
  };

  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // What a call wrote into a stall comes in one burst once the node reads
    // again, faster than this echo's thread takes it: a default buffer keeps
    // only about 256 small datagrams and drops the rest of a long stall's.
    const int buffer = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ADD_FAILURE() << "udp bind: " << std::strerror(errno);
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    receiver_ = std::thread([this] { receive(); });
    sender_ = std::thread([this] { sendDue(); });
  }
  ~UdpEcho() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Wakes the blocked receive, even on an unconnected socket.
    ::shutdown(fd_, SHUT_RDWR);
    receiver_.join();
    sender_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }

  // Datagrams received from now on are answered `delay` after they came.
  void setDelay(Clock::duration delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }
  // Sends `payload` to a peer seen before, as an answer would go.
  void sendTo(const std::string& peer, std::vector<uint8_t> payload) {
    std::lock_guard lock(mu_);
    due_.emplace(Clock::now(), Pending{std::move(payload), peer});
    cv_.notify_all();
  }
  std::vector<Event> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<Event> answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  struct Pending {
    std::vector<uint8_t> payload;
    std::string peer;
  };

  void receive() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      sockaddr_storage from{};
      socklen_t flen = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) {
        std::lock_guard lock(mu_);
        if (stop_) return;
        continue;
      }
      const auto& in = reinterpret_cast<const sockaddr_in&>(from);
      char host[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
      const std::string peer = std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
      std::vector<uint8_t> payload(buf.begin(), buf.begin() + n);
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      peers_[peer] = {from, flen};
      received_.push_back({payload, peer, now});
      due_.emplace(now + delay_, Pending{std::move(payload), peer});
      cv_.notify_all();
    }
  }
  void sendDue() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      Pending d = std::move(first->second);
      due_.erase(first);
      const auto to = peers_.find(d.peer);
      if (to == peers_.end()) continue;
      const auto& [addr, len] = to->second;
      ::sendto(fd_, d.payload.data(), d.payload.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
               len);
      answered_.push_back({std::move(d.payload), d.peer, Clock::now()});
    }
  }

  int fd_ = -1;
  std::string address_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                                                    // under mu_
  Clock::duration delay_{0};                                             // under mu_
  std::multimap<Clock::time_point, Pending> due_;                        // under mu_
  std::map<std::string, std::pair<sockaddr_storage, socklen_t>> peers_;  // under mu_
  std::vector<Event> received_, answered_;                               // under mu_
  std::thread receiver_, sender_;
};

// The echo keeps the whole of a burst far beyond what a socket keeps by
// default, as a long stall's datagrams come once the node reads again.
TEST(UdpEchoFixture, KeepsABurstLongerThanADefaultSocketBuffer) {
  if (!haveRoot()) GTEST_SKIP() << "needs root for a buffer past the system's limit";
  UdpEcho echo;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(echo.address().substr(10))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // All of it in as few system calls as the kernel takes, as a node's
  // reader hands a stall's frames on.
  constexpr std::size_t kBurst = 2000;
  std::vector<uint64_t> seqs(kBurst);
  std::vector<iovec> iov(kBurst);
  std::vector<mmsghdr> msgs(kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) {
    seqs[i] = i;
    iov[i] = {&seqs[i], sizeof seqs[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (std::size_t sent = 0; sent < kBurst;) {
    const int n = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(kBurst - sent), 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return echo.received().size() == kBurst; }))
      << echo.received().size() << " of " << kBurst << " reached the echo";
  ::close(fd);
}

// The sequence number a call's datagram carries; none for other datagrams.
std::optional<uint64_t> seqOf(const std::vector<uint8_t>& d) {
  if (d.size() != 8) return std::nullopt;
  uint64_t seq = 0;
  std::memcpy(&seq, d.data(), 8);
  return seq;
}

// The node process that serves the carrier whose client end is at
// `clientPort` on the sshd at `sshdPort`: sshd hands each session
// SSH_CONNECTION with both. The client port alone may also be another
// sshd's client's, here or in a test beside this one.
pid_t nodeOfCarrier(uint16_t clientPort, uint16_t sshdPort) {
  const std::string want = "SSH_CONNECTION=127.0.0.1 " + std::to_string(clientPort) +
                           " 127.0.0.1 " + std::to_string(sshdPort);
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(proc.path() / "cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    if (program != ORVIX_NODE_PATH) continue;
    std::ifstream env(proc.path() / "environ");
    for (std::string var; std::getline(env, var, '\0');) {
      if (var == want) return std::stoi(name);
    }
  }
  return -1;
}

// A v1 pool of `slots` one-session carriers through sshd, each carrier
// served by a node process of its own so that one of them can be stalled.
class StallablePool {
 public:
  explicit StallablePool(int slots)
      : sshd_(signer_->PublicKey(), {.program = ORVIX_NODE_PATH}),
        cfg_(carrierConfig(sshd_, signer_)),
        executor_(loop_.strand()) {
    carrierDialer dial = [this](const Context& ctx, int,
                                lateSinkFunc) -> Result<std::vector<muxPtr>> {
      auto r = loop_.run(dialSlot(ctx, cfg_, Options{}, 1, [](SessionPtr) {}));
      if (!r) return r.error();
      std::vector<muxPtr> muxes;
      for (auto& s : r.value()) muxes.push_back(tunnel::sessionMux(executor_, s));
      return muxes;
    };
    tunnel::poolOptions options;
    options.journal = [this](const std::string& line) {
      std::lock_guard lock(journalMu_);
      journal_.push_back(line);
    };
    auto started =
        tunnel::pool::newPoolWithStartupTimeout(Context::Background(), slots, dial, 30s, options);
    if (started) {
      p = started.value();
    } else {
      startError = started.error().message() + "\n" + sshd_.log();
    }
  }
  ~StallablePool() {
    // The pool goes before the loop its carriers run on.
    if (p) p->Close();
    p.reset();
  }

  bool journalHas(const std::string& part) {
    std::lock_guard lock(journalMu_);
    return std::any_of(journal_.begin(), journal_.end(),
                       [&](const std::string& line) { return line.find(part) == 0; });
  }
  // Flips the stall switch of the node serving `m`; -1 when none was found.
  pid_t stall(const muxPtr& m) { return signalNode(m, SIGUSR1); }
  // Holds, or resumes, the reading of the node serving `m`: the client's
  // writes stall while the node's answers still come.
  pid_t toggleReads(const muxPtr& m) { return signalNode(m, SIGUSR2); }
  tunnel::carrierStatePtr stateOf(const muxPtr& m) {
    for (const auto& st : p->stateSnapshot())
      if (st->m == m) return st;
    return nullptr;
  }
  tunnel::PoolClock::time_point stallStartOf(const muxPtr& m) {
    auto st = stateOf(m);
    if (!st) return {};
    std::lock_guard lock(st->mu);
    return st->stallStart;
  }
  std::shared_ptr<tunnel::rehomingConn> udpFlow(const std::string& to) {
    auto conn = p->DialContext(Context::Background(), "udp", to);
    if (!conn) return nullptr;
    return std::dynamic_pointer_cast<tunnel::rehomingConn>(conn.value());
  }
  const NodeSshd& sshd() const { return sshd_; }

  std::shared_ptr<tunnel::pool> p;
  std::string startError;

 private:
  pid_t signalNode(const muxPtr& m, int sig) {
    const pid_t node = nodeOfCarrier(localPort(m->Transport()), sshd_.port());
    if (node <= 0 || ::kill(node, sig) != 0) return -1;
    return node;
  }

  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ = deviceKey();
  NodeSshd sshd_;
  StrandLoop loop_;
  const SSHConfig cfg_;
  asio::any_io_executor executor_;
  std::mutex journalMu_;
  std::vector<std::string> journal_;
};

// A call over a UDP flow at voice's pace: a numbered datagram every 20 ms,
// and a reader that notes which numbers came back.
class UdpCall {
 public:
  explicit UdpCall(std::shared_ptr<tunnel::rehomingConn> flow) : flow_(std::move(flow)) {
    reader_ = std::thread([this] {
      std::array<uint8_t, 64> buf{};
      for (;;) {
        auto n = flow_->Read(buf);
        if (!n) return;
        auto seq = seqOf({buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value())});
        if (!seq) continue;
        std::lock_guard lock(mu_);
        answered_.insert(*seq);
      }
    });
    writer_ = std::thread([this] {
      auto at = std::chrono::steady_clock::now();
      while (calling_.load()) {
        const uint64_t seq = sent_.load();
        std::array<uint8_t, 8> d{};
        std::memcpy(d.data(), &seq, 8);
        (void)flow_->Write(d);
        sent_.store(seq + 1);
        at += 20ms;
        std::this_thread::sleep_until(at);
      }
    });
  }
  ~UdpCall() {
    calling_ = false;
    writer_.join();
    flow_->Close();
    reader_.join();
  }
  // Datagrams written so far: numbers 0 to sent() - 1.
  uint64_t sent() const { return sent_.load(); }
  bool answeredFrom(uint64_t from, uint64_t to) const {
    std::lock_guard lock(mu_);
    for (uint64_t s = from; s < to; ++s)
      if (!answered_.contains(s)) return false;
    return true;
  }
  bool answered(uint64_t seq) const {
    std::lock_guard lock(mu_);
    return answered_.contains(seq);
  }
  std::vector<uint64_t> missing(uint64_t from, uint64_t to) const {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out;
    for (uint64_t s = from; s < to; ++s)
      if (!answered_.contains(s)) out.push_back(s);
    return out;
  }

 private:
  const std::shared_ptr<tunnel::rehomingConn> flow_;
  mutable std::mutex mu_;
  std::set<uint64_t> answered_;  // under mu_
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> calling_{true};
  std::thread reader_, writer_;
};

// A call over UDP through two carriers of a v1 pool: the node's stall
// switch hangs the carrier that holds it, the pool judges the carrier
// stalled, moves the flow 700 ms into the stall, and from then on every
// datagram is answered, also once the stalled carrier has been replaced.
TEST(PoolE2E, AUdpFlowMovesOffACarrierTheNodeStalls) {
  if (!haveRoot()) GTEST_SKIP() << "needs root and sshd";
  UdpEcho echo;
  StallablePool bed(2);
  ASSERT_TRUE(bed.p) << bed.startError;
  auto p = bed.p;
  auto& sshd = bed.sshd();
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return p->Count() >= 2; })) << p->Status();

  auto conn = p->DialContext(Context::Background(), "udp", echo.address());
  ASSERT_TRUE(conn) << conn.error().message();
  auto flow = std::dynamic_pointer_cast<tunnel::rehomingConn>(conn.value());
  ASSERT_TRUE(flow) << "a UDP flow of the pool can change carriers";

  UdpCall call(flow);
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return call.answeredFrom(0, 10); }));

  const muxPtr before = flow->carrier();
  const auto stalledAt = tunnel::PoolClock::now();
  const pid_t node = bed.stall(before);
  ASSERT_GT(node, 0) << "no node process found for the flow's carrier";
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    return sshd.nodeLog().find("fault: stall on signal") != std::string::npos;
  })) << sshd.nodeLog();

  tunnel::carrierStatePtr state = bed.stateOf(before);
  ASSERT_TRUE(state);
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return p->isStalled(before); }))
      << p->StatusWithStalls();
  const auto stallStart = bed.stallStartOf(before);
  // Judged by the missing pong with the other carrier alive: not before
  // the overdue floor of silence.
  EXPECT_GE(stallStart - stalledAt, tunnel::probeFloor);

  ASSERT_TRUE(tolvan::test::waitUntil([&] { return flow->carrier() != before; }))
      << p->StatusWithStalls();
  const auto movedSeen = tunnel::PoolClock::now();
  // A write under way as the move was seen may still have gone out on the
  // old leg; the next one cannot.
  const uint64_t firstAfter = call.sent() + 1;
  EXPECT_NE(flow->carrier(), nullptr);
  EXPECT_FALSE(p->isStalled(flow->carrier()));
  // The move comes at the first health pass at or after 700 ms of stall
  // (the new leg's dial is one round trip on loopback), well before the
  // carrier's replacement at 4 s would take the flow along.
  EXPECT_GE(movedSeen - stallStart, tunnel::rehomeAfter);
  EXPECT_LT(movedSeen - stallStart, tunnel::rehomeAfter + tunnel::healthTick + 2s);
  EXPECT_EQ(flow->legs(), 2u) << "the old leg is still read";
  EXPECT_EQ(p->healthSnapshot(tunnel::PoolClock::now()).RehomedFlows, 1u);
  EXPECT_NE(p->StatusWithStalls().find(" rehomed=1"), std::string::npos) << p->StatusWithStalls();

  // The stalled carrier is replaced 4 s into its stall; the flow stays on
  // its new leg and the old one ends with the carrier.
  const int slot = state->slot;
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return bed.journalHas("carrier " + std::to_string(slot) + " down");
  })) << p->StatusWithStalls();
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return flow->legs() == 1u; }));
  // The stalled node ends with its SSH connection.
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return !tolvan::test::processRunning(node); })) << "node " << node;
  const uint64_t last = call.sent() + 25;
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return call.sent() >= last; }));
  // Every datagram sent after the move is answered.
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return call.answeredFrom(firstAfter, last); }))
      << "sent after the move: " << firstAfter << ".." << last;
  EXPECT_EQ(p->healthSnapshot(tunnel::PoolClock::now()).RehomedFlows, 1u);
  EXPECT_FALSE(p->Done().Done()) << p->Err().message();
}

// One datagram through `flow` comes back from the echo.
bool echoes(tunnel::rehomingConn& flow) {
  const std::array<uint8_t, 4> ping{'p', 'i', 'n', 'g'};
  flow.SetReadDeadline(tunnel::ConnClock::now() + tolvan::test::kEventDeadline);
  if (!flow.Write(ping)) return false;
  std::array<uint8_t, 64> buf{};
  for (;;) {
    auto n = flow.Read(buf);
    if (!n) return false;
    if (n.value() == ping.size() && std::equal(ping.begin(), ping.end(), buf.begin())) return true;
  }
}

// A flow moves at most once per cooldown: a second stall soon after a move
// is answered only once the cooldown has run out, a later one at once.
struct SecondStall {
  std::chrono::seconds after;  // from the first move to the second stall
  bool withinCooldown;         // the stall's first move request falls inside it
};

class SecondStallTest : public ::testing::TestWithParam<SecondStall> {};

TEST_P(SecondStallTest, MovesAgainOnlyAfterTheCooldown) {
  if (!haveRoot()) GTEST_SKIP() << "needs root and sshd";
  const SecondStall row = GetParam();
  UdpEcho echo;
  StallablePool bed(3);
  ASSERT_TRUE(bed.p) << bed.startError;
  auto p = bed.p;
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return p->Count() >= 3; })) << p->Status();
  auto flow = bed.udpFlow(echo.address());
  ASSERT_TRUE(flow);
  ASSERT_TRUE(echoes(*flow));

  const muxPtr first = flow->carrier();
  ASSERT_GT(bed.stall(first), 0);
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return flow->carrier() != first; }))
      << p->StatusWithStalls();
  const auto firstMove = flow->lastRehome();
  ASSERT_NE(firstMove, tunnel::PoolClock::time_point{});

  // The scenario's own pace: the second stall comes `after` the first move.
  std::this_thread::sleep_until(firstMove + row.after);
  const muxPtr second = flow->carrier();
  ASSERT_GT(bed.stall(second), 0);
  // The flow goes on sending, as a call's datagrams do: a flow with nothing
  // to carry is left to the idle pings.
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    const std::array<uint8_t, 4> ping{'p', 'i', 'n', 'g'};
    while (sending.load()) {
      (void)flow->Write(ping);
      std::this_thread::sleep_for(50ms);
    }
  });
  struct stopSending {
    std::atomic<bool>& on;
    std::thread& t;
    ~stopSending() {
      on = false;
      if (t.joinable()) t.join();
    }
  } stop{sending, sender};
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return p->isStalled(second); }))
      << p->StatusWithStalls();
  const auto stallStart = bed.stallStartOf(second);
  ASSERT_EQ(stallStart + tunnel::rehomeAfter < firstMove + tunnel::rehomeCooldown,
            row.withinCooldown)
      << "stall judged " << (stallStart - firstMove) / 1ms << " ms after the first move";

  ASSERT_TRUE(tolvan::test::waitUntil([&] { return flow->carrier() != second; }))
      << p->StatusWithStalls();
  // The first request at or after both the stall's 700 ms and the cooldown
  // moves it: the health pass asks again at every tick.
  const auto earliest =
      std::max(stallStart + tunnel::rehomeAfter, firstMove + tunnel::rehomeCooldown);
  const auto secondMove = flow->lastRehome();
  EXPECT_GE(secondMove, earliest);
  EXPECT_LT(secondMove, earliest + tunnel::healthTick + 1s);
  EXPECT_FALSE(p->isStalled(flow->carrier()));
  EXPECT_EQ(p->healthSnapshot(tunnel::PoolClock::now()).RehomedFlows, 2u);
  sending = false;
  sender.join();
  EXPECT_TRUE(echoes(*flow));
  flow->Close();
}

INSTANTIATE_TEST_SUITE_P(PoolE2E, SecondStallTest,
                         ::testing::Values(SecondStall{3s, true}, SecondStall{6s, false}));

// For each of `seqs`, the legs the echo received it from and answered it on:
// a datagram lost on the way out is in neither.
std::string seenBy(const UdpEcho& echo, const std::vector<uint64_t>& seqs) {
  std::string out;
  for (uint64_t seq : seqs) {
    out += std::to_string(seq) + " in:";
    for (const auto& e : echo.received())
      if (seqOf(e.payload) == seq) out += " " + e.peer;
    out += " out:";
    for (const auto& e : echo.answered())
      if (seqOf(e.payload) == seq) out += " " + e.peer;
    out += "; ";
  }
  return out;
}

// The node stops reading the carrier under a call while its answers still
// come: the flow moves 700 ms into the stall and writes to the new leg at
// once. When the node reads again, what the call wrote into the stall
// reaches the echo, whose answers, held back a few seconds, come on the old
// leg: they are delivered until the old leg is retired 10 s after the move,
// and nothing sent to it afterwards is. No datagram of the call is lost.
TEST(PoolE2E, AnswersOnTheOldLegArriveUntilItIsRetired) {
  if (!haveRoot()) GTEST_SKIP() << "needs root and sshd";
  UdpEcho echo;
  StallablePool bed(2);
  ASSERT_TRUE(bed.p) << bed.startError;
  auto p = bed.p;
  auto& sshd = bed.sshd();
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return p->Count() >= 2; })) << p->Status();
  auto flow = bed.udpFlow(echo.address());
  ASSERT_TRUE(flow);
  ASSERT_TRUE(echoes(*flow));
  flow->SetReadDeadline({});
  // The node's socket of the first leg, as the echo sees it.
  const std::string oldLeg = echo.received().back().peer;
  const muxPtr before = flow->carrier();

  UdpCall call(flow);
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return call.answeredFrom(0, 10); }));

  // Answers now come 6 s late: well after the move, and before the old
  // leg's 10 s are over.
  constexpr auto lateBy = 6s;
  echo.setDelay(lateBy);
  const pid_t node = bed.toggleReads(before);
  ASSERT_GT(node, 0) << "no node process found for the flow's carrier";
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    return sshd.nodeLog().find("fault: reads held on signal") != std::string::npos;
  })) << sshd.nodeLog();

  ASSERT_TRUE(tolvan::test::waitUntil([&] { return p->isStalled(before); }))
      << p->StatusWithStalls();
  const auto stallStart = bed.stallStartOf(before);
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return flow->carrier() != before; }))
      << p->StatusWithStalls();
  const auto movedSeen = tunnel::PoolClock::now();
  const uint64_t firstAfter = call.sent() + 1;
  const auto moved = flow->lastRehome();
  EXPECT_GE(moved - stallStart, tunnel::rehomeAfter);
  EXPECT_LT(movedSeen - stallStart, tunnel::rehomeAfter + tunnel::healthTick + 2s);
  EXPECT_EQ(flow->legs(), 2u);

  // The node reads again well before the stalled carrier would be replaced;
  // its pong then ends the stall, and the carrier stays.
  ASSERT_EQ(bed.toggleReads(before), node);
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    return sshd.nodeLog().find("fault: reads resumed on signal") != std::string::npos;
  })) << sshd.nodeLog();
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return !p->isStalled(before); }))
      << p->StatusWithStalls();

  // Writes went to the new leg at once: the first datagram written after
  // the move was seen reaches the echo from another socket, as every later
  // one does; what went to the old leg was written before.
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    for (const auto& e : echo.received())
      if (seqOf(e.payload) == firstAfter) return true;
    return false;
  }));
  std::string newLeg;
  for (const auto& e : echo.received()) {
    const auto seq = seqOf(e.payload);
    if (!seq) continue;
    if (e.peer == oldLeg) {
      EXPECT_LT(*seq, firstAfter) << "written to the old leg after the move";
    }
    if (*seq >= firstAfter) {
      EXPECT_NE(e.peer, oldLeg) << *seq;
      newLeg = e.peer;
    }
  }
  ASSERT_FALSE(newLeg.empty());

  // The old leg is retired 10 s after the move; the late answers the echo
  // sent it before then all reach the call.
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return flow->legs() == 1u; }, 2 * tunnel::rehomeDrain));
  const auto retiredSeen = tunnel::PoolClock::now();
  EXPECT_GE(retiredSeen - moved, tunnel::rehomeDrain);
  EXPECT_TRUE(bed.stateOf(before)) << "the old leg ended with its carrier, not at its time";
  const std::string closedLine = "udp close " + echo.address() + " pid=" + std::to_string(node);
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    return sshd.nodeLog().find(closedLine) != std::string::npos;
  })) << sshd.nodeLog();
  std::vector<uint64_t> lateOnOld;
  UdpEcho::Clock::time_point latest{};
  for (const auto& e : echo.answered()) {
    const auto seq = seqOf(e.payload);
    if (!seq || e.peer != oldLeg || e.at <= movedSeen) continue;
    EXPECT_LT(e.at, moved + tunnel::rehomeDrain) << *seq << " answered on the old leg too late";
    lateOnOld.push_back(*seq);
    latest = std::max(latest, e.at);
  }
  ASSERT_FALSE(lateOnOld.empty()) << "no answer came on the old leg after the move";
  EXPECT_GE(latest, movedSeen + lateBy);
  for (uint64_t seq : lateOnOld) {
    EXPECT_TRUE(call.answered(seq)) << seq;
  }
  // Among them, those written into the stall: they reached the echo only
  // once the node read again.
  std::vector<uint64_t> writtenIntoStall;
  for (const auto& e : echo.received()) {
    const auto seq = seqOf(e.payload);
    if (seq && e.peer == oldLeg && e.at > movedSeen) writtenIntoStall.push_back(*seq);
  }
  EXPECT_FALSE(writtenIntoStall.empty());
  for (uint64_t seq : writtenIntoStall) {
    EXPECT_NE(std::find(lateOnOld.begin(), lateOnOld.end(), seq), lateOnOld.end()) << seq;
  }

  // The node has let go of the old leg's socket, so an answer sent there now
  // reaches nobody, while the call's answers keep coming on the new leg.
  constexpr uint64_t strayAnswer = uint64_t{1} << 40;
  std::vector<uint8_t> stray(8);
  std::memcpy(stray.data(), &strayAnswer, 8);
  echo.setDelay(0s);
  echo.sendTo(oldLeg, stray);
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    for (const auto& e : echo.answered())
      if (e.payload == stray) return true;
    return false;
  }));
  const uint64_t last = call.sent() + 10;
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return call.answeredFrom(firstAfter, last); }))
      << "unanswered: " << ::testing::PrintToString(call.missing(firstAfter, last))
      << "; where the echo saw them: " << seenBy(echo, call.missing(firstAfter, last));
  EXPECT_FALSE(call.answered(strayAnswer));

  // Nothing was lost: the datagrams written into the stall were read by the
  // node once it resumed and answered on the old leg.
  EXPECT_TRUE(call.missing(0, last).empty())
      << "unanswered: " << ::testing::PrintToString(call.missing(0, last))
      << "; where the echo saw them: " << seenBy(echo, call.missing(0, last))
      << "; moved after " << firstAfter - 1 << "; " << p->StatusWithStalls();
  EXPECT_EQ(p->healthSnapshot(tunnel::PoolClock::now()).RehomedFlows, 1u);
  EXPECT_FALSE(p->Done().Done()) << p->Err().message();
}

}  // namespace
}  // namespace orvix::protocol
