#include "common/recovery/recovery_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvix {
namespace {

using namespace std::chrono_literals;

// Only a factor that shortens the waits is taken; no variable, and any other
// text, leaves them as a user gets them.
TEST(RecoveryTime, OnlyAFactorThatShortensTheWaitsIsTaken) {
  struct Case {
    const char* text;
    double scale;
  };
  for (const Case& c : {Case{nullptr, 1}, Case{"", 1}, Case{"0.25", 0.25}, Case{"1", 1},
                        Case{"0.001", 0.001}, Case{"0", 1}, Case{"-0.25", 1}, Case{"4", 1},
                        Case{"0.25s", 1}, Case{" 0.25 x", 1}, Case{"nan", 1}, Case{"inf", 1}})
    EXPECT_EQ(parseRecoveryTimeScale(c.text), c.scale) << (c.text ? c.text : "no variable");
}

TEST(RecoveryTime, AScaledWaitKeepsItsMillisecondsAndNeverReachesZero) {
  EXPECT_EQ(scaledWait(30s, 0.25), 7500ms);
  EXPECT_EQ(scaledWait(25s, 0.25), 6250ms);
  EXPECT_EQ(scaledWait(180s, 1), 180s);
  EXPECT_EQ(scaledWait(2ms, 0.001), 1ms);
}

// The tests' own processes set no factor: every recovery wait is the one a
// user gets, so a road that scales its waits cannot hide a change of these.
TEST(RecoveryTime, WithoutTheVariableEveryWaitIsAUsers) {
  ASSERT_EQ(std::getenv(kRecoveryTimeScaleVariable), nullptr);
  EXPECT_EQ(recoveryTimeScale(), 1.0);
  for (const auto wait : {25s, 30s, 60s, 180s}) EXPECT_EQ(recoveryTime(wait), wait);
}

}  // namespace
}  // namespace orvix
