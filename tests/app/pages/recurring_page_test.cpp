// The recurring subscriptions page against the testbed backend program whose
// account holds a subscription of every state the page tells apart: the
// rendered cards and their controls, paying again with the poll until paid,
// the cancel dialog, the store's management page and a failed listing. The
// browser is replaced by a list of the addresses it was handed, the poll's
// 5 s pause by a recorder.

#include <gtest/gtest.h>

#include <QColor>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "app/features/checkout/invite_after_payment.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/pages/renewal/recurring_subscription_page.h"
#include "app/pages/settings/sharing_page.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/translate.h"
#include "app/utils/navigator_state.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "testbed/backend/backend.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using Json = nlohmann::ordered_json;
using Page = RecurringSubscriptionPageState;
// Upper bound for the waits on a condition. qWaitFor returns as soon as its condition holds, so
// the full 30 s passes in a failing test and not in a good run.
constexpr int kWaitMs = 30'000;

// One backend serves the whole suite, since starting it for each test would be slow, and SetUp
// puts the account back to its first state. The page reaches the outside through static hooks
// shared by the process, so SetUp saves each one before replacing it and TearDown puts it back. A
// new hook needs both halves, or its lambda stays installed after the fixture it captured is gone.
class Recurring : public tolvan::testing::QmlViewFixture {
 protected:
  static void SetUpTestSuite() {
    tolvan::testing::TestbedBackend::Options options;
    options.account = Json(testbed::Backend::recurringAccount(std::time(nullptr)));
    backend_ = new tolvan::testing::TestbedBackend(options);
    // A copy taken before a test can patch the account. SetUp and withoutAuthorized() start from
    // this copy, so a quantity change, a payment or a cancel made by one test does not reach the
    // next.
    pristine_ = new Json(backend_->account()["recurring"]);
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete pristine_;
    backend_ = nullptr;
  }
  void SetUp() override {
    // Waited for because the tests compare what the page says with app::tr(), which needs the
    // English texts loaded.
    waitFor(Translations::instance().initialize(QStringLiteral("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    backend_->clearFaults();
    // With 3, subscription 81 turns paid within the poll's listings. A test that wants it to stay
    // unpaid raises the number beyond the listings it causes.
    backend_->patchAccount({{"recurring", *pristine_}, {"recurring_paid_after", 3}});
    api_.emplace(QStringList{backend_->base() + "/api"},
                 tolvan::testing::ApiBaseOverride::memorySessions(dir_.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    savedOpener_ = urlOpener();
    // Returning true tells the caller that the address was opened. Addresses are kept fully
    // encoded, so a test compares them as plain strings.
    urlOpener() = [this](const QUrl& url) {
      opened.push_back(url.toString(QUrl::FullyEncoded));
      return true;
    };
    savedGateway_ = Page::gatewayAllowed();
    // The flag is read when the page asks, not when the hook is installed, so a test can change it
    // halfway and open a second page under the new answer.
    Page::gatewayAllowed() = [this]() -> async::Task<bool> { co_return gateway; };
    savedPause_ = Page::pause();
    // The pause takes no real time unless hold is set. A coroutine lambda keeps its captures in
    // the closure and not in the coroutine's frame, so this hook must stay installed until a poll
    // waiting in it has finished.
    Page::pause() = [this](int ms) -> async::Task<> {
      pauses.push_back(ms);
      if (hold) co_await *hold;
    };
    savedAsk_ = Page::askReason();
    // Stands for the cancel dialog: it records the dialog's key and answers with reason. With
    // reason unset the answer is nullopt, which the page takes as a dismissal.
    Page::askReason() = [this](QQuickItem*, QString title, QString, QString, QString, QString key,
                               bool) -> async::Task<std::optional<models::CancelReasonChoice>> {
      asked.push_back(key);
      (void)title;
      co_return reason;
    };
    savedPusher_ = Page::pusher();
    Page::pusher() = [this](NavigatorState*, QString route,
                            PageSpec spec) -> async::Task<QVariant> {
      pushed.push_back(route);
      // A pushed page's model lives only while its push runs: look at it now.
      if (onPush) onPush(route, spec);
      co_return QVariant();
    };
    savedInvite_ = InviteAfterPayment::instance().collaborators();
    // The other collaborators stay as they were; just the sheet is replaced, so that a successful
    // payment does not stop at an invitation waiting for the user.
    InviteAfterPayment::instance().collaborators().showSheet =
        [this](NavigatorState*, const InviteOffer&, std::shared_ptr<InviteSheetSession>)
        -> async::Task<std::optional<InviteSheetExit>> {
      ++invites;
      co_return std::nullopt;
    };
    // Cleared near the end of the setup, after signing in, so that a test's counts of events and
    // requests begin with what its own page does.
    tolvan::testing::clearRecordedEvents();
    backend_->clearLog();
    // The navigator needs an item to live under. This one is made in C++ and has no QML context by
    // itself, so it is given the engine's root context by hand.
    host_ = std::make_unique<QQuickItem>();
    QQmlEngine::setContextForObject(host_.get(), engine_.rootContext());
    navigator = new NavigatorState(host_.get());
  }
  // The base class goes first, while the hooks and the API are still in place for whatever the
  // view does as it closes. Resetting host_ also deletes the navigator, and api_ goes last.
  void TearDown() override {
    QmlViewFixture::TearDown();
    urlOpener() = savedOpener_;
    Page::gatewayAllowed() = savedGateway_;
    Page::pause() = savedPause_;
    Page::askReason() = savedAsk_;
    Page::pusher() = savedPusher_;
    InviteAfterPayment::instance().collaborators() = savedInvite_;
    host_.reset();
    api_.reset();
  }

  // Makes the page's state without drawing it. The focus and the navigator are set before start(),
  // which begins loading. The listing and the services load separately, so both flags must fall
  // before the cards can be read. A timeout is recorded as a failure, but the page is still
  // returned.
  std::unique_ptr<Page> open(const QString& focus = {}) {
    auto page = std::make_unique<Page>();
    page->setProperty("serviceId", focus);
    page->setProperty("navigator", QVariant::fromValue<QObject*>(navigator));
    page->start();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !page->loading() && !page->servicesLoading(); }, kWaitMs));
    return page;
  }
  static void settle(const Page& page) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page.busy(); }, kWaitMs));
  }
  // Returns a copy, so a card read before an action does not change with it; read it again
  // afterwards. For an unknown id it records a failure and returns an empty map. ADD_FAILURE is
  // used because gtest's fatal checks do not work in a function that returns a value.
  static QVariantMap cardOf(const Page& page, qint64 id) {
    for (const auto& c : page.cards())
      if (c.toMap()["id"].toLongLong() == id) return c.toMap();
    ADD_FAILURE() << "no card " << id;
    return {};
  }
  static QStringList buttonKeys(const QVariantMap& card) {
    QStringList out;
    for (const auto& b : card["buttons"].toList()) out << b.toMap()["key"].toString();
    return out;
  }
  // Counts exact matches since the last clearLog(). The path is given without "/api", which is
  // added here, while the backend's lastTo() takes the full path.
  int requestsTo(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& entry : backend_->log())
      n += entry["path"] == "/api" + path && entry["method"] == method;
    return n;
  }
  // Going through text turns the recorded properties into this file's ordered JSON type, whatever
  // JSON type the recorder keeps.
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : tolvan::testing::recordedActions())
      if (e.name == name) out.push_back(Json::parse(e.properties.dump()));
    return out;
  }
  // The list without the authorized subscription, whose own watch would poll beside the test's.
  static Json withoutAuthorized() {
    Json out = Json::array();
    for (const auto& r : *pristine_)
      if (r["id"] != 82) out.push_back(r);
    return out;
  }
  // False both for an item that does not exist and for one that is hidden, itself or through a
  // parent. The absent lists below accept either.
  bool visibleItem(const QString& name) const {
    QQuickItem* item = find(name);
    return item && item->isVisible();
  }

  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  static inline Json* pristine_ = nullptr;
  // Declared before api_, which is given its path, so that the directory is removed after api_ is
  // destroyed.
  QTemporaryDir dir_;
  std::optional<tolvan::testing::ApiBaseOverride> api_;
  std::function<bool(const QUrl&)> savedOpener_;
  std::function<async::Task<bool>()> savedGateway_;
  std::function<async::Task<>(int)> savedPause_;
  Page::AskReason savedAsk_;
  Page::Pusher savedPusher_;
  InviteAfterPayment::Collaborators savedInvite_;
  int invites = 0;
  QQmlEngine engine_;
  std::unique_ptr<QQuickItem> host_;
  NavigatorState* navigator = nullptr;  // owned by host_
  bool gateway = true;
  // Null lets the pauses return at once. With a completer set, a poll stands still inside its
  // pause until complete() is called, which lets a test act in the middle of it.
  std::shared_ptr<async::Completer<>> hold;
  std::vector<int> pauses;
  std::vector<QString> opened, asked, pushed;
  // Runs inside the pusher, before the push returns. Left empty, pushes are just recorded by
  // route.
  std::function<void(const QString&, const PageSpec&)> onPush;
  std::optional<models::CancelReasonChoice> reason;
};

// The page as drawn: each subscription's card with the controls its status,
// billing channel, provider and tier allow, and none of the others.
TEST_F(Recurring, TheRenderedCardsShowTheControlsEachStateAllows) {
  show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/RecurringSubscriptionPage.qml")), QSize(520, 4000),
       [](QQmlEngine& engine) { installPages(engine); });
  // Waited for first: before the page has loaded, the named items do not exist, and the absent
  // lists would pass without proving anything.
  ASSERT_TRUE(QTest::qWaitFor([&] { return visibleItem("recurring-all-services"); }, kWaitMs));
  struct Row {
    const char* card;
    std::vector<const char*> shown;
    std::vector<const char*> absent;
  };
  const Row table[] = {
      // The home's past-due payssion subscription: confirm again, pay the term once, cancel.
      {"recurring-card-gateway-71",
       {"recurring-reconfirm-71", "recurring-reconfirm-note-71", "recurring-cancel-71",
        "recurring-service-201", "recurring-cancel-service-201", "recurring-tier-71"},
       // It may be paid once, but names no service whose renewal that buys.
       {"recurring-pay-renewal-71", "recurring-pay-again-71", "recurring-resume-71",
        "recurring-close-pending-71"}},
      // Unpaid: its count may change; pay again and close; no services or slot boxes.
      {"recurring-card-gateway-81",
       {"recurring-pay-again-81", "recurring-close-pending-81", "recurring-quantity-81",
        "recurring-plan-line-81"},
       {"recurring-cancel-81", "recurring-apply-quantity-81", "recurring-use-slot-81"}},
      // Authorized: the box with its spinner, no payment buttons.
      {"recurring-card-gateway-82",
       {"recurring-authorized-82"},
       {"recurring-pay-again-82", "recurring-apply-quantity-82"}},
      // PayPal, ending: resume (the gateway is allowed here) and its date line.
      {"recurring-card-gateway-83",
       {"recurring-resume-83", "recurring-period-line-83", "recurring-open-service-202"},
       {"recurring-cancel-83", "recurring-resume-unavailable-83"}},
      // A trial with a free slot.
      {"recurring-card-gateway-84",
       {"recurring-cancel-84", "recurring-period-line-84", "recurring-free-slots-84",
        "recurring-use-slot-84"},
       {"recurring-resume-84"}},
      // Store-billed: only the store's button, and only with a management page.
      {"recurring-card-apple-85", {"recurring-store-manage-apple"}, {"recurring-cancel-85"}},
      {"recurring-card-google-86", {"recurring-store-manage-google"}, {"recurring-cancel-86"}},
      // Shared: the shared-slot box instead of the free-slot one.
      {"recurring-card-gateway-87",
       {"recurring-shared-slots-87", "recurring-shared-use-slot-87",
        "recurring-shared-new-subscription-87", "recurring-shared-gateway-note-87"},
       {"recurring-free-slots-87"}},
  };
  // Non-fatal checks let one run report the mismatches of the whole table, with the card and the
  // key of each.
  for (const Row& row : table) {
    EXPECT_TRUE(visibleItem(row.card)) << row.card;
    for (const char* key : row.shown) EXPECT_TRUE(visibleItem(key)) << row.card << ": " << key;
    for (const char* key : row.absent) EXPECT_FALSE(visibleItem(key)) << row.card << ": " << key;
  }
  // The badge's text sits in the first child of the named item, so the child's text is read and
  // not the badge's own.
  EXPECT_EQ(find("recurring-tier-87")->childItems().value(0)->property("text").toString(),
            "SHARED");
  EXPECT_EQ(find("recurring-tier-81")->childItems().value(0)->property("text").toString(),
            "PERSONAL");
  EXPECT_TRUE(visibleItem("recurring-add-vpn"));
  EXPECT_FALSE(visibleItem("recurring-none"));
  // The payment hint is a plain muted line; orange is for the past-due and
  // ending states.
  EXPECT_EQ(find("recurring-reconfirm-note-71")->property("color").value<QColor>(),
            QColor("#8C9BB5"));
  shoot(QStringLiteral(TOLVAN_SCREENSHOT_DIR "/recurring"), QStringLiteral("recurring-page"));
}

TEST_F(Recurring, TheChosenCountPricesFromTheTotalAndPayPalResumesOnlyThroughTheGateway) {
  auto page = open();
  QVariantMap unpaid = cardOf(*page, 81);
  EXPECT_TRUE(unpaid["totalLine"].toString().contains("10")) << unpaid["totalLine"].toString().toStdString();
  // The card prices a count from the known total: 10 for 2 slots is 5 a slot, so 3 slots give 15.
  // This is the page's own estimate until the server sends its total, 12 here.
  page->chooseQuantity(81, 3);
  unpaid = cardOf(*page, 81);
  EXPECT_TRUE(unpaid["totalLine"].toString().contains("15"))
      << "3 of 2 slots at 10 in total: " << unpaid["totalLine"].toString().toStdString();
  // While the chosen count differs from the stored one, applying takes the place of paying.
  // Otherwise the user would pay for the old count.
  EXPECT_TRUE(buttonKeys(unpaid).contains("recurring-apply-quantity-81"));
  EXPECT_FALSE(buttonKeys(unpaid).contains("recurring-pay-again-81"));
  waitFor(page->run("apply-quantity", 81));
  EXPECT_EQ(backend_->lastTo("POST", "/api/subscriptions/recurring/81/quantity")["body"],
            R"({"quantity":3})");
  EXPECT_EQ(page->message(), app::tr("recurring_quantity_applied"));
  // The new total comes with a listing that may still be under way when run() has finished, so it
  // is waited for.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return cardOf(*page, 81)["totalLine"].toString().contains("12"); }, kWaitMs))
      << "the server's new total (3 × 4.00)";
  // The first apply is already in the log; without clearing it the count of 0 would fail.
  backend_->clearLog();
  waitFor(page->run("apply-quantity", 81));
  EXPECT_EQ(requestsTo("POST", "/subscriptions/recurring/81/quantity"), 0)
      << "the count it already has sends nothing";

  gateway = false;
  auto closed = open();
  const QVariantMap paypal = cardOf(*closed, 83);
  EXPECT_FALSE(buttonKeys(paypal).contains("recurring-resume-83"));
  EXPECT_EQ(paypal["resumeNote"].toMap()["key"], "recurring-resume-unavailable-83");
  // The action is run although its button is gone: the gateway check must hold in the action too,
  // not just in what the card shows.
  waitFor(closed->run("resume", 83));
  EXPECT_EQ(requestsTo("POST", "/subscriptions/recurring/83/resume"), 0);
  EXPECT_TRUE(buttonKeys(cardOf(*closed, 84)).contains("recurring-cancel-84"))
      << "a cancel needs no gateway checkout";
}

TEST_F(Recurring, PayingAgainPollsFiveSecondsApartUntilPaidAndAtMostTwentyFourTimes) {
  backend_->patchAccount({{"recurring", withoutAuthorized()}});
  auto page = open();
  waitFor(page->run("pay-again", 81));
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), "https://pay.tolvanvpn.test/recurring/81");
  EXPECT_EQ(page->message(), app::tr("recurring_paid_message"));
  // Needed before the comparison below, which builds its expected list from the size of pauses and
  // would accept an empty one. The number of pauses is left open, as it depends on when the
  // backend reports the payment.
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses, std::vector<int>(pauses.size(), 5000));
  EXPECT_EQ(cardOf(*page, 81)["title"], app::tr("recurring_title"));
  EXPECT_EQ(events("subscription_pay_again").size(), 1u);

  // Never paid: 24 listings, 24 pauses, then silence.
  backend_->patchAccount({{"recurring", withoutAuthorized()}, {"recurring_paid_after", 1000}});
  auto unpaid = open();
  // Cleared after the page has opened, so that its first listing is not counted. What remains is
  // one reload after the payment and 24 polls, 25 listings in all. At 5 s a pause the poll gives
  // up after 120 s.
  pauses.clear();
  backend_->clearLog();
  waitFor(unpaid->run("pay-again", 81));
  EXPECT_EQ(pauses.size(), 24u);
  EXPECT_EQ(requestsTo("GET", "/subscriptions/recurring"), 1 + 24) << "the reload, then the poll";
  EXPECT_EQ(unpaid->message(), app::tr("checkout_pending"));
}

// A free coroutine, because its parameters are copied into its frame and live as long as it runs
// detached. The page and the flag are passed as pointers, so the caller must wait for the flag
// before either goes out of scope.
async::Task<> runMarked(Page* page, QString action, qint64 id, bool* done) {
  co_await page->run(action, id);
  *done = true;
}

TEST_F(Recurring, PullToRefreshStopsThePollAndNoPaidMessageFollows) {
  backend_->patchAccount({{"recurring", withoutAuthorized()}});
  auto page = open();
  hold = async::Completer<>::create();
  bool done = false;
  async::detach(runMarked(page.get(), QStringLiteral("pay-again"), 81, &done));
  // The recorded pause shows that the poll has reached its wait, so the refresh below comes in the
  // middle of it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !pauses.empty(); }, kWaitMs));
  page->refresh();
  // Released after the refresh: the other way round, the poll could take its next step before
  // being stopped. The completer is dropped once the action is done, since the poll waits on that
  // very object.
  hold->complete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
  hold.reset();
  // Two more listings show it paid; the stopped poll says nothing of it.
  waitFor(page->reload(false));
  waitFor(page->reload(false));
  EXPECT_EQ(cardOf(*page, 81)["title"], app::tr("recurring_title"));
  EXPECT_NE(page->message(), app::tr("recurring_paid_message"));
  EXPECT_EQ(pauses.size(), 1u) << "the poll went no further";
}

TEST_F(Recurring, ADismissedCancelSendsNothingAndAChosenReasonCancels) {
  auto page = open();
  waitFor(page->run("cancel", 84));
  // No reason is set yet, so the dialog answers as dismissed. Its opening is still reported as an
  // event, while no cancel is sent.
  EXPECT_EQ(asked, std::vector<QString>{"recurring-cancel-confirm"});
  EXPECT_EQ(requestsTo("POST", "/subscriptions/recurring/84/cancel"), 0);
  EXPECT_EQ(events("subscription_cancel_opened").size(), 1u);
  EXPECT_TRUE(events("subscription_cancelled").empty());

  reason = models::CancelReasonChoice{"too_expensive", "costs", false, false};
  waitFor(page->run("cancel", 84));
  // Compared as text, so the body must hold these two fields in this order and nothing more.
  EXPECT_EQ(backend_->lastTo("POST", "/api/subscriptions/recurring/84/cancel")["body"],
            R"({"reason":"too_expensive","comment":"costs"})");
  EXPECT_EQ(page->message(), app::tr("recurring_canceled_message"));
  const auto cancelled = events("subscription_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["reason"], "too_expensive");
  EXPECT_EQ(cancelled[0]["trial"], true);

  // Asking for help instead opens support and cancels nothing.
  reason = models::CancelReasonChoice{"slow", "", true, false};
  backend_->clearLog();
  waitFor(page->run("cancel", 71));
  EXPECT_EQ(requestsTo("POST", "/subscriptions/recurring/71/cancel"), 0);
  EXPECT_EQ(pushed.back(), "Retention Support");
}

// The retention help and the share button open the pages themselves, built
// from what the page pushed, not a stand-in saying they are missing.
TEST_F(Recurring, RetentionHelpAndSharingOpenTheSupportAndSharingPages) {
  QQmlEngine engine;
  installPages(engine);
  QVariantMap made;  // what the pushed page showed, read while it was up
  // Builds the pushed page from its address and properties as the app would, and copies what is
  // needed into made, because the page is destroyed when this returns. The failing ASSERT leaves
  // just this lambda; made then stays empty and the checks after the push fail.
  onPush = [&](const QString&, const PageSpec& spec) {
    QQmlComponent component(&engine, spec.url);
    std::unique_ptr<QObject> page(component.createWithInitialProperties(spec.properties));
    ASSERT_TRUE(page) << component.errorString().toStdString();
    made = {{"name", page->objectName()}, {"routeName", page->property("routeName")}};
    if (auto* state = page->property("state").value<QObject*>()) {
      made["category"] = state->property("category");
      made["message"] = state->property("message");
    }
    if (auto* model =
            qobject_cast<SharingPageModel*>(spec.properties.value("model").value<QObject*>()))
      made["incoming"] = model->incoming();
  };
  auto page = open();

  struct Case {
    models::CancelReasonChoice choice;
    const char* category;
  };
  const Case cases[] = {{{"too_expensive", "costs", true, false}, "billing"},
                        {{"slow", "", true, false}, "connection"},
                        {{"no_location", "Oslo", true, false}, "other"}};
  for (const auto& c : cases) {
    reason = c.choice;
    // Emptied so that the values of the case before cannot pass for this one's when a push builds
    // nothing.
    made.clear();
    waitFor(page->run("cancel", 71));
    ASSERT_EQ(pushed.back(), "Retention Support") << c.choice.reason;
    EXPECT_EQ(made["name"], "supportPage");
    EXPECT_EQ(made["category"], c.category) << c.choice.reason;
    const QString message = made["message"].toString();
    // The message starts with the request and the reason's text, names the service of subscription
    // 71 and ends with the comment on a line of its own. For the last case that line is "Oslo".
    EXPECT_TRUE(message.startsWith(
        app::tr("cancel_offer_request") + " " +
        app::tr("recurring_cancel_reason_" + QString::fromStdString(c.choice.reason))))
        << message.toStdString();
    EXPECT_TRUE(message.contains("\nVPN: 201")) << message.toStdString();
    EXPECT_TRUE(message.endsWith("\n" + QString::fromStdString(c.choice.comment)));
    // Its list follows the navigator only while its own route is in front.
    EXPECT_EQ(made["routeName"], "Retention Support");
  }
  EXPECT_EQ(requestsTo("POST", "/subscriptions/recurring/71/cancel"), 0);

  made.clear();
  waitFor(page->run("sharing", 0));
  ASSERT_EQ(pushed.back(), "Sharing Page");
  EXPECT_EQ(made["name"], "sharing-page");
  // Checked first because a missing entry also reads as false, and the next check would pass
  // without a model.
  ASSERT_TRUE(made.contains("incoming")) << "the page carries the sharing model";
  EXPECT_FALSE(made["incoming"].toBool()) << "it opens on the own shares";
}

TEST_F(Recurring, TheStoresPageOpensOnlyOverHttps) {
  auto page = open();
  waitFor(page->run("store-manage", 85));
  EXPECT_EQ(opened, std::vector<QString>{"https://apps.apple.com/account/subscriptions"});
  waitFor(page->run("store-manage", 86));
  EXPECT_EQ(opened.size(), 1u) << "an intent:// address is not opened";
}

TEST_F(Recurring, AFailedListingShowsAnErrorWithRetryAndKeepsWhatItShowed) {
  backend_->patchAccount({{"recurring", withoutAuthorized()}});
  // The fault is used up by the page's first listing: the reload further down succeeds without
  // anything being cleared.
  backend_->fault({{"route", "GET /subscriptions/recurring"}, {"status", 503}});
  auto page = open();
  EXPECT_EQ(page->emptyState(), "error") << "not 'none': the user has not lost his subscriptions";
  EXPECT_TRUE(page->cards().isEmpty());
  waitFor(page->reload(true));
  EXPECT_EQ(page->emptyState(), "");
  const int shown = page->cards().size();
  // The rendered table knows eight subscriptions; without the authorized one, seven are left.
  EXPECT_GE(shown, 7);
  // A reply of 200 whose data is an object and not a list counts as a failed listing too, so it
  // must not empty the page.
  backend_->fault({{"route", "GET /subscriptions/recurring"},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", Json::object()}}}});
  waitFor(page->reload(true));
  EXPECT_TRUE(page->listFailed());
  EXPECT_EQ(page->cards().size(), shown) << "the cards stay";

  // The past-due flow still reads a failure as an empty list.
  backend_->fault({{"route", "GET /subscriptions/recurring"}, {"status", 500}});
  EXPECT_TRUE(waitFor(MyAPI::getRecurringSubscriptions(nullptr, [] { return true; })).empty());
}

TEST_F(Recurring, AFocusedManualServiceShowsItsOneTimePlanAndTheAwaitedPaymentIsWatched) {
  auto focused = open(QStringLiteral("207"));
  EXPECT_TRUE(focused->cards().isEmpty());
  ASSERT_EQ(focused->oneTimeCards().size(), 1);
  const QVariantMap plan = focused->oneTimeCards()[0].toMap();
  EXPECT_EQ(plan["key"], "recurring-one-time-207");
  EXPECT_EQ(plan["renewKey"], "recurring-one-time-renew-207");
  EXPECT_TRUE(plan["name"].toString().endsWith("#207"));

  // The first load starts no watch; the first reload watches the authorized one once.
  backend_->patchAccount({{"recurring", *pristine_}});
  auto page = open();
  EXPECT_FALSE(page->watching(82));
  async::detach(page->reload(true));
  // The message comes from the watch and not from reload() itself, which is why the reload is
  // detached and the message waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->message() == app::tr("recurring_paid_message"); },
                              kWaitMs));
  // An absent key reads as an invalid QVariant: once paid, the card no longer carries a status
  // kind.
  EXPECT_EQ(cardOf(*page, 82)["status"].toMap()["kind"], QVariant());
  EXPECT_FALSE(page->watching(82));
}

}  // namespace
}  // namespace tolvan::app
