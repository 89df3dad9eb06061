// What an opened notice leads to: the queued open-VPN action, the push
// router and the confirmation sheet of the assistant's proposals.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/links/device_links.h"
#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/notice_sheet.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/features/notifications/push.h"
#include "app/features/notifications/vpn_open_action.h"
#include "app/features/renewal/queued_actions.h"
#include "app/pages/pages_module.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/utils/navigator_state.h"
#include "app/utils/qml_urls.h"
#include "platform/async/wait.h"
#include "platform/sys/notification_service.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using Json = tolvan::testing::TestbedBackend::Json;

// The renewal the queue keeps in the preferences; null when none.
nlohmann::json storedRenewal() {
  // Parsing runs with exceptions off, so damaged text comes back as a discarded value. That value
  // is not an object, just like the null returned when nothing is stored.
  SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
  const auto text = prefs->getString(ServiceRenewalAction::kPendingKey);
  return text ? nlohmann::json::parse(text->toStdString(), nullptr, false) : nlohmann::json();
}
async::Task<> clearStoredRenewal() {
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  co_await prefs->remove(ServiceRenewalAction::kPendingKey);
}

// Title and body stay apart from the data map, and nullopt means the message has none. Several
// tests put "title" and "body" into the data instead, to check that those are read too.
PushMessage push(QVariantMap data, std::optional<QString> title = std::nullopt,
                 std::optional<QString> body = std::nullopt) {
  PushMessage m;
  m.data = std::move(data);
  m.title = std::move(title);
  m.body = std::move(body);
  return m;
}

// Runs the push code against one testbed backend, with the outer edges replaced by recorders:
// sheets answer from a list of taps, links land in a vector, and the home screen appears at a
// chosen poll tick. Those replacements are global hooks that capture the fixture, so TearDown has
// to undo them before the fixture goes.
class PushRoutingTest : public ::testing::Test {
 protected:
  // One backend serves the whole suite, so whatever a test changes in it lasts into the next one
  // unless it is put back.
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    host = std::make_unique<QQuickItem>();
    // Gives the host item a QML context, which is how items created under it can find the engine.
    QQmlEngine::setContextForObject(host.get(), engine.rootContext());
    navigator = new NavigatorState(host.get());
    VpnOpenAction::resetForTesting();
    // Ticks come every 5 ms instead of the 500 ms that TearDown restores, so a full wait of sixty
    // ticks takes about 0.3 s and not 30 s.
    VpnOpenAction::pollEvery = std::chrono::milliseconds(5);
    savedPresenter = noticeSheetPresenter();
    // Stands in for the sheet: each call uses up the first scripted tap, and returns -1 once the
    // list is empty. A test must therefore script one tap for each sheet it wants answered.
    noticeSheetPresenter() = [this](NavigatorState*, const ShownNotification&) -> async::Task<int> {
      const int tap = taps.empty() ? -1 : taps.front();
      if (!taps.empty()) taps.erase(taps.begin());
      co_return tap;
    };
    savedOpener = urlOpener();
    // Reports success without opening anything, so the caller goes on as if the link had been
    // opened.
    urlOpener() = [this](const QUrl& url) {
      opened.push_back(url.toString());
      return true;
    };
    shownNotifications().clear();
    ServiceRenewalAction::resetForTest();
    // The queue keeps what it was given: nothing opens it here.
    ServiceRenewalAction::navigator() = [] { return nullptr; };
    // Has to run after the preference store was swapped, since it goes through the shared
    // instance.
    async::waitFor(clearStoredRenewal());
    // Events and the request log are cleared last, so nothing recorded during setup, such as the
    // sign-in, is counted by a test.
    tolvan::testing::clearRecordedEvents();
    backend_->clearLog();
  }
  void TearDown() override {
    // This hook may hold a lambda over the fixture, which must not be called once the fixture is
    // destroyed.
    PushOpen::rootNavigator = nullptr;
    VpnOpenAction::resetForTesting();
    // Uses the same owner pointer that homeScreenAt passed to install.
    VpnOpenAction::clear(this);
    VpnOpenAction::pollEvery = std::chrono::milliseconds(500);
    noticeSheetPresenter() = savedPresenter;
    urlOpener() = savedOpener;
    backend_->clearFaults();
    // The host goes while the engine still lives, because the engine is a member and is destroyed
    // only after TearDown.
    host.reset();
    api.reset();
  }
  // The home screen appears at the given tick of the poll.
  void homeScreenAt(int tick) {
    // Starts the count afresh, so the tick given is relative to this call and not to an earlier
    // poll in the same test.
    ticks = 0;
    // The poll asks for the navigator once per tick, so counting the calls counts the ticks. With
    // tick 40, the first 39 calls get null and the 40th gets the navigator.
    VpnOpenAction::navigator = [this, tick]() -> NavigatorState* {
      return ++ticks >= tick ? navigator : nullptr;
    };
    // The select callback only notes the id and reports success, which lets the action drop its
    // stored request.
    VpnOpenAction::install(
        this,
        [this](QString id) -> async::Task<bool> {
          selected.push_back(id);
          co_return true;
        },
        nullptr);
  }
  // Empty once the request has been removed, so the tests use it to tell a finished request from
  // one kept for the next start.
  std::optional<QString> stored() {
    SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
    return prefs->getString(VpnOpenAction::kPrefKey);
  }
  // The event loop keeps running while this waits, so poll timers and coroutines go on. The 30 s
  // are real time and only a ceiling.
  static bool settle(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30'000); }

  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> host;
  NavigatorState* navigator = nullptr;
  NoticeSheetPresenter savedPresenter;
  std::function<bool(const QUrl&)> savedOpener;
  std::vector<int> taps;  // the button each next sheet is closed with
  std::vector<QString> opened;
  std::vector<QString> selected;
  int ticks = 0;
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
};

TEST_F(PushRoutingTest, AnOpenVpnRequestWaitsSixtyTicksForTheHomeScreenAndSurvivesARestart) {
  // The id comes from the testbed's own account, so it names a service that the signed-in user
  // has.
  const QString service = QString::fromStdString(backend_->account()["services"][0]["id"]);
  // At 20 s (tick 40) the home screen exists: selected, and the stored request goes.
  homeScreenAt(40);
  waitFor(VpnOpenAction::enqueue(service));
  EXPECT_TRUE(stored());
  ASSERT_TRUE(settle([&] { return !selected.empty(); }));
  EXPECT_EQ(selected, std::vector<QString>{service});
  // The service is noted inside the callback, before the action has finished. Storage is therefore
  // looked at only after polling has stopped.
  ASSERT_TRUE(settle([&] { return !VpnOpenAction::polling(); }));
  EXPECT_FALSE(stored());

  // At 31 s (tick 62) it comes too late: the request stays for the next start.
  selected.clear();
  homeScreenAt(62);
  waitFor(VpnOpenAction::enqueue(service));
  ASSERT_TRUE(settle([&] { return !VpnOpenAction::polling(); }));
  EXPECT_TRUE(selected.empty());
  // The poll gives up after exactly sixty calls. The home screen would have come at the 62nd, so
  // nothing was selected and the stored request is left alone.
  EXPECT_EQ(ticks, 60);
  ASSERT_TRUE(stored());

  // Plays the restart: the state in memory is reset while the preferences keep the request. The
  // interval and the callbacks are set again before restore picks the request up.
  VpnOpenAction::resetForTesting();
  VpnOpenAction::pollEvery = std::chrono::milliseconds(5);
  homeScreenAt(1);
  waitFor(VpnOpenAction::restore());
  ASSERT_TRUE(settle([&] { return !selected.empty(); }));
  EXPECT_EQ(selected, std::vector<QString>{service});
  ASSERT_TRUE(settle([&] { return !stored(); }));

  // Refused: no open-VPN target, or a scope no longer current.
  waitFor(VpnOpenAction::enqueue(QStringLiteral("01")));
  // Checked straight after enqueue returns, so a refused request did not even start the poll.
  EXPECT_FALSE(VpnOpenAction::polling());
  // Signing in again outdates this scope although the session is the same, so a request tied to it
  // must be refused.
  const services::ScopePtr before = MyAPI::captureAccountRequestScope();
  tolvan::testing::ApiBaseOverride::signIn(backend_->session());
  waitFor(VpnOpenAction::enqueue(service, before));
  EXPECT_FALSE(VpnOpenAction::polling());
  // A refusal leaves nothing in storage either, so a later restore has nothing to replay.
  EXPECT_FALSE(stored());
}

TEST_F(PushRoutingTest, ASupportNoticeOpensTheSupportPageOnTheConnectionCategory) {
  installPages(engine);
  // The navigator's route frame from the source tree.
  struct Restore {
    // Puts the global QML base back when the scope ends, including when a fatal assertion returns
    // early.
    QString base = appQmlBase();
    ~Restore() { appQmlBase() = base; }
  } restore;
  appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
  PushOpen::rootNavigator = [this] { return navigator; };
  PageSpec home{QUrl(QStringLiteral("qrc:/Tolvan/Pages/PageHead.qml")), {}};
  // Both the push and the open are detached, and the test waits for the route to appear instead of
  // for the tasks to finish.
  async::detach(navigator->push(QStringLiteral("Home"), std::move(home)));
  async::detach(PushOpen::open(push({{"payload", "support_ticket:S000123"}})));
  // On a timeout the names of the stacked routes are printed, which shows where the notice led
  // instead.
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->currentRoute() == "Support Page"; }, 20000))
      << navigator->routeNames().join(' ').toStdString();
  QQuickItem* page = navigator->currentPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->property("source").toString(), "appSupport");
  EXPECT_EQ(page->property("initialCategory").toString(), "connection");
  // The ticket number in the payload only picks the page and category; it is not written into the
  // message field.
  EXPECT_TRUE(page->property("initialMessage").toString().isEmpty());
  navigator->pop();
}

TEST_F(PushRoutingTest, TheRouterTakesTheFirstRuleThatApplies) {
  PushOpen::rootNavigator = [this] { return navigator; };
  // Change IP before renewal.
  waitFor(PushOpen::open(
      push({{"action", "change_ip"}, {"service_id", "8"}, {"payload", "service_renewal:7"}})));
  // The payload alone would queue a renewal of service 7. The action wins, so the queue stays
  // empty.
  EXPECT_FALSE(storedRenewal().is_object());
  // A login approval never reaches the open-VPN step.
  homeScreenAt(1);
  waitFor(PushOpen::open(push({{"payload", "login_approval:ABCD-EFGH"}})));
  // The code after the prefix is kept as the pending device code. The home screen was ready from
  // the first tick, so an absent poll is the router's choice and not a matter of timing.
  EXPECT_EQ(waitFor(DeviceLinks::instance().pendingCode()), "ABCD-EFGH");
  EXPECT_FALSE(VpnOpenAction::polling());
  // Renewal with its term.
  waitFor(PushOpen::open(push({{"category", "renewal"},
                               {"service_id", 7},
                               {"preferred_term_months", "12"},
                               {"renewal_offer", "autorenew"}})));
  // The queue holds text throughout: the number 7 arrives as "7", and the autorenew offer as "1".
  // The default "" covers a missing key only; a value of another type would throw here.
  EXPECT_EQ(storedRenewal().value("id", ""), "7");
  EXPECT_EQ(storedRenewal().value("autorenew", ""), "1");
  EXPECT_EQ(storedRenewal().value("preferred_term_months", ""), "12");

  // Texts: an empty title shows the product's name; nothing at all is dropped.
  waitFor(PushOpen::open(push({{"payload", "home"}}, std::nullopt, QStringLiteral(" the body "))));
  ASSERT_EQ(shownNotifications().size(), 1u);
  EXPECT_EQ(shownNotifications().back().title, "TolvanVPN");
  EXPECT_EQ(shownNotifications().back().body, "the body");
  EXPECT_EQ(shownNotifications().back().kind, "reminder");
  waitFor(PushOpen::open(push({{"payload", "home"}})));
  // With neither title nor body there is nothing to show, so the count stays at one.
  EXPECT_EQ(shownNotifications().size(), 1u);
  // An offer by the notice key, and an assistant confirmation.
  waitFor(PushOpen::open(push({{"template", "trial_reminder"}, {"title", "Try"}})));
  // This message has no payload at all, so the template name alone must be what brings up the
  // offer with its single button.
  EXPECT_EQ(shownNotifications().back().actionLabels.size(), 1u);
  waitFor(PushOpen::open(
      push({{"payload", "agent_confirm_id:17"}, {"title", "Confirm?"}, {"body", "Move to Oslo"}})));
  EXPECT_EQ(shownNotifications().back().actionKeys,
            std::vector<QString>{"notice-action-agent-confirm"});

  // A local push target is reported, then routed.
  tolvan::testing::clearRecordedEvents();
  waitFor(PushOpen::openLocalTarget(pushTargetPayload({{"payload", "catalog"}}, "Plans", "")));
  bool reported = false;
  for (const auto& e : tolvan::testing::recordedActions())
    reported |= e.name == "push_opened" && e.properties["kind"] == "catalog" &&
                e.properties["source"] == "local";
  EXPECT_TRUE(reported);
  // The prefix is right but the rest is not a target. Nothing is asserted after it: the call just
  // has to finish without throwing.
  waitFor(PushOpen::openLocalTarget(QStringLiteral("push_target_v1:!!")));
}

// A push becomes a local notification under its own id range, with the
// payload a tap replays; the background handler tries renewal, change of IP
// and open target in turn. Showing one keeps the app's own tap handler.
TEST_F(PushRoutingTest, PushHandlersShowLocalNotificationsAndKeepTheAppsTaps) {
  auto service = std::make_shared<sys::MemoryNotificationService>();
  LocalNotifier::resetForTesting(service);
  std::vector<QString> tapped;
  // The app's own tap handler is registered before any push is shown, so the last check can tell
  // whether showing a push replaced it.
  waitFor(LocalNotifier::init(
      [&](QString payload, std::optional<QString>) -> async::Task<> {
        tapped.push_back(payload);
        co_return;
      },
      []() -> async::Task<bool> { co_return true; }));
  struct Case {
    QVariantMap data;
    bool renewal, changeIp, openTarget;  // what each handler alone shows
    int id;                              // the notification's id, 0: none shown
    QString payload;                     // its payload, or its prefix when it ends in ':'
    QString title;
  };
  // The id is 1000000 plus the notification id, or plus the service id when the push has none.
  // Service 7 gives 1000007, and notification 12 gives 1000012 although its service is 7. For -5
  // the wrap gives 1000000000 - 5 = 999999995 before the offset is added.
  const Case cases[] = {
      {{{"category", "renewal"}, {"service_id", "7"}, {"title", "Renew"}, {"body", "b"}},
       true,
       false,
       false,
       1000007,
       "service_renewal:7",
       "Renew"},
      // A twelve-month term replays the whole push; a negative id wraps below 10^9.
      {{{"action", "service_renewal"},
        {"service_id", "7"},
        {"preferred_term_months", "12"},
        {"notification_id", "-5"}},
       true,
       false,
       false,
       1000000 + 999999995,
       "push_target_v1:",
       "TolvanVPN"},
      // A renewal whose action asks for an open target shows through that.
      {{{"category", "renewal"},
        {"service_id", "7"},
        {"action", "open_target"},
        {"notification_id", "12"},
        {"title", "Open"}},
       false,
       false,
       true,
       1000012,
       "push_target_v1:",
       "Open"},
      {{{"action", "change_ip"}, {"service_id", "9"}},
       false,
       true,
       false,
       1000009,
       "change_ip:9",
       "TolvanVPN"},
      {{{"action", "change_ip"}}, false, false, false, 0, "", ""},
      {{{"payload", "home"}}, false, false, false, 0, "", ""},
  };
  for (const Case& c : cases) {
    const PushMessage message = push(c.data);
    const std::string name = QJsonDocument::fromVariant(c.data).toJson().toStdString();
    // Each handler is tried alone first and tells whether it showed the message. At most one may
    // claim each case, otherwise the order in the background handler would change the outcome.
    EXPECT_EQ(waitFor(showRenewalPush(message)), c.renewal) << name;
    EXPECT_EQ(waitFor(showChangeIpPush(message)), c.changeIp) << name;
    EXPECT_EQ(waitFor(showOpenTargetPush(message)), c.openTarget) << name;
    // Drops what the single handlers have just shown, so the log holds only what the background
    // handler adds.
    service->shown.clear();
    service->shownLog.clear();
    waitFor(renewalBackgroundMessage(message));
    if (c.id == 0) {
      EXPECT_TRUE(service->shownLog.empty()) << name;
      continue;
    }
    ASSERT_EQ(service->shownLog.size(), 1u) << name;
    const sys::NotificationRequest& shown = service->shownLog.front();
    EXPECT_EQ(shown.id, c.id) << name;
    EXPECT_EQ(shown.title, c.title) << name;
    // A payload carrying the whole push is compared by prefix only; the round trip after the loop
    // checks its content.
    if (c.payload.endsWith(QLatin1Char(':')))
      EXPECT_TRUE(shown.payload.startsWith(c.payload)) << shown.payload.toStdString();
    else
      EXPECT_EQ(shown.payload, c.payload) << name;
  }
  // An open target keeps the message's data for the router to replay.
  waitFor(renewalBackgroundMessage(push({{"action", "open_target"}, {"payload", "vpn:7"}})));
  // One entry is right without clearing first, because the last case emptied the log and showed
  // nothing. A new final case that shows something would break this count.
  ASSERT_EQ(service->shownLog.size(), 1u);
  const auto target = parsePushTarget(service->shownLog.front().payload);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->data.value("payload"), "vpn:7");

  // Plays a tap on the notification, handing back the id and payload it was shown with.
  service->respond(
      {service->shownLog.front().id, std::nullopt, service->shownLog.front().payload, false});
  QCoreApplication::processEvents();
  // Exactly one entry, so the handler passed to init was called once and with the payload
  // unchanged.
  EXPECT_EQ(tapped, std::vector<QString>{service->shownLog.front().payload})
      << "the app's tap handler still answers";
}

TEST_F(PushRoutingTest, AConfirmedProposalOpensOnlyAnHttpsRedirectElseShowsTheAnswer) {
  PushOpen::rootNavigator = [this] { return navigator; };
  const QString payload = "agent_confirm:" + QString(40, QLatin1Char('t'));
  // Sets what the testbed replies when a proposal is confirmed. It has to be called before the
  // notice is shown, because the confirming tap fetches that reply.
  const auto answer = [](const Json& redirect, const std::string& message) {
    const Json body{
        {"ok", true}, {"title", "Done"}, {"message", message}, {"redirect_url", redirect}};
    backend_->call("POST", "/_testbed/inbox",
                   Json{{"proposal_answer", Json{{"status", 200}, {"body", body}}}});
  };
  // Three kinds of redirect that must not be opened: a script, plain http and a local file.
  for (const char* refused :
       {"javascript:alert(1)", "http://tolvan.example/x", "file:///etc/passwd"}) {
    answer(refused, "");
    shownNotifications().clear();
    // The single tap confirms the proposal. The sheet with the answer then finds the list empty
    // and closes with -1.
    taps = {0};
    waitFor(showAgentConfirmNotice(navigator, QDateTime::currentDateTime(), "Move to Oslo", payload,
                                   "bell", "Confirm?"));
    // The proposal and then the answer: a refused redirect falls back to showing the reply's
    // title. Its message is empty here, so the text of the first notice is used again.
    ASSERT_EQ(shownNotifications().size(), 2u) << refused;
    EXPECT_EQ(shownNotifications()[1].title, "Done");
    EXPECT_EQ(shownNotifications()[1].body, "Move to Oslo") << "the first notice's body";
  }
  EXPECT_TRUE(opened.empty());
  answer("https://tolvan.example/account", "ok");
  shownNotifications().clear();
  taps = {0};
  waitFor(
      showAgentConfirmNotice(navigator, QDateTime::currentDateTime(), "b", payload, "bell", "t"));
  // Only the proposal itself was shown, as the https redirect takes the place of the answer
  // notice.
  EXPECT_EQ(shownNotifications().size(), 1u);
  ASSERT_TRUE(settle([&] { return !opened.empty(); }));
  // The backend outlives this test, so a plain reply without a redirect replaces the last one set.
  const Json plain{{"ok", true}, {"title", "Proposal confirmed"}};
  backend_->call("POST", "/_testbed/inbox",
                 Json{{"proposal_answer", Json{{"status", 200}, {"body", plain}}}});
}

}  // namespace
}  // namespace tolvan::app
