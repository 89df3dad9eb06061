// How recently the carriers heard from the node, as the loaded core reports
// it in its quality document, on each protocol: the figure grows while the
// node is silent (its namespace drops everything from the client) and falls
// back once the node answers again.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/node_bed.h"
#include "tests/support/wait_until.h"

namespace orvix {
namespace {

using namespace std::chrono_literals;
using tolvan::test::Background;

constexpr const char* kAdapter = "tvheard0";

using Road = tolvan::test::TunnelProtocol;

struct Heard {
  std::int64_t ms = 0;
  std::int64_t everyMs = 0;
  int carriers = 0;
};

class NodeHeardRoad : public e2e::NodeBed, public ::testing::WithParamInterface<Road> {
 protected:
  NodeHeardRoad()
      : NodeBed({.client = "hcli", .node = "hnod", .subnet = "10.82.0", .folder = "heard-e2e"}) {}
  void SetUp() override {
    NodeBed::SetUp();
    if (!ready()) return;
    startNode(orvix2Node());
    operation_ = freshOperation("4d4d4d4d4d4d4d4d4d4d4d4d4d4d");
    tolvan::test::writeRandomFile(dir_ / "www" / "page.bin", 64 << 10);
  }
  void TearDown() override {
    if (node_) silence(false);
    NodeBed::TearDown();
  }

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
  void start() { startRoad(GetParam(), kAdapter); }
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
