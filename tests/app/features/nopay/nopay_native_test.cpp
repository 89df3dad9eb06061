// The trial's tunnel bridge over a core channel served on the app's own
// messenger, with the deadline's two clocks moved by the test and the
// preferences in memory (a second bridge over them is the next process).

#include <gtest/gtest.h>

#include "app/features/nopay/native/windows_nopay_native.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "tests/app/features/nopay/nopay_fakes.h"
#include "tests/app/services/support/manual_telemetry_clock.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using channels::EncodableMap;
using channels::EncodableValue;

// The service's core channel as the bridge sees it: connect, disconnect, status.
struct CoreChannel {
  // Declared before the channel, which is built on it and so is destroyed first.
  channels::EventLoopMessenger messenger;
  channels::MethodChannel channel{messenger, "app.tolvanvpn/orvix"};
  // Holds the operation id given at connect. Having a value is what "up" means in this fake, so a
  // test can reset it to play a core that lost its tunnel without telling the bridge.
  std::optional<std::string> operation;  // the running one
  std::vector<std::string> calls;
  EncodableMap lastConnect;
  int failDisconnects = 0;  // answered with a platform error first
  // Unlike the countdown above, this keeps refusing until the test resets it.
  std::optional<std::string> failConnect;
  CoreChannel() {
    // The handler captures this, so the object must stay where it was built.
    channel.setMethodCallHandler([this](const channels::MethodCall& call, auto result) {
      calls.push_back(call.method);
      const auto* args = call.arguments.template getIf<EncodableMap>();
      // Gives no id when the arguments are not a map or lack the key. When the key is there its
      // value must be a string, as it is read without a check.
      auto idIn = [&]() -> std::optional<std::string> {
        if (!args) return std::nullopt;
        const auto it = args->find(EncodableValue("operation_id"));
        if (it == args->end()) return std::nullopt;
        return *it->second.template getIf<std::string>();
      };
      if (call.method == "connect") {
        // Checked before anything is recorded, so a refused connect leaves lastConnect and the
        // running operation as they were.
        if (failConnect) return result->error(*failConnect, "refused by the core");
        lastConnect = *args;
        operation = idIn();
        return result->success(EncodableValue(true));
      }
      if (call.method == "disconnect") {
        if (failDisconnects > 0) {
          --failDisconnects;
          return result->error("STOP_FAILED", "the adapter is busy");
        }
        // A disconnect must name the running operation. With nothing running, or with a different
        // or absent id, the core answers that it does not know it.
        if (!operation || idIn() != operation) return result->error("OPERATION_UNKNOWN");
        operation.reset();
        return result->success(EncodableValue(true));
      }
      if (call.method == "status")
        return result->success(EncodableValue(operation ? "connected" : "disconnected"));
      result->notImplemented();
    });
  }
  bool up() const { return operation.has_value(); }
};

std::string iso(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

// Tests that need a second, unspent envelope pass another node, which changes the payload even
// when the expiry is the same. The payload travels as base64 of its JSON text.
QString envelope(std::int64_t expiresMs, const char* node = "n1") {
  const Json payload{{"node", node}, {"expires_at", iso(expiresMs)}};
  return q(Json{
      {"key_id", "orvix-test"},
      {"payload", QByteArray::fromStdString(payload.dump()).toBase64().toStdString()},
      {"signature",
       "c2ln"}}.dump());
}

// The member order matters: the clock is built from time, and the bridge uses the clock and the
// core, so it is declared after them and destroyed before them. The subscription comes last and
// goes first.
struct Bridge : ::testing::Test {
  fakes::FakeTime time;
  NopayClock clock{time.stopwatch(), time.wallClock()};
  // The same moment as 2026-03-01 10:00:00 UTC. It is kept apart from time.wall so that a test can
  // shift the computer's clock without moving the server time.
  std::int64_t wall = 1'772'359'200'000;  // the computer's clock, ms
  CoreChannel core;
  std::vector<NopayTunnelEvent> events;
  std::unique_ptr<WindowsNopayNative> bridge;
  NopayNative::Subscription listening;

  std::int64_t serverNow() const { return clock.now().toMSecsSinceEpoch(); }

  void SetUp() override {
    // The store has to be swapped before the shared instance is reset, so that the next
    // getInstance loads from the new one.
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    makeBridge();
  }
  // A bridge as a fresh process makes it.
  void makeBridge() {
    // The subscription is dropped before the bridge it listens to. The preferences object is then
    // reset but its store kept, so the new bridge sees what the old one saved. The core is left
    // alone and may still carry an operation.
    listening.reset();
    bridge.reset();
    app::SharedPreferences::resetInstance();
    WindowsNopayNative::Hooks hooks;
    hooks.identity = []() -> async::Task<orvix::OrvixIdentity> {
      orvix::OrvixIdentity id;
      id.keyId = "nopay-key";
      id.seed.fill(9);
      co_return id;
    };
    hooks.trustRoots = [] { return QStringLiteral(R"({"orvix-test":"AAAA"})"); };
    // Read through this on each call, so a later change of wall reaches a bridge that already
    // exists.
    hooks.wallMs = [this] { return wall; };
    bridge = std::make_unique<WindowsNopayNative>(clock, core.messenger, hooks);
    listening = bridge->listen([this](const NopayTunnelEvent& e) { events.push_back(e); });
  }
  // Both clocks on, as real time passes.
  void pass(std::chrono::milliseconds d) {
    // The monotonic clock, the fake wall clock and the bridge's wall hook move by the same amount.
    // A test that wants the clocks to disagree changes wall directly instead.
    time.mono += d;
    time.wall = time.wall.addMSecs(d.count());
    wall += d.count();
  }
  template <typename T>
  T run(async::Task<T> t) {
    return async::waitFor(std::move(t));
  }
  QString failure(async::Task<> t) {
    // Returns the bridge's error code, or "none" when the task succeeds. An exception of another
    // type passes through and fails the test.
    try {
      async::waitFor(std::move(t));
    } catch (const NopayNativeException& e) {
      return e.code;
    }
    return "none";
  }
  bool selfStopped() const {
    // Searches every event since the last clear, so a test with several runs must empty the list
    // between them or an earlier stop would count.
    for (const auto& e : events)
      if (e.kind == NopayTunnelEvent::Kind::selfStopped && e.by == "daemon") return true;
    return false;
  }
  Json stored() {
    app::SharedPreferences* p = run(app::SharedPreferences::getInstance());
    // When nothing was saved this parses as an empty object, and a lookup in it gives null instead
    // of failing.
    return Json::parse(p->getString(WindowsNopayNative::kPreference).value_or("{}").toStdString());
  }
};

TEST_F(Bridge, StartsWithTheTrialIdentityAndTheTrustRoots) {
  const QString env = envelope(serverNow() + 3'600'000);
  run(bridge->startTrial(env, NopayMode::single));
  ASSERT_TRUE(core.up());
  auto arg = [&](const char* k) { return core.lastConnect.at(EncodableValue(k)); };
  // The envelope must reach the core exactly as it was given, not rebuilt from parsed fields.
  EXPECT_EQ(*arg("profile").getIf<std::string>(), env.toStdString());
  EXPECT_EQ(*arg("key_id").getIf<std::string>(), "nopay-key");
  EXPECT_EQ(arg("seed").getIf<channels::ByteList>()->size(), 32u);
  EXPECT_EQ(*arg("trust_roots").getIf<std::string>(), R"({"orvix-test":"AAAA"})");
  const std::string op = *arg("operation_id").getIf<std::string>();
  // The bridge makes the operation id itself: 32 lower-case hexadecimal digits.
  EXPECT_EQ(op.size(), 32u);
  EXPECT_EQ(op.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(run(bridge->trialState()).connected);
  EXPECT_EQ(stored()["active"], true);
}

TEST_F(Bridge, TheDeadlineEndsTheTunnelByItselfWhateverTheWallClockSays) {
  struct Case {
    const char* name;
    std::int64_t wallShift;  // applied after the deadline was set
  };
  // Both cases run on one bridge, and the first leaves its envelope spent. The case name goes in
  // as the node so that the second gets an envelope of its own.
  for (const Case c : {Case{"as set", 0}, Case{"clock set back an hour", -3'600'000}}) {
    SCOPED_TRACE(c.name);
    events.clear();
    const QString env = envelope(serverNow() + 3'600'000, c.name);
    run(bridge->startTrial(env, NopayMode::single));
    run(bridge->setTrialDeadline(serverNow() + 20'000));
    // Moves the computer's clock alone. Judged by that clock, the second case would have over an
    // hour left; by elapsed time the 20 s deadline is still open after 19 s and past after 21 s.
    wall += c.wallShift;
    pass(19s);
    run(bridge->checkDeadline());
    EXPECT_TRUE(core.up());
    pass(2s);
    // The bridge's own 1 s tick notices it.
    ASSERT_TRUE(tolvan::testing::spinUntil([this] { return selfStopped(); }, 5s));
    EXPECT_FALSE(core.up());
    EXPECT_FALSE(run(bridge->trialState()).active);
    EXPECT_EQ(stored()["stopped_by"], "daemon");
    // An ended envelope does not start again.
    EXPECT_EQ(failure(bridge->startTrial(env, NopayMode::single)), "trial_expired");
  }
}

TEST_F(Bridge, AFreshStartEndsAtTheProfilesExpiryUntilADeadlineComes) {
  const QString env = envelope(serverNow() + 30'000);
  run(bridge->startTrial(env, NopayMode::single));
  // Before any deadline is set, the limit is the expiry read from the profile, here 30 s ahead.
  // Asking for an hour is then cut back to the same value, so the trial still ends within the 31 s
  // that pass.
  EXPECT_EQ(bridge->deadlineMs(), bridge->verifiedCeilingMs());
  // An unlocked deadline may not go past the profile's own expiry either.
  run(bridge->setTrialDeadline(serverNow() + 3'600'000));
  EXPECT_EQ(bridge->deadlineMs(), bridge->verifiedCeilingMs());
  pass(31s);
  ASSERT_TRUE(tolvan::testing::spinUntil([this] { return selfStopped(); }, 5s));
  EXPECT_FALSE(core.up());
}

TEST_F(Bridge, UsedEnvelopesStayUsedAcrossStopsAndRestarts) {
  const QString stoppedOne = envelope(serverNow() + 3'600'000, "a");
  run(bridge->startTrial(stoppedOne, NopayMode::single));
  run(bridge->stopTrial());
  EXPECT_EQ(failure(bridge->startTrial(stoppedOne, NopayMode::single)), "trial_expired");
  // The program dies with a tunnel up; the next one marks it "restart".
  const QString killed = envelope(serverNow() + 3'600'000, "b");
  run(bridge->startTrial(killed, NopayMode::single));
  // Clears the core behind the bridge's back, so the saved record still says the trial is active
  // when the next bridge reads it.
  core.operation.reset();
  makeBridge();
  EXPECT_EQ(failure(bridge->startTrial(killed, NopayMode::single)), "trial_expired");
  EXPECT_EQ(stored()["stopped_by"], "restart");
  // The envelope stopped first is still refused after a second one was used and the bridge
  // replaced, so more than the latest envelope is remembered.
  EXPECT_EQ(failure(bridge->startTrial(stoppedOne, NopayMode::single)), "trial_expired");
}

TEST_F(Bridge, APausedTunnelResumesOnlyInItsOwnMode) {
  const QString env = envelope(serverNow() + 3'600'000);
  run(bridge->startTrial(env, NopayMode::pair));
  run(bridge->setTrialDeadline(serverNow() + 600'000));
  run(bridge->pauseTrial());
  EXPECT_FALSE(core.up());
  // The envelope is unexpired and merely paused, so it is the change from pair to single that gets
  // it refused.
  EXPECT_EQ(failure(bridge->startTrial(env, NopayMode::single)), "trial_expired");
}

TEST_F(Bridge, APausedTunnelResumesWithItsDeadlineLocked) {
  const QString env = envelope(serverNow() + 3'600'000);
  run(bridge->startTrial(env, NopayMode::pair));
  // Kept in a variable because the later checks compare against this exact value, before and after
  // the resume.
  const std::int64_t deadline = serverNow() + 600'000;
  run(bridge->setTrialDeadline(deadline));
  run(bridge->pauseTrial());
  run(bridge->startTrial(env, NopayMode::pair));
  EXPECT_TRUE(core.up());
  // Resuming locks the deadline, so pausing cannot be used to gain time: after the lock, 60 s
  // later is ignored and 60 s earlier is taken.
  EXPECT_TRUE(bridge->deadlineLocked());
  // Locked: a later deadline does not move it, an earlier one does.
  run(bridge->setTrialDeadline(deadline + 60'000));
  EXPECT_EQ(bridge->deadlineMs(), deadline);
  run(bridge->setTrialDeadline(deadline - 60'000));
  EXPECT_EQ(bridge->deadlineMs(), deadline - 60'000);
}

TEST_F(Bridge, ADeadlineIsAuthorizedOnlyUpToTheProfilesExpiry) {
  const std::int64_t expires = serverNow() + 3'600'000;
  run(bridge->startTrial(envelope(expires), NopayMode::single));
  run(bridge->setTrialDeadline(serverNow() + 600'000));
  // One second past the profile's expiry is refused, and the expiry itself is allowed. Authorizing
  // moves the deadline out, here from 10 minutes to the full hour, and needs a trial that has not
  // been stopped.
  EXPECT_EQ(failure(bridge->authorizeTrialDeadline(expires + 1000)), "deadline_not_authorized");
  EXPECT_EQ(failure(bridge->authorizeTrialDeadline(expires)), "none");
  EXPECT_EQ(bridge->deadlineMs(), expires);
  run(bridge->stopTrial());
  EXPECT_EQ(failure(bridge->authorizeTrialDeadline(expires)), "trial_expired");
}

TEST_F(Bridge, AFailedDisconnectIsRetriedUntilTheCoreIsDown) {
  const QString env = envelope(serverNow() + 3'600'000);
  run(bridge->startTrial(env, NopayMode::single));
  run(bridge->setTrialDeadline(serverNow() + 5'000));
  // Refuses the next two disconnects. The deadline is 5 s away and 6 s pass, so the check below
  // makes its first attempt against a busy core.
  core.failDisconnects = 2;
  pass(6s);
  run(bridge->checkDeadline());
  // The core still carries the trial: the bridge says so, and keeps trying.
  EXPECT_TRUE(core.up());
  EXPECT_TRUE(bridge->stopPending());
  EXPECT_TRUE(run(bridge->trialState()).active);
  // The stop is announced once the core is really down. Until then the trial counts as active, so
  // nobody is told of an end while traffic may still use the tunnel.
  EXPECT_FALSE(selfStopped());
  // No test clock moves from here on. The bridge has to retry by itself in real time until the
  // refusals are used up.
  ASSERT_TRUE(tolvan::testing::spinUntil([this] { return !core.up(); }, 10s));
  ASSERT_TRUE(tolvan::testing::spinUntil([this] { return selfStopped(); }, 5s));
  EXPECT_FALSE(bridge->stopPending());
  EXPECT_FALSE(run(bridge->trialState()).active);
  EXPECT_EQ(stored()["active"], false);
  EXPECT_EQ(stored()["stopped_by"], "daemon");
}

TEST_F(Bridge, AnUnknownOperationEndsLocallyAndAFailedConnectIsNotSpent) {
  const QString env = envelope(serverNow() + 3'600'000);
  core.failConnect = "ENGINE_FAILED";
  EXPECT_EQ(failure(bridge->startTrial(env, NopayMode::single)), "ENGINE_FAILED");
  EXPECT_EQ(stored()["stopped_by"], "failed");
  core.failConnect.reset();
  // The same envelope starts now because the failed connect did not use it up, although its
  // failure was recorded.
  run(bridge->startTrial(env, NopayMode::single));
  core.operation.reset();  // the core forgot it
  // The core answers that the operation is unknown, which the bridge takes as already stopped: no
  // error comes out, but the trial is ended, not paused, and so its envelope is spent.
  EXPECT_EQ(failure(bridge->pauseTrial()), "none");
  EXPECT_FALSE(bridge->running());
  EXPECT_EQ(failure(bridge->startTrial(env, NopayMode::single)), "trial_expired");
}

TEST(NopayNativeException, OsCodeFromDetailsOrMessage) {
  EncodableMap withOs{{EncodableValue("os_code"), EncodableValue("5")}};
  EncodableMap errorsMap{{EncodableValue("domain"), EncodableValue("NEVPNErrorDomain")},
                         {EncodableValue("code"), EncodableValue(int32_t(12))}};
  EncodableMap schema2{{EncodableValue("schema"), EncodableValue(int32_t(2))},
                       {EncodableValue("stage"), EncodableValue("start_request")},
                       {EncodableValue("errors"),
                        EncodableValue(channels::EncodableList{EncodableValue(errorsMap)})}};
  struct Row {
    std::optional<QString> message;
    EncodableValue details;
    std::optional<std::int64_t> code;
  };
  // The code is found in an os_code text, in the first entry of a schema 2 error list, or in the
  // message when there are no details. Numbers that do not fit give none: 3,000,000,000 is above
  // the signed 32-bit maximum of 2,147,483,647, and the 13-digit text is larger still.
  const std::vector<Row> rows = {
      {std::nullopt, EncodableValue(withOs), 5},
      {std::nullopt, EncodableValue(schema2), 12},
      {std::nullopt, EncodableValue(int64_t(3'000'000'000)), std::nullopt},
      {"-7", EncodableValue(), -7},
      {"x", EncodableValue("1234567890123"), std::nullopt},
  };
  for (const Row& r : rows)
    EXPECT_EQ(NopayNativeException("c", r.message, r.details).osCode(), r.code);
}

}  // namespace
}  // namespace tolvan::nopay
