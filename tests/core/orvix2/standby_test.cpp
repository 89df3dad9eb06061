// Standby carriers on a session whose clock the test sets: when a blackout
// is declared, what ends it, when a standby carrier goes back to holding,
// Fire, and the parked carrier's silence.

#include <gtest/gtest.h>

#include "tests/core/orvix2/session_test_support.h"

namespace orvix::orvix2 {
namespace {

using testing_support::sessionBed;

struct hooks {
  int allSilent = 0, back = 0, parkSilent = 0, parkBack = 0;
  void attach(Session& s) {
    std::lock_guard lk(s.mu);
    s.onAllSilent = [this] { ++allSilent; };
    s.onBack = [this] { ++back; };
    s.onParkSilent = [this] { ++parkSilent; };
    s.onParkBack = [this] { ++parkBack; };
  }
};

class StandbyTest : public ::testing::Test {
 protected:
  sessionBed bed;
  hooks h;
  void SetUp() override { h.attach(*bed.s); }
  // The hooks the session posted, run.
  void runHooks() {
    bed.io.restart();
    bed.io.poll();
  }
  // Owes an answer and has been silent for `quiet`; or owes nothing.
  void owing(carrier& c, nanos quiet) {
    c.inflight = 1000;
    c.oweSince = bed.clock - quiet;
    c.lastRecv = bed.clock - quiet;
  }
  void idle(carrier& c) {
    c.wasStalled = false;
    c.inflight = 0;
    c.probeOutstanding = false;
    c.lastRecv = bed.clock;
  }
  void watch() {
    std::lock_guard lk(bed.s->mu);
    bed.s->watchRecovery(bed.clock);
  }
  void heard(carrier& c) {
    std::lock_guard lk(bed.s->mu);
    c.lastRecv = bed.clock;
    bed.s->heard(c, bed.clock);
  }
};

TEST_F(StandbyTest, ABlackoutNeedsAStandbyAndEveryRegularCarrierSilent) {
  carrierPtr a = bed.join(), b = bed.join();
  runHooks();
  const struct {
    const char* what;
    bool standby;
    nanos quietA, quietB;  // 0: owes nothing
    bool blackout;
  } cases[] = {
      {"no standby carrier", false, kSecond, kSecond, false},
      {"one silent, one idle", true, kSecond, 0, false},
      {"one silent, one within its limit", true, kSecond, 200 * kMilli, false},
      {"both silent", true, kSecond, kSecond, true},
  };
  carrierPtr sb;
  for (const auto& c : cases) {
    if (c.standby && !sb) sb = bed.join(true);
    {
      std::lock_guard lk(bed.s->mu);
      c.quietA ? owing(*a, c.quietA) : idle(*a);
      c.quietB ? owing(*b, c.quietB) : idle(*b);
    }
    watch();
    runHooks();
    std::lock_guard lk(bed.s->mu);
    EXPECT_EQ(bed.s->allSilent, c.blackout) << c.what;
    EXPECT_EQ(bed.s->recovering(), c.blackout) << c.what;
  }
  EXPECT_EQ(bed.s->blackouts.load(), 1u);
  EXPECT_EQ(h.allSilent, 1);
  EXPECT_TRUE(bed.hasLine("orvix2: every regular carrier silent"));
  // Declared once only.
  watch();
  runHooks();
  EXPECT_EQ(h.allSilent, 1);
}

TEST_F(StandbyTest, AHeldCarrierHeardInABlackoutTakesOverAndHoldsAgainLater) {
  carrierPtr a = bed.join(), b = bed.join(), sb = bed.join(true);
  runHooks();
  {
    std::lock_guard lk(bed.s->mu);
    owing(*a, kSecond);
    owing(*b, kSecond);
  }
  watch();
  ASSERT_TRUE(bed.s->allSilent);
  // A frame on the held standby carrier activates it and ends the blackout.
  heard(*sb);
  runHooks();
  EXPECT_TRUE(sb->active);
  EXPECT_FALSE(bed.s->allSilent);
  EXPECT_EQ(h.back, 1);
  EXPECT_TRUE(bed.hasLine("orvix2: standby carrier " + std::to_string(sb->id) + " active (fired)"));
  EXPECT_TRUE(bed.s->recovering());
  {
    std::lock_guard lk(bed.s->mu);
    // The silent regular carriers are left out while it carries the traffic.
    EXPECT_TRUE(bed.s->unusable(*a, bed.clock));
    EXPECT_FALSE(bed.s->unusable(*sb, bed.clock));
  }
  const nanos activated = bed.clock;
  // The regular carriers are heard again a second later and are healthy.
  bed.clock += kSecond;
  {
    std::lock_guard lk(bed.s->mu);
    idle(*a);
    idle(*b);
  }
  heard(*a);
  for (nanos at : {activated + 2900 * kMilli, activated + 3 * kSecond}) {
    bed.clock = at;
    {
      std::lock_guard lk(bed.s->mu);
      idle(*a);
      sb->lastRecv = at;
    }
    watch();
    EXPECT_EQ(sb->active, at < activated + 3 * kSecond) << (at - activated) / kMilli;
  }
  EXPECT_FALSE(bed.s->recovering());
  EXPECT_TRUE(
      bed.hasLine("orvix2: standby carrier " + std::to_string(sb->id) + " back to holding ("));
  EXPECT_EQ(h.back, 1);
}

TEST_F(StandbyTest, FireActivatesAndProbesEveryHeldCarrier) {
  bed.join();
  carrierPtr s1 = bed.join(true), s2 = bed.join(true);
  runHooks();
  EXPECT_EQ(bed.s->Fire(), 2);
  EXPECT_EQ(bed.s->standbyFires.load(), 1u);
  EXPECT_EQ(bed.s->standbyActivations.load(), 2u);
  for (const carrierPtr& c : {s1, s2}) {
    EXPECT_TRUE(c->active);
    EXPECT_TRUE(c->probeOutstanding);
    EXPECT_TRUE(bed.hasLine("orvix2: standby carrier " + std::to_string(c->id) + " active (fire)"));
  }
  // Nothing left to fire.
  EXPECT_EQ(bed.s->Fire(), 0);
  EXPECT_EQ(bed.s->standbyFires.load(), 1u);
  // Each one's probe reaches the node.
  for (size_t i : {1u, 2u}) {
    const uint32_t seq = (i == 1 ? s1 : s2)->probeSeq;
    bool probed = false;
    asio::co_spawn(
        bed.io,
        [](sessionBed* b, size_t i, uint32_t seq, bool* out) -> asio::awaitable<void> {
          for (;;) {
            std::vector<uint8_t> h(headerSize);
            if (const auto failed = co_await protocol::readFullAsync(*b->far[i], h); failed)
              co_return;
            std::vector<uint8_t> p(getU32(h.data()));
            if (const auto failed = co_await protocol::readFullAsync(*b->far[i], p); failed)
              co_return;
            if (h[4] == fProbe && p.size() >= 4 && getU32(p.data()) == seq) {
              *out = true;
              co_return;
            }
          }
        }(&bed, i, seq, &probed),
        asio::detached);
    bed.io.restart();
    for (int n = 0; n < 1000 && !probed; ++n) bed.io.run_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(probed) << i;
  }
}

TEST_F(StandbyTest, TheParkedCarriersSilenceIsReportedOnceUntilItIsHeard) {
  carrierPtr kept = bed.join();
  runHooks();
  {
    std::lock_guard lk(bed.s->mu);
    bed.s->setParkWatch(true);
    owing(*kept, 200 * kMilli);  // within its limit of 250 ms
  }
  watch();
  EXPECT_FALSE(bed.s->parkSilent);
  {
    std::lock_guard lk(bed.s->mu);
    owing(*kept, 300 * kMilli);
  }
  watch();
  watch();
  runHooks();
  EXPECT_TRUE(bed.s->parkSilent);
  EXPECT_EQ(h.parkSilent, 1);
  EXPECT_EQ(bed.s->parkedSilences.load(), 1u);
  EXPECT_TRUE(bed.hasLine("orvix2: the parked carrier is silent"));
  EXPECT_FALSE(bed.s->allSilent);  // the park watch replaces the blackout rule
  heard(*kept);
  runHooks();
  EXPECT_FALSE(bed.s->parkSilent);
  EXPECT_EQ(h.parkBack, 1);
  // Ending the watch while silent reports the way back as well.
  {
    std::lock_guard lk(bed.s->mu);
    owing(*kept, kSecond);
  }
  watch();
  {
    std::lock_guard lk(bed.s->mu);
    bed.s->setParkWatch(false);
  }
  runHooks();
  EXPECT_EQ(h.parkSilent, 2);
  EXPECT_EQ(h.parkBack, 2);
}

TEST(StandbySilence, LimitFollowsTheShortestRoundTrip) {
  sessionBed bed;
  carrierPtr c = bed.join();
  for (auto [minrtt, limit] : {std::pair<nanos, nanos>{80 * kMilli, 310 * kMilli},
                               {40 * kMilli, 250 * kMilli},
                               {0, 250 * kMilli}}) {
    c->minrtt = minrtt;
    EXPECT_EQ(c->silenceLimit(), limit) << minrtt / kMilli;
  }
}

}  // namespace
}  // namespace orvix::orvix2
