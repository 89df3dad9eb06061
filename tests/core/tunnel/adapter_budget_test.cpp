/*
 * Checks the byte budget by itself, then the flow slots of a tunnel built on a fake dialer and a
 * recording writer. The budget tests follow bytes taken, refused and returned against a limit of
 * 100. The slot test fills the tunnel, then lets helper threads end a flow or stop the tunnel
 * while the main thread waits in reserve. The tunnel's counters add up across its steps, so their
 * order matters.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tunnel/adapter_budget.h"
#include "tunnel_test_support.h"

namespace orvix::tunnel::testing {
namespace {

TEST(AdapterBudget, TakesExactlyTheFreeBytesAndCountsRefusalsByReason) {
  AdapterBudget budget(100);
  EXPECT_TRUE(budget.tryReason(60, BudgetReason::Unspecified));
  // With 60 taken, 40 are free: 41 is refused whole and takes nothing, so the 40 on the next line
  // still fits.
  EXPECT_FALSE(budget.tryReason(41, BudgetReason::UDPIngress));
  EXPECT_TRUE(budget.tryReason(40, BudgetReason::UDPIngress));
  EXPECT_EQ(budget.used(), 100u);
  // A reason number past the table counts as "other".
  EXPECT_FALSE(budget.tryReason(1, static_cast<BudgetReason>(9)));
  auto stats = budget.denialStats();
  EXPECT_EQ(stats[4].Capacity, 1u);
  EXPECT_EQ(stats[0].Capacity, 1u);
  EXPECT_EQ(budget.refusals(), 2u);
  EXPECT_EQ(budgetReasonName(7), "output_queue");
  EXPECT_EQ(budgetReasonName(8), "other");

  budget.close();
  // Zero bytes would fit any budget, so this refusal comes from the closing alone and is counted
  // as Closed, not Capacity.
  EXPECT_FALSE(budget.tryReason(0, BudgetReason::TCPGrowth));
  EXPECT_EQ(budget.denialStats()[2].Closed, 1u);
  budget.release(100);  // bytes still held can be returned after closing
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.peak(), 100u);
}

TEST(AdapterBudget, ADoubleReleaseIsCountedAndClampedInsteadOfEndingTheProcess) {
  AdapterBudget budget(100);
  ASSERT_TRUE(budget.tryReason(30, BudgetReason::Unspecified));
  budget.release(30);
  // Nothing is held any more, so these 30 bytes must not push the use below zero and make room for
  // 130.
  budget.release(30);
  EXPECT_EQ(budget.overReleases(), 1u);
  EXPECT_EQ(budget.used(), 0u);
  // The budget still holds its whole limit, no more.
  EXPECT_TRUE(budget.tryReason(100, BudgetReason::Unspecified));
  EXPECT_FALSE(budget.tryReason(1, BudgetReason::Unspecified));
}

struct SlotTunnel : ::testing::Test {
  void SetUp() override {
    TunnelTimings timings;
    timings.slotWait = 200ms;
    auto t = StackTunnel::New(Context::Background(), std::make_shared<FakeDialer>(), &writer,
                              StackTunnel::kBudgetLimit, timings);
    ASSERT_TRUE(t.ok()) << t.error().message();
    tunnel = t.value();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, which leaves the pointer null.
    if (tunnel) tunnel->Stop();
  }
  // Declared before the tunnel, which is given its address, so that it is destroyed after the
  // fixture's reference to the tunnel.
  RecordingWriter writer;
  std::shared_ptr<StackTunnel> tunnel;
};

TEST_F(SlotTunnel, TheFlowPastTheLastSlotWaitsAndIsAdmittedOrRefusedWhenItsWaitEnds) {
  for (std::size_t i = 0; i < StackTunnel::kMaxConcurrentFlows; ++i) {
    ASSERT_TRUE(tunnel->reserve(false));
  }
  EXPECT_EQ(tunnel->pressure(), "");
  EXPECT_FALSE(tunnel->reserve(false));
  EXPECT_EQ(tunnel->diagnostics().slotFull.load(), 1u);

  // Waits out its 200 ms and is refused by the deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tunnel->reserve(true));
  // The 10 ms below the configured wait leave room for timer imprecision.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_EQ(tunnel->diagnostics().slotDeadline.load(), 1u);
  EXPECT_EQ(tunnel->refused(), 2);

  // Admitted as soon as a flow ends.
  std::thread ender([&] {
    // Well inside the 200 ms wait, so the slot comes free while reserve is still waiting.
    std::this_thread::sleep_for(50ms);
    tunnel->release();
  });
  EXPECT_TRUE(tunnel->reserve(true));
  ender.join();
  // One flow ended and one was admitted, so the count is back at the limit.
  EXPECT_EQ(tunnel->live(), 2048);
  EXPECT_EQ(tunnel->pressure(),
            "flows=2048 waiting=0 refused=2 dial_failed=0 link_dropped=0 carriers=0");

  // A stop ends a waiting request as cancelled.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    tunnel->Stop();
  });
  EXPECT_FALSE(tunnel->reserve(true));
  stopper.join();
  EXPECT_EQ(tunnel->diagnostics().slotCanceled.load(), 1u);

  auto diag = nlohmann::json::parse(tunnel->diagnosticSnapshot());
  EXPECT_EQ(diag["Budget"].size(), 8u);
  EXPECT_EQ(diag["SlotFull"], 1);
  EXPECT_EQ(diag["SlotDeadline"], 1);
  EXPECT_EQ(diag["SlotCanceled"], 1);
}

}  // namespace
}  // namespace orvix::tunnel::testing
