// The notification settings page, opened from the settings page's row in a
// navigator as the program opens it, against the testbed backend: each
// change saved for the account and pushed, the dimmed controls while the
// master switch is off, the permission card, a failed save and an account
// change. Each state is saved as a screenshot.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/notification_settings.h"
#include "app/features/notifications/push.h"
#include "app/features/notifications/push_permission_gate.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/pages/settings/notifications_page.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/app_host.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/translate.h"
#include "app/services/trial_offer_analytics.h"
#include "app/utils/navigator_state.h"
#include "app/utils/qml_urls.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/analytics_tap.h"
#include "tests/app/services/support/test_tokens.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/own_deployment.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

// Drives the notification settings page through a navigator and checks it from three sides: the
// page state's properties, the form the testbed backend holds and the settings kept in the
// preferences store. The fixture replaces process-wide statics (preferences, session store,
// endpoint, notifier, QML base) before a test, so two of these tests cannot share a process at the
// same time. A test prepares the notifier or stored settings first, opens the page with
// openFromSettings, waits with waitLoaded, then clicks by object name and polls until the effect
// arrives.
const QString kNotificationShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/notifications");
using Json = nlohmann::ordered_json;

// An in-memory store that refuses writes while `refuse` is set.
class RefusingStore final : public PreferencesStore {
 public:
  // The flag stays with the fixture and is read through the pointer at each write, so a test can
  // flip it after the store has been handed to PreferencesStore::setInstance.
  explicit RefusingStore(bool* refuse) : refuse_(refuse) {}
  async::Task<PrefsMap> getAllWithParameters(std::string prefix) override {
    co_return co_await inner_.getAllWithParameters(prefix);
  }
  async::Task<bool> setValue(std::string type, std::string key,
                             nlohmann::ordered_json value) override {
    // A refusal is a false result, not an exception, and the inner store keeps its old value.
    // Reads and removals pass through whatever the flag says, so a page can still load while
    // writes are refused.
    if (*refuse_) co_return false;
    co_return co_await inner_.setValue(type, key, value);
  }
  async::Task<bool> remove(std::string key) override { co_return co_await inner_.remove(key); }

 private:
  bool* refuse_;
  InMemoryPreferencesStore inner_;
};

// googletest builds a new fixture object for each test, so the backend, the temporary directory
// and the notification service start fresh. The statics outlive the object, which is why SetUp
// resets them by hand.
class NotificationsPageTest : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    // The language is fixed before a page exists because some expectations are English literals,
    // such as "Reminders planned: 0".
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    // The store is swapped before the SharedPreferences singleton is dropped, so the next
    // getInstance cannot hand out one built over the previous store.
    PreferencesStore::setInstance(std::make_unique<RefusingStore>(&refuse));
    SharedPreferences::resetInstance();
    NotificationSettingsStore::resetForTesting();
    services::ApiDeployment::current().baseOverride = {backend.base()};
    services::ApiEndpoint::resetForTesting();
    services::MyAPI::resetForTesting();
    // Sessions live in memory and under the temporary directory. The path is copied into the
    // lambda, so the callback does not depend on the fixture.
    services::MyAPI::setSessionStoreForTesting(std::make_unique<services::SessionStore>(
        std::make_shared<sys::MemorySecureStore>(),
        [d = dir.path()]() -> std::optional<QString> { return d; }));
    signIn();
    // The notifier is given the service but not initialized; a test calls initNotifier when it
    // wants that. The fixture keeps its own handle to steer initializeAnswer and to read the
    // notices shown.
    LocalNotifier::resetForTesting(service);
    // The route frame from the source tree: this program carries no app resources.
    appBase = std::exchange(appQmlBase(),
                            QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString());
  }
  void TearDown() override {
    // A test may leave the hook set when an assertion ends it early, and the next test's page
    // would then wait on a gate nobody opens.
    NotificationsPageState::beforeLoad = nullptr;
    // This override hides the base's TearDown, so it has to be called explicitly. It runs while
    // the session and endpoint of the test are still in place.
    QmlViewFixture::TearDown();
    // SetUp's std::exchange put the test's base in place and kept the previous one in appBase.
    appQmlBase() = appBase;
    services::ApiDeployment::current().baseOverride = test::ownDeployment().baseOverride;
    services::ApiEndpoint::resetForTesting();
    services::MyAPI::setSessionStoreForTesting(nullptr);
    services::MyAPI::resetForTesting();
  }
  void signIn() {
    const Json session = backend.session();
    services::MyAPI::accessToken =
        QString::fromStdString(session["access_token"].get<std::string>());
    // Replacing the token alone announces nothing. Adding one makes the revision differ from its
    // last value, whatever that was.
    services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  }
  // Both callbacks are stubs: the first ignores its arguments, the second answers true. Once this
  // has run with initializeAnswer left alone, the page reads the permission as "granted".
  void initNotifier() {
    async::waitFor(
        LocalNotifier::init([](QString, std::optional<QString>) -> async::Task<> { co_return; },
                            []() -> async::Task<bool> { co_return true; }));
  }
  // The settings page in a navigator of its own, its notifications row
  // clicked: answers the notifications page's state.
  NotificationsPageState* openFromSettings() {
    // The view's root is itself a settings page, and the navigator below holds a second one. The
    // same object names therefore exist twice under root(), so every look-up starts from
    // navigator->currentPage().
    show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/SettingsPage.qml")), {420, 900},
         [](QQmlEngine& engine) { installPages(engine); });
    // A bare item forms the bottom route, so the stack ends as First, Settings Page, notifications
    // page, which is the depth of 3 checked below. The file is closed before the push so that its
    // content is on disk when it is loaded.
    QFile first(dir.filePath("First.qml"));
    EXPECT_TRUE(first.open(QIODevice::WriteOnly));
    first.write("import QtQuick\nItem {}\n");
    first.close();
    // An item created in C++ has neither a QML context nor a size. It borrows the root's context,
    // through which the engine can be found, and the root's size, without which the pages would be
    // laid out in 0 by 0.
    host = new QQuickItem(root());
    QQmlEngine::setContextForObject(host, qmlContext(root()));
    host->setSize(root()->size());
    navigator = new NavigatorState(host);
    // The pushes are detached, so the helper goes on at once and polls currentPage() for their
    // outcome.
    async::detach(navigator->push("First", {QUrl::fromLocalFile(first.fileName()), {}}));
    async::detach(
        navigator->push(QStringLiteral("Settings Page"),
                        {QUrl(QStringLiteral("qrc:/Tolvan/Pages/SettingsPage.qml")), {}}));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return findIn(navigator->currentPage(), "settings-notifications") != nullptr; },
        10'000));
    clickIn("settings-notifications");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return findIn(navigator->currentPage(), "notificationsPage") != nullptr; }, 10'000));
    QTest::qWait(350);  // the slide
    EXPECT_EQ(navigator->depth(), 3);
    QQuickItem* page = navigator->currentPage();
    // value() gives nullptr when the property is missing or of another type. A function that
    // returns a value cannot use the ASSERT macros, so callers check the result with ASSERT_NE.
    auto* state = page ? page->property("state").value<NotificationsPageState*>() : nullptr;
    EXPECT_NE(state, nullptr);
    return state;
  }
  // An ASSERT here leaves only this helper; the calling test runs on and usually stops at its next
  // wait. Visibility is required even of dimmed controls, which are faded but not hidden.
  void clickIn(const QString& name) {
    QQuickItem* item = findIn(navigator->currentPage(), name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    ASSERT_TRUE(item->isVisible()) << name.toStdString();
    ASSERT_TRUE(tolvan::testing::clickPlaced(item)) << name.toStdString();
  }
  // A missing item reads as an empty string, so it shows up as a text mismatch instead of a crash.
  QString textIn(const QString& name) {
    QQuickItem* item = findIn(navigator->currentPage(), name);
    return item ? item->property("text").toString() : QString();
  }
  // Takes the first form the backend lists, which is enough while one account has saved. Before
  // any save the object is empty, so callers give value() a default that differs from what they
  // wait for: value("checkout", true) == false cannot be met by a missing key.
  Json serverForm() {
    const Json forms = backend.call("GET", "/_testbed/notification-settings");
    return forms.is_object() && !forms.empty() ? forms.begin().value() : Json::object();
  }
  // The extra 50 ms keep the event loop turning after loading() drops, before the caller reads or
  // clicks the page.
  void waitLoaded(NotificationsPageState* state) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->loading(); }, 10'000));
    QTest::qWait(50);
  }

  tolvan::testing::TestbedBackend backend;
  QTemporaryDir dir;
  bool refuse = false;
  std::shared_ptr<sys::MemoryNotificationService> service =
      std::make_shared<sys::MemoryNotificationService>();
  QQuickItem* host = nullptr;
  NavigatorState* navigator = nullptr;
  QString appBase;
};

TEST_F(NotificationsPageTest, EachChangeIsSavedAndPushedAndTheMasterSwitchDimsTheRest) {
  initNotifier();
  // The gate holds the load open so that the loading state can be checked and photographed without
  // racing the backend. The hook has to be set before the page opens.
  auto gate = async::Completer<>::create();
  NotificationsPageState::beforeLoad = [gate]() -> async::Task<> { co_await *gate; };
  NotificationsPageState* state = openFromSettings();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->loading());
  EXPECT_TRUE(findIn(navigator->currentPage(), "notificationsLoading")->isVisible());
  shoot(kNotificationShots, "notifications_loading");
  // Cleared before the gate opens, so later loads run straight through.
  NotificationsPageState::beforeLoad = nullptr;
  gate->complete();
  waitLoaded(state);
  EXPECT_EQ(state->permission(), "granted");
  EXPECT_FALSE(findIn(navigator->currentPage(), "notifications-permission-request")->isVisible());
  EXPECT_EQ(textIn("notificationsPlanned"), "Reminders planned: 0");
  shoot(kNotificationShots, "notifications_settings");

  clickIn("notifications-cat-checkout-switch");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return serverForm().value("checkout", true) == false; }, 10'000));
  EXPECT_FALSE(state->checkout());
  clickIn("notifications-frequency-rare");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return serverForm().value("frequency", "") == "rare"; }, 10'000));
  // The server already has the change; this reads it back through the settings store as well.
  // Switching a category off takes it out of the set.
  const NotificationSettings saved = async::waitFor(NotificationSettingsStore::load(std::nullopt));
  EXPECT_EQ(saved.frequency, ReminderFrequency::rare);
  EXPECT_FALSE(saved.categories.contains(ReminderCategory::checkout));

  clickIn("notifications-master-switch");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return serverForm().value("enabled", true) == false; }, 10'000));
  QTest::qWait(50);
  EXPECT_LT(findIn(navigator->currentPage(), "notifications-cat-renewal")->opacity(), 1.0);
  shoot(kNotificationShots, "notifications_master_off");
  // Dimmed controls ignore taps.
  clickIn("notifications-frequency-frequent");
  clickIn("notifications-quiet-hours-switch");
  // Nothing can be polled to prove that a tap had no effect, so a fixed wait gives a wrong change
  // time to appear.
  QTest::qWait(100);
  EXPECT_EQ(state->frequency(), "rare");
  EXPECT_TRUE(state->quietHours());
  EXPECT_EQ(serverForm()["frequency"], "rare");
}

TEST_F(NotificationsPageTest, WithoutANotificationServerThePermissionCardOffersToAsk) {
  service->initializeAnswer = false;  // nothing answers on the bus
  NotificationsPageState* state = openFromSettings();
  ASSERT_NE(state, nullptr);
  waitLoaded(state);
  EXPECT_EQ(state->permission(), "unknown");
  EXPECT_EQ(findIn(navigator->currentPage(), "notifications-permission-request")
                ->property("label")
                .toString(),
            tr("notifications_permission_request"));
  shoot(kNotificationShots, "notifications_permission");
  // Once a server answers and the notifier is up, the button reads the permission anew.
  service->initializeAnswer = true;
  initNotifier();
  clickIn("notifications-permission-request");
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->permission() == "granted"; }, 10'000));
}

// The permission button asks the desktop, marks the device as asked, saves the
// account's settings as asked and only then shows the answer, reports it and
// starts the push registration; a failed save shows its error instead.
TEST_F(NotificationsPageTest, ThePermissionAnswerIsShownOnlyOnceTheAskIsSaved) {
  std::vector<Json> settingEvents;
  // An optional lets the test end the tap before the signed-out part. settingEvents is declared
  // first because the tap's callback writes to it and must not outlive it.
  std::optional<tolvan::testing::ScopedAnalyticsTap> tap(
      std::in_place, [&](const std::string& name, const Json& props) {
        if (name == "setting_changed") settingEvents.push_back(props);
      });
  // The registrar is static, so it is reset for watching() to speak of this test alone.
  PushRegistrar::resetForTesting();
  service->initializeAnswer = false;
  NotificationsPageState* state = openFromSettings();
  ASSERT_NE(state, nullptr);
  waitLoaded(state);
  service->initializeAnswer = true;
  initNotifier();

  // Refused only after the page has loaded, so the press of the button is what meets the refusal.
  refuse = true;
  clickIn("notifications-permission-request");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->message().isEmpty(); }, 10'000));
  EXPECT_EQ(state->errorReason(), "notification_permission_save_failed");
  EXPECT_EQ(state->permission(), "unknown") << "an answer whose ask was not saved is not shown";
  EXPECT_TRUE(settingEvents.empty());
  EXPECT_FALSE(PushRegistrar::watching());

  refuse = false;
  clickIn("notifications-permission-request");
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->permission() == "granted"; }, 10'000));
  SharedPreferences* prefs = async::waitFor(SharedPreferences::getInstance());
  EXPECT_EQ(prefs->getBool(PushPermissionGate::kAskedKey), true);
  EXPECT_TRUE(async::waitFor(NotificationSettingsStore::load(std::nullopt)).permissionRequested);
  // Exactly one event: the first press, whose save was refused, reported nothing.
  ASSERT_EQ(settingEvents.size(), 1u);
  EXPECT_EQ(settingEvents[0].value("setting", ""), "notifications_permission");
  EXPECT_EQ(settingEvents[0].value("value", ""), "granted");
  EXPECT_TRUE(PushRegistrar::watching()) << "a granted answer registers for push";
  tap.reset();
  PushRegistrar::resetForTesting();

  // Signed out, the button asks nothing.
  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  waitLoaded(state);
  // The flag left by the granted ask is removed first; otherwise its presence would say nothing
  // about the call below. That call is awaited directly instead of clicked, so it has finished
  // when the flag is read.
  ASSERT_TRUE(async::waitFor(prefs->remove(PushPermissionGate::kAskedKey)));
  async::waitFor(state->requestPermission());
  // getBool answers nullopt for a missing key, which tells "not written" from a stored false.
  EXPECT_EQ(prefs->getBool(PushPermissionGate::kAskedKey), std::nullopt);
}

TEST_F(NotificationsPageTest, AFailedSaveShowsItsErrorUntilATestNoticeIsSent) {
  initNotifier();
  NotificationsPageState* state = openFromSettings();
  ASSERT_NE(state, nullptr);
  waitLoaded(state);
  refuse = true;
  clickIn("notifications-quiet-hours-switch");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->message().isEmpty(); }, 10'000));
  EXPECT_EQ(state->message(), tr("unexpected_error"));
  EXPECT_FALSE(state->quietHours()) << "the change stays on screen";
  EXPECT_TRUE(findIn(navigator->currentPage(), "notificationsMessage")->isVisible());
  shoot(kNotificationShots, "notifications_save_error");
  refuse = false;
  clickIn("notifications-send-test");
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->message().isEmpty(); }, 10'000));
  // Asserted before the look-up below, since operator[] would insert a default entry for a missing
  // id.
  ASSERT_TRUE(service->shown.contains(LocalNotifier::kDefaultId));
  EXPECT_EQ(service->shown[LocalNotifier::kDefaultId].body, tr("notifications_test_body"));
}

TEST_F(NotificationsPageTest, AnotherAccountsPageStartsFromItsOwnSettings) {
  initNotifier();
  NotificationSettings mine;
  // Both values differ from the defaults, "normal" and quiet hours on, so seeing them on the page
  // proves they were loaded.
  mine.frequency = ReminderFrequency::frequent;
  mine.quietHours = false;
  // Pushed, as the page saves: the scheduler's pull from the server, which
  // the settings page starts, then keeps them.
  ASSERT_TRUE(async::waitFor(NotificationSettingsStore::save(mine, true, std::nullopt)));
  NotificationsPageState* state = openFromSettings();
  ASSERT_NE(state, nullptr);
  waitLoaded(state);
  EXPECT_EQ(state->frequency(), "frequent");
  // Another account signs in while the page shows: defaults, loaded anew.
  services::MyAPI::accessToken = ::tolvan::testing::tokenFor("2002", 7);
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  waitLoaded(state);
  EXPECT_EQ(state->frequency(), "normal");
  EXPECT_TRUE(state->quietHours());
}

}  // namespace
}  // namespace tolvan::app
