// The start race between the v2 pool and the v1 pool, with sides the test
// holds back and releases, and a node's v2 failure remembered.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/protocol/orvix2/client.h"
#include "core/tunnel/carrier_errors.h"
#include "core/tunnel/orvix2_pool.h"
#include "core/tunnel/start_state.h"

namespace orvix::tunnel {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class fakeCarrier : public tunnelCarrier {
 public:
  explicit fakeCarrier(std::string name) : name(std::move(name)) {}
  Result<ConnPtr> DialContext(const Context&, std::string_view, std::string_view) override {
    return Error::New("no flows here");
  }
  bool CanReconnect() const override { return true; }
  Error Close() override {
    closed = true;
    return Error();
  }
  Context Done() const override { return Context::Background(); }
  Error Err() const override { return Error(); }
  int Count() const override { return 1; }
  std::string Status() const override { return name; }
  const std::string name;
  std::atomic<bool> closed{false};
};

// One side of the race: it starts, waits until the test lets it answer (or
// its context ends) and answers what the test set.
struct side : std::enable_shared_from_this<side> {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, started = false, cancelled = false;
  Result<tunnelCarrierPtr> answer = Error::New("unset");
  std::shared_ptr<fakeCarrier> made;

  explicit side(const std::string& name, bool ready = false)
      : released(ready), made(std::make_shared<fakeCarrier>(name)) {
    answer = tunnelCarrierPtr(made);
  }
  std::function<Result<tunnelCarrierPtr>(const Context&)> fn() {
    // The race's threads may outlive the test's view of the side.
    return [self = shared_from_this()](const Context& ctx) { return self->run(ctx); };
  }
  Result<tunnelCarrierPtr> run(const Context& ctx) {
    {
      std::lock_guard lk(mu);
      given = ctx;
    }
    {
      auto hook = ctx.AfterEnd([this] {
        std::lock_guard lk(mu);
        cancelled = true;
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      started = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released || cancelled; });
      lk.unlock();
      hook.Withdraw();
    }
    // A side that is cancelled may still come up, as a pool that was
    // nearly ready does.
    std::lock_guard lk(mu);
    return answer;
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  void waitStarted() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  bool wasStarted() {
    std::lock_guard lk(mu);
    return started;
  }
  // The context it ran under; a winner's pool lives on under it.
  Context given = Context::Background();
  bool givenEnded() {
    std::lock_guard lk(mu);
    return given.Done();
  }
};

class Orvix2RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::forgetOrvix2Failures();
    startState::Process().setOrvix2Fallback("");
  }
  // The background probe's side, shared with its thread.
  struct probeSide {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::milliseconds> waits;
    bool go = false;
    int probes = 0;
    std::shared_ptr<fakeCarrier> pool = std::make_shared<fakeCarrier>("probe");
  };
  void TearDown() override { letProbeRun(); }

  raceDeps deps(side& v2, std::chrono::milliseconds head) {
    raceDeps d;
    d.startV2 = v2.fn();
    d.head = head;
    auto at = std::make_shared<SteadyClock::time_point>(now);
    d.now = [at] { return *at; };
    // The probe's wait is the test's to end.
    d.sleep = [p = probe](const Context&, std::chrono::milliseconds wait) {
      std::unique_lock lk(p->mu);
      p->waits.push_back(wait);
      p->cv.notify_all();
      p->cv.wait(lk, [&] { return p->go; });
      return true;
    };
    d.probeV2 = [p = probe](const Context&) -> Result<tunnelCarrierPtr> {
      std::lock_guard lk(p->mu);
      ++p->probes;
      p->cv.notify_all();
      return tunnelCarrierPtr(p->pool);
    };
    return d;
  }
  void letProbeRun() {
    std::lock_guard lk(probe->mu);
    probe->go = true;
    probe->cv.notify_all();
  }

  const std::string key = "10.0.0.1:22";
  SteadyClock::time_point now = SteadyClock::time_point(1000h);
  std::shared_ptr<probeSide> probe = std::make_shared<probeSide>();
};

TEST_F(Orvix2RaceTest, V2ReadyWithinItsHeadStartWinsAndV1NeverStarts) {
  auto v2 = std::make_shared<side>("v2", true);
  auto v1 = std::make_shared<side>("v1", true);
  auto r = raceOrvix2(Context::Background(), key, v1->fn(), deps(*v2, 1h));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->Status(), "v2");
  EXPECT_FALSE(v2->givenEnded());
  EXPECT_FALSE(v1->wasStarted());
  EXPECT_EQ(startState::Process().orvix2Fallback(), "");
}

TEST_F(Orvix2RaceTest, V1ReadyFirstWinsAndALateV2PoolIsClosed) {
  auto v2 = std::make_shared<side>("v2");
  auto v1 = std::make_shared<side>("v1", true);
  auto r = raceOrvix2(Context::Background(), key, v1->fn(), deps(*v2, 0ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->Status(), "v1");
  EXPECT_FALSE(v1->givenEnded());
  EXPECT_EQ(startState::Process().orvix2Fallback(), "ORVIX/1 was ready first");
  EXPECT_FALSE(orvix2FailedRecently(key, now));
  // The v2 side was cancelled; the pool it still brings is closed.
  std::unique_lock lk(v2->mu);
  v2->cv.wait(lk, [&] { return v2->cancelled; });
  lk.unlock();
  for (int i = 0; i < 2000 && !v2->made->closed; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(v2->made->closed);
}

TEST_F(Orvix2RaceTest, V2ReadyAfterItsHeadStartStillWinsAgainstAPendingV1) {
  auto v2 = std::make_shared<side>("v2");
  auto v1 = std::make_shared<side>("v1");
  std::thread later([&] {
    v1->waitStarted();
    v2->release();
  });
  auto r = raceOrvix2(Context::Background(), key, v1->fn(), deps(*v2, 0ms));
  later.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->Status(), "v2");
  EXPECT_FALSE(v2->givenEnded());
  std::unique_lock lk(v1->mu);
  v1->cv.wait(lk, [&] { return v1->cancelled; });
  lk.unlock();
  for (int i = 0; i < 2000 && !v1->made->closed; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(v1->made->closed);
}

// A node without v2: v1 at once, the failure kept for 30 minutes, a start
// within them runs v1 only, and the probe a minute later forgets it.
TEST_F(Orvix2RaceTest, ANodeWithoutV2IsRememberedAndProbedAfterAMinute) {
  auto v2 = std::make_shared<side>("v2", true);
  auto v1 = std::make_shared<side>("v1", true);
  v2->answer = orvix2::ErrUnsupported;
  auto r = raceOrvix2(Context::Background(), key, v1->fn(), deps(*v2, 1h));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->Status(), "v1");
  EXPECT_EQ(startState::Process().orvix2Fallback(), "node has no ORVIX/2");
  EXPECT_TRUE(orvix2FailedRecently(key, now + 29min));
  EXPECT_FALSE(orvix2FailedRecently(key, now + 31min));

  auto again = std::make_shared<side>("v2 again", true);
  auto v1again = std::make_shared<side>("v1 again", true);
  now += 10min;
  auto next = raceOrvix2(Context::Background(), key, v1again->fn(), deps(*again, 1h));
  ASSERT_TRUE(next);
  EXPECT_EQ(next.value()->Status(), "v1 again");
  EXPECT_FALSE(again->wasStarted());
  EXPECT_EQ(startState::Process().orvix2Fallback(), "ORVIX/2 failed on this node recently");
  {
    std::unique_lock lk(probe->mu);
    probe->cv.wait(lk, [&] { return probe->waits.size() >= 2; });
    EXPECT_EQ(probe->waits[0], std::chrono::milliseconds(orvix2Probe));
    EXPECT_EQ(probe->probes, 0);
  }
  letProbeRun();
  {
    std::unique_lock lk(probe->mu);
    probe->cv.wait(lk, [&] { return probe->probes > 0; });
  }
  for (int i = 0; i < 2000 && orvix2FailedRecently(key, now); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(orvix2FailedRecently(key, now));
}

TEST_F(Orvix2RaceTest, RefusalsAndDoubleFailures) {
  {
    SCOPED_TRACE("a refusal within the head start fails the start");
    auto v2 = std::make_shared<side>("v2", true);
    auto v1 = std::make_shared<side>("v1", true);
    v2->answer = Error::FromCode(Code::AccessRevoked);
    auto r = raceOrvix2(Context::Background(), key, v1->fn(), deps(*v2, 1h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::AccessRevoked);
    EXPECT_FALSE(v1->wasStarted());
  }
  {
    SCOPED_TRACE("a refusal after it cancels v1");
    auto v2 = std::make_shared<side>("v2");
    auto v1 = std::make_shared<side>("v1");
    v2->answer = Error::FromCode(Code::PolicyDenied);
    std::thread later([&] {
      v1->waitStarted();
      v2->release();
    });
    auto r = raceOrvix2(Context::Background(), key, v1->fn(), deps(*v2, 0ms));
    later.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::PolicyDenied);
    std::unique_lock lk(v1->mu);
    v1->cv.wait(lk, [&] { return v1->cancelled; });
  }
  {
    SCOPED_TRACE("both fail: the v1 error, and nothing noted for the node");
    testing::forgetOrvix2Failures();
    auto v2 = std::make_shared<side>("v2");
    auto v1 = std::make_shared<side>("v1");
    v2->answer = Error::FromCode(Code::ConnectTimeout);
    v1->answer = Error::New("v1 failed");
    std::thread later([&] {
      v1->waitStarted();
      v2->release();
      v1->release();
    });
    auto r = raceOrvix2(Context::Background(), key, v1->fn(), deps(*v2, 0ms));
    later.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "v1 failed");
    EXPECT_FALSE(orvix2FailedRecently(key, now));
  }
}

TEST(Orvix2PoolParts, LimitsAndFamilies) {
  protocol::Profile profile;
  const orvix2::Limits l = orvix2Limits(profile);
  EXPECT_EQ(l.Features, (std::vector<std::string>{"m4", "dgram-dup", "resume", "credit"}));
  EXPECT_EQ(l.MaxFlows, 8192u);
  EXPECT_EQ(l.StreamWindow, 16777216u);
  EXPECT_EQ(l.ConnectionWindow, 67108864u);
  EXPECT_EQ(l.RoutingRevision, 0u);
  protocol::SSHConfig base;
  base.Address = "198.51.100.7:443";
  const orvix2::ClientConfig cfg = orvix2PoolConfig(*carrierPlan::New(base), profile);
  // What it proposes is within the protocol's bounds: a node refuses a
  // hello past them, and every start would fall back to v1.
  EXPECT_FALSE(orvix2::helloRole(cfg, {}, 0, false, "").validate());
  EXPECT_EQ(cfg.Carriers, 8);
  EXPECT_EQ(cfg.StallReplace, 4 * orvix2::kSecond);
  EXPECT_EQ(cfg.CarrierRefresh, 180 * orvix2::kSecond);
  EXPECT_EQ(cfg.Session.ProbeInterval, 200 * orvix2::kMilli);
  EXPECT_TRUE(cfg.Session.Duplicate);
  ASSERT_TRUE(cfg.Families);
  EXPECT_EQ(cfg.Families->V4, "198.51.100.7:443");
  EXPECT_EQ(cfg.Families->V6, "");
  EXPECT_TRUE(cfg.Families->Base.Address.empty());
}

}  // namespace
}  // namespace orvix::tunnel
