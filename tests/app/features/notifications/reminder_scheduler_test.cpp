// The reminder scheduler on a hand-moved clock, with the facts of a run and
// the notification service in memory.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <map>

#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/push_permission_gate.h"
#include "app/features/notifications/reminder_scheduler.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/features/notifications/account_switch.h"
#include "tests/support/wait_until.h"

namespace tolvan::app {
namespace {

using async::waitFor;

// Runs the reminder scheduler without real waiting or a system notification service. Timers sit in
// a map until a test advances the clock, lambdas supply the account's facts, and an in-memory
// service records what was scheduled or shown. A test sets the facts, asks for a refresh, moves
// the clock by the debounce and drains Qt's event loop before it reads results. The stores and the
// scheduler are process-wide, so SetUp resets them before a test uses them.
class HandClock final : public CheckoutClock {
 public:
  int schedule(Ms delay, std::function<void()> fn) override {
    timers_[++last_] = {now_ + delay, std::move(fn)};
    return last_;
  }
  void cancel(int id) override { timers_.erase(id); }
  void advance(Ms by) {
    now_ += by;
    // The scan restarts after each callback because a callback may add or cancel timers. Due
    // timers run in id order, not by due time, and one armed without delay fires within the same
    // advance.
    for (bool fired = true; fired;) {
      fired = false;
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first > now_) continue;
        // The function is moved out and its entry erased before the call, so it can safely change
        // the map it came from.
        auto fn = std::move(it->second.second);
        timers_.erase(it);
        fn();
        fired = true;
        break;
      }
    }
  }

 private:
  Ms now_{0};
  int last_ = 0;
  std::map<int, std::pair<Ms, std::function<void()>>> timers_;
};

// A resumed coroutine may post further events, so one pass is not enough. The fixed count keeps
// the helper from hanging.
void settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

class ReminderSchedulerTest : public ::testing::Test {
 protected:
  // One test also calls this by hand, so it has to reset the global state on its own. The
  // fixture's clock, notification service and list of services are not renewed by it.
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    NotificationSettingsStore::resetForTesting();
    testing::signIn("owner-1");
    LocalNotifier::resetForTesting(service);
    waitFor(LocalNotifier::init([](QString, std::optional<QString>) -> async::Task<> { co_return; },
                                []() -> async::Task<bool> { co_return true; }));
    ReminderScheduler::Facts facts;
    // The lambdas read the fixture's fields when a run asks for them, so a test can change the
    // facts after set-up.
    facts.now = [this] { return now; };
    facts.syncSettings =
        [](const NotificationSettings& s,
           const std::optional<ReminderAccountScope>&) -> async::Task<NotificationSettings> {
      co_return s;
    };
    facts.translate = [](const QString& key, const QVariantMap&) { return key; };
    facts.services =
        [this](const ReminderAccountScope&) -> async::Task<std::vector<ReminderService>> {
      ++fetches;
      // While a gate is set the run stays suspended here, which lets a test act in the middle of a
      // run. Without one the fetch returns directly.
      if (gate) co_await *gate;
      co_return services;
    };
    facts.suspended = [this](const ReminderAccountScope&)
        -> async::Task<std::optional<std::vector<SuspendedReminderService>>> {
      co_return suspended;
    };
    ReminderScheduler::resetForTesting(clock, facts);
    settle();
  }
  ReminderScheduler& scheduler() { return ReminderScheduler::instance(); }
  // Asks for a run and lets it finish.
  void runNow() {
    scheduler().refresh(std::nullopt, std::nullopt);
    // Read before the clock moves, since the debounce timer is what starts the run. Checking only
    // that nothing is running would already hold before the start.
    const int before = scheduler().runsStarted();
    clock->advance(ReminderScheduler::kDebounce);
    ASSERT_TRUE(test::waitUntil([&] {
      settle();
      return scheduler().runsStarted() > before && !scheduler().running();
    }));
    settle();
  }
  ReminderService expiring(QString id, int inDays) {
    ReminderService s;
    s.id = std::move(id);
    s.location = "L";
    s.expiresAt = now.addDays(inDays);
    return s;
  }

  std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
  std::shared_ptr<sys::MemoryNotificationService> service =
      std::make_shared<sys::MemoryNotificationService>();
  // Fixed at construction: advancing the hand clock moves the debounce but not the date used for
  // planning.
  QDateTime now = QDateTime::currentDateTime();
  std::vector<ReminderService> services;
  std::optional<std::vector<SuspendedReminderService>> suspended =
      std::vector<SuspendedReminderService>{};
  std::shared_ptr<async::Completer<>> gate;
  int fetches = 0;
};

TEST_F(ReminderSchedulerTest, ABurstOfRequestsIsOneRunTwoSecondsAfterTheLast) {
  const int before = scheduler().runsStarted();
  // The requests come at 0 to 900 ms and the loop leaves the clock at 1000. The last one is due at
  // 2900, so 1899 ms more reaches 2899 and starts nothing.
  for (int i = 0; i < 10; ++i) {
    scheduler().refresh(std::nullopt, std::nullopt);
    clock->advance(std::chrono::milliseconds(100));
  }
  clock->advance(std::chrono::milliseconds(1899));
  EXPECT_EQ(scheduler().runsStarted(), before);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(scheduler().runsStarted(), before + 1);
}

TEST_F(ReminderSchedulerTest, RequestsDuringARunGiveExactlyOneMoreRun) {
  gate = async::Completer<>::create();
  scheduler().refresh(std::nullopt, std::nullopt);
  clock->advance(ReminderScheduler::kDebounce);
  ASSERT_TRUE(scheduler().running());
  const int started = scheduler().runsStarted();
  for (int i = 0; i < 3; ++i) {
    scheduler().refresh(std::nullopt, std::nullopt);
    // Each debounce elapses while the first run is still held at the gate, so these requests have
    // to be merged into one later run.
    clock->advance(ReminderScheduler::kDebounce);
  }
  EXPECT_EQ(scheduler().runsStarted(), started);
  gate->complete();
  gate.reset();
  ASSERT_TRUE(test::waitUntil([&] {
    settle();
    return !scheduler().running();
  }));
  clock->advance(ReminderScheduler::kDebounce);
  settle();
  // Five further debounce periods show that the follow-up run does not start another.
  clock->advance(ReminderScheduler::kDebounce * 5);
  settle();
  EXPECT_EQ(scheduler().runsStarted(), started + 1);
}

TEST_F(ReminderSchedulerTest, PlansAreScheduledAndASignOutCancelsThem) {
  services = {expiring("9", 20)};
  runNow();
  EXPECT_FALSE(service->scheduled.empty());
  EXPECT_EQ(scheduler().lastPlan().size(), service->scheduled.size());
  // The service list stays filled, so the empty plan comes from the missing account and not from
  // missing data.
  testing::signOut();
  runNow();
  EXPECT_TRUE(service->scheduled.empty());
  EXPECT_TRUE(scheduler().lastPlan().empty());
}

TEST_F(ReminderSchedulerTest, PermissionIsAskedOnceForAPlanDueWithinSevenDays) {
  struct Case {
    int expiresInDays;  // the manual countdown's first step is seven days before, at 10:00
    bool asked;
  };
  // An end 16 days away puts the first step nine calendar days ahead, beyond the limit; 13 days
  // away puts it six ahead. Both hold at any hour the test runs.
  for (const Case c : {Case{16, false}, Case{13, true}}) {
    SetUp();
    NotificationSettings renewalsOnly;
    // With renewals as the only category, no other reminder can fall within seven days and trigger
    // the question.
    renewalsOnly.categories = {ReminderCategory::renewal};
    ASSERT_TRUE(waitFor(NotificationSettingsStore::save(renewalsOnly, false, std::nullopt)));
    services = {expiring("9", c.expiresInDays)};
    services[0].billingMode = "manual";
    runNow();
    const NotificationSettings settings = waitFor(NotificationSettingsStore::load(std::nullopt));
    EXPECT_EQ(settings.permissionRequested, c.asked) << c.expiresInDays;
    EXPECT_EQ(waitFor(PushPermissionGate::instance().wasAsked()), c.asked) << c.expiresInDays;
  }
  // Asked once for the device: another account's due plan does not ask again.
  testing::signIn("owner-2");
  services = {expiring("9", 13)};
  services[0].billingMode = "manual";
  runNow();
  // The two marks differ in scope: the settings flag belongs to the account and is still false for
  // owner-2, while the gate remembers the device.
  EXPECT_FALSE(waitFor(NotificationSettingsStore::load(std::nullopt)).permissionRequested);
  EXPECT_TRUE(waitFor(PushPermissionGate::instance().wasAsked()));
}

TEST_F(ReminderSchedulerTest, ANewSuspensionIsShownAtOnceAndNeverAgain) {
  auto suspendedService = [](QString id) {
    SuspendedReminderService s;
    s.id = std::move(id);
    s.locationName = "Paris";
    return s;
  };
  suspended = std::vector<SuspendedReminderService>{suspendedService("a"), suspendedService("b"),
                                                    suspendedService("c"), suspendedService("d")};
  runNow();
  const auto shownIds = [&] {
    std::vector<int> ids;
    for (const auto& r : service->shownLog) ids.push_back(r.id);
    return ids;
  };
  EXPECT_EQ(shownIds(), (std::vector<int>{41700, 41710, 41720}));
  for (const auto& [id, request] : service->scheduled)
    EXPECT_FALSE(id >= 41700 && id < 41800) << "announcements are not scheduled: " << id;
  runNow();
  EXPECT_EQ(shownIds().size(), 3u) << "announced services are not shown again";
  // The fourth was beyond the plan's three; once one of the first leaves,
  // it is announced.
  suspended->erase(suspended->begin());
  runNow();
  ASSERT_EQ(shownIds().size(), 4u);
  // The id follows the position in the list, not the service: with the first gone, d moves to
  // third place and takes 41720, which c had used. The payload tells them apart.
  EXPECT_EQ(service->shownLog.back().id, 41720);
  EXPECT_EQ(service->shownLog.back().payload, "reminder-owner:owner-1|service_renewal:d");
}

}  // namespace
}  // namespace tolvan::app
