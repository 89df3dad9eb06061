// The test node's sshd against the machine it runs on: its own login name
// lives in sshd's own account list, whatever happens to the machine's.

#include "tests/platform/ssh/node_sshd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ssh/client.h"
#include "platform/ssh/crypto.h"
#include "tests/platform/ssh/ssh_test_util.h"

namespace tolvan::ssh {
namespace {

using test::NodeSshd;
using test::runSync;

// Logs in as `user` and sends a line through the node's subsystem (cat):
// what came back, or the error.
std::string echoAs(const NodeSshd& sshd, const std::shared_ptr<Ed25519Signer>& signer,
                   const std::string& user) {
  asio::io_context io;
  ClientConfig c;
  c.transport.hostKeyCallback = pinnedHostKey(sshd.hostKey());
  c.auth.user = user;
  c.auth.methods = {publicKeyMethod({signer})};
  try {
    return runSync(io, [&]() -> asio::awaitable<std::string> {
      asio::ip::tcp::socket s(io);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), sshd.port()},
                               asio::use_awaitable);
      auto conn = co_await Connection::connect(std::move(s), c, "127.0.0.1");
      auto ch = co_await conn->openSession();
      const bool accepted = co_await ch->subsystem("tolvan-orvix");
      if (!accepted) co_return "subsystem refused";
      co_await ch->write(view(std::string_view("through the node\n")));
      ch->closeWrite();
      std::string out;
      uint8_t buf[256];
      while (size_t n = co_await ch->read(buf)) out.append(reinterpret_cast<char*>(buf), n);
      co_await ch->waitClosed();
      conn->close();
      co_return out;
    }());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A user added to or removed from the machine while a bed runs: useradd and
// vipw write a new account list and rename it over /etc/passwd. The node's
// login name, which only its sshd knows, still logs in afterwards. The
// machine here is this test's own: its thread takes a mount namespace whose
// /etc is a folder of the test's, so the machine's real /etc stays untouched.
TEST(NodeSshd, ItsLoginNameOutlivesTheMachinesAccountListBeingReplaced) {
  if (!NodeSshd::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
  char made[] = "/tmp/tolvan-machine-etc-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string machine = made;
  std::thread([&] {
    std::ostringstream accounts;
    accounts << std::ifstream("/etc/passwd").rdbuf();
    const test::PrivateEtc etc = test::makePrivateEtc(machine, accounts.str());
    ASSERT_TRUE(test::usePrivateEtc(etc)) << std::strerror(errno);
    // Nothing below may touch the machine's own account list.
    struct stat seen = {};
    struct stat own = {};
    ASSERT_EQ(::stat("/etc/passwd", &seen), 0);
    ASSERT_EQ(::stat(etc.passwd().c_str(), &own), 0);
    ASSERT_TRUE(seen.st_dev == own.st_dev && seen.st_ino == own.st_ino);

    const auto signer = std::make_shared<Ed25519Signer>(crypto::randomBytes(32));
    const std::string login = "vq_bedlogin";
    test::NodeSshdOptions options;
    options.loginUser = login;
    NodeSshd sshd(signer->PublicKey(), options);
    ASSERT_EQ(echoAs(sshd, signer, login), "through the node\n") << sshd.log();

    // As shadow-utils does it: the new list beside the old, renamed over it.
    {
      std::ofstream next("/etc/passwd+");
      next << accounts.str() << "tolvan-bed-added:x:61990:61990::/nonexistent:/usr/sbin/nologin\n";
    }
    ASSERT_EQ(std::rename("/etc/passwd+", "/etc/passwd"), 0) << std::strerror(errno);
    std::ostringstream replaced;
    replaced << std::ifstream("/etc/passwd").rdbuf();
    ASSERT_NE(replaced.str().find("tolvan-bed-added:"), std::string::npos);

    EXPECT_EQ(echoAs(sshd, signer, login), "through the node\n") << sshd.log();
    EXPECT_EQ(sshd.log().find("Invalid user"), std::string::npos) << sshd.log();
  }).join();
  test::removeFolderWithPrivateEtc(machine);
}

}  // namespace
}  // namespace tolvan::ssh
