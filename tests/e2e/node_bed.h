#pragma once

// The bed of the core's roads against the test node: namespaces `client` and
// `node` joined by a veth pair (the client .1 and the node .2 of the
// layout's subnet, the client's default route through the node, as its
// physical network's), the targets behind the node on its loopback
// (198.18.0.1, and whatever the layout adds), a folder of the test's own,
// and the core loaded with dlopen. The test starts the signed node under
// sshd once it knows the node's settings, then the tunnel through it.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/driver/orvix_core_library.h"
#include "testbed/netns/netns.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/signed_node.h"
#include "tests/e2e/tunnel_protocols.h"
#include "tests/support/wait_until.h"

namespace orvix::e2e {

class NodeBed : public ::testing::Test {
 protected:
  using Commands = std::vector<std::vector<std::string>>;
  struct Layout {
    const char* client;  // the namespaces' tags
    const char* node;
    std::string subnet;       // "10.82.0"
    const char* folder;       // the test folder's name, before the process id
    Commands nodeSetUp = {};  // run in the node after its addresses
  };

  explicit NodeBed(Layout layout) : layout_(std::move(layout)) {}

  void SetUp() override {
    if (!tolvan::ssh::test::NodeSshd::available() || !tolvan::testbed::haveNetAdmin())
      GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
    client_ = std::make_unique<tolvan::testbed::NetNamespace>(layout_.client);
    node_ = std::make_unique<tolvan::testbed::NetNamespace>(layout_.node);
    ASSERT_TRUE(client_->ok() && node_->ok());
    ASSERT_EQ(client_->veth("veth0", *node_, "veth1"), 0);
    for (auto& cmd : Commands{{"ip", "link", "set", "lo", "up"},
                              {"ip", "addr", "add", layout_.subnet + ".1/24", "dev", "veth0"},
                              {"ip", "link", "set", "veth0", "up"},
                              {"ip", "route", "add", "default", "via", nodeAddress()}})
      ASSERT_EQ(client_->run(cmd), 0);
    Commands node{{"ip", "link", "set", "lo", "up"},
                  {"ip", "addr", "add", "198.18.0.1/32", "dev", "lo"},
                  {"ip", "addr", "add", nodeAddress() + "/24", "dev", "veth1"},
                  {"ip", "link", "set", "veth1", "up"}};
    node.insert(node.end(), layout_.nodeSetUp.begin(), layout_.nodeSetUp.end());
    for (auto& cmd : node) ASSERT_EQ(node_->run(cmd), 0) << cmd[0];
    library_ = std::make_unique<tolvan::service::OrvixCoreLibrary>(
        std::filesystem::path(ORVIX_CORE_PATH).parent_path());
    std::string error;
    ASSERT_TRUE(library_->LoadOrvixCore(error)) << error;
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(layout_.folder) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "www");
  }
  void TearDown() override {
    stopOperation();
    testNode_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Whether the bed stands: a test's own set-up goes on only then.
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }
  std::string nodeAddress() const { return layout_.subnet + ".2"; }

  // The signed node under sshd in the node namespace, in place of the one
  // before.
  void startNode(tolvan::test::SignedNode::Extras extras = {}) {
    testNode_.reset();
    testNode_ = std::make_unique<tolvan::test::SignedNode>(ORVIX_NODE_PATH, *node_, nodeAddress(),
                                                           std::move(extras));
  }
  // A node that speaks v2 as well, with the settings `nodeConfig`.
  static tolvan::test::SignedNode::Extras orvix2Node(std::string nodeConfig = "") {
    return {.exec = ORVIX_NODE_PATH, .execArguments = {"--orvix2"}, .nodeConfig = nodeConfig};
  }

  const tolvan::service::OrvixCoreExports& core() const { return library_->exports(); }
  std::string reply(char* text) const {
    std::string out = text ? text : "";
    core().OrvixFreeString(text);
    return out;
  }
  std::string diagnostics() const { return reply(core().OrvixDiagnostics()); }

  // An owned operation id of 32 hex digits that this process has not used:
  // `prefix` (28 of them) and a count.
  static std::string freshOperation(const char* prefix) {
    static int runs = 0;
    char id[33];
    std::snprintf(id, sizeof id, "%.28s%04x", prefix, ++runs);
    return id;
  }
  // The signed features that start `road`.
  std::string roadFeatures(const tolvan::test::TunnelProtocol& road) const {
    if (road.features.empty()) return "";
    return tunnel::testing::signedFeatures(testNode_->root, "root-1", tolvan::test::kDevice,
                                           road.features);
  }

  // The core's answers to preparing and starting `id` on `adapter`. Both run
  // on a thread in the client namespace, as the service's run in the
  // computer's, so that the core's threads and sockets are made there.
  struct StartAnswers {
    std::string prepared, started;
  };
  StartAnswers prepareAndStart(const std::string& id, const std::string& features,
                               const char* adapter) const {
    StartAnswers out;
    const std::string seed = testNode_->seedBase64();
    client_->enter([&] {
      out.prepared = reply(core().OrvixPrepareStart(id.c_str(), features.c_str(), 0));
      out.started =
          reply(core().OrvixStartPrepared(id.c_str(), testNode_->envelope.c_str(), seed.c_str(),
                                          testNode_->roots.c_str(), adapter));
    });
    return out;
  }
  // The started tunnel's device up with its address, and `routes` through it.
  void routeThrough(const char* adapter,
                    const std::vector<std::string>& routes = {"198.18.0.0/15"}) const {
    Commands cmds{{"ip", "link", "set", adapter, "mtu", "1280", "up"},
                  {"ip", "addr", "add", "10.203.0.2/24", "dev", adapter}};
    for (const auto& to : routes) cmds.push_back({"ip", "route", "add", to, "dev", adapter});
    for (auto& cmd : cmds) ASSERT_EQ(client_->run(cmd), 0);
  }

  // Starts `operation_` on `road`, routes the targets through `adapter`, and
  // waits until a carrier of the road's protocol is ready.
  void startRoad(const tolvan::test::TunnelProtocol& road, const char* adapter) const {
    const auto answers = prepareAndStart(operation_, roadFeatures(road), adapter);
    ASSERT_EQ(answers.prepared, "OK");
    ASSERT_EQ(answers.started.rfind("OK carriers=", 0), 0u)
        << answers.started << "\n"
        << testNode_->sshd->log() << diagnostics();
    ASSERT_NO_FATAL_FAILURE(routeThrough(adapter));
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      return diagnostics().find(std::string("carrier ready, protocol ") + road.protocol) !=
             std::string::npos;
    })) << diagnostics();
  }

  std::unique_ptr<tolvan::testbed::NetNamespace> client_, node_;
  std::unique_ptr<tolvan::test::SignedNode> testNode_;
  std::unique_ptr<tolvan::service::OrvixCoreLibrary> library_;
  std::filesystem::path dir_;
  std::string operation_;  // stopped at the end, when set

  // Stops `operation_` once.
  void stopOperation() {
    if (library_ && library_->loaded() && !operation_.empty())
      reply(core().OrvixStopOwned(operation_.c_str()));
    operation_.clear();
  }

 private:
  Layout layout_;
};

}  // namespace orvix::e2e
