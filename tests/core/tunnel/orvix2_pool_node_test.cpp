// The v2 pool against the test node behind sshd: a session the node loses
// is rebuilt, counted, and shown in the pool's status; a flow dialled with
// the name it was meant for reaches its target carrying that name.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/tunnel/orvix2_pool.h"
#include "platform/ssh/crypto.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/wait_until.h"

namespace orvix::tunnel {
namespace {

using tolvan::ssh::test::NodeSshd;
using tolvan::ssh::test::NodeSshdOptions;

TEST(Orvix2PoolNode, ASessionTheNodeLostIsRebuiltAndCounted) {
  if (!NodeSshd::available()) GTEST_SKIP() << "needs root and sshd";
  auto signer = std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
  // The node forgets its first session half a second after authorizing it.
  NodeSshd sshd(signer->PublicKey(), NodeSshdOptions{.program = ORVIX_NODE_PATH,
                                                     .nodeConfig = "orvix2_lose_session_ms=500\n",
                                                     .hub = true,
                                                     .execProgram = ORVIX_NODE_PATH,
                                                     .execArguments = {"--orvix2"}});
  protocol::SSHConfig base;
  base.Address = sshd.address();
  base.User = "root";
  base.Signer = signer;
  base.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd.hostKey());
  orvix2::ClientConfig cfg = orvix2PoolConfig(*carrierPlan::New(base), protocol::Profile{});
  cfg.Carriers = 2;
  auto made = orvix2Pool::New(Context::Background(), cfg);
  ASSERT_TRUE(made) << made.error().message() << "\n" << sshd.nodeLog();
  auto pool = made.value();
  EXPECT_EQ(pool->Status().find("sessions_rebuilt"), std::string::npos) << pool->Status();
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    return pool->sessionsRebuilt() == 1 && pool->Count() == 2;
  })) << pool->Status()
      << "\n"
      << sshd.nodeLog();
  const std::string status = pool->Status();
  EXPECT_EQ(status.rfind("ORVIX/2 2/2 ", 0), 0u) << status;
  EXPECT_NE(status.find(" sessions_rebuilt=1"), std::string::npos) << status;
  EXPECT_FALSE(pool->Done().Done());
  EXPECT_TRUE(pool->CanReconnect());
  pool->Close();
  EXPECT_TRUE(pool->Done().Done());
}

TEST(Orvix2PoolNode, ARoutedFlowReachesItsTargetWithItsName) {
  if (!NodeSshd::available()) GTEST_SKIP() << "needs root and sshd";
  auto signer = std::make_shared<tolvan::ssh::Ed25519Signer>(tolvan::ssh::crypto::randomBytes(32));
  NodeSshd sshd(signer->PublicKey(), NodeSshdOptions{.program = ORVIX_NODE_PATH,
                                                     .hub = true,
                                                     .execProgram = ORVIX_NODE_PATH,
                                                     .execArguments = {"--orvix2"}});
  // The target: a listener the node reaches on loopback.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));

  protocol::SSHConfig base;
  base.Address = sshd.address();
  base.User = "root";
  base.Signer = signer;
  base.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd.hostKey());
  // A profile with a routing plan: its revision lets flows carry names.
  protocol::Profile profile;
  profile.Routing = protocol::split::Plan{};
  profile.Routing->revision = 7;
  orvix2::ClientConfig cfg = orvix2PoolConfig(*carrierPlan::New(base), profile);
  cfg.Carriers = 2;
  auto made = orvix2Pool::New(Context::Background(), cfg);
  ASSERT_TRUE(made) << made.error().message() << "\n" << sshd.nodeLog();
  auto pool = made.value();

  auto conn = pool->DialRoutedIP(Context::Background(), "tcp", target, "www.routed.example");
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << sshd.nodeLog();
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  const std::string hello = "hello";
  ASSERT_TRUE(conn.value()->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
  char got[5] = {};
  ASSERT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), hello);
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return sshd.nodeLog().find("routing domain www.routed.example " + target) != std::string::npos;
  })) << sshd.nodeLog();
  // A bad address is refused as the plain dial refuses it.
  EXPECT_FALSE(pool->DialRoutedIP(Context::Background(), "tcp", "no-port", "www.routed.example"));
  conn.value()->Close();
  ::close(peer);
  ::close(listener);
  pool->Close();
}

}  // namespace
}  // namespace orvix::tunnel
