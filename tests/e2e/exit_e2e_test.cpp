// A caller that ends a tunnel after its node went, as a service or a
// benchmark that fails half-way does: the node and both namespaces go
// first, then the tunnel is stopped, or the process exits with it up. Both
// end with the process's own status. The core stops the tunnel as the
// process exits; that teardown once logged through a logger the exit had
// already destroyed, and the process died of it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "service/driver/orvix_core_library.h"
#include "testbed/netns/netns.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/signed_node.h"
#include "tests/support/sanitizers.h"
#include "tests/support/wait_until.h"

namespace orvix {
namespace {

using tolvan::testbed::NetNamespace;

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    n += !e.path().empty();
  return n;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(2);
}

// Starts a v2 tunnel to the test node, takes the node and the namespaces
// away and exits with status 0, after stopping the tunnel or with it up.
[[noreturn]] void endWithTheNodeGone(bool stopFirst) {
  auto client = std::make_unique<NetNamespace>("xcli");
  auto node = std::make_unique<NetNamespace>("xnod");
  if (!client->ok() || !node->ok() || client->veth("veth0", *node, "veth1") != 0)
    fail("namespaces");
  for (auto& cmd :
       std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                             {"ip", "addr", "add", "10.79.0.1/24", "dev", "veth0"},
                                             {"ip", "link", "set", "veth0", "up"},
                                             {"ip", "route", "add", "default", "via", "10.79.0.2"}})
    if (client->run(cmd) != 0) fail("client set-up");
  for (auto& cmd :
       std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                             {"ip", "addr", "add", "10.79.0.2/24", "dev", "veth1"},
                                             {"ip", "link", "set", "veth1", "up"}})
    if (node->run(cmd) != 0) fail("node set-up");
  auto testNode = std::make_unique<tolvan::test::SignedNode>(
      ORVIX_NODE_PATH, *node, "10.79.0.2",
      tolvan::test::SignedNode::Extras{.exec = ORVIX_NODE_PATH, .execArguments = {"--orvix2"}});
  tolvan::service::OrvixCoreLibrary library(std::filesystem::path(ORVIX_CORE_PATH).parent_path());
  std::string error;
  if (!library.LoadOrvixCore(error)) fail(error);
  const auto& core = library.exports();
  auto reply = [&](char* text) {
    std::string out = text ? text : "";
    core.OrvixFreeString(text);
    return out;
  };
  const char* id = "5a5b5c5d5e5f50515253545556575859";
  const std::string grant =
      tunnel::testing::signedFeatures(testNode->root, "root-1", tolvan::test::kDevice, {"v2"});
  const std::string seed = testNode->seedBase64();
  [[maybe_unused]] const size_t threads = threadCount();
  std::string prepared, started;
  client->enter([&] {
    prepared = reply(core.OrvixPrepareStart(id, grant.c_str(), 0));
    started = reply(core.OrvixStartPrepared(id, testNode->envelope.c_str(), seed.c_str(),
                                            testNode->roots.c_str(), "tvexit0"));
  });
  if (prepared != "OK" || started.rfind("OK ", 0) != 0)
    fail("start: " + prepared + " " + started + "\n" + reply(core.OrvixDiagnostics()));
  if (reply(core.OrvixDiagnostics()).find("protocol ORVIX/2") == std::string::npos)
    fail("not on ORVIX/2:\n" + reply(core.OrvixDiagnostics()));
  testNode.reset();
  node.reset();
  client.reset();
  if (stopFirst) {
    if (reply(core.OrvixStopOwned(id)).rfind("OK", 0) != 0) fail("stop");
    // The tunnel's threads wind down on their own once the stop has returned;
    // the core's deadline timer stays for the process. ThreadSanitizer starts
    // threads of its own meanwhile, which this count cannot tell apart.
#if !TOLVAN_TSAN
    if (!tolvan::test::waitUntil([&] { return threadCount() <= threads + 1; }))
      fail("threads left after the stop: " + std::to_string(threadCount() - threads - 1));
#endif
  }
  std::exit(0);
}

TEST(ExitWithTheTunnelUp, AStopAfterTheNodeWentOrTheExitItselfEndsItCleanly) {
  if (!tolvan::ssh::test::NodeSshd::available() || !tolvan::testbed::haveNetAdmin())
    GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
  EXPECT_EXIT(endWithTheNodeGone(true), ::testing::ExitedWithCode(0), "") << "stopped first";
#if TOLVAN_ASAN || TOLVAN_TSAN
  // The tunnel's threads still run while the process exits: their memory
  // is a leak and their work a race to the sanitizer.
  GTEST_SKIP() << "the exit with the tunnel up runs in plain builds";
#else
  EXPECT_EXIT(endWithTheNodeGone(false), ::testing::ExitedWithCode(0), "") << "exit with it up";
#endif
}

}  // namespace
}  // namespace orvix
