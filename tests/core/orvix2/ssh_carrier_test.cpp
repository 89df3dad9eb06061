// v2 carriers: the refusals before any dial, the address order, exit
// statuses and a working stream against OpenSSH's sshd, a refused exec
// against a scripted node, which failures of the SSH stage mark the port
// stalled, which answers to a pipelined login its hook hears as a refusal,
// and the node's room for logins that they share with v1 set-ups.

#include "core/protocol/orvix2/ssh_carrier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/protocol/login_gate.h"
#include "core/protocol/orvix2/errors.h"
#include "core/ssh_ext/pipelined_auth.h"
#include "platform/ssh/crypto.h"
#include "platform/ssh/messages.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/platform/ssh/pipelined_scripts.h"
#include "tests/platform/ssh/scripted_server.h"
#include "tests/support/strand_loop.h"
#include "tests/support/wait_until.h"

namespace orvix::orvix2 {
namespace {

using namespace std::chrono_literals;
using Loop = tolvan::test::StrandLoop;
using tolvan::ssh::Writer;
namespace msg = tolvan::ssh::msg;

TEST(Orvix2SSHCarrierTest, PortRules) {
  const struct {
    const char* address;
    bool ok;
  } ports[] = {
      {"node.example:22", true}, {"[2001:db8::1]:443", true}, {"10.0.0.1:65535", true},
      {"10.0.0.1:0", false},     {"10.0.0.1:65536", false},   {"10.0.0.1:022", false},
      {"10.0.0.1:+22", false},   {"10.0.0.1", false},         {"10.0.0.1:", false},
      {"10.0.0.1:ssh", false},
  };
  for (const auto& c : ports) EXPECT_EQ(portAllowed(c.address), c.ok) << c.address;
  EXPECT_TRUE(sameCarrierPorts("10.0.0.1:22", ""));
  EXPECT_TRUE(sameCarrierPorts("10.0.0.1:22", "[2001:db8::1]:22"));
  EXPECT_FALSE(sameCarrierPorts("10.0.0.1:22", "[2001:db8::1]:443"));
  EXPECT_FALSE(sameCarrierPorts("10.0.0.1", "10.0.0.2:22"));
}

// Dials every address at `target`, recording which were asked for.
struct RecordingDial {
  std::string target;
  std::vector<std::string> failing;
  std::mutex mu;
  std::vector<std::string> dialled;
  // Held by every copy of the dial function: once only this one is left,
  // no attempt can dial any more, and the record is complete.
  std::shared_ptr<int> holders = std::make_shared<int>();

  static asio::awaitable<Result<tcp::socket>> dial(RecordingDial* self, Context ctx,
                                                   std::string address) {
    {
      std::lock_guard lock(self->mu);
      self->dialled.push_back(address);
    }
    if (std::find(self->failing.begin(), self->failing.end(), address) != self->failing.end())
      co_return Error::New("dial tcp " + address + ": refused");
    co_return co_await protocol::defaultSSHDial(std::move(ctx), self->target);
  }
  std::shared_ptr<protocol::SSHDialer> dialer() {
    return std::make_shared<protocol::SSHDialer>(
        [this, held = holders](Context ctx, std::string a) {
          return dial(this, std::move(ctx), std::move(a));
        });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return dialled;
  }
  // What was dialled once every attempt let go of the dial function, with
  // `cfg`'s own copy gone: a late attempt shows here, not after the check.
  std::vector<std::string> settled(protocol::SSHConfig& cfg) {
    cfg.DialContext.reset();
    EXPECT_TRUE(tolvan::test::waitUntil([&] { return holders.use_count() == 1; }))
        << "an attempt still holds the dial";
    return seen();
  }
};

class Orvix2CarrierPeerTest : public ::testing::Test {
 protected:
  protocol::SSHConfig config(const tolvan::ssh::Bytes& hostKey, std::string address) {
    protocol::SSHConfig cfg;
    cfg.Address = std::move(address);
    cfg.User = "root";
    cfg.Signer = signer_;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(hostKey);
    return cfg;
  }
  // A case that is not about the stage's limit gets 30 s for it: sshd's
  // handshake and exec on a loaded machine outlast the 5 s a user's dial has.
  static constexpr sshDialTimes kRoomy{.stage = std::chrono::seconds(30)};
  Result<SSHCarrierPtr> dial(protocol::SSHConfig cfg, sshDialTimes times = kRoomy,
                             Context ctx = Context::Background()) {
    return loop_.run(dialSSHWith(std::move(ctx), std::move(cfg), times));
  }
  // Reads until the stream fails; the bytes and the error.
  std::pair<std::string, Error> readAll(const SSHCarrierPtr& c) {
    return loop_.run([](SSHCarrierPtr c) -> asio::awaitable<std::pair<std::string, Error>> {
      std::string got;
      std::vector<uint8_t> buf(4096);
      while (true) {
        auto n = co_await c->Read(buf);
        if (!n) co_return std::pair{got, n.error()};
        got.append(buf.begin(), buf.begin() + long(n.value()));
      }
    }(c));
  }
  Error write(const SSHCarrierPtr& c, std::string text) {
    return loop_.run([](SSHCarrierPtr c, std::string text) -> asio::awaitable<Error> {
      co_return co_await c->Write(
          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }(c, std::move(text)));
  }
  void close(const SSHCarrierPtr& c) {
    c->Close();
    loop_.call([] {});
  }

  Loop loop_;
  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ =
      std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
};

TEST_F(Orvix2CarrierPeerTest, RefusalsBeforeAnyDial) {
  RecordingDial rec;
  protocol::SSHConfig cfg = config({}, "10.0.0.1:22");
  cfg.DialContext = rec.dialer();
  protocol::SSHConfig noUser = cfg;
  noUser.User.clear();
  protocol::SSHConfig noSigner = cfg;
  noSigner.Signer.reset();
  protocol::SSHConfig otherPort = cfg;
  otherPort.AlternateAddress = "[2001:db8::1]:443";
  protocol::SSHConfig badPort = cfg;
  badPort.Address = "10.0.0.1:022";
  for (const auto& [c, want] : {std::pair{noUser, ErrSSHTrust}, std::pair{noSigner, ErrSSHTrust},
                                std::pair{otherPort, Error::FromCode(Code::PolicyDenied)},
                                std::pair{badPort, Error::FromCode(Code::PolicyDenied)}}) {
    auto r = dial(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == want) << r.error().message();
  }
  EXPECT_TRUE(rec.seen().empty());
  EXPECT_EQ(ErrSSHTrust.message(), "orvix2: SSH requires explicit device and host trust");
}

// sshd runs a script for "tolvan-orvix2" that does what its mode file says.
class Orvix2CarrierSshdTest : public Orvix2CarrierPeerTest {
 protected:
  void SetUp() override {
    if (!tolvan::ssh::test::NodeSshd::available()) GTEST_SKIP() << "needs root and sshd";
    dir_ = std::filesystem::temp_directory_path() /
           ("orvix2-exec-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "node.sh") << "#!/bin/sh\n"
                                       "mode=$(cat \"$(dirname \"$0\")/mode\")\n"
                                       "case \"$mode\" in\n"
                                       "  echo) exec cat ;;\n"
                                       "  late) exec >&- 2>&-; sleep 3; exit 126 ;;\n"
                                       "  *) exit \"$mode\" ;;\n"
                                       "esac\n";
    std::filesystem::permissions(dir_ / "node.sh", std::filesystem::perms::owner_all);
    setMode("echo");
    sshd_ = std::make_unique<tolvan::ssh::test::NodeSshd>(
        signer_->PublicKey(),
        tolvan::ssh::test::NodeSshdOptions{.execProgram = (dir_ / "node.sh").string()});
  }
  void TearDown() override {
    sshd_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void setMode(const std::string& mode) { std::ofstream(dir_ / "mode") << mode; }
  protocol::SSHConfig config() {
    return Orvix2CarrierPeerTest::config(sshd_->hostKey(), sshd_->address());
  }

  std::filesystem::path dir_;
  std::unique_ptr<tolvan::ssh::test::NodeSshd> sshd_;
};

TEST_F(Orvix2CarrierSshdTest, CarriesBytesBothWaysAndEndsWithTheNode) {
  auto c = dial(config());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE(write(c.value(), "over the exec channel"));
  c.value()->SetReadDeadline({});
  auto got = loop_.run([](SSHCarrierPtr c) -> asio::awaitable<std::string> {
    std::string got;
    std::vector<uint8_t> buf(64);
    while (got.size() < 21) {
      auto n = co_await c->Read(buf);
      if (!n) co_return got + " " + n.error().message();
      got.append(buf.begin(), buf.begin() + long(n.value()));
    }
    co_return got;
  }(c.value()));
  EXPECT_EQ(got, "over the exec channel");
  EXPECT_GE(c.value()->Raw(), 0);
  close(c.value());
  auto after = readAll(c.value());
  EXPECT_TRUE(after.second == protocol::ErrClosed);
}

// The node's room for logins is shared with the v1 carriers' set-ups, as a
// hybrid start dials both: while they hold every place a v2 carrier does not
// dial (its start's deadline ends it first), and once one is given back it
// dials and logs in.
TEST_F(Orvix2CarrierSshdTest, WaitsForTheRoomThatV1SetUpsHoldAtTheNode) {
  std::vector<std::shared_ptr<protocol::LoginGate::Place>> held;
  for (int i = 0; i < protocol::kLoginsInFlight; ++i)
    held.push_back(loop_.run(protocol::LoginGate::Take(Context::Background(), "127.0.0.1")));
  RecordingDial recording{.target = sshd_->address()};
  protocol::SSHConfig cfg = config();
  cfg.DialContext = recording.dialer();
  auto [deadline, cancel] = WithTimeout(Context::Background(), 300ms);
  EXPECT_FALSE(dial(cfg, kRoomy, deadline));
  cancel();
  EXPECT_EQ(recording.seen(), std::vector<std::string>{}) << "dialled past the node's room";
  held.pop_back();
  auto c = dial(cfg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(protocol::LoginGate::InFlight("127.0.0.1"), protocol::kLoginsInFlight - 1)
      << "a carrier that logged in still holds its place";
  close(c.value());
  c = Error::New("closed");
  // The node's room back: an attempt the deadline should have ended would dial now.
  held.clear();
  EXPECT_EQ(recording.settled(cfg).size(), 1u);
}

TEST_F(Orvix2CarrierSshdTest, ExitStatusesAtTheEndOfTheStream) {
  const struct {
    const char* mode;
    Error want;
  } cases[] = {
      {"126", ErrUnsupported},
      {"75", errNoSlot},
      {"0", protocol::ErrEOF},
      // The status comes 3 s after the end of the stream: too late.
      {"late", protocol::ErrEOF},
  };
  for (const auto& c : cases) {
    setMode(c.mode);
    auto carrier = dial(config(), sshDialTimes{.stage = kRoomy.stage, .statusWait = 500ms});
    ASSERT_TRUE(carrier) << c.mode << ": " << carrier.error().message();
    auto [bytes, err] = readAll(carrier.value());
    EXPECT_EQ(bytes, "") << c.mode;
    EXPECT_TRUE(err == c.want) << c.mode << ": " << err.message();
    // A second reader is told the same without waiting again.
    EXPECT_TRUE(readAll(carrier.value()).second == c.want) << c.mode;
    close(carrier.value());
  }
  EXPECT_EQ(ErrUnsupported.message(), "orvix2: node does not offer ORVIX/2");
  EXPECT_EQ(errNoSlot.message(), "orvix2: node has no free session slot");
}

TEST_F(Orvix2CarrierSshdTest, AlternateFirstThenPrimary) {
  const std::string port = std::to_string(sshd_->port());
  {
    // The alternate answers: the primary is never dialled.
    RecordingDial rec{sshd_->address()};
    protocol::SSHConfig cfg = config();
    cfg.Address = "primary.invalid:" + port;
    cfg.AlternateAddress = "alternate.invalid:" + port;
    cfg.DialContext = rec.dialer();
    auto c = dial(cfg);
    ASSERT_TRUE(c) << c.error().message();
    close(c.value());
    c = Error::New("closed");
    const std::string alternate = cfg.AlternateAddress;
    EXPECT_EQ(rec.settled(cfg), std::vector<std::string>{alternate});
  }
  {
    // The alternate fails: the primary carries the carrier.
    RecordingDial rec{sshd_->address(), {"alternate.invalid:" + port}};
    protocol::SSHConfig cfg = config();
    cfg.Address = "primary.invalid:" + port;
    cfg.AlternateAddress = "alternate.invalid:" + port;
    cfg.DialContext = rec.dialer();
    auto c = dial(cfg);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_FALSE(write(c.value(), "x"));
    close(c.value());
    c = Error::New("closed");
    const std::vector<std::string> both{cfg.AlternateAddress, cfg.Address};
    EXPECT_EQ(rec.settled(cfg), both);
  }
}

// ---- which stage failures mark the port stalled

// Accepts connections and either holds them silent or closes them at once.
struct TcpPeer {
  TcpPeer(Loop& loop, bool hangUp)
      : loop(loop),
        hangUp(hangUp),
        acceptor(loop.strand(), {asio::ip::make_address("127.0.0.1"), 0}) {
    loop.call([this] { accept(); });
  }
  ~TcpPeer() {
    loop.call([this] {
      asio::error_code ignored;
      acceptor.close(ignored);
      held.clear();
    });
  }
  void accept() {
    acceptor.async_accept([this](asio::error_code ec, tcp::socket s) {
      if (ec) return;
      if (!hangUp) held.push_back(std::move(s));
      accept();
    });
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  Loop& loop;
  bool hangUp;
  tcp::acceptor acceptor;
  std::vector<tcp::socket> held;
};

struct StallCount {
  std::atomic<int> marks{0};
  std::shared_ptr<protocol::SSHDialer> dialer() {
    auto d = std::make_shared<protocol::SSHDialer>(protocol::SSHDialFunc(protocol::defaultSSHDial));
    d->stallReporter = [this](const tcp::socket&) { return [this] { ++marks; }; };
    return d;
  }
};

// A node that logs every key in and opens every channel, then refuses the
// exec request.
asio::awaitable<void> refuseExec(tolvan::ssh::test::ScriptedSession& s) {
  while (auto p = co_await s.read()) {
    tolvan::ssh::Reader r(*p);
    switch (r.byte()) {
      case msg::kServiceRequest:
        co_await s.send(Writer(msg::kServiceAccept).string("ssh-userauth").bytes());
        break;
      case msg::kUserauthRequest:
        co_await s.send(Writer(msg::kUserauthSuccess).bytes());
        break;
      case msg::kChannelOpen: {
        r.string();
        const uint32_t id = r.u32();
        co_await s.send(
            Writer(msg::kChannelOpenConfirmation).u32(id).u32(7).u32(1 << 20).u32(32768).bytes());
        break;
      }
      case msg::kChannelRequest:
        co_await s.send(Writer(msg::kChannelFailure).u32(7).bytes());
        break;
      default:
        break;
    }
  }
}

TEST_F(Orvix2CarrierPeerTest, RefusedExecIsUnsupportedAndLeavesThePort) {
  tolvan::ssh::test::ScriptedServer server(loop_.io());
  auto served = asio::co_spawn(loop_.strand(), server.serve(refuseExec), asio::use_future);
  StallCount stalls;
  protocol::SSHConfig cfg = config(server.hostKey(), "127.0.0.1:" + std::to_string(server.port()));
  cfg.DialContext = stalls.dialer();
  auto r = dial(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrUnsupported) << r.error().message();
  try {
    served.get();
  } catch (...) {
  }
  EXPECT_EQ(stalls.marks, 0);
}

// The configuration hook hears a refusal of the pipelined login only when
// the node answered it so; a stage that runs out on a lossy path is an
// ordinary failure, or one time-out would end pipelining for every carrier.
TEST_F(Orvix2CarrierPeerTest, OnlyTheNodesAnswerReportsThePipelinedLoginRefused) {
  struct Heard {
    std::mutex mu;
    int calls = 0;
    bool refused = false;
  };
  const struct {
    const char* name;
    tolvan::ssh::test::ScriptedServer::Script script;
    bool refused;
  } cases[] = {
      {"node stalls, the stage runs out", tolvan::ssh::test::stallAfterPipelined, false},
      {"node sends DISCONNECT", tolvan::ssh::test::disconnectAfterPipelined, true},
      {"node closes the connection", tolvan::ssh::test::closeAfterPipelined, true},
      {"node refuses the key, also in the ordinary login", tolvan::ssh::test::refuseEveryLogin,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto heard = std::make_shared<Heard>();
    setConfigureSSH([heard](tolvan::ssh::ClientConfig& config,
                            const protocol::SSHConfig& cfg) -> SSHResultCallback {
      ssh_ext::usePipelinedPublicKey(config, cfg.Signer);
      return [heard](const Error& err) {
        std::lock_guard lock(heard->mu);
        ++heard->calls;
        heard->refused = err.Is(ErrPipelinedRefused);
      };
    });
    tolvan::ssh::test::ScriptedServer server(loop_.io());
    auto served = asio::co_spawn(loop_.strand(), server.serve(c.script), asio::use_future);
    protocol::SSHConfig cfg =
        config(server.hostKey(), "127.0.0.1:" + std::to_string(server.port()));
    // The node's answer must come within the stage however slow the
    // machine; the stall runs a short one out.
    auto r = dial(cfg, c.refused ? kRoomy : sshDialTimes{.stage = 500ms});
    setConfigureSSH({});
    EXPECT_FALSE(r);
    try {
      served.get();
    } catch (...) {
    }
    std::lock_guard lock(heard->mu);
    EXPECT_EQ(heard->calls, 1);
    EXPECT_EQ(heard->refused, c.refused) << (r ? "" : r.error().message());
  }
}

TEST_F(Orvix2CarrierPeerTest, OnlyTimeOutsAndSilentFailuresMarkThePort) {
  const sshDialTimes shortStage{.stage = 300ms};
  {
    // The node accepts and says nothing: the stage runs out.
    TcpPeer silent(loop_, false);
    StallCount stalls;
    protocol::SSHConfig cfg = config({}, silent.address());
    cfg.DialContext = stalls.dialer();
    auto r = dial(cfg, shortStage);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrDeadlineExceeded()) << r.error().message();
    EXPECT_EQ(stalls.marks, 1);
  }
  {
    // The same, but the caller gives up first: nothing is learned.
    TcpPeer silent(loop_, false);
    StallCount stalls;
    protocol::SSHConfig cfg = config({}, silent.address());
    cfg.DialContext = stalls.dialer();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      // Cancelled once the connection is held, while the stage waits.
      while (loop_.run(
          [](TcpPeer* p) -> asio::awaitable<bool> { co_return p->held.empty(); }(&silent))) {
        std::this_thread::yield();
      }
      cancel();
    });
    auto r = dial(cfg, sshDialTimes{}, ctx);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrCanceled()) << r.error().message();
    EXPECT_EQ(stalls.marks, 0);
  }
  {
    // The connection ends before the node's greeting.
    TcpPeer hangUp(loop_, true);
    StallCount stalls;
    protocol::SSHConfig cfg = config({}, hangUp.address());
    cfg.DialContext = stalls.dialer();
    auto r = dial(cfg, shortStage);
    ASSERT_FALSE(r);
    EXPECT_EQ(stalls.marks, 1) << r.error().message();
  }
  if (!tolvan::ssh::test::NodeSshd::available()) return;
  tolvan::ssh::test::NodeSshd sshd(signer_->PublicKey(), {.execProgram = "/bin/cat"});
  const struct {
    const char* what;
    std::function<void(protocol::SSHConfig&)> spoil;
  } answered[] = {
      {"host key mismatch",
       [](protocol::SSHConfig& c) {
         tolvan::ssh::Ed25519Signer other(tolvan::ssh::crypto::randomBytes(32));
         c.HostKeyCallback = tolvan::ssh::pinnedHostKey(other.PublicKey());
       }},
      {"login refused",
       [](protocol::SSHConfig& c) {
         c.Signer =
             std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
       }},
  };
  for (const auto& c : answered) {
    StallCount stalls;
    protocol::SSHConfig cfg = config(sshd.hostKey(), sshd.address());
    cfg.DialContext = stalls.dialer();
    c.spoil(cfg);
    // A minute per stage: the node's answer, not a loaded machine, ends the dial.
    auto r = dial(cfg, sshDialTimes{.stage = 60s});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(stalls.marks, 0) << c.what << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace orvix::orvix2
