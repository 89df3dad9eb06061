// The v2 pool against the test node behind sshd: a session the node loses
// is rebuilt, counted, and shown in the pool's status.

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

}  // namespace
}  // namespace orvix::tunnel
