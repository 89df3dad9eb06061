// A computer with two links: its default route leaves by one, whose far end
// knows nothing of the node, and the node sits behind the other, reached by
// a route of its own. The core, loaded as the service loads it, brings the
// tunnel up over the second link; the kernel's own clients reach a target
// behind the node through it; and every carrier's socket is bound to the
// second link with its address, as the kernel's socket table shows.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/driver/orvix_core_library.h"
#include "testbed/netns/netns.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/signed_node.h"
#include "tests/support/wait_until.h"

namespace orvix {
namespace {

using tolvan::ssh::test::NodeSshd;
using tolvan::testbed::NetNamespace;
namespace fs = std::filesystem;

constexpr const char* kOperation = "5a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr const char* kAdapter = "tvlink0";
constexpr const char* kNode = "172.30.5.1";

class SecondLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeSshd::available() || !tolvan::testbed::haveNetAdmin())
      GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
    client_ = std::make_unique<NetNamespace>("slc");
    wan_ = std::make_unique<NetNamespace>("slw");
    node_ = std::make_unique<NetNamespace>("sln");
    ASSERT_TRUE(client_->ok() && wan_->ok() && node_->ok());
    ASSERT_EQ(client_->veth("veth0", *wan_, "veth1"), 0);
    ASSERT_EQ(client_->veth("veth2", *node_, "veth3"), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.79.0.1/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"},
             {"ip", "route", "add", "default", "via", "10.79.0.2"},
             {"ip", "addr", "add", "10.81.0.1/24", "dev", "veth2"},
             {"ip", "link", "set", "veth2", "up"},
             {"ip", "route", "add", "172.30.5.0/24", "via", "10.81.0.2", "dev", "veth2"}})
      ASSERT_EQ(client_->run(cmd), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.79.0.2/24", "dev", "veth1"},
             {"ip", "link", "set", "veth1", "up"}})
      ASSERT_EQ(wan_->run(cmd), 0);
    // The node answers the second link's addresses only.
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", std::string(kNode) + "/32", "dev", "lo"},
             {"ip", "addr", "add", "198.18.0.1/32", "dev", "lo"},
             {"ip", "addr", "add", "10.81.0.2/24", "dev", "veth3"},
             {"ip", "link", "set", "veth3", "up"}})
      ASSERT_EQ(node_->run(cmd), 0);

    testNode_ = std::make_unique<tolvan::test::SignedNode>(ORVIX_NODE_PATH, *node_, kNode);
    library_ = std::make_unique<tolvan::service::OrvixCoreLibrary>(
        fs::path(ORVIX_CORE_PATH).parent_path());
    std::string error;
    ASSERT_TRUE(library_->LoadOrvixCore(error)) << error;
    dir_ = fs::temp_directory_path() / ("second-link-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
  }
  void TearDown() override {
    if (library_ && library_->loaded()) reply(core().OrvixStopOwned(kOperation));
    testNode_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  const tolvan::service::OrvixCoreExports& core() const { return library_->exports(); }
  std::string reply(char* text) const {
    std::string out = text ? text : "";
    core().OrvixFreeString(text);
    return out;
  }
  int curl(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"curl", "-s", "--noproxy", "*"};
    args.insert(args.end(), extra.begin(), extra.end());
    return client_->run(args);
  }
  // The local ends of the client's established TCP connections to the node,
  // as the kernel's socket table shows them ("address%device:port" for a
  // socket bound to a device).
  std::vector<std::string> carrierLocalEnds() const {
    std::string out;
    client_->run({"ss", "-tnH", "state", "established", "dst", kNode}, &out);
    std::vector<std::string> ends;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string recvQ, sendQ, local;
      if (fields >> recvQ >> sendQ >> local) ends.push_back(local);
    }
    return ends;
  }

  std::unique_ptr<NetNamespace> client_, wan_, node_;
  std::unique_ptr<tolvan::test::SignedNode> testNode_;
  std::unique_ptr<tolvan::service::OrvixCoreLibrary> library_;
  fs::path dir_;
};

TEST_F(SecondLinkTest, TheTunnelComesUpAndCarriesOverTheLinkTheNodeIsBehind) {
  const std::vector<char> data = tolvan::test::writeRandomFile(dir_ / "www" / "body.bin", 1 << 20);
  tolvan::test::Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind",
                                         "198.18.0.1", "--directory", (dir_ / "www").string()});
  std::string prepared, started;
  const std::string seed = testNode_->seedBase64();
  // The core's threads and sockets are made in the client namespace, as the
  // service's are in the computer's.
  client_->enter([&] {
    prepared = reply(core().OrvixPrepareStart(kOperation, "", 0));
    started = reply(core().OrvixStartPrepared(kOperation, testNode_->envelope.c_str(), seed.c_str(),
                                              testNode_->roots.c_str(), kAdapter));
  });
  ASSERT_EQ(prepared, "OK");
  ASSERT_EQ(started.rfind(std::string("OK carriers=") + kNode, 0), 0u)
      << started << "\n"
      << testNode_->sshd->log() << reply(core().OrvixDiagnostics());
  // The tunnel's capture, as the service sets it: the node's own route is
  // narrower than the halves, so later carriers still find it.
  for (auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", kAdapter, "mtu", "1280", "up"},
           {"ip", "addr", "add", "10.203.0.2/24", "dev", kAdapter},
           {"ip", "route", "add", "0.0.0.0/1", "dev", kAdapter},
           {"ip", "route", "add", "128.0.0.0/1", "dev", kAdapter}})
    ASSERT_EQ(client_->run(cmd), 0);
  EXPECT_EQ(core().OrvixState(), 2);

  // The server needs a moment to listen.
  const std::string got = (dir_ / "got.bin").string();
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    return curl({"-f", "--max-time", "10", "-o", got, "http://198.18.0.1:8080/body.bin"}) == 0;
  })) << reply(core().OrvixDiagnostics())
      << testNode_->sshd->nodeLog();
  EXPECT_TRUE(tolvan::test::readFile(got) == data) << "the body differs";

  const auto ends = carrierLocalEnds();
  ASSERT_FALSE(ends.empty()) << "no carrier to the node is established";
  for (const auto& end : ends) EXPECT_EQ(end.rfind("10.81.0.1%veth2:", 0), 0u) << end;

  ASSERT_EQ(reply(core().OrvixStopOwned(kOperation)).rfind("OK", 0), 0u);
  EXPECT_EQ(core().OrvixState(), 0);
}

}  // namespace
}  // namespace orvix
