// The local notifier over an in-memory notification service, and once over
// the desktop service against a recorder server on a private bus.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimeZone>

#include "app/features/notifications/local_notifier.h"
#include "app/services/api_deployment.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "platform/async/wait.h"
#include "tests/app/features/notifications/account_switch.h"
#include "tests/platform/sys/notification_recorder.h"
#include "tests/platform/sys/private_bus.h"
#include "tests/support/wait_until.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using testing::signIn;

// Polls `done` after event passes of up to 10 ms each, because callbacks and bus replies arrive
// through the Qt event loop and would not come in while the test merely slept. The function
// returns void because a gtest ASSERT expands to a bare return.
void spinUntil(const std::function<bool()>& done) {
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }));
}

// Lets queued steps behind the current one run.
void drain() {
  // The permission answer is thrown away; the call matters for its place behind the steps already
  // queued. The event pass after it delivers what those steps posted.
  waitFor(LocalNotifier::instance().checkPermission());
  QCoreApplication::processEvents();
}

// One call of the tap callback as the app received it. The defaulted comparison lets a test match
// payload and id together, and a missing id stays distinct from an empty text.
struct Tap {
  QString payload;
  std::optional<QString> id;
  bool operator==(const Tap&) const = default;
};

class LocalNotifierTest : public ::testing::Test {
 protected:
  // The store is swapped before the cached SharedPreferences is dropped, so the next getInstance()
  // loads from the empty store and no ledger of an earlier test leaks in.
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    signIn("owner-1");
    LocalNotifier::resetForTesting(service);
  }
  // Kept out of SetUp() because several tests must first prepare a ledger, a launch response or a
  // refused initialisation. The callbacks capture the fixture, so `ready` is read when the
  // notifier asks, not when init() runs.
  void init() {
    waitFor(LocalNotifier::init(
        [this](QString payload, std::optional<QString> id) -> async::Task<> {
          taps.push_back({payload, id});
          co_return;
        },
        [this]() -> async::Task<bool> { co_return ready; }));
  }
  LocalNotifier& notifier() { return LocalNotifier::instance(); }
  SharedPreferences& prefs() { return *waitFor(SharedPreferences::getInstance()); }
  // A key that was never written reads as an empty list, so tests can compare without a separate
  // check.
  QStringList ledger() {
    return prefs().getStringList(LocalNotifier::kLedgerKey).value_or(QStringList());
  }
  // The title is derived from the id, so planned(41300, 0) is titled "T41300" and can be
  // recognised at the server. The time counts from the real clock; a test with a manual clock has
  // to overwrite firesAt.
  PlannedNotification planned(int id, qint64 inSecs, QString payload = "home") {
    return {id,
            ReminderCategory::renewal,
            QDateTime::currentDateTime().addSecs(inSecs),
            "T" + QString::number(id),
            "B",
            payload,
            ""};
  }

  // Shared with the notifier under test, so a test can read what was shown or scheduled and inject
  // responses on the same object.
  std::shared_ptr<sys::MemoryNotificationService> service =
      std::make_shared<sys::MemoryNotificationService>();
  std::vector<Tap> taps;
  bool ready = true;
};

TEST_F(LocalNotifierTest, ShowNowOwnsOnlyReminderIdsAndRefusesBlockedOnes) {
  init();
  struct Case {
    std::optional<int> id;
    bool owned;
  };
  // The owned range is probed at both edges: 41000 and 41999 get the owner prefix, a ledger entry
  // and a log entry, while 40999 and 42999 get none of them. 43064 lies just past the refused ids
  // and is shown as a plain notice.
  for (const Case c : {Case{std::nullopt, false}, Case{40999, false}, Case{41000, true},
                       Case{41999, true}, Case{42999, false}, Case{43064, false}}) {
    waitFor(notifier().showNow("Title", "Body", {c.id, std::nullopt, "home", std::nullopt}));
    const int id = c.id.value_or(LocalNotifier::kDefaultId);
    ASSERT_TRUE(service->shown.contains(id)) << id;
    EXPECT_EQ(service->shown[id].payload, c.owned ? "reminder-owner:owner-1|home" : "home") << id;
    EXPECT_EQ(ledger().contains(QString::number(id)), c.owned) << id;
    // The log keeps the bare payload "home", while the service is given the one with the owner
    // prefix.
    const auto& log = ReminderLog::items().value();
    const bool logged = std::any_of(log.begin(), log.end(), [&](const auto& r) {
      return r.id == id && r.category == ReminderCategory::reengagement && r.payload == "home";
    });
    EXPECT_EQ(logged, c.owned) << id;
  }
  // The first and last refused ids; the call has to throw rather than show the notice under
  // another id.
  for (int id : {43000, 43063})
    EXPECT_THROW(waitFor(notifier().showNow("t", "b", {id, std::nullopt, "home", std::nullopt})),
                 NotifierStateError);
  // Here the id is the default one, so the payload's kind alone causes the refusal.
  EXPECT_THROW(waitFor(notifier().showNow("t", "b",
                                          {std::nullopt, std::nullopt,
                                           R"({"kind":"blocked_site_native_v1"})", std::nullopt})),
               NotifierStateError);
}

TEST_F(LocalNotifierTest, RenewalNoticesGetOnePayButtonInTheirLanguage) {
  init();
  struct Case {
    QString payload;
    std::optional<QString> language;
    QString label;  // empty: no button
  };
  // The id stays 42001 throughout, so the payload alone decides whether there is a button and the
  // language decides its label. The unknown language "xx" falls back to "Pay". Each round
  // overwrites the entry shown before it.
  for (const Case& c : {Case{"service_renewal:9", QString("ur"), "ادائیگی کریں"},
                        Case{"service_renewal:9:autorenew", QString("de"), "Bezahlen"},
                        Case{"renew:9", QString("xx"), "Pay"},
                        Case{"change_ip:9", QString("de"), ""}, Case{"home", QString("ru"), ""}}) {
    waitFor(notifier().showNow("t", "b", {42001, c.language, c.payload, std::nullopt}));
    const auto& buttons = service->shown[42001].buttons;
    if (c.label.isEmpty()) {
      EXPECT_TRUE(buttons.empty()) << c.payload.toStdString();
    } else {
      ASSERT_EQ(buttons.size(), 1u) << c.payload.toStdString();
      EXPECT_EQ(buttons[0].label, c.label);
      EXPECT_EQ(buttons[0].key, c.payload);
    }
  }
}

TEST_F(LocalNotifierTest, AReplanCancelsPendingRemindersAndAnOwnerClearAlsoShownAndLedgerOnes) {
  // Of these four entries just "41500" is a number inside the reminder range. The empty text, "x"
  // and 40999 must be gone once the ledger is next written.
  waitFor(prefs().setStringList(LocalNotifier::kLedgerKey, {"", "x", "40999", "41500"}));
  init();
  waitFor(notifier().showNow("shown", "b", {41000, std::nullopt, "home", std::nullopt}));
  EXPECT_EQ(ledger(), QStringList({"41000", "41500"})) << "an earlier run's ids are kept";
  waitFor(
      notifier().apply({planned(41300, 3600, "service_renewal:9")}, ReminderAccount::capture()));
  ASSERT_TRUE(service->scheduled.contains(41300));
  EXPECT_EQ(service->scheduled[41300].first.payload, "reminder-owner:owner-1|service_renewal:9");
  // planned() builds a local time; the time handed to the service must carry the notifier's own
  // zone.
  EXPECT_EQ(service->scheduled[41300].second.timeZone(), notifier().zone());
  EXPECT_EQ(service->scheduled[41300].first.buttons.size(), 1u);

  // Emptied so that the comparison below sees the second plan's calls and nothing earlier.
  service->events.clear();
  waitFor(notifier().apply({planned(41301, 7200)}, ReminderAccount::capture()));
  // The old pending reminder is cancelled before the new one is scheduled. 41000 is already shown
  // and 41500 is known from the ledger alone, so a replan touches neither.
  EXPECT_EQ(service->events, (std::vector<std::string>{"cancel 41300", "schedule 41301"}));
  EXPECT_TRUE(service->shown.contains(41000));
  EXPECT_EQ(ledger(), QStringList({"41000", "41301", "41500"}));

  service->events.clear();
  signIn("owner-2");
  waitFor(notifier().showNow("new owner", "b", {41002, std::nullopt, "home", std::nullopt}));
  // Three cancels and one show. The cancels cover a shown reminder, a pending one and one known
  // from the ledger alone, and they come before the new owner's notice, so the two owners'
  // reminders never stand side by side.
  ASSERT_EQ(service->events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(service->events.begin(), service->events.begin() + 3),
            (std::vector<std::string>{"cancel 41000", "cancel 41301", "cancel 41500"}));
  EXPECT_EQ(service->events.back(), "show 41002");
  EXPECT_EQ(ledger(), QStringList({"41002"}));
}

TEST_F(LocalNotifierTest, TapsReachTheAppOnlyForTheOwnerAndALoggedVisibleReminder) {
  init();
  waitFor(notifier().showNow("r", "b", {41000, std::nullopt, "catalog", std::nullopt}));
  waitFor(notifier().showNow("h", "b", {41001, std::nullopt, "hidden", std::nullopt}));
  // Hiding leaves 41001 in the log, so its case below differs from 41000 by visibility and not by
  // a missing entry.
  waitFor(ReminderLog::setHidden(41001, true));
  struct Case {
    QString payload;
    std::optional<int> id;
    std::optional<Tap> reaches;
  };
  for (const Case& c : {
           Case{"reminder-owner:owner-1|catalog", 41000, Tap{"catalog", "41000"}},
           Case{"reminder-owner:owner-1|catalog", std::nullopt, Tap{"catalog", std::nullopt}},
           Case{"reminder-owner:owner-2|catalog", 41000, std::nullopt},
           Case{"reminder-owner:owner-1|catalog", 41005, std::nullopt},  // not logged under that id
           Case{"reminder-owner:owner-1|hidden", 41001, std::nullopt},
           Case{"catalog", 41000, std::nullopt},  // a reminder id without the owner
           Case{"home", 42000, Tap{"home", "42000"}},
           Case{R"({"kind":"blocked_site_native_v1"})", 42000, std::nullopt},
       }) {
    taps.clear();
    // With an id the tap travels through the service's response callback. Without one,
    // dispatchTap() is called directly, and the app receives nullopt as the id.
    if (c.id) {
      service->respond({*c.id, std::nullopt, c.payload, false});
    } else {
      notifier().dispatchTap(c.payload, std::nullopt, std::nullopt);
    }
    // Gives the tap's queued steps a turn before the check; without it an empty `taps` could just
    // mean that nothing had run yet.
    QCoreApplication::processEvents();
    if (c.reaches) {
      ASSERT_EQ(taps.size(), 1u) << c.payload.toStdString();
      EXPECT_EQ(taps.back(), *c.reaches) << c.payload.toStdString();
    } else {
      EXPECT_TRUE(taps.empty()) << c.payload.toStdString();
    }
  }
  taps.clear();
  // The same id and payload reached the app in the table above, so the last flag makes the
  // difference.
  service->respond({42000, std::nullopt, "home", true});
  EXPECT_TRUE(taps.empty()) << "a dismissal is no tap";
}

TEST_F(LocalNotifierTest, ABlockedFallbackOpensTheBlockedPageWithAValidHostOnly) {
  const QString base = "https://" + services::ApiDeployment::current().siteHost + "/blocked";
  const QString longHost = QString(249, 'a') + ".com";  // 253 characters
  struct Case {
    QString host;
    bool carried;
  };
  // A refused host does not void the target: the page still opens, without the query. The last two
  // cases sit on the length limit, 253 characters carried and 254 not.
  for (const Case& c :
       {Case{"example.com", true}, Case{"a..b.com", false}, Case{"Example.com", false},
        Case{"localhost", false}, Case{longHost, true}, Case{"a" + longHost, false}}) {
    const nlohmann::json doc{{"kind", "blocked_site_fallback_v1"}, {"host", c.host.toStdString()}};
    const auto url = LocalNotifier::blockedFallbackTarget(QString::fromStdString(doc.dump()));
    ASSERT_TRUE(url) << c.host.toStdString();
    EXPECT_EQ(url->toString(), c.carried ? base + "?host=" + c.host : base) << c.host.toStdString();
  }
  EXPECT_FALSE(LocalNotifier::blockedFallbackTarget("{not json"));
  EXPECT_FALSE(LocalNotifier::blockedFallbackTarget(R"({"kind":"other","host":"a.com"})"));

  std::vector<QUrl> opened;
  // urlOpener() hands out a reference to shared state, so the previous opener is kept and put back
  // at the end. The replacement refers to the local `opened` and must not outlive this test.
  auto previous = urlOpener();
  urlOpener() = [&](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
  // The site as reached: its own host, not the test deployment's base.
  auto previousSiteBase = siteBaseResolver();
  siteBaseResolver() = []() -> async::Task<QString> {
    co_return QStringLiteral("https://") + services::ApiDeployment::current().siteHost;
  };
  init();
  // Neither the id 0 nor the action key matters here: the payload's kind sends the response to the
  // link opener, and the tap callback stays unused.
  service->respond(
      {0, QString("any-action"), R"({"kind":"blocked_site_fallback_v1","host":"x.org"})", false});
  spinUntil([&] { return !opened.empty(); });
  EXPECT_EQ(opened[0].toString(), base + "?host=x.org");
  EXPECT_TRUE(taps.empty());
  urlOpener() = previous;
  siteBaseResolver() = previousSiteBase;
}

TEST_F(LocalNotifierTest, AColdTapRestoresTheLogAndWaitsUntilTheAppCanNavigate) {
  waitFor(ReminderLog::recordShown("r", "b", ReminderCategory::renewal, 41000, "catalog",
                                   ReminderAccount::capture()));
  // Empties the log in memory while the stored copy remains. A reminder tap needs its log entry,
  // so the tap below can arrive only if the log is loaded again first.
  ReminderLog::clear();
  service->launch = {true, sys::NotificationResponse{41000, std::nullopt,
                                                     "reminder-owner:owner-1|catalog", false}};
  init();
  spinUntil([&] { return !taps.empty(); });
  EXPECT_EQ(taps[0], (Tap{"catalog", "41000"}));

  // An app that never becomes able to navigate drops it.
  taps.clear();
  ready = false;
  // The assignment inside the call keeps the fixture and the notifier on the same new service;
  // otherwise the launch response set next would go to an object nobody reads.
  LocalNotifier::resetForTesting(service = std::make_shared<sys::MemoryNotificationService>());
  // 42000 is no reminder id, so neither the owner nor the log can be what stops this tap.
  service->launch = {true, sys::NotificationResponse{42000, std::nullopt, "home", false}};
  init();
  // An absence offers no condition to wait for, so the queue is drained instead.
  drain();
  EXPECT_TRUE(taps.empty());
}

TEST_F(LocalNotifierTest, ARefusedInitialisationReachesTheCallerAndIsTriedAgain) {
  service->initializeAnswer = false;
  EXPECT_THROW(init(), NotifierStateError);
  EXPECT_FALSE(LocalNotifier::initialized());
  EXPECT_EQ(waitFor(notifier().checkPermission()), NotificationPermission::unknown);
  // Before initialisation apply() returns without throwing and leaves the plan unscheduled.
  waitFor(notifier().apply({planned(41300, 3600)}, ReminderAccount::capture()));
  EXPECT_TRUE(service->scheduled.empty()) << "nothing is scheduled before initialisation";
  // The server answers later: a permission request asks it again.
  service->initializeAnswer = true;
  // No second init() is made: the request itself repeats the initialisation that was refused.
  EXPECT_EQ(waitFor(notifier().requestPermission()), NotificationPermission::granted);
  EXPECT_TRUE(LocalNotifier::initialized());
  EXPECT_EQ(service->appName, "TolvanVPN");
}

// The notifier over the desktop service, against the test's recorder server.
TEST_F(LocalNotifierTest,
       OverTheSessionBusRemindersFireOnTimeSurviveARestartAndLeaveWithTheirOwner) {
  tolvan::testing::PrivateBus bus;
  if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon did not start";
  tolvan::testing::NotificationRecorder server(bus.address());
  QTemporaryDir dir;
  const QString file = dir.path() + "/notifications.json";
  auto clock = std::make_shared<sys::ManualWallClock>(QDateTime::currentDateTime());
  // Each call builds a new service over the same file, clock and bus, which is how the test plays
  // a second run of the app.
  auto desktop = [&] {
    return std::make_shared<sys::DbusNotificationService>(file, clock, "tolvan-vpn", bus.address());
  };
  LocalNotifier::resetForTesting(desktop());
  init();
  PlannedNotification renewal = planned(41300, 0, "service_renewal:9");
  // The manual clock decides when the reminder is due, so the real time set by planned() is
  // replaced.
  renewal.firesAt = clock->now().addSecs(3600);
  waitFor(notifier().apply({renewal}, ReminderAccount::capture()));
  EXPECT_TRUE(server.notified.empty());

  // Another run before the time: the request is still there.
  LocalNotifier::resetForTesting(desktop());
  init();
  // 3,600,000 milliseconds are the 3600 seconds of the plan, so the clock stops exactly at the due
  // time.
  clock->advance(3600'000);
  spinUntil([&] { return server.notified.size() == 1; });
  const auto fired = server.notified[0];
  EXPECT_EQ(fired.summary, "T41300");
  // Actions alternate key and label; mid(2) skips the first pair and leaves the pay button, whose
  // key is the payload with its owner.
  EXPECT_EQ(fired.actions.mid(2), QStringList({"reminder-owner:owner-1|service_renewal:9", "Pay"}));
  server.invokeAction(fired.id, "reminder-owner:owner-1|service_renewal:9");
  spinUntil([&] { return !taps.empty(); });
  EXPECT_EQ(taps[0], (Tap{"service_renewal:9", "41300"}));

  signIn("owner-2");
  waitFor(notifier().showNow("fresh", "b", {41001, std::nullopt, "home", std::nullopt}));
  // The close names the id the server gave, not the reminder's 41300, so the second run must have
  // kept track of that link.
  EXPECT_EQ(server.closes, std::vector<uint>({fired.id}));
  EXPECT_EQ(server.notified.back().summary, "fresh");
}

}  // namespace
}  // namespace tolvan::app
