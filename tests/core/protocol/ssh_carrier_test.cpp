// SSH carriers: the address race with a scripted dialler, the pipelining
// switch against scripted nodes, and the carriers against OpenSSH's sshd.

#include "core/protocol/ssh_carrier.h"
#include "core/protocol/login_gate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <mutex>
#include <thread>

#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"
#include "platform/ssh/messages.h"
#include "tests/platform/ssh/pipelined_scripts.h"
#include "tests/platform/ssh/scripted_server.h"
#include "tests/platform/ssh/sshd_server.h"
#include "tests/support/strand_loop.h"
#include "tests/support/wait_until.h"

namespace orvix::protocol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace msg = tolvan::ssh::msg;
using tolvan::ssh::Bytes;
using tolvan::ssh::Writer;

// An io_context on its own thread; tasks run on one strand and are awaited
// from the test thread.
using Loop = tolvan::test::StrandLoop;

// Listens on loopback and accepts whatever connects, so that dials succeed.
// Its handlers run on the loop's strand, and so does its teardown.
struct Listener {
  explicit Listener(Loop& loop)
      : loop(loop), acceptor(loop.strand(), {asio::ip::make_address("127.0.0.1"), 0}) {
    loop.call([this] { accept(); });
  }
  ~Listener() {
    loop.call([this] {
      asio::error_code ignored;
      acceptor.close(ignored);
      accepted.clear();
    });
  }
  void accept() {
    acceptor.async_accept([this](asio::error_code ec, tcp::socket s) {
      if (ec) return;
      accepted.push_back(std::move(s));
      accept();
    });
  }
  std::string address() const { return where; }
  Loop& loop;
  tcp::acceptor acceptor;
  const std::string where = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::vector<tcp::socket> accepted;
};

// A dialler whose every address has a scripted delay and outcome; records
// when each dial started and how many have ended. `release()` ends the
// delays still running, as if each had run out.
struct ScriptedDial {
  struct Plan {
    std::chrono::milliseconds delay{0};
    bool ok = true;
  };
  // Longer than any case: the dial waits until it is ended or released.
  static constexpr std::chrono::milliseconds kHeld = std::chrono::hours(1);
  std::map<std::string, Plan> plans;
  std::string target;  // where successful dials really connect
  Clock::time_point t0 = Clock::now();
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> started;
  std::vector<asio::steady_timer*> waiting;
  int ended = 0;

  struct EndCount {
    ScriptedDial* self;
    ~EndCount() {
      std::lock_guard lock(self->mu);
      ++self->ended;
    }
  };

  static asio::awaitable<Result<tcp::socket>> dial(ScriptedDial* self, Context ctx,
                                                   std::string address) {
    EndCount count{self};
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    Plan plan;
    {
      std::lock_guard lock(self->mu);
      self->started.emplace_back(
          address, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - self->t0));
      plan = self->plans[address];
      timer.expires_after(plan.delay);
      self->waiting.push_back(&timer);
    }
    auto hook =
        ctx.AfterEnd([&timer, executor] { asio::post(executor, [&timer] { timer.cancel(); }); });
    co_await timer.async_wait(tolvan::ssh::kAsTuple);
    hook.Withdraw();
    {
      std::lock_guard lock(self->mu);
      std::erase(self->waiting, &timer);
    }
    if (ctx.Done()) {
      // Let a posted cancel run before the timer goes.
      co_await asio::post(executor, asio::use_awaitable);
      co_return ctx.Err();
    }
    if (!plan.ok) co_return Error::New("dial " + address + ": refused");
    if (plan.ok && !self->target.empty()) co_return co_await defaultSSHDial(ctx, self->target);
    co_return Error::New("no target");
  }
  SSHDialFunc func() {
    return [this](Context ctx, std::string address) { return dial(this, ctx, address); };
  }
  // Runs on the loop's strand, where the timers wait.
  void release() {
    std::lock_guard lock(mu);
    for (asio::steady_timer* t : waiting) t->cancel();
  }
  int endedCount() {
    std::lock_guard lock(mu);
    return ended;
  }
  std::vector<std::string> dialled() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [a, t] : started) out.push_back(a);
    return out;
  }
  std::chrono::milliseconds startOf(const std::string& address) {
    std::lock_guard lock(mu);
    for (auto& [a, t] : started)
      if (a == address) return t;
    return std::chrono::milliseconds::max();
  }
};

struct Reports {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // address, error text
  AddressReport fn() {
    return [this](std::string_view a, const Error& e) {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(a), e ? e.message() : "");
    };
  }
  std::vector<std::pair<std::string, std::string>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// The race's head start is a real timer, so a case that must not see it
// run out sets it far beyond any busy machine's delay; only a bound that
// load cannot break (the primary never before 250 ms) is checked against
// the users' value.
constexpr std::chrono::milliseconds kLongHeadStart{60s};

class AddressRaceTest : public ::testing::Test {
 protected:
  Result<RacedConnection> race(const std::string& primary, const std::string& alternate,
                               std::optional<Context> lifetime = std::nullopt,
                               std::chrono::milliseconds headStart = sshAddressRaceDelay) {
    dial_.target = listener_.address();
    dial_.t0 = Clock::now();
    return loop_.run(dialSSHAddresses(Context::Background(), dial_.func(), primary, alternate,
                                      reports_.fn(), lifetime, headStart));
  }
  Loop loop_;
  Listener listener_{loop_};
  ScriptedDial dial_;
  Reports reports_;
};

TEST_F(AddressRaceTest, AlternateFirstPrimaryAfterTheHeadStart) {
  struct Case {
    const char* name;
    ScriptedDial::Plan alternate, primary;
    std::chrono::milliseconds headStart;
    std::vector<std::string> dialled;
    std::string winner;
  };
  const std::vector<Case> cases = {
      {"alternate connects inside the head start: primary never dialled",
       {0ms, true},
       {},
       kLongHeadStart,
       {"alt:1"},
       "alt:1"},
      {"alternate hangs: primary after 250 ms wins",
       {ScriptedDial::kHeld, true},
       {0ms, true},
       sshAddressRaceDelay,
       {"alt:1", "main:1"},
       "main:1"},
      {"alternate fails at once: primary without waiting out the head start",
       {0ms, false},
       {0ms, true},
       kLongHeadStart,
       {"alt:1", "main:1"},
       "main:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(dial_.mu);
      dial_.started.clear();
      dial_.plans = {{"alt:1", c.alternate}, {"main:1", c.primary}};
    }
    auto r = race("main:1", "alt:1", std::nullopt, c.headStart);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value().address, c.winner);
    EXPECT_EQ(r.value().other, c.winner == "alt:1" ? "main:1" : "alt:1");
    EXPECT_EQ(dial_.dialled(), c.dialled);
    if (c.dialled.size() == 2) {
      const auto at = dial_.startOf("main:1");
      if (c.alternate.ok)
        EXPECT_GE(at, sshAddressRaceDelay);
      else
        EXPECT_LT(at, c.headStart);
    }
  }
}

TEST_F(AddressRaceTest, BothFailReturnsTheLaterErrorAndReportsBoth) {
  dial_.plans = {{"alt:1", {0ms, false}}, {"main:1", {50ms, false}}};
  auto r = race("main:1", "alt:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial main:1: refused");
  EXPECT_EQ(reports_.get(),
            (std::vector<std::pair<std::string, std::string>>{{"alt:1", "dial alt:1: refused"},
                                                              {"main:1", "dial main:1: refused"}}));
}

TEST_F(AddressRaceTest, SameAddressIsOnePlainDial) {
  dial_.plans = {{"main:1", {0ms, true}}};
  auto r = race("main:1", "main:1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().other, "");
  EXPECT_EQ(dial_.dialled(), std::vector<std::string>{"main:1"});
}

// With a lifetime a loser still running when the race ends is not cut
// short, and its failure is told; without one it is ended with the race.
// The loser fails only when the test releases it, after the race.
TEST_F(AddressRaceTest, LoserOutcomeReportedOnlyWithALifetime) {
  dial_.plans = {{"alt:1", {ScriptedDial::kHeld, false}}, {"main:1", {0ms, true}}};
  auto r = race("main:1", "alt:1", Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().address, "main:1");
  EXPECT_TRUE(reports_.get().empty());
  loop_.call([&] { dial_.release(); });
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return !reports_.get().empty(); }));
  EXPECT_EQ(reports_.get(),
            (std::vector<std::pair<std::string, std::string>>{{"alt:1", "dial alt:1: refused"}}));
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return dial_.endedCount() == 2; }));

  reports_.seen.clear();
  auto again = race("main:1", "alt:1");
  ASSERT_TRUE(again);
  // Both dials have ended, the alternate by the race's end, and told nothing.
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return dial_.endedCount() == 4; }));
  loop_.call([] {});
  EXPECT_TRUE(reports_.get().empty());
}

// ---- the pipelining switch against scripted nodes

using tolvan::ssh::test::closeAfterPipelined;
using tolvan::ssh::test::disconnectAfterPipelined;
using tolvan::ssh::test::refuseEveryLogin;
using tolvan::ssh::test::ScriptedServer;
using tolvan::ssh::test::ScriptedSession;

class PipeliningSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetPipelinedAuthRefused(); }
  void TearDown() override { testing::resetPipelinedAuthRefused(); }

  SSHConfig config(const Bytes& hostKey) {
    SSHConfig cfg;
    cfg.User = "vq_device";
    cfg.Signer = signer_;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(hostKey);
    cfg.PipelinedAuth = true;
    cfg.DialContext = std::make_shared<SSHDialer>(defaultSSHDial);
    cfg.DialContext->notSshReporter = [this](const tcp::socket&) {
      return [this] { ++notSshMarks_; };
    };
    return cfg;
  }

  // One login against a scripted node. Returns the login's error, if any,
  // and what the node got. The node's answer ends the login; the minute is
  // for faults only.
  std::pair<Error, std::vector<uint8_t>> login(ScriptedServer::Script script) {
    ScriptedServer server(loop_.io());
    auto served = asio::co_spawn(loop_.strand(), server.serve(std::move(script)), asio::use_future);
    SSHConfig cfg = config(server.hostKey());
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    giveUp_ = cancel;
    Result<std::shared_ptr<sharedClient>> r = loop_.run(loginTo(ctx, server.port(), cfg));
    cancel();
    try {
      served.get();
    } catch (...) {
    }
    std::vector<uint8_t> firstTypes;
    if (server.session())
      for (const Bytes& p : server.session()->received()) firstTypes.push_back(p[0]);
    if (r) r.value()->close();
    return {r ? Error() : r.error(), firstTypes};
  }

  static asio::awaitable<Result<std::shared_ptr<sharedClient>>> loginTo(Context ctx, uint16_t port,
                                                                        const SSHConfig& cfg) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto raw = co_await defaultSSHDial(ctx, address);
    if (!raw) co_return raw.error();
    co_return co_await sshLogin(ctx, std::move(raw).value(), "127.0.0.1", cfg, true, 20s);
  }

  // A node that reads `packets` and then stalls, while the caller gives up:
  // a fixed deadline could pass on a slow machine before they were sent.
  ScriptedServer::Script stallAndGiveUpAfter(int packets) {
    return [this, packets](ScriptedSession& s) { return readThenGiveUp(s, packets, &giveUp_); };
  }
  static asio::awaitable<void> readThenGiveUp(ScriptedSession& s, int packets,
                                              const CancelFunc* giveUp) {
    for (int i = 0; i < packets; ++i) co_await s.read();
    (*giveUp)();
    co_await s.drain();
  }

  Loop loop_;
  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ =
      std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
  CancelFunc giveUp_;
  std::atomic<int> notSshMarks_{0};
};

// A port that answers, but not as an SSH server does (a node's latency
// probe, a middlebox): one connection, `words` written, then closed.
class OtherServer {
 public:
  explicit OtherServer(std::string words) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, words = std::move(words)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!words.empty()) (void)!::write(c, words.data(), words.size());
      ::close(c);
    });
  }
  ~OtherServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A login that fails before the node's version line marks the port as
// one without an SSH server, so that the port memory moves past it; a node
// that spoke SSH and refused the login leaves its port alone.
TEST_F(PipeliningSwitchTest, OnlyALoginThatNeverHeardAnSshServerMarksItsPort) {
  for (const char* words : {"HTTP/1.0 400 Bad Request\r\n\r\n", ""}) {
    SCOPED_TRACE(words);
    notSshMarks_ = 0;
    OtherServer other(words);
    auto r = loop_.run(loginTo(Context::Background(), other.port(), config(Bytes(51, 1))));
    EXPECT_FALSE(r);
    EXPECT_EQ(notSshMarks_.load(), 1);
  }
  notSshMarks_ = 0;
  auto [err, sent] = login(refuseEveryLogin);
  EXPECT_TRUE(err);
  EXPECT_EQ(notSshMarks_.load(), 0);
}

// Only the node's answer to the pipelined login turns pipelining off; the
// caller giving up or a refused TCP connection says nothing about it.
TEST_F(PipeliningSwitchTest, OffOnlyWhenTheNodeTurnsThePipelinedLoginAway) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"node stalls, the caller gives up", stallAndGiveUpAfter(2), false},
      {"node sends DISCONNECT", disconnectAfterPipelined, true},
      {"node closes the connection", closeAfterPipelined, true},
      {"node refuses the key, also in the ordinary login", refuseEveryLogin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::resetPipelinedAuthRefused();
    auto [err, sent] = login(c.script);
    EXPECT_TRUE(err);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], msg::kUserauthRequest);  // the pipelined request went out
    EXPECT_EQ(pipelinedAuthRefused(), c.refused);
  }
}

TEST_F(PipeliningSwitchTest, RefusedTcpConnectLeavesPipeliningOn) {
  tcp::acceptor closed(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  SSHConfig cfg = config(Bytes(51, 1));
  cfg.Address = "127.0.0.1:" + std::to_string(port);
  auto r = loop_.run(dialSSHCarriers(Context::Background(), cfg, CarrierDial{}));
  EXPECT_FALSE(r);
  EXPECT_FALSE(pipelinedAuthRefused());
}

// Once off, the next login runs the ordinary sequence from "none".
TEST_F(PipeliningSwitchTest, NextLoginAfterARefusalDoesNotPipeline) {
  login(disconnectAfterPipelined);
  ASSERT_TRUE(pipelinedAuthRefused());
  auto [err, sent] = login(stallAndGiveUpAfter(1));
  // Nothing but the service request until the node answers it.
  EXPECT_EQ(sent, std::vector<uint8_t>{msg::kServiceRequest});
}

// A node that answers the subsystem request only once the carrier's first
// words have come: they must come without that answer.
asio::awaitable<void> answerSubsystemAfterData(ScriptedSession& s) {
  co_await s.read();  // the service request
  co_await s.read();  // the pipelined login
  co_await s.send(Writer(msg::kServiceAccept).string("ssh-userauth").bytes());
  const Bytes success(1, msg::kUserauthSuccess);
  co_await s.send(success);
  std::optional<Bytes> p;
  while (true) {
    p = co_await s.read();
    if (!p || (*p)[0] == msg::kChannelOpen) break;
  }
  if (!p) co_return;
  tolvan::ssh::Reader open(*p);
  open.byte();
  open.text();
  const uint32_t client = open.u32();
  co_await s.send(
      Writer(msg::kChannelOpenConfirmation).u32(client).u32(7).u32(1 << 20).u32(32768).bytes());
  p = co_await s.read();  // the subsystem request, left unanswered
  if (!p || (*p)[0] != msg::kChannelRequest) co_return;
  p = co_await s.read();
  if (!p || (*p)[0] != msg::kChannelData) co_return;
  co_await s.send(Writer(msg::kChannelSuccess).u32(client).bytes());
  co_await s.send(Writer(msg::kChannelData).u32(client).string("hi").bytes());
  co_await s.drain();
}

TEST_F(PipeliningSwitchTest, ACarriersFirstWordsDoNotWaitForTheSubsystemsAnswer) {
  ScriptedServer server(loop_.io());
  auto served =
      asio::co_spawn(loop_.strand(), server.serve(answerSubsystemAfterData), asio::use_future);
  SSHConfig cfg = config(server.hostKey());
  cfg.Address = "127.0.0.1:" + std::to_string(server.port());
  CarrierDial d;
  d.start = [](Context, std::shared_ptr<sshCarrier> c) -> asio::awaitable<Error> {
    const std::string hello = "hello";
    if (Error e = co_await c->Write(
            std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())))
      co_return e;
    std::array<uint8_t, 16> buf{};
    auto got = co_await c->Read(buf);
    if (!got) co_return got.error();
    co_return std::string(buf.begin(), buf.begin() + long(got.value())) == "hi"
        ? Error()
        : Error::New("unexpected answer");
  };
  // The budget only ends a client that waits for the answer: the node
  // sends it after the data.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto r = loop_.run(dialSSHCarriers(ctx, cfg, d));
  cancel();
  ASSERT_TRUE(r) << r.error().message();
  r.value()[0]->Abort();
  try {
    served.get();
  } catch (...) {
  }
}

TEST(SSHCarrierTrustTest, MissingTrustDialsNothing) {
  Loop loop;
  SSHConfig cfg;
  cfg.Address = "127.0.0.1:1";
  cfg.User = "u";
  auto r = loop.run(dialSSHCarriers(Context::Background(), cfg, CarrierDial{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrSSHTrustMissing);
  EXPECT_EQ(r.error().message(), "SSH requires explicit device and host trust");
}

// ---- against sshd, whose "tolvan-orvix" subsystem here is cat

using tolvan::ssh::test::SshdServer;

class SSHCarrierSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    sshd_ = std::make_unique<SshdServer>(signer_->PublicKey(), "Subsystem tolvan-orvix /bin/cat\n");
  }
  SSHConfig config() {
    SSHConfig cfg;
    cfg.Address = "127.0.0.1:" + std::to_string(sshd_->port());
    cfg.User = "root";
    cfg.Signer = signer_;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd_->hostKey("ed25519"));
    cfg.PipelinedAuth = true;
    return cfg;
  }
  static asio::awaitable<std::string> echo(std::shared_ptr<sshCarrier> c, std::string text) {
    if (Error e = co_await c->Write(
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())))
      co_return "write: " + e.message();
    std::string got;
    std::vector<uint8_t> buf(256);
    while (got.size() < text.size()) {
      auto n = co_await c->Read(buf);
      if (!n) co_return got + " read: " + n.error().message();
      got.append(buf.begin(), buf.begin() + long(n.value()));
    }
    co_return got;
  }
  // Read on the connection's strand, where its transport lives.
  static asio::awaitable<bool> closedNow(std::shared_ptr<sharedClient> shared) {
    co_return shared->closed();
  }
  Result<std::vector<std::shared_ptr<sshCarrier>>> dial(SSHConfig cfg, CarrierDial d) {
    return loop_.run(dialSSHCarriers(Context::Background(), std::move(cfg), std::move(d)));
  }

  Loop loop_;
  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ =
      std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
  std::unique_ptr<SshdServer> sshd_;
};

// Sixteen carriers set up at once, as a hybrid start dials them: no more
// than eight are in their connect and login to the node at a time (sshd's
// default MaxStartups refuses some past ten), and every one logs in.
TEST_F(SSHCarrierSshdTest, SetUpsToOneNodeWaitForRoomAndAllLogIn) {
  ScriptedDial held;
  held.target = "127.0.0.1:" + std::to_string(sshd_->port());
  SSHConfig cfg = config();
  held.plans[cfg.Address] = {ScriptedDial::kHeld, true};
  cfg.DialContext = std::make_shared<SSHDialer>(held.func());
  constexpr int kCarriers = 16;
  std::mutex mu;
  std::condition_variable changed;
  int ok = 0, failed = 0;
  for (int i = 0; i < kCarriers; ++i) {
    asio::co_spawn(
        loop_.strand(),
        [&, cfg]() -> asio::awaitable<void> {
          const CarrierDial dial{};
          const auto r = co_await dialSSHCarriers(Context::Background(), cfg, dial);
          std::lock_guard lock(mu);
          ++(r ? ok : failed);
          changed.notify_all();
        },
        asio::detached);
  }
  const auto startedReach = [&](size_t n) {
    return tolvan::test::waitUntil([&] { return held.dialled().size() >= n; });
  };
  ASSERT_TRUE(startedReach(kLoginsInFlight));
  EXPECT_EQ(held.dialled().size(), size_t(kLoginsInFlight)) << "set-ups past the node's room";
  EXPECT_EQ(LoginGate::InFlight("127.0.0.1"), kLoginsInFlight);
  loop_.call([&] { held.release(); });
  ASSERT_TRUE(startedReach(kCarriers));
  loop_.call([&] { held.release(); });
  std::unique_lock lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ok + failed == kCarriers; }));
  EXPECT_EQ(ok, kCarriers) << sshd_->log();
  EXPECT_EQ(LoginGate::InFlight("127.0.0.1"), 0);
}

TEST_F(SSHCarrierSshdTest, ChannelsShareOneConnectionUntilTheLastCloses) {
  Reports reports;
  SSHConfig cfg = config();
  cfg.AddressResult = reports.fn();
  CarrierDial d;
  d.channels = 3;
  auto r = dial(cfg, d);
  ASSERT_TRUE(r) << r.error().message() << sshd_->log();
  auto carriers = r.value();
  ASSERT_EQ(carriers.size(), 3u);
  EXPECT_EQ(reports.get(), (std::vector<std::pair<std::string, std::string>>{{cfg.Address, ""}}));
  for (size_t i = 0; i < carriers.size(); ++i) {
    EXPECT_EQ(carriers[i]->shared(), carriers[0]->shared());
    EXPECT_EQ(loop_.run(echo(carriers[i], "carrier " + std::to_string(i))),
              "carrier " + std::to_string(i));
  }
  // The pipelined login went through: no acceptability query.
  EXPECT_EQ(sshd_->log().find("Postponed publickey"), std::string::npos);

  carriers[0]->Close();
  carriers[0]->Close();  // once only
  EXPECT_FALSE(loop_.run(closedNow(carriers[0]->shared())));
  EXPECT_EQ(loop_.run(echo(carriers[1], "still here")), "still here");
  carriers[1]->Close();
  EXPECT_FALSE(loop_.run(closedNow(carriers[2]->shared())));
  carriers[2]->Close();
  EXPECT_TRUE(carriers[2]->shared()->closed());
}

// A listener that takes the TCP connection and drops it at once: the SSH
// handshake on it fails fast.
struct Dropper {
  explicit Dropper(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
  }
  void accept() {
    acceptor.async_accept([this](asio::error_code ec, tcp::socket s) {
      if (ec) return;
      s.close();
      accept();
    });
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  tcp::acceptor acceptor;
};

// The alternate wins the race but its handshake fails: the primary is then
// dialled directly and carries the set-up. When it fails too, the caller
// sees the first handshake's error.
TEST_F(SSHCarrierSshdTest, FailedHandshakeOnTheWinnerFallsBackToTheOtherAddress) {
  Dropper dropper(loop_.io());
  Reports reports;
  SSHConfig cfg = config();
  cfg.AlternateAddress = dropper.address();
  cfg.AddressResult = reports.fn();
  CarrierDial none;
  none.channels = 0;  // still one
  auto r = dial(cfg, none);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().size(), 1u);
  auto seen = reports.get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, dropper.address());
  EXPECT_NE(seen[0].second, "");
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{cfg.Address, ""}));
  r.value()[0]->Close();

  Dropper other(loop_.io());
  Reports both;
  cfg.Address = other.address();
  cfg.AddressResult = both.fn();
  auto failed = dial(cfg, CarrierDial{});
  ASSERT_FALSE(failed);
  const auto told = both.get();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].first, dropper.address());
  EXPECT_EQ(failed.error().message(), told[0].second);
  EXPECT_EQ(told[1].first, other.address());
}

TEST_F(SSHCarrierSshdTest, AbortDropsEverySibling) {
  CarrierDial d;
  d.channels = 2;
  auto r = dial(config(), d);
  ASSERT_TRUE(r) << r.error().message();
  r.value()[0]->Abort();
  auto readOther = [](std::shared_ptr<sshCarrier> c) -> asio::awaitable<Error> {
    std::vector<uint8_t> b(16);
    co_return (co_await c->Read(b)).error();
  };
  EXPECT_EQ(loop_.run(readOther(r.value()[1])), ErrClosed);
  // The node sees the TCP connection end too: nothing of ours keeps it open.
  auto ended = [&] {
    const std::string log = sshd_->log();
    return log.find("Connection closed by") != std::string::npos ||
           log.find("Disconnected from") != std::string::npos;
  };
  EXPECT_TRUE(tolvan::test::waitUntil(ended)) << sshd_->log();
}

// The first session comes back at once; the others reach the sink as they
// open, and a session that does not start closes its carrier.
TEST_F(SSHCarrierSshdTest, EarlyDialHandsTheRestToTheSink) {
  std::mutex mu;
  std::vector<std::shared_ptr<sshCarrier>> more;
  std::promise<void> all;
  CarrierDial d;
  d.channels = 4;
  d.more = [&](std::shared_ptr<sshCarrier> c) {
    std::lock_guard lock(mu);
    more.push_back(std::move(c));
    if (more.size() == 3) all.set_value();
  };
  auto r = dial(config(), d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().size(), 1u);
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mu);
  for (auto& c : more) EXPECT_EQ(c->shared(), r.value()[0]->shared());
  EXPECT_EQ(loop_.run(echo(more[2], "late")), "late");
}

TEST_F(SSHCarrierSshdTest, SessionThatFailsToStartFailsTheDial) {
  CarrierDial d;
  d.start = [](Context, std::shared_ptr<sshCarrier>) -> asio::awaitable<Error> {
    co_return Error::New("hello refused");
  };
  auto r = dial(config(), d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hello refused");
}

TEST(SSHCarrierSubsystemTest, RefusedSubsystemIsUnavailable) {
  if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
  auto signer = std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
  // This sshd has no "tolvan-orvix" subsystem.
  SshdServer sshd(signer->PublicKey());
  Loop loop;
  SSHConfig cfg;
  cfg.Address = "127.0.0.1:" + std::to_string(sshd.port());
  cfg.User = "root";
  cfg.Signer = signer;
  cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd.hostKey("ed25519"));
  // Bare, the dial waits for the subsystem's answer; with a session, the
  // session's first words went ahead of it and the refusal still names the
  // subsystem, not the session that could not start.
  CarrierDial greeting;
  greeting.start = [](Context, std::shared_ptr<sshCarrier> c) -> asio::awaitable<Error> {
    const std::string hello = "hello";
    if (Error e = co_await c->Write(
            std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())))
      co_return e;
    std::array<uint8_t, 16> buf{};
    auto got = co_await c->Read(buf);
    co_return got ? Error() : got.error();
  };
  for (const CarrierDial& d : {CarrierDial{}, greeting}) {
    SCOPED_TRACE(d.start ? "with a session" : "bare");
    auto r = loop.run(dialSSHCarriers(Context::Background(), cfg, d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrSSHSubsystemUnavailable) << r.error().message();
  }
}

}  // namespace
}  // namespace orvix::protocol
