// The trial clock against an injected stopwatch and wall clock, and the
// countdown over a scheduler that the test advances.

#include <gtest/gtest.h>

#include "tests/app/features/nopay/nopay_fakes.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using fakes::FakeScheduler;
using fakes::FakeTime;

TEST(NopayClock, AlignsToTheServerAndIgnoresSlowSamples) {
  FakeTime time;
  NopayClock clock(time.stopwatch(), time.wallClock());
  EXPECT_EQ(clock.now(), time.wall);
  clock.observe(400ms, time.wall.addSecs(300));
  EXPECT_EQ(time.wall.msecsTo(clock.now()), 300'200);
  // The user moves the wall clock: the aligned clock does not follow it.
  time.wall = time.wall.addSecs(-7200);
  time.mono += 1s;
  EXPECT_EQ(clock.now(), QDateTime(QDate(2026, 3, 1), QTime(10, 5, 1, 200), Qt::UTC));
  clock.observe(9s, time.wall);
  EXPECT_EQ(clock.now(), QDateTime(QDate(2026, 3, 1), QTime(10, 5, 1, 200), Qt::UTC));
  clock.observe(8s, QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC));
  EXPECT_EQ(clock.now(), QDateTime(QDate(2026, 3, 1), QTime(12, 0, 4), Qt::UTC));

  EXPECT_EQ(clock.secondsUntil(clock.now().addMSecs(300)), 1);
  EXPECT_EQ(clock.secondsUntil(clock.now().addMSecs(2000)), 2);
  EXPECT_EQ(clock.secondsUntil(clock.now().addSecs(-5)), 0);

  NopayClock unaligned(time.stopwatch(), time.wallClock());
  unaligned.observe(20s, time.wall);  // the first sample counts whatever its round trip
  EXPECT_TRUE(unaligned.aligned());
}

TEST(NopayCountdown, ReportsEachThresholdOnce) {
  FakeTime time;
  NopayClock clock(time.stopwatch(), time.wallClock());
  FakeScheduler scheduler(time);
  std::vector<std::int64_t> warnings;
  NopayCountdown countdown(clock, scheduler, [&](std::int64_t s) { warnings.push_back(s); });
  countdown.start(clock.now().addSecs(150), {60, 120});
  EXPECT_TRUE(warnings.empty());
  scheduler.advance(30s);
  EXPECT_EQ(warnings, (std::vector<std::int64_t>{120}));
  scheduler.advance(60s);
  EXPECT_EQ(warnings, (std::vector<std::int64_t>{120, 60}));
  scheduler.advance(30s);
  EXPECT_EQ(warnings.size(), 2u);
  // 30 s left; the expiry moves 100 s later: both thresholds are below 130 and count again.
  countdown.update(clock.now().addSecs(130), {});
  EXPECT_EQ(countdown.thresholds(), (std::vector<std::int64_t>{120, 60}));
  scheduler.advance(10s);
  EXPECT_EQ(warnings, (std::vector<std::int64_t>{120, 60, 120}));
  scheduler.advance(60s);
  EXPECT_EQ(warnings, (std::vector<std::int64_t>{120, 60, 120, 60}));
  scheduler.advance(61s);
  EXPECT_FALSE(countdown.running());
}

TEST(NopayCountdown, PastTargetsAndEmptyLists) {
  FakeTime time;
  NopayClock clock(time.stopwatch(), time.wallClock());
  FakeScheduler scheduler(time);
  std::vector<std::int64_t> warnings;
  NopayCountdown countdown(clock, scheduler, [&](std::int64_t s) { warnings.push_back(s); });
  countdown.start(clock.now().addSecs(-1), {120, 60});
  EXPECT_FALSE(countdown.running());
  EXPECT_TRUE(warnings.empty());

  countdown.start(clock.now().addSecs(90), {120, 60});
  EXPECT_EQ(warnings, (std::vector<std::int64_t>{120}));  // 90 s left: 120 is due at once
  countdown.start(clock.now().addSecs(100), {});
  countdown.update(clock.now().addSecs(50), {});
  scheduler.advance(40s);
  EXPECT_EQ(warnings, (std::vector<std::int64_t>{120}));
  countdown.stop();
  EXPECT_FALSE(countdown.running());
  countdown.update(clock.now().addSecs(50), {30});
  EXPECT_TRUE(countdown.running());
}

}  // namespace
}  // namespace tolvan::nopay
