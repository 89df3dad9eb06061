// How recently the carriers heard from the node, as the loaded core reports
// it in its quality document, on each protocol: the figure grows while the
// node is silent (its namespace drops everything from the client) and falls
// back once the node answers again.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/driver/orvix_core_library.h"
#include "testbed/netns/netns.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/signed_node.h"
#include "tests/e2e/tunnel_protocols.h"
#include "tests/support/wait_until.h"

namespace orvix {
namespace {

using namespace std::chrono_literals;
using tolvan::test::Background;
using tolvan::testbed::NetNamespace;
namespace fs = std::filesystem;

constexpr const char* kAdapter = "tvheard0";

using Road = tolvan::test::TunnelProtocol;

struct Heard {
  std::int64_t ms = 0;
  std::int64_t everyMs = 0;
  int carriers = 0;
};

class NodeHeardRoad : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (!tolvan::ssh::test::NodeSshd::available() || !tolvan::testbed::haveNetAdmin())
      GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
    client_ = std::make_unique<NetNamespace>("hcli");
    node_ = std::make_unique<NetNamespace>("hnod");
    ASSERT_TRUE(client_->ok() && node_->ok());
    ASSERT_EQ(client_->veth("veth0", *node_, "veth1"), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.82.0.1/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"},
             {"ip", "route", "add", "default", "via", "10.82.0.2"}})
      ASSERT_EQ(client_->run(cmd), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "198.18.0.1/32", "dev", "lo"},
             {"ip", "addr", "add", "10.82.0.2/24", "dev", "veth1"},
             {"ip", "link", "set", "veth1", "up"}})
      ASSERT_EQ(node_->run(cmd), 0);
    testNode_ = std::make_unique<tolvan::test::SignedNode>(
        ORVIX_NODE_PATH, *node_, "10.82.0.2",
        tolvan::test::SignedNode::Extras{.exec = ORVIX_NODE_PATH, .execArguments = {"--orvix2"}});
    library_ =
        std::make_unique<tolvan::runner::OrvixCoreLibrary>(fs::path(ORVIX_CORE_PATH).parent_path());
    std::string error;
    ASSERT_TRUE(library_->LoadOrvixCore(error)) << error;
    static int runs = 0;
    char id[33];
    std::snprintf(id, sizeof id, "4d4d4d4d4d4d4d4d4d4d4d4d4d4d%04x", ++runs);
    operation_ = id;
    dir_ = fs::temp_directory_path() / ("heard-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
    tolvan::test::writeRandomFile(dir_ / "www" / "page.bin", 64 << 10);
  }
  void TearDown() override {
    if (node_) silence(false);
    if (library_ && library_->loaded()) reply(core().OrvixStopOwned(operation_.c_str()));
    testNode_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  const tolvan::runner::OrvixCoreExports& core() const { return library_->exports(); }
  std::string reply(char* text) const {
    std::string out = text ? text : "";
    core().OrvixFreeString(text);
    return out;
  }
  std::string diagnostics() const { return reply(core().OrvixDiagnostics()); }
  std::string quality() const { return reply(core().OrvixQualityMetrics()); }
  // The figures of the quality document; none while it has no heard_ms.
  std::optional<Heard> heard() const {
    const auto doc = nlohmann::json::parse(quality(), nullptr, false);
    if (!doc.is_object() || !doc.contains("heard_ms")) return std::nullopt;
    Heard h;
    h.ms = doc["heard_ms"].get<std::int64_t>();
    h.everyMs = doc.value("heard_every_ms", std::int64_t{0});
    h.carriers = doc.value("carriers", 0);
    return h;
  }
  bool fetch() const {
    return client_->run({"curl", "-s", "-f", "--noproxy", "*", "--max-time", "5", "-o",
                         (dir_ / "got.bin").string(), "http://198.18.0.1:8080/page.bin"}) == 0;
  }
  // The node's namespace drops, or stops dropping, all that the client sends.
  void silence(bool on) const {
    if (on) {
      ASSERT_EQ(node_->run({"sh", "-c",
                            "nft add table inet heard && nft add chain inet heard in "
                            "'{ type filter hook input priority 0; }' && "
                            "nft add rule inet heard in iifname veth1 drop"}),
                0);
    } else {
      node_->run({"sh", "-c", "nft delete table inet heard 2>/dev/null || true"});
    }
  }
  void start() {
    const Road& road = GetParam();
    const std::string features = road.features.empty() ? std::string()
                                                       : tunnel::testing::signedFeatures(
                                                             testNode_->root, "root-1",
                                                             tolvan::test::kDevice, road.features);
    std::string prepared, started;
    const std::string seed = testNode_->seedBase64();
    client_->enter([&] {
      prepared = reply(core().OrvixPrepareStart(operation_.c_str(), features.c_str(), 0));
      started = reply(core().OrvixStartPrepared(operation_.c_str(), testNode_->envelope.c_str(),
                                                seed.c_str(), testNode_->roots.c_str(), kAdapter));
    });
    ASSERT_EQ(prepared, "OK");
    ASSERT_EQ(started.rfind("OK carriers=", 0), 0u) << started << "\n"
                                                    << testNode_->sshd->log() << diagnostics();
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", kAdapter, "mtu", "1280", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", kAdapter},
             {"ip", "route", "add", "198.18.0.0/15", "dev", kAdapter}})
      ASSERT_EQ(client_->run(cmd), 0);
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      return diagnostics().find(std::string("carrier ready, protocol ") + road.protocol) !=
             std::string::npos;
    })) << diagnostics();
  }

  std::unique_ptr<NetNamespace> client_, node_;
  std::unique_ptr<tolvan::test::SignedNode> testNode_;
  std::unique_ptr<tolvan::runner::OrvixCoreLibrary> library_;
  fs::path dir_;
  std::string operation_;
};

TEST_P(NodeHeardRoad, TheAgeGrowsWhileTheNodeIsSilentAndFallsOnceItAnswers) {
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return fetch(); })) << diagnostics();
  // A fetch the node just answered.
  const auto fresh = heard();
  ASSERT_TRUE(fresh) << quality();
  EXPECT_LT(fresh->ms, 3000) << quality();
  EXPECT_GT(fresh->everyMs, 0) << "an idle carrier's cadence is reported";

  ASSERT_NO_FATAL_FAILURE(silence(true));
  // Past a v1 carrier's ping and its unanswered wait, so that carriers are
  // lost and redialled meanwhile; the age counts from the node's last word
  // through all of that and never goes back. Answers already on their way
  // when the drop began are the node's word too: the watch starts a second
  // in, far beyond this path's round trip.
  std::vector<std::int64_t> seen;
  const bool grew = tolvan::test::waitUntil(
      [&] {
        const auto h = heard();
        if (h && h->ms >= 1000) seen.push_back(h->ms);
        return h && h->ms >= 12000;
      },
      60s);
  ASSERT_TRUE(grew) << quality() << "\n" << diagnostics();
  for (std::size_t i = 1; i < seen.size(); ++i)
    ASSERT_GE(seen[i] + 5, seen[i - 1]) << "the age went back while the node was silent";

  silence(false);
  // Traffic makes the carriers ask the node; its answer resets the age.
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return fetch(); }, 60s)) << diagnostics();
  const auto answered = heard();
  ASSERT_TRUE(answered) << quality();
  EXPECT_LT(answered->ms, 3000) << quality();
  EXPECT_GT(answered->carriers, 0) << quality();
}

INSTANTIATE_TEST_SUITE_P(Protocols, NodeHeardRoad,
                         ::testing::ValuesIn(tolvan::test::kTunnelProtocols),
                         tolvan::test::tunnelProtocolCase);

}  // namespace
}  // namespace orvix
