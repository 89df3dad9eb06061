// The flow classifier on a clock the tests move: interactive ports, learned
// bulk destinations, history expiry, host names and its bounds.

#include <gtest/gtest.h>

#include "core/protocol/flowclassify/classifier.h"

namespace orvix::flowclassify {
namespace {

using namespace std::chrono_literals;

const auto kAddr = protocol::IPAddr::Parse("198.51.100.9");
constexpr std::uint64_t kMiB = 1048576;

struct bed {
  Classifier c{Config{.LearnedBurstWindow = 100ms, .BurstThreshold = -1}};
  Time t = Time{} + 1000h;
  Decision open(std::uint16_t port = 443, std::string_view host = "cdn.example") {
    return c.OnFlowOpen(kAddr, port, host, t);
  }
  // One earlier flow to the destination carried a whole MiB and closed.
  void learnBulk(std::uint16_t port = 443) {
    const auto d = open(port);
    c.OnFlowBytes(d.ID, 0, kMiB, t);
    c.OnFlowClose(d.ID, t);
    t += 1s;
  }
};

TEST(FlowClassifier, NewDestinationsAndInteractivePortsStayOnU2) {
  bed b;
  const auto first = b.open();
  EXPECT_EQ(first.Reason, "default");
  EXPECT_EQ(first.engine, Engine::U2);
  EXPECT_EQ(first.Group, 1);
  EXPECT_EQ(first.ID, 1u);
  for (std::uint16_t port : {22, 53, 853, 993, 5222, 5223}) {
    bed h;
    h.learnBulk(port);
    const auto a = h.open(port);
    h.t += 50ms;
    const auto d = h.open(port);
    EXPECT_EQ(d.Reason, "interactive-hint") << port;
    EXPECT_EQ(d.engine, Engine::U2) << port;
    EXPECT_NE(a.ID, d.ID);
  }
}

TEST(FlowClassifier, ALearnedBulkDestinationSendsConcurrentOpensToU1) {
  bed b;
  b.learnBulk();
  const auto second = b.open();
  EXPECT_EQ(second.Reason, "default");
  b.t += 50ms;
  const auto third = b.open();
  EXPECT_EQ(third.Reason, "learned-concurrent");
  EXPECT_EQ(third.engine, Engine::U1);
  EXPECT_EQ(third.Group, 2);
  b.t += 200ms;
  const auto fourth = b.open();
  EXPECT_EQ(fourth.Reason, "default");
  EXPECT_EQ(fourth.Group, 1);
}

TEST(FlowClassifier, ShortFlowsOutweighingBulkOnesEndTheLearning) {
  bed b;
  b.learnBulk();
  // Two flows that close after a few bytes: short, and now more than bulk.
  for (int i = 0; i < 2; ++i) {
    const auto d = b.open();
    b.c.OnFlowBytes(d.ID, 10, 0, b.t);
    b.c.OnFlowClose(d.ID, b.t);
    b.t += 1s;
  }
  // A flow that carried nothing is neither.
  const auto empty = b.open();
  b.c.OnFlowClose(empty.ID, b.t);
  b.t += 1s;
  b.open();
  b.t += 50ms;
  EXPECT_EQ(b.open().Reason, "default");
}

TEST(FlowClassifier, HistoryExpiresFiveMinutesAfterTheLastBulkReport) {
  bed b;
  b.learnBulk();
  b.t += 299s - 1s;
  b.open();
  b.t += 50ms;
  EXPECT_EQ(b.open().Reason, "learned-concurrent");
  bed late;
  late.learnBulk();
  late.t += 300s;
  late.open();
  late.t += 50ms;
  EXPECT_EQ(late.open().Reason, "default");
}

TEST(FlowClassifier, HostNamesNormaliseOrFallBackToTheAddress) {
  EXPECT_EQ(hostname("CDN.Example."), "cdn.example");
  for (const char* bad :
       {"-a.example", "a_b.example", "caf\xc3\xa9.example", "", ".", "a..example"}) {
    EXPECT_EQ(hostname(bad), "") << bad;
  }
  EXPECT_EQ(hostname(std::string(64, 'a') + ".example"), "");
  bed b;
  b.learnBulk();
  b.c.OnFlowOpen(kAddr, 443, "CDN.EXAMPLE.", b.t);
  b.t += 50ms;
  EXPECT_EQ(b.c.OnFlowOpen(kAddr, 443, "cdn.example", b.t).Reason, "learned-concurrent");
  // Unusable names share the address's destination; no address either:
  // nothing is tracked.
  const auto viaAddress = b.c.OnFlowOpen(kAddr, 443, "bad_name", b.t);
  EXPECT_NE(viaAddress.ID, 0u);
  const auto unknown = b.c.OnFlowOpen(std::nullopt, 443, "bad_name", b.t);
  EXPECT_EQ(unknown.Reason, "unknown-destination");
  EXPECT_EQ(unknown.ID, 0u);
  EXPECT_EQ(unknown.Group, 0);
}

TEST(FlowClassifier, TablesStayWithinTheirBounds) {
  Classifier c(Config{.LearnedBurstWindow = 100ms, .MaxDestinations = 2, .MaxFlows = 3});
  const Time t = Time{} + 1h;
  for (const char* host : {"a.example", "b.example", "c.example"})
    c.OnFlowOpen(kAddr, 443, host, t);
  EXPECT_EQ(c.destinations(), 2u);
  const auto capped = c.OnFlowOpen(kAddr, 443, "d.example", t);
  EXPECT_EQ(capped.Reason, "flow-cap");
  EXPECT_EQ(capped.ID, 0u);
  // Ids that are not tracked are ignored.
  c.OnFlowBytes(99, 1, 1, t);
  c.OnFlowClose(99, t);
  EXPECT_EQ(c.flows(), 3u);
}

// Past the largest id the count starts again at 1, stepping over 0 and
// over ids whose flows are still open; closing one frees its id.
TEST(FlowClassifier, IdsSkipZeroAndOpenFlowsAtTheWrap) {
  bed b;
  const auto first = b.open();
  const auto second = b.open(443, "b.example");
  ASSERT_EQ(first.ID, 1u);
  ASSERT_EQ(second.ID, 2u);
  b.c.setLastIdForTest(UINT64_MAX - 1);
  EXPECT_EQ(b.open(443, "c.example").ID, UINT64_MAX);
  const auto wrapped = b.open(443, "d.example");
  EXPECT_EQ(wrapped.ID, 3u);
  EXPECT_EQ(b.c.flows(), 4u);
  // The first flow kept its entry: closing it removes that one alone.
  b.c.OnFlowClose(first.ID, b.t);
  EXPECT_EQ(b.c.flows(), 3u);
  b.c.setLastIdForTest(UINT64_MAX);
  EXPECT_EQ(b.open(443, "e.example").ID, 1u);
  EXPECT_EQ(b.open(443, "f.example").ID, 4u);
}

}  // namespace
}  // namespace orvix::flowclassify
