// The client against OpenSSH's own sshd on loopback.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ssh/client.h"
#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"
#include "tests/platform/ssh/ssh_test_util.h"
#include "tests/platform/ssh/sshd_server.h"
#include "tests/support/sanitizers.h"

namespace tolvan::ssh {
namespace {

using test::runSync;
using test::SshdServer;

// Drives the SSH client against a real sshd that the fixture starts anew for each test. SetUp
// creates a random user key and a server that is given its public half; config() needs both, since
// it pins the server's host key and logs in with that signer. A test adjusts the config, connects
// over loopback, then runs commands, subsystems or echo streams on channels of that connection.
// The client side runs as coroutines on io_, which runSync drives until the given one has
// finished, so test bodies read as plain sequential code.
class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets a null server_.
    if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    signer_ = std::make_shared<Ed25519Signer>(crypto::randomBytes(32));
    server_ = std::make_unique<SshdServer>(signer_->PublicKey());
  }

  // hostKeyType picks which of the server's keys is pinned, not which one is negotiated; a test
  // that pins another type also narrows hostKeyAlgorithms to match.
  ClientConfig config(const std::string& hostKeyType = "ed25519") {
    ClientConfig c;
    c.transport.hostKeyCallback = pinnedHostKey(server_->hostKey(hostKeyType));
    c.auth.user = "root";
    c.auth.methods = {publicKeyMethod({signer_})};
    c.auth.bannerCallback = [this](std::string_view b) { banners_.emplace_back(b); };
    return c;
  }

  // The config is taken by value because a coroutine's frame must own it: a reference could dangle
  // once the caller's expression ends.
  asio::awaitable<std::shared_ptr<Connection>> connect(ClientConfig c) {
    asio::ip::tcp::socket s(io_);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server_->port()},
                             asio::use_awaitable);
    co_return co_await Connection::connect(std::move(s), std::move(c), "127.0.0.1");
  }

  // For tests that expect success: a failure is recorded with the server's log, then rethrown so
  // that the test body stops instead of going on without a connection.
  std::shared_ptr<Connection> connectSync(ClientConfig c) {
    try {
      return runSync(io_, connect(std::move(c)));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << server_->log();
      throw;
    }
  }

  // Runs `command`, returns its stdout; stderr and the exit status go to the
  // out parameters.
  static asio::awaitable<std::string> runCommand(std::shared_ptr<Connection> conn,
                                                 std::string command, std::string* err,
                                                 std::optional<uint32_t>* status) {
    auto ch = co_await conn->openSession();
    if (const auto awaited = co_await ch->exec(command); !awaited)
      throw std::runtime_error("exec refused");
    // Ends the command's stdin, so one that reads until end of file can finish.
    ch->closeWrite();
    std::string out;
    uint8_t buf[65536];
    while (size_t n = co_await ch->read(buf)) out.append(reinterpret_cast<char*>(buf), n);
    while (size_t n = co_await ch->readStderr(buf))
      if (err) err->append(reinterpret_cast<char*>(buf), n);
    // The exit status is a separate channel message that may arrive after the end of output, so it
    // is read only once the channel has closed.
    co_await ch->waitClosed();
    *status = ch->exitStatus();
    co_return out;
  }

  // Declared first and so destroyed last, after the other members.
  asio::io_context io_;
  std::shared_ptr<Ed25519Signer> signer_;
  std::unique_ptr<SshdServer> server_;
  std::vector<std::string> banners_;
};

TEST_F(SshdTest, LogsInAndRunsACommandWithEachCipher) {
  struct Case {
    std::string cipher, mac;
  };
  // The GCM and ChaCha20 ciphers authenticate by themselves, so their MAC is empty and the config
  // keeps its default list; the CTR ciphers need one named.
  std::vector<Case> cases = {{"aes128-gcm@openssh.com", ""},
                             {"aes256-gcm@openssh.com", ""},
                             {"chacha20-poly1305@openssh.com", ""},
                             {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                             {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.mac);
    ClientConfig cfg = config();
    // With a single name on offer, the handshake can't fall back to another cipher.
    cfg.transport.ciphers = {c.cipher};
    if (!c.mac.empty()) cfg.transport.macs = {c.mac};
    auto conn = connectSync(cfg);
    EXPECT_EQ(conn->transport().algorithms().cipherCs->name, c.cipher);
    EXPECT_TRUE(conn->transport().strictKex());
    std::optional<uint32_t> status;
    EXPECT_EQ(runSync(io_, runCommand(conn, "hello", nullptr, &status)), "hello\n");
    EXPECT_EQ(status, 0u);
    conn->close();
  }
  // banners_ gathers across all five logins; only the first entry's text is compared.
  EXPECT_FALSE(banners_.empty());
  EXPECT_EQ(banners_.front(), "tolvan test banner\n");
}

TEST_F(SshdTest, VerifiesEachHostKeyTypeAndKeyExchange) {
  struct Case {
    std::string hostKeyAlg, keyFile, kex;
  };
  // Both RSA rows use the same key file and differ in the signature hash.
  std::vector<Case> cases = {{"ssh-ed25519", "ed25519", "curve25519-sha256"},
                             {"ecdsa-sha2-nistp256", "ecdsa", "curve25519-sha256@libssh.org"},
                             {"rsa-sha2-512", "rsa", "ecdh-sha2-nistp256"},
                             {"rsa-sha2-256", "rsa", "curve25519-sha256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostKeyAlg + " " + c.kex);
    ClientConfig cfg = config(c.keyFile);
    cfg.transport.hostKeyAlgorithms = {c.hostKeyAlg};
    cfg.transport.kexAlgorithms = {c.kex};
    auto conn = connectSync(cfg);
    EXPECT_EQ(conn->transport().algorithms().hostKey, c.hostKeyAlg);
    EXPECT_EQ(conn->transport().algorithms().kex, c.kex);
    // The session id is the hash of the first key exchange, and all four methods here use SHA-256,
    // hence 32 bytes.
    EXPECT_EQ(conn->sessionId().size(), 32u);
    conn->close();
  }
}

TEST_F(SshdTest, RefusesAWrongHostKey) {
  ClientConfig cfg = config();
  // The pin is a real key of this server, but of another type than the one it should present. This
  // holds only while the default negotiation doesn't settle on ECDSA.
  cfg.transport.hostKeyCallback = pinnedHostKey(server_->hostKey("ecdsa"));
  try {
    // Calls connect directly, because connectSync would record the expected error as a test
    // failure.
    runSync(io_, connect(cfg));
    FAIL() << "connected despite a wrong host key";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kHostKey);
    EXPECT_NE(std::string(e.what()).find("SHA256:"), std::string::npos);
  }
}

TEST_F(SshdTest, RefusesAnUnknownUserKey) {
  ClientConfig cfg = config();
  // The host key pin stays correct, so the handshake passes and the refusal comes from user
  // authentication.
  cfg.auth.methods = {publicKeyMethod({std::make_shared<Ed25519Signer>(crypto::randomBytes(32))})};
  try {
    runSync(io_, connect(cfg));
    FAIL() << "logged in with an unknown key";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kAuth);
  }
}

TEST_F(SshdTest, ReportsExitStatusesAndDrainsStderr) {
  auto conn = connectSync(config());
  // Each code runs on a new channel of the same connection, so an ended command must leave the
  // connection usable.
  for (uint32_t code : {0u, 75u, 126u}) {
    std::optional<uint32_t> status;
    runSync(io_, runCommand(conn, "exit " + std::to_string(code), nullptr, &status));
    EXPECT_EQ(status, code);
  }
  // 300 kB of stderr: more than sshd's default window of ours would hold if
  // stderr were not credited back.
  std::string err;
  std::optional<uint32_t> status;
  // runCommand reads stderr only after stdout has ended, so all 300000 bytes have to arrive while
  // nobody is reading them.
  std::string out = runSync(io_, runCommand(conn, "stderr", &err, &status));
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, std::string(300000, 'e'));
  EXPECT_EQ(status, 3u);
  conn->close();
}

TEST_F(SshdTest, RunsASubsystemAndManyChannelsOnOneConnection) {
  auto conn = connectSync(config());
  constexpr int kChannels = 8;
  std::vector<std::string> got(kChannels);
  auto echo = [&](int i) -> asio::awaitable<void> {
    auto ch = co_await conn->openSession();
    EXPECT_TRUE(co_await ch->subsystem("tolvan-test"));
    // Length and letter both depend on i, from 100000 times 'a' to 107000 times 'h', so data
    // delivered to the wrong channel shows up in the comparison.
    std::string msg(100000 + i * 1000, char('a' + i));
    co_await ch->write(view(msg));
    ch->closeWrite();
    uint8_t buf[8192];
    while (size_t n = co_await ch->read(buf)) got[i].append(reinterpret_cast<char*>(buf), n);
    co_await ch->waitClosed();
  };
  runSync(io_, [&]() -> asio::awaitable<void> {
    int done = 0;
    // Never expires; it serves as an event that the last channel to finish fires by cancelling it.
    asio::steady_timer all(io_, asio::steady_timer::time_point::max());
    for (int i = 0; i < kChannels; ++i)
      asio::co_spawn(io_, echo(i), [&](std::exception_ptr e) {
        // A failed channel still counts below, so the wait ends even when some of them throw.
        if (e) ADD_FAILURE() << "channel failed";
        if (++done == kChannels) all.cancel();
      });
    co_await all.async_wait(kAsTuple);
  }());
  for (int i = 0; i < kChannels; ++i)
    EXPECT_EQ(got[i], std::string(100000 + i * 1000, char('a' + i))) << i;
  // Closed channels must have left the connection's table.
  EXPECT_EQ(conn->channelCount(), 0u);
  conn->close();
}

TEST_F(SshdTest, RefusesAnUnknownSubsystem) {
  auto conn = connectSync(config());
  bool ok = runSync(io_, [&]() -> asio::awaitable<bool> {
    auto ch = co_await conn->openSession();
    co_return co_await ch->subsystem("no-such-subsystem");
  }());
  EXPECT_FALSE(ok);
  conn->close();
}

// 1 GiB each way through cat, byte-exact, with re-keys in the middle. Under
// AddressSanitizer an eighth of it, to keep the run short.
#if TOLVAN_ASAN
constexpr uint64_t kTotal = uint64_t(1) << 27;
#else
constexpr uint64_t kTotal = uint64_t(1) << 30;
#endif

TEST_F(SshdTest, MovesOneGibibyteBothWaysAcrossReKeys) {
  ClientConfig cfg = config();
  // A quarter of the total gives four re-keys in one direction, for example 1 GiB / 256 MiB; with
  // the first exchange that makes the five expected below. The ratio is the same for the smaller
  // total.
  cfg.transport.rekeyBytes = kTotal / 4;
  auto conn = connectSync(cfg);
  test::EchoResult r = runSync(io_, [&]() -> asio::awaitable<test::EchoResult> {
    auto ch = co_await conn->openSession();
    EXPECT_TRUE(co_await ch->exec("cat"));
    co_return co_await test::echoThrough(ch, kTotal);
  }());
  EXPECT_FALSE(r.mismatch);
  EXPECT_EQ(r.received, kTotal);
  EXPECT_GE(conn->transport().keyExchanges(), 5u);
  conn->close();
}

// Re-keys come by packet count too, with the byte limit out of reach.
TEST_F(SshdTest, ReKeysByPacketCount) {
  ClientConfig cfg = config();
  // 1 TiB, far beyond the 16 MiB sent, so only the packet count can trigger a re-key.
  cfg.transport.rekeyBytes = uint64_t(1) << 40;
  cfg.transport.rekeyPackets = 100;
  auto conn = connectSync(cfg);
  constexpr uint64_t kBytes = 16 << 20;
  test::EchoResult r = runSync(io_, [&]() -> asio::awaitable<test::EchoResult> {
    auto ch = co_await conn->openSession();
    EXPECT_TRUE(co_await ch->exec("cat"));
    co_return co_await test::echoThrough(ch, kBytes);
  }());
  EXPECT_FALSE(r.mismatch);
  EXPECT_EQ(r.received, kBytes);
  // 16 MiB in packets of at most 32 KiB is 512 packets or more each way:
  // five re-keys or more by our sending alone.
  EXPECT_GE(conn->transport().keyExchanges(), 5u);
  conn->close();
}

}  // namespace
}  // namespace tolvan::ssh
