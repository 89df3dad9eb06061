// The client against three SSH servers on loopback: OpenSSH's sshd, dropbear
// and asyncssh. Re-keys started by either side keep every byte of a stream
// echoed through "cat".

#include <gtest/gtest.h>

#include "platform/ssh/client.h"
#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"
#include "tests/platform/ssh/peer_servers.h"
#include "tests/platform/ssh/ssh_test_util.h"
#include "tests/platform/ssh/sshd_server.h"

namespace tolvan::ssh {
namespace {

using test::runSync;

enum class Peer { kSshd, kDropbear, kAsyncssh };

std::string peerName(const ::testing::TestParamInfo<Peer>& info) {
  switch (info.param) {
    case Peer::kSshd:
      return "sshd";
    case Peer::kDropbear:
      return "dropbear";
    case Peer::kAsyncssh:
      return "asyncssh";
  }
  return "unknown";
}

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kStream = 64 * kMiB;
constexpr uint64_t kServerRekeyBytes = 8 * kMiB;
// Dropbear re-keys on its own only after 1 GiB in both directions together
// (a build-time constant), so its server-started re-key needs that much.
constexpr uint64_t kDropbearRekeyStream = 520 * kMiB;

class PeersTest : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    const bool available = GetParam() == Peer::kSshd       ? test::SshdServer::available()
                           : GetParam() == Peer::kDropbear ? test::DropbearServer::available()
                                                           : test::AsyncsshServer::available();
    if (!available) GTEST_SKIP() << "server not installed (or not root)";
    signer_ = std::make_shared<Ed25519Signer>(crypto::randomBytes(32));
  }

  // `serverRekeys` makes the server re-key on its own, as often as it can be
  // told to.
  void startServer(bool serverRekeys) {
    switch (GetParam()) {
      case Peer::kSshd:
        server_ = std::make_unique<test::SshdServer>(signer_->PublicKey(),
                                                     serverRekeys ? "RekeyLimit 8M\n" : "");
        break;
      case Peer::kDropbear:
        server_ = std::make_unique<test::DropbearServer>(signer_->PublicKey(), 2 * kMiB);
        break;
      case Peer::kAsyncssh:
        server_ = std::make_unique<test::AsyncsshServer>(signer_->PublicKey(),
                                                         serverRekeys ? kServerRekeyBytes : 0);
        break;
    }
  }

  ClientConfig config() {
    ClientConfig c;
    c.transport.hostKeyCallback = pinnedHostKey(server_->ed25519HostKey());
    c.auth.user = "root";
    c.auth.methods = {publicKeyMethod({signer_})};
    return c;
  }

  std::shared_ptr<Connection> connect(ClientConfig c) {
    try {
      return runSync(io_, [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
        asio::ip::tcp::socket s(io_);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server_->port()},
                                 asio::use_awaitable);
        co_return co_await Connection::connect(std::move(s), c, "127.0.0.1");
      }());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << server_->log();
      throw;
    }
  }

  test::EchoResult echo(const std::shared_ptr<Connection>& conn, uint64_t total) {
    try {
      return runSync(io_, [&]() -> asio::awaitable<test::EchoResult> {
        auto ch = co_await conn->openSession();
        if (const auto awaited = co_await ch->exec("cat"); !awaited)
          throw std::runtime_error("exec refused");
        co_return co_await test::echoThrough(ch, total);
      }());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << server_->log();
      throw;
    }
  }

  asio::io_context io_;
  std::shared_ptr<Ed25519Signer> signer_;
  std::unique_ptr<test::SshPeer> server_;
};

TEST_P(PeersTest, ReKeysStartedByTheClientKeepEveryByte) {
  startServer(false);
  ClientConfig cfg = config();
  cfg.transport.rekeyBytes = 4 * kMiB;
  auto conn = connect(cfg);
  test::EchoResult r = echo(conn, kStream);
  EXPECT_FALSE(r.mismatch);
  EXPECT_EQ(r.received, kStream);
  // A re-key for every 4 MiB each way; half of them leave a wide margin.
  EXPECT_GE(conn->transport().keyExchanges(), 1 + kStream / (8 * kMiB));
  conn->close();
}

TEST_P(PeersTest, ReKeysStartedByTheServerKeepEveryByte) {
  startServer(true);
  ClientConfig cfg = config();
  cfg.transport.rekeyBytes = uint64_t(1) << 40;
  auto conn = connect(cfg);
  const uint64_t total = GetParam() == Peer::kDropbear ? kDropbearRekeyStream : kStream;
  test::EchoResult r = echo(conn, total);
  EXPECT_FALSE(r.mismatch);
  EXPECT_EQ(r.received, total);
  // Every re-key after the first exchange is the server's.
  EXPECT_GE(conn->transport().keyExchanges(), GetParam() == Peer::kDropbear ? 2u : 5u);
  conn->close();
}

// Our first choice, aes128-gcm, where the server has it. Debian builds
// dropbear without AES-GCM, and our aes-ctr offers only encrypt-then-MAC,
// which dropbear lacks: with it chacha20-poly1305 is what is left.
TEST_P(PeersTest, NegotiatesTheExpectedCipher) {
  startServer(false);
  auto conn = connect(config());
  const std::string want =
      GetParam() == Peer::kDropbear ? "chacha20-poly1305@openssh.com" : "aes128-gcm@openssh.com";
  const Algorithms& a = conn->transport().algorithms();
  EXPECT_EQ(a.cipherCs->name, want);
  EXPECT_EQ(a.cipherSc->name, want);
  EXPECT_EQ(a.macCs, nullptr);
  conn->close();
}

INSTANTIATE_TEST_SUITE_P(Servers, PeersTest,
                         ::testing::Values(Peer::kSshd, Peer::kDropbear, Peer::kAsyncssh),
                         peerName);

}  // namespace
}  // namespace tolvan::ssh
