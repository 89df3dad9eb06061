// The export layer with a test engine: reservations, starts, stops, uses and
// the query replies, also with many threads at once.

#include "core/lifecycle/core_host.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "tests/core/lifecycle/test_engine.h"

namespace orvix::lifecycle {
namespace {

using testing::TestStarts;
using Mode = TestStarts::Mode;

// Zero-padded lower-case hex: id(1) is 31 zeros and a 1, id(999999) ends in f423f. The buffer
// holds the 32 digits and the closing NUL.
std::string id(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

class CoreHostTest : public ::testing::Test {
 protected:
  Journal journal{400};
  TestStarts starts;
  // Built from the two members above it, so it must stay below them; it is also destroyed before
  // them.
  CoreHost host{starts.starter(), journal};

  ownedPayload payload(std::string adapter = "") { return {"env", "c2VlZA==", "{}", adapter}; }
};

TEST_F(CoreHostTest, IdleAnswers) {
  EXPECT_EQ(host.IsRunning(), 0);
  EXPECT_EQ(host.State(), 0);
  EXPECT_EQ(host.Status(), R"({"error":"","running":false})");
  EXPECT_EQ(host.QualityMetrics(), R"({"live":false})");
  EXPECT_EQ(host.AppRoutesStatus(), "off");
  EXPECT_EQ(host.BlockedEvents(), "[]");
  EXPECT_EQ(host.Renew("env", "{}"), "ERR orvix: unknown original operation");
  EXPECT_EQ(host.RenewOwned(id(1), "env", "{}", "", false),
            "ERR orvix: unknown original operation");
  EXPECT_EQ(host.BlockNotice(id(1), "{}"), kBlockNoticeDefaultReply);
  // The stop must not leave the host in a stopping state: the reservation right after it is
  // accepted.
  host.Stop();  // nothing current: nothing happens
  EXPECT_EQ(host.PrepareStart(id(1), "", false), "OK");
}

TEST_F(CoreHostTest, IdFormIsChecked) {
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  // Capitals are refused although they are hex digits, so one operation can't be named in two
  // ways.
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), upper, std::string()}) {
    EXPECT_EQ(host.PrepareStart(bad, "", false), "ERR orvix: original operation id required")
        << bad;
    EXPECT_EQ(host.StopOwned(bad), "ERR orvix: original operation id required");
    EXPECT_EQ(host.RenewOwned(bad, "", "", "", false), "ERR orvix: original operation id required");
    // Starting doesn't judge the form: a bad id was never reserved and is simply unknown.
    EXPECT_EQ(host.StartPrepared(bad, payload()), "ERR orvix: unknown original operation");
  }
}

TEST_F(CoreHostTest, ReservationIsAdmittedOnceAndDrains) {
  ASSERT_EQ(host.PrepareStart(id(1), "", false), "OK");
  // A reservation already takes the only place, for owned and legacy starts alike, though nothing
  // runs yet and both state queries still say 0.
  EXPECT_EQ(host.PrepareStart(id(2), "", false), "ERR orvix: already running or stopping");
  EXPECT_EQ(host.Start(payload()), "ERR orvix: already running or stopping");
  EXPECT_EQ(host.IsRunning(), 0);
  EXPECT_EQ(host.State(), 0);
  EXPECT_EQ(host.StopOwned(id(2)), "ERR orvix: unknown original operation");
  EXPECT_EQ(host.StopOwned(id(1)), "OK");
  // The stop used up the reservation, so there is nothing left to start.
  EXPECT_EQ(host.StartPrepared(id(1), payload()), "ERR orvix: unknown original operation");
  EXPECT_EQ(host.StopOwned(id(1)), "OK");  // drained: still known
  // The place is free again, but a drained id is never admitted a second time; a late repeat of an
  // old request can't start a new tunnel.
  EXPECT_EQ(host.PrepareStart(id(1), "", false), "ERR orvix: unknown original operation");
  // The engine's starter was not called in any of this.
  EXPECT_EQ(starts.entered, 0);
}

TEST_F(CoreHostTest, OwnedStartConnectsAndRenews) {
  // Without an engine the routes are only stored; the start below hands them to the new engine.
  ASSERT_EQ(host.SetAppRoutes(R"({"/usr/bin/app":"direct"})"), "OK stored (no tunnel yet)");
  ASSERT_EQ(host.PrepareStart(id(1), "grant", true), "OK");
  // A reservation has no engine to renew yet, so it is answered like an unknown id.
  EXPECT_EQ(host.RenewOwned(id(1), "env2", "{}", "", false),
            "ERR orvix: unknown original operation");
  EXPECT_EQ(host.StartPrepared(id(1), payload()),
            "OK carriers=192.0.2.10,2001:db8::10 mtu=1280 dns=10.8.0.1 luid=7");
  // The features and the force flag were given with the reservation, not with the start, and have
  // to survive until then.
  EXPECT_EQ(starts.lastFeatures, "grant");
  EXPECT_TRUE(starts.lastForceV1);
  auto engine = starts.lastEngine;
  EXPECT_EQ(engine->appRoutesSeen(), R"({"/usr/bin/app":"direct"})");
  // A repeated start of the running id is busy, not unknown: the host still knows the operation.
  EXPECT_EQ(host.StartPrepared(id(1), payload()), "ERR orvix: already running or stopping");
  EXPECT_EQ(host.IsRunning(), 1);
  EXPECT_EQ(host.State(), 1);
  // State tells the two phases apart: 1 while the engine isn't connected, 2 once it is. IsRunning
  // is 1 in both.
  engine->connected = true;
  EXPECT_EQ(host.State(), 2);
  {
    // The error is guarded by the engine's mutex, so the test takes it to write.
    std::lock_guard lock(engine->mu);
    engine->lastError = Error::New("ORVIX carrier \"lost\" <x>");
  }
  EXPECT_EQ(host.Status(), R"({"error":"ORVIX carrier \"lost\" \u003cx\u003e","running":true})");
  EXPECT_EQ(host.QualityMetrics(), R"({"live":true})");
  EXPECT_EQ(host.AppRoutesStatus(), "apps=1 lookups=0 hinted=0 direct=0 fallback=0");

  EXPECT_EQ(host.RenewOwned(id(1), "env2", "{}", "grant2", false), "OK");
  EXPECT_EQ(engine->renewed, "env2");
  EXPECT_EQ(engine->features, "grant2");
  // A refused renewal must change nothing: the features stay at grant2 and don't become grant3.
  EXPECT_EQ(host.RenewOwned(id(1), "bad", "{}", "grant3", false),
            "ERR orvix: renewed profile does not match the running tunnel");
  EXPECT_EQ(engine->features, "grant2");
  // The calls without an id reach legacy operations only. Neither this renewal nor the Stop below
  // may touch a tunnel that has an owner.
  EXPECT_EQ(host.Renew("env3", "{}"), "ERR orvix: unknown original operation");
  host.Stop();  // does not stop an owned operation
  EXPECT_EQ(host.IsRunning(), 1);

  EXPECT_EQ(host.SetAppRoutes("refuse"), "ERR invalid app route");
  EXPECT_EQ(host.SetAppRoutes("{}"), "OK installed");

  EXPECT_EQ(host.StopOwned(id(1)), "OK");
  // At least one, as more than one path may stop the engine; Stop has to bear being called again.
  EXPECT_GE(engine->stops, 1);
  EXPECT_EQ(host.IsRunning(), 0);
  EXPECT_EQ(host.State(), 0);
  EXPECT_EQ(host.Status(), R"({"error":"","running":false})");
  EXPECT_EQ(host.RenewOwned(id(1), "env2", "{}", "", false),
            "ERR orvix: unknown original operation");
  EXPECT_EQ(host.PrepareStart(id(2), "", false), "OK");
}

TEST_F(CoreHostTest, FailedStartLeavesNothingCurrent) {
  starts.mode = Mode::Fail;
  ASSERT_EQ(host.PrepareStart(id(1), "", false), "OK");
  EXPECT_EQ(host.StartPrepared(id(1), payload()), "ERR ORVIX profile rejected");
  // The failed start used up the reservation. The id counts as drained, so a second start is
  // unknown while a stop is still answered OK.
  EXPECT_EQ(host.StartPrepared(id(1), payload()), "ERR orvix: unknown original operation");
  EXPECT_EQ(host.StopOwned(id(1)), "OK");
  EXPECT_EQ(host.PrepareStart(id(2), "", false), "OK");
  EXPECT_EQ(host.IsRunning(), 0);
}

// A start that throws, before or after its engine exists, must leave the
// core idle: later starts work and a stop returns at once.
TEST_F(CoreHostTest, StartThatThrowsLeavesTheCoreIdle) {
  // `thrownID` is the owned operation whose start threw; empty for legacy.
  auto expectIdle = [&](const std::string& stage, const std::string& thrownID) {
    EXPECT_EQ(host.IsRunning(), 0) << stage;
    EXPECT_EQ(host.State(), 0) << stage;
    if (!thrownID.empty()) {
      // The stop runs on its own thread so that the test can put a limit on it: an operation left
      // as "starting" would make the stop wait for a start that never ends.
      auto stop = std::async(std::launch::async, [&] { return host.StopOwned(thrownID); });
      ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready) << stage;
      EXPECT_EQ(stop.get(), "OK") << stage;
    }
    // Legacy stops take another path, so they are tried after each failure, also when the start
    // that threw was an owned one.
    auto legacyStop = std::async(std::launch::async, [&] { host.Stop(); });
    ASSERT_EQ(legacyStop.wait_for(std::chrono::seconds(5)), std::future_status::ready) << stage;
  };
  // Ids can't be used twice, so each start in this test takes the next number.
  int next = 1;
  auto startWorks = [&](const std::string& stage) {
    // Puts the mode back to Succeed, which is why the test sets Throw again before each start that
    // is to fail in the engine.
    starts.mode = Mode::Succeed;
    const std::string fresh = id(next++);
    ASSERT_EQ(host.PrepareStart(fresh, "", false), "OK") << stage;
    EXPECT_TRUE(host.StartPrepared(fresh, payload()).starts_with("OK ")) << stage;
    EXPECT_EQ(host.StopOwned(fresh), "OK") << stage;
    EXPECT_TRUE(host.Start(payload()).starts_with("OK ")) << stage;
    host.Stop();
    EXPECT_EQ(host.IsRunning(), 0) << stage;
  };

  // In the engine start itself.
  starts.mode = Mode::Throw;
  const std::string owned = id(next++);
  ASSERT_EQ(host.PrepareStart(owned, "", false), "OK");
  // The host doesn't turn the exception into an ERR reply; it tidies up and lets it pass to the
  // caller.
  EXPECT_THROW(host.StartPrepared(owned, payload()), std::runtime_error);
  expectIdle("owned start", owned);
  startWorks("after owned start");
  starts.mode = Mode::Throw;
  EXPECT_THROW(host.Start(payload()), std::runtime_error);
  expectIdle("legacy start", "");
  startWorks("after legacy start");

  // After the engine was made: it must not stay running unowned.
  ASSERT_EQ(host.SetAppRoutes(R"({"/throw":"direct"})"), "OK stored (no tunnel yet)");
  // The mode is Succeed here, so an engine is made first; the stored /throw route then makes the
  // start throw. That leaves a live engine with no caller that could stop it.
  const std::string late = id(next++);
  ASSERT_EQ(host.PrepareStart(late, "", false), "OK");
  EXPECT_THROW(host.StartPrepared(late, payload()), std::runtime_error);
  // lastEngine is the one this start made, so the host itself must have stopped it.
  EXPECT_GE(starts.lastEngine->stops, 1);
  expectIdle("after the engine", late);
  // Takes the throwing route out again; otherwise the starts that follow would throw as well.
  ASSERT_EQ(host.SetAppRoutes(""), "OK stored (no tunnel yet)");
  startWorks("after the engine");
}

TEST_F(CoreHostTest, StopDuringBlockedStartCancelsIt) {
  starts.mode = Mode::BlockUntilCancelled;
  ASSERT_EQ(host.PrepareStart(id(1), "", false), "OK");
  auto start = std::async(std::launch::async, [&] { return host.StartPrepared(id(1), payload()); });
  // Waits until the engine start has been entered. Without it the stop could hit a mere
  // reservation, which is a different case.
  starts.waitEntered(1);
  // A start under way already counts as state 1, while IsRunning stays 0 until there is an engine.
  EXPECT_EQ(host.State(), 1);
  EXPECT_EQ(host.IsRunning(), 0);
  EXPECT_EQ(host.StartPrepared(id(1), payload()), "ERR orvix: already running or stopping");
  EXPECT_EQ(host.Status(), R"({"error":"","running":false})");
  EXPECT_EQ(host.StopOwned(id(1)), "OK");
  // No engine remains in the controller.
  EXPECT_EQ(host.IsRunning(), 0);
  // A canceled owned start carries the marker OPERATION_CANCELLED, which lets a caller tell it
  // from a failure.
  EXPECT_EQ(start.get(), "ERR OPERATION_CANCELLED: orvix: original owned operation canceled");
  EXPECT_EQ(host.State(), 0);
  EXPECT_EQ(host.PrepareStart(id(2), "", false), "OK");
}

TEST_F(CoreHostTest, StopDuringStartThatStillSucceedsStopsTheEngine) {
  starts.mode = Mode::BlockThenSucceed;
  ASSERT_EQ(host.PrepareStart(id(1), "", false), "OK");
  auto start = std::async(std::launch::async, [&] { return host.StartPrepared(id(1), payload()); });
  starts.waitEntered(1);
  // On its own thread, because this stop returns only after the start, and the start is released
  // further down.
  auto stop = std::async(std::launch::async, [&] { return host.StopOwned(id(1)); });
  // The stop waits for the start to end.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    // Set under the lock the waiter uses: changed without it, the flag could slip in between the
    // waiter's check and its sleep, and the notification would be lost.
    std::lock_guard lock(starts.mu);
    starts.release = true;
  }
  starts.changed.notify_all();
  // The engine start succeeded, yet the caller gets canceled: the stop came first, and the engine
  // that arrived late is stopped instead of handed over.
  EXPECT_EQ(start.get(), "ERR OPERATION_CANCELLED: orvix: original owned operation canceled");
  EXPECT_EQ(stop.get(), "OK");
  EXPECT_GE(starts.lastEngine->stops, 1);
  EXPECT_EQ(host.IsRunning(), 0);
}

TEST_F(CoreHostTest, LegacyStartsAreNumberedAndStoppedByStop) {
  // Legacy starts have no reservation to carry features, so they are set ahead on the host and
  // used by the start and by each legacy renewal.
  host.SetFeatures("legacy-grant", true);
  EXPECT_TRUE(host.Start(payload()).starts_with("OK carriers="));
  EXPECT_EQ(starts.lastFeatures, "legacy-grant");
  EXPECT_EQ(host.Start(payload()), "ERR orvix: already running or stopping");
  EXPECT_EQ(host.PrepareStart(id(1), "", false), "ERR orvix: already running or stopping");
  EXPECT_EQ(host.Renew("env2", "{}"), "OK");
  EXPECT_EQ(starts.lastEngine->features, "legacy-grant");
  EXPECT_TRUE(starts.lastEngine->forceV1);
  // The owned stop can't reach a legacy operation; that id was refused while the legacy tunnel ran
  // and never became known.
  EXPECT_EQ(host.StopOwned(id(1)), "ERR orvix: unknown original operation");
  host.Stop();
  EXPECT_EQ(host.IsRunning(), 0);

  // A stop during a blocked legacy start: the untyped cancel reply.
  starts.mode = Mode::BlockUntilCancelled;
  auto start = std::async(std::launch::async, [&] { return host.Start(payload()); });
  // Two, because the first start above was counted as well. The refused one never got as far as
  // the engine.
  starts.waitEntered(2);
  host.Stop();
  // The same cancel as for an owned start but without the OPERATION_CANCELLED marker.
  EXPECT_EQ(start.get(), "ERR orvix: original owned operation canceled");
}

TEST(OwnedStartNumbers, LegacyNumberingSkipsRefusedStarts) {
  Controller<testing::TestEngine> controller;
  OwnedStart<testing::TestEngine, int> owned(controller);
  std::vector<std::string> ids;
  auto start = [&](const int&) {
    // Read from inside the start function, so the number must be assigned before the engine start
    // begins.
    ids.push_back(owned.CurrentID());
    return Result<std::shared_ptr<testing::TestEngine>>::Ok(
        std::make_shared<testing::TestEngine>());
  };
  ASSERT_TRUE(owned.StartLegacy([] {}, start, 0).ok());
  int cancels = 0;
  // The refused start calls its own cancel and takes no number: the next accepted start is
  // legacy-2, not legacy-3.
  EXPECT_TRUE(owned.StartLegacy([&] { ++cancels; }, start, 0).error().Is(ErrBusy()));
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(owned.StopOwned(id(9)).Is(ErrOwnedStartUnknown()));
  // An empty Error converts to false, so this expects success.
  EXPECT_FALSE(owned.StopLegacy());
  ASSERT_TRUE(owned.StartLegacy([] {}, start, 0).ok());
  EXPECT_FALSE(owned.StopLegacy());
  ASSERT_TRUE(owned.StartLegacy([] {}, start, 0).ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"legacy-1", "legacy-2", "legacy-3"}));
  EXPECT_TRUE(owned.StopLegacy().Is(Error()));
  // Nothing is current any more. OwnedStart reports that, whereas the host's Stop has no reply and
  // stays silent.
  EXPECT_TRUE(owned.StopLegacy().Is(ErrOwnedStartUnknown()));
  // A start must bring a cancel function, or a stop could not interrupt it.
  EXPECT_TRUE(owned.StartLegacy(nullptr, start, 0).error().Is(ErrOwnedStartID()));
}

TEST(OwnedStartUses, StopWaitsForAUseAndLaterUsesAreRefused) {
  Controller<testing::TestEngine> controller;
  OwnedStart<testing::TestEngine, int> owned(controller);
  auto engine = std::make_shared<testing::TestEngine>();
  ASSERT_FALSE(owned.Prepare(
      id(1), [] {},
      [&](const int&) { return Result<std::shared_ptr<testing::TestEngine>>::Ok(engine); }));
  // Only reserved, not started: there is no engine to use, and the callback is not run.
  EXPECT_TRUE(owned.WithOwned(id(1), [](auto&) { return Error(); }).Is(ErrOwnedStartUnknown()));
  ASSERT_TRUE(owned.StartPrepared(id(1), 0).ok());

  // `inUse` tells the test that the callback holds the engine; `release` lets it go.
  std::promise<void> inUse, release;
  auto use = std::async(std::launch::async, [&] {
    return owned.WithOwned(id(1), [&](auto&) {
      inUse.set_value();
      release.get_future().wait();
      return Error();
    });
  });
  inUse.get_future().wait();
  auto stop = std::async(std::launch::async, [&] { return owned.StopOwned(id(1)); });
  // The engine must not be stopped under a running use, so the stop has to wait for the callback
  // to return.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Once the stop has begun, a new use is refused.
  while (owned.WithOwned(id(1), [](auto&) { return Error(); }) == Error()) {
    // The stop runs on another thread and may not have begun, so the test tries again until a use
    // is refused. The first use is still held all this time.
    std::this_thread::yield();
  }
  EXPECT_TRUE(owned.WithOwned(id(1), [](auto&) { return Error(); }).Is(ErrOwnedStartUnknown()));
  release.set_value();
  // The callback itself returned no error; the use still ends as canceled, because the stop began
  // while it ran.
  EXPECT_TRUE(use.get().Is(ErrOwnedStartCanceled()));
  EXPECT_FALSE(stop.get());
  EXPECT_GE(engine->stops, 1);
  // With the stop complete the operation is no longer current.
  EXPECT_EQ(owned.CurrentID(), "");
}

// Starts, stops, uses and queries from many threads; meant for the thread
// and address sanitizers as much as for its own checks.
TEST_F(CoreHostTest, ConcurrentCallersKeepOneOperation) {
  starts.mode = Mode::Succeed;
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> okStarts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Unique over all threads and rounds, because rounds stay below 1000: thread 3 in round 5
        // gets id(3006).
        std::string mine = id(t * 1000 + r + 1);
        // The threads are shifted against each other, so in any one round number all four kinds of
        // call are represented: thread 0 begins with an owned start, thread 1 with a legacy one.
        switch ((t + r) % 4) {
          case 0:
            // Refusal is normal here, as another thread may hold the only place; the thread then
            // goes on to its next round.
            if (host.PrepareStart(mine, "", false) == "OK") {
              std::string reply = host.StartPrepared(mine, payload());
              // Another thread may stop this id before or during the start.
              EXPECT_TRUE(reply.starts_with("OK ") ||
                          reply.starts_with("ERR OPERATION_CANCELLED: ") ||
                          reply == "ERR orvix: unknown original operation")
                  << reply;
              okStarts += reply.starts_with("OK ");
              // The reply is ignored: the start may have failed, and then there is nothing to
              // renew.
              host.RenewOwned(mine, "env", "{}", "", false);
              EXPECT_EQ(host.StopOwned(mine), "OK");
            }
            break;
          case 1: {
            std::string reply = host.Start(payload());
            // Legacy calls carry no id, so the Stop of one thread may end the start of another.
            // Any ERR is therefore allowed, as long as the reply has the right form.
            EXPECT_TRUE(reply.starts_with("OK ") || reply.starts_with("ERR ")) << reply;
            host.Renew("env", "{}");
            host.Stop();
            break;
          }
          case 2:
            host.Stop();
            host.StopOwned(id(((t + 1) % kThreads) * 1000 + r + 1));
            break;
          default:
            EXPECT_GE(host.State(), 0);
            host.IsRunning();
            EXPECT_TRUE(host.Status().starts_with(R"({"error":)"));
            host.QualityMetrics();
            // Stores or installs an empty route text, so the starts of other threads don't depend
            // on when this runs.
            host.SetAppRoutes("");
            host.AppRoutesStatus();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Guards against an empty success: a run in which every owned start was refused would otherwise
  // pass.
  EXPECT_GT(okStarts.load(), 0);
  // Every thread stopped what it started: nothing is left behind.
  host.Stop();
  EXPECT_EQ(host.IsRunning(), 0);
  // The last proof that the place is free. The id is far above those of the threads, the highest
  // of which is 7040.
  EXPECT_EQ(host.PrepareStart(id(999999), "", false), "OK");
}

TEST_F(CoreHostTest, AppRoutesLooseCheckWithoutEngine) {
  ASSERT_EQ(host.SetAppRoutes(R"({"a":"direct"})"), "OK stored (no tunnel yet)");
  // The check without an engine looks at the form only. It refuses an array, a value that isn't a
  // string, a text cut short and a bare string.
  for (const char* bad : {"[1,2]", R"({"a":1})", "{", "\"x\""}) {
    std::string reply = host.SetAppRoutes(bad);
    EXPECT_TRUE(reply.starts_with("ERR app routes: ")) << reply;
    // The fixed prefix must be followed by a reason.
    EXPECT_GT(reply.size(), std::string("ERR app routes: ").size());
  }
  EXPECT_EQ(host.SetAppRoutes("null"), "OK stored (no tunnel yet)");
  // The refused texts left the last accepted routes in place: "null".
  ASSERT_EQ(host.PrepareStart(id(1), "", false), "OK");
  ASSERT_TRUE(host.StartPrepared(id(1), payload()).starts_with("OK "));
  // The engine gets the accepted text itself, here the word null, and not an empty text.
  EXPECT_EQ(starts.lastEngine->appRoutesSeen(), "null");
  EXPECT_EQ(host.StopOwned(id(1)), "OK");
  EXPECT_EQ(host.SetAppRoutes(""), "OK stored (no tunnel yet)");
  ASSERT_EQ(host.PrepareStart(id(2), "", false), "OK");
  ASSERT_TRUE(host.StartPrepared(id(2), payload()).starts_with("OK "));
  // Storing the empty text replaced "null", so the next engine sees the newer one.
  EXPECT_EQ(starts.lastEngine->appRoutesSeen(), "");
  EXPECT_EQ(host.StopOwned(id(2)), "OK");
}

}  // namespace
}  // namespace orvix::lifecycle
