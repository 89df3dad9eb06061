// The start-up gate's transitions and the start-up reports, on a short stuck time.

#include "app/main/startup_gate.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include "app/main/startup_steps.h"
#include "app/services/app_host.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/connection_events.h"
#include "app/services/prefs_repair.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/channels/channel_errors.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/app/services/prefs_test_support.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using async::waitFor;

// Drives StartupGate through callbacks that finish when the test completes a completer, while spin
// lets real time pass with the event loop running. A Harness records the reports and counts the
// resets, and the cases compare these with the gate's flags. The StartupSteps cases then run the
// step functions themselves, with the log handler, event recorder, preferences store or service
// channel replaced. Those replacements belong to the process, so a case that makes one has to undo
// it before its locals go.
void spin(std::chrono::milliseconds time) {
  // The time is a parameter, which the coroutine copies into its frame; a capture would live only
  // as long as the lambda object.
  waitFor([](std::chrono::milliseconds t) -> async::Task<> { co_await QCoro::sleepFor(t); }(time));
}

// Global because a Qt message handler is a plain function and cannot capture.
QStringList logged;
void captureLog(QtMsgType, const QMessageLogContext&, const QString& message) {
  logged << message;
}

// The callbacks hold a pointer to the harness, so it must outlive the gate. The cases declare it
// first, which destroys it last.
struct Harness {
  QStringList reports;
  std::vector<QVariantMap> details;
  // Left incomplete, this is a start-up that hangs.
  std::shared_ptr<async::Completer<>> startupDone = async::Completer<>::create();
  std::shared_ptr<async::Completer<>> resetDone = async::Completer<>::create();
  int resets = 0;

  StartupGateCallbacks callbacks() {
    return {
        [this]() -> async::Task<> { co_await *startupDone; },
        [this](QString event, QVariantMap d) -> async::Task<> {
          reports << event;
          details.push_back(d);
          co_return;
        },
        [this]() -> async::Task<> {
          // Counted before the wait, so the number tells how many resets began, not how many
          // ended.
          ++resets;
          co_await *resetDone;
        },
        []() -> async::Task<> { co_return; },
    };
  }
};

TEST(StartupGate, QuickStartupOpensWithoutReports) {
  Harness h;
  StartupGate gate(h.callbacks(), 300ms);
  gate.start();
  spin(50ms);
  EXPECT_FALSE(gate.ready());
  h.startupDone->complete();
  // Goes past the 300 ms stuck time on purpose: a timer still running after the gate opened would
  // show up as stuck or as a report.
  spin(400ms);
  EXPECT_TRUE(gate.ready());
  EXPECT_FALSE(gate.stuck());
  EXPECT_TRUE(h.reports.isEmpty());
}

TEST(StartupGate, StuckThenRecovered) {
  Harness h;
  // The gate's report must name the step that was current when the time ran out.
  StartupSteps::currentStep() = "vpn list cache";
  StartupGate gate(h.callbacks(), 100ms);
  gate.start();
  spin(200ms);
  EXPECT_TRUE(gate.stuck());
  EXPECT_FALSE(gate.ready());
  ASSERT_EQ(h.reports, QStringList{"stuck"});
  EXPECT_EQ(h.details[0]["step"].toString(), "vpn list cache");
  // The lower bound leaves 5 ms for a timer that fires a little early. The upper one, below the
  // 200 ms spent in spin, shows that the wait was measured when the timer fired and not when the
  // test looked.
  EXPECT_GE(h.details[0]["waited_ms"].toLongLong(), 95);
  EXPECT_LT(h.details[0]["waited_ms"].toLongLong(), 190);
  h.startupDone->complete();
  spin(30ms);
  EXPECT_TRUE(gate.ready());
  // Recovery is reported because a stuck report came before it; the quick start-up above sends
  // neither.
  EXPECT_EQ(h.reports, (QStringList{"stuck", "recovered"}));
}

TEST(StartupGate, ContinueOpensAtOnceAndLaterCompletionReportsNothing) {
  Harness h;
  StartupGate gate(h.callbacks(), 50ms);
  gate.start();
  spin(100ms);
  ASSERT_TRUE(gate.stuck());
  // Opens the gate within the call, as the next line checks without letting the event loop run.
  gate.continueNow();
  EXPECT_TRUE(gate.ready());
  h.startupDone->complete();
  spin(30ms);
  // The user has already gone on, so the late completion adds no "recovered".
  EXPECT_EQ(h.reports, (QStringList{"stuck", "continue"}));
}

TEST(StartupGate, RetryShowsTheSplashAndArmsAgain) {
  Harness h;
  StartupGate gate(h.callbacks(), 60ms);
  gate.start();
  spin(100ms);
  gate.retry();
  EXPECT_FALSE(gate.stuck());
  // Longer than the 60 ms stuck time, counted anew from the retry, while the start-up still hangs.
  spin(100ms);
  EXPECT_TRUE(gate.stuck());
  EXPECT_EQ(h.reports, (QStringList{"stuck", "retry", "stuck"}));
  // Lets the waiting start-up coroutine end while the gate and harness still exist.
  h.startupDone->complete();
  spin(20ms);
}

TEST(StartupGate, ResetNetworkRunsOnceAtATime) {
  Harness h;
  StartupGate gate(h.callbacks(), 60ms);
  gate.start();
  spin(100ms);
  gate.resetNetwork();
  // The first reset still waits on its completer, so this call must neither start another nor send
  // a report.
  gate.resetNetwork();
  EXPECT_TRUE(gate.resetting());
  spin(20ms);
  EXPECT_EQ(h.resets, 1);
  EXPECT_EQ(h.reports, (QStringList{"stuck", "reset_network"}));
  h.resetDone->complete();
  spin(20ms);
  EXPECT_FALSE(gate.resetting());
  // The end of a reset returns to the splash and arms the stuck time again, so the gate is stuck
  // once more after a further 60 ms.
  EXPECT_FALSE(gate.stuck());
  spin(100ms);
  EXPECT_TRUE(gate.stuck());
  h.startupDone->complete();
  spin(20ms);
}

TEST(StartupSteps, HangingStepCostsItsCapAndIsLogged) {
  logged.clear();
  auto previous = qInstallMessageHandler(captureLog);
  auto never = async::Completer<>::create();
  // The step awaits a completer that is not completed until the end of the case, so it is the 80
  // ms cap that lets this wait return.
  waitFor(StartupSteps::bounded(
      "session restore", [](auto c) -> async::Task<> { co_await *c; }(never), 80ms));
  // The old handler returns before the checks, so that their own output is not captured.
  qInstallMessageHandler(previous);
  // The name of a skipped step stays current until another step replaces it.
  EXPECT_EQ(StartupSteps::currentStep(), QString("session restore"));
  EXPECT_TRUE(logged.contains("[STARTUP] session restore skipped: timed out after 80 ms"))
      << logged.join('\n').toStdString();
  never->complete();
}

TEST(StartupSteps, ReportsGoToConnectionEvents) {
  // The errors as the recorder gets them; "where" keeps to its vocabulary.
  std::vector<nlohmann::ordered_json> recorded;
  ConnectionEvents::resetForTesting();
  // The recorder writes to a local vector by reference, which is why it has to be unhooked before
  // the vector goes.
  ConnectionEvents::record = [&recorded](std::string name, nlohmann::ordered_json props,
                                         ConnectionEvents::Queue,
                                         std::optional<QString>) -> async::Task<> {
    if (name == "app_error") recorded.push_back(std::move(props));
    co_return;
  };
  // Also when an assertion ends the case: later cases' errors must not reach `recorded`.
  struct Unhook {
    ~Unhook() { ConnectionEvents::record = nullptr; }
  } unhook;
  waitFor(
      StartupSteps::reportStartupGate("stuck", {{"step", "token refresh"}, {"waited_ms", 18004}}));
  ASSERT_EQ(recorded.size(), 1u);
  // The event gets the prefix startup_, and the details follow as key=value in the map's sorted
  // order: step, then waited_ms.
  EXPECT_EQ(recorded[0]["error"], "startup_stuck step=token refresh waited_ms=18004");
  EXPECT_EQ(recorded[0]["where"], "unknown");

  // No notes: nothing is sent. The store is one of this case's own: an
  // earlier case's loaded preferences or repair note would count here.
  recorded.clear();
  StartupSteps::bootFailures().clear();
  QTemporaryDir dir;
  AtomicPrefsOptions o;
  o.directoryProvider = [p = dir.path()] { return std::optional<QString>(p); };
  // The order matters: the new store is installed, the cached preferences are dropped, and then
  // the repair reads through the new store.
  const auto repairAfresh = [&o] {
    AtomicPrefsStore::install(o);
    SharedPreferences::resetInstance();
    waitFor(PrefsRepair::ensureReadable());
  };
  repairAfresh();
  waitFor(StartupSteps::reportBootFailures());
  EXPECT_TRUE(recorded.empty());

  // The preferences note comes first.
  testing::writeBytes(dir.filePath("shared_preferences.json"), "{");
  repairAfresh();
  StartupSteps::bootFailures() << "localization: TimeoutException";
  waitFor(StartupSteps::reportBootFailures());
  ASSERT_EQ(recorded.size(), 1u);
  // Both notes go out in one report, joined by a semicolon.
  EXPECT_EQ(recorded[0]["error"],
            "startup_boot prefs_reset: FormatException; localization: TimeoutException");
  StartupSteps::bootFailures().clear();
  SharedPreferences::resetInstance();
  // The installed store points into the temporary folder, which goes at the end of the case, so
  // one in memory takes its place.
  PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
}

TEST(StartupSteps, ResetNetworkAsksTheServiceToDisconnect) {
  channels::EventLoopMessenger messenger;
  AppHost::instance().set({}, &messenger);
  // The host lasts for the process: a later case's channel call must not
  // reach this case's messenger once it is gone.
  struct Detach {
    // Declared after the messenger and so destroyed before it: the host lets go of the pointer
    // while it is still valid.
    ~Detach() { AppHost::instance().set({}, nullptr); }
  } detach;
  channels::MethodChannel service(messenger, "com.tolvanvpn.vpn");
  QStringList calls;
  service.setMethodCallHandler(
      [&](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
        calls << QString::fromStdString(call.method);
        // The disconnect call carries no arguments.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(call.arguments));
        result->success();
      });
  waitFor(StartupSteps::resetNetwork());
  EXPECT_EQ(calls, QStringList{"disconnect"});
  service.setMethodCallHandler(
      [&](const channels::MethodCall&, std::unique_ptr<channels::MethodResult> result) {
        result->error("SHUTTING_DOWN");
      });
  // An error from the service must reach the caller, not be swallowed.
  EXPECT_THROW(waitFor(StartupSteps::resetNetwork()), channels::PlatformException);
  service.setMethodCallHandler({});
}

TEST(StartupSteps, SupportAddress) {
  // The language part alone picks the path, with either separator: zh-Hant-TW gives cn and ru_RU
  // gives ru. German and Portuguese get the address without a language part.
  const std::pair<const char*, const char*> cases[] = {
      {"zh-Hant-TW", "https://site.example/cn/support"},
      {"de-DE", "https://site.example/support"},
      {"ru_RU", "https://site.example/ru/support"},
      {"pt", "https://site.example/support"},
  };
  for (const auto& [tag, uri] : cases) {
    // The base ends in a slash, which must not be doubled in the result.
    EXPECT_EQ(StartupSteps::startupSupportUri("https://site.example/", tag), QString(uri)) << tag;
  }
}

}  // namespace
}  // namespace tolvan::app
