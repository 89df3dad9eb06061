// Carriers to the test node through sshd's "tolvan-orvix2" exec command:
// the first creates the session, later ones join it through the hub, and
// the node's refusals reach the client as the errors it acts on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include "core/protocol/orvix2/errors.h"
#include "core/protocol/orvix2/handshake.h"
#include "core/protocol/orvix2/ssh_carrier.h"
#include "platform/ssh/crypto.h"

#include "tests/platform/ssh/node_sshd.h"
#include "tests/platform/ssh/peer_servers.h"
#include "tests/support/strand_loop.h"

namespace orvix::orvix2 {
namespace {

using Loop = tolvan::test::StrandLoop;
using tolvan::ssh::test::NodeSshd;
using tolvan::ssh::test::NodeSshdOptions;

// Shared by every carrier that passes no other ID, so a later hello with Join set finds the
// session the first one created.
const std::string kNodeID = "5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e";

hello helloFor(uint32_t seq, bool join, std::string id = kNodeID) {
  hello h;
  h.SessionID = std::move(id);
  h.CarrierSeq = seq;
  h.Join = join;
  // The first test expects the other four back without "flows-8192", so an answer is not just an
  // echo of this list.
  h.Features = {"m4", "dgram-dup", "resume", "credit", "flows-8192"};
  h.MaxChunk = 16384;
  h.MaxDatagram = 65507;
  h.StreamWindow = 1 << 20;
  h.ConnectionWindow = 8 << 20;
  h.MaxFlows = 4096;
  return h;
}

// A carrier can be present beside a failed answer: it is null only when the dial itself failed.
// Tests that expect a refusal therefore check it before closing it.
struct Carried {
  Result<orvix2::settings> answer = ErrProtocol;
  SSHCarrierPtr carrier;
};

// Both parameters are taken by value, so they live in the coroutine's frame across its
// suspensions. A failed dial and a refused handshake both end up in `answer`.
asio::awaitable<Carried> dialAndGreet(protocol::SSHConfig cfg, hello h) {
  // Limits only a real fault reaches: a loaded machine's sshd takes longer
  // than the product's 5 s stage.
  const sshDialTimes times{.dialing = std::chrono::seconds(60),
                           .stage = std::chrono::seconds(60),
                           .ioDeadline = std::chrono::seconds(60)};
  auto c = co_await dialSSHWith(Context::Background(), std::move(cfg), times);
  if (!c) co_return Carried{c.error(), nullptr};
  auto s = co_await clientHandshake(*c.value(), std::move(h));
  co_return Carried{std::move(s), c.value()};
}

class Orvix2NodeHandshakeTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so no server is started there.
  void SetUp() override {
    if (!NodeSshd::available()) GTEST_SKIP() << "needs root and sshd";
  }
  // The server accepts the key of `signer_`, the one config() logs in with. Tests whose carriers
  // join an earlier session pass `hub` as true; the refusals, each a lone first carrier, do
  // without it.
  std::unique_ptr<NodeSshd> node(bool hub, std::string nodeConfig = "") {
    return std::make_unique<NodeSshd>(signer_->PublicKey(),
                                      NodeSshdOptions{.program = ORVIX_NODE_PATH,
                                                      .nodeConfig = std::move(nodeConfig),
                                                      .hub = hub,
                                                      .execProgram = ORVIX_NODE_PATH,
                                                      .execArguments = {"--orvix2"}});
  }
  protocol::SSHConfig config(const NodeSshd& sshd) {
    protocol::SSHConfig cfg;
    cfg.Address = sshd.address();
    cfg.User = "root";
    cfg.Signer = signer_;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd.hostKey());
    return cfg;
  }
  // Runs the whole dial and handshake on the loop and returns the outcome, so a test greets its
  // carriers strictly one after another.
  Carried greet(const NodeSshd& sshd, hello h) { return loop_.run(dialAndGreet(config(sshd), h)); }
  Carried greet(protocol::SSHConfig cfg, hello h) { return loop_.run(dialAndGreet(cfg, h)); }

  // As a fixture member it outlives the test body's locals, carriers included.
  Loop loop_;
  std::shared_ptr<tolvan::ssh::Ed25519Signer> signer_ =
      std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
};

TEST_F(Orvix2NodeHandshakeTest, FirstCarrierCreatesAndThreeJoin) {
  auto sshd = node(true);
  std::vector<SSHCarrierPtr> open;
  for (uint32_t seq = 0; seq < 4; ++seq) {
    // Only seq 0 creates; 1 to 3 join. Carrier IDs count from one, so seq 3 must be answered
    // "joined" with ID 4.
    Carried c = greet(*sshd, helloFor(seq, seq > 0));
    ASSERT_TRUE(c.answer) << seq << ": " << c.answer.error().message() << "\n" << sshd->nodeLog();
    const settings& s = c.answer.value();
    EXPECT_EQ(s.SessionState, seq == 0 ? "new" : "joined");
    EXPECT_EQ(s.CarrierID, seq + 1);
    // What the node does not do is left out; what it does is granted.
    EXPECT_EQ(s.Features, (std::vector<std::string>{"m4", "dgram-dup", "resume", "credit"}));
    // The hello asked for 4096, so this is the node's own figure, not the client's returned.
    EXPECT_EQ(s.MaxFlows, 8192u);
    // Keeps the earlier carriers open while the later ones join.
    open.push_back(c.carrier);
  }
  // A join of a session the node does not know: the session is lost.
  Carried stranger = greet(*sshd, helloFor(1, true, std::string(32, 'a')));
  ASSERT_FALSE(stranger.answer);
  EXPECT_TRUE(handshakeError(stranger.answer.error()) == ErrSessionLost);
  for (auto& c : open) c->Close();
  if (stranger.carrier) stranger.carrier->Close();
  // The call returns once the loop has run the empty function, which gives the loop a turn after
  // the closes and before the carriers and the server are destroyed.
  loop_.call([] {});
}

TEST_F(Orvix2NodeHandshakeTest, NodeRefusalsAsTheClientSeesThem) {
  auto sshd = node(false);
  // Different refusals may share one error: 64 and 65 both mean a lost session, while 70 keeps its
  // own code. Exit codes stand for a node that ends instead of answering.
  const struct {
    const char* config;
    Error want;
  } cases[] = {
      {"refuse=7", Error::FromCode(Code::LimitExceeded)},
      {"refuse=64", ErrSessionLost},
      {"refuse=65", ErrSessionLost},
      {"refuse=70", SessionError(70)},
      {"exit_code=126", ErrUnsupported},
      {"exit_code=75", errNoSlot},
  };
  for (const auto& c : cases) {
    // One server serves all the cases: the new setting applies to the node run by the next
    // greeting.
    sshd->setNodeConfig(std::string(c.config) + "\n");
    Carried got = greet(*sshd, helloFor(0, false));
    ASSERT_FALSE(got.answer) << c.config;
    EXPECT_TRUE(handshakeError(got.answer.error()) == c.want)
        << c.config << ": " << got.answer.error().message();
    // The refusal may surface in the dial, which leaves no carrier, or in the handshake, which
    // leaves one to close; either passes.
    if (got.carrier) got.carrier->Close();
  }
  loop_.call([] {});
}

TEST_F(Orvix2NodeHandshakeTest, SettingsOfAnotherSessionAreAMismatch) {
  auto sshd = node(true, "orvix2_other_session=1\n");
  Carried first = greet(*sshd, helloFor(0, false));
  ASSERT_TRUE(first.answer) << first.answer.error().message();
  Carried join = greet(*sshd, helloFor(1, true));
  ASSERT_FALSE(join.answer);
  // Compared as it comes, without handshakeError: the handshake itself must already report the
  // mismatch.
  EXPECT_TRUE(join.answer.error() == SessionError(CodeSessionMismatch))
      << join.answer.error().message();
  // Needs no null check, since a successful answer is only ever returned together with its
  // carrier.
  first.carrier->Close();
  if (join.carrier) join.carrier->Close();
  loop_.call([] {});
}

// Dropbear as the node's SSH server: its forced command runs the node for
// "tolvan-orvix2".
TEST_F(Orvix2NodeHandshakeTest, CarriersThroughDropbear) {
  if (!tolvan::ssh::test::DropbearServer::available()) GTEST_SKIP() << "needs dropbear-bin";
  // The process ID keeps test processes running at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("orvix2-dropbear-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto conf = dir / "node.conf";
  std::ofstream(conf) << "\n";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before the server can run it. A forced command finds what the client asked for in
  // SSH_ORIGINAL_COMMAND.
  std::ofstream(dir / "dispatch.sh")
      << "#!/bin/sh\ncase \"$SSH_ORIGINAL_COMMAND\" in\n"
      << "  tolvan-orvix2) exec /usr/bin/env ORVIX_NODE_CONFIG=" << conf.string() << " "
      << ORVIX_NODE_PATH << " --orvix2 ;;\n"
      << "  *) exit 127 ;;\nesac\n";
  // The script needs its execute bit, which a newly written file lacks.
  std::filesystem::permissions(dir / "dispatch.sh", std::filesystem::perms::owner_all);
  {
    // The inner scope ends the server before the directory holding its script and the node's
    // config is removed.
    tolvan::ssh::test::DropbearServer dropbear(signer_->PublicKey(), 0,
                                               (dir / "dispatch.sh").string());
    protocol::SSHConfig cfg;
    cfg.Address = "127.0.0.1:" + std::to_string(dropbear.port());
    cfg.User = "root";
    cfg.Signer = signer_;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(dropbear.ed25519HostKey());
    Carried first = greet(cfg, helloFor(0, false));
    ASSERT_TRUE(first.answer) << first.answer.error().message() << "\n" << dropbear.log();
    EXPECT_EQ(first.answer.value().SessionState, "new");
    first.carrier->Close();
    // Opening the file truncates it, so this line replaces the blank one. The script passes the
    // same path each time, so the next greeting meets the refusal without a server restart.
    std::ofstream(conf) << "exit_code=126\n";
    Carried refused = greet(cfg, helloFor(0, false));
    ASSERT_FALSE(refused.answer);
    EXPECT_TRUE(refused.answer.error() == ErrUnsupported) << refused.answer.error().message();
    if (refused.carrier) refused.carrier->Close();
    loop_.call([] {});
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvix::orvix2
