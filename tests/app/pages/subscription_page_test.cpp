// The subscription page's state against the testbed backend's shop: the
// location's plans, the methods for the checkout country, one-time places,
// and the checkout attempt with every outcome the server can give, the
// browser replaced by a list of the addresses it was handed.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/best_location/best_location_plan.h"
#include "app/features/checkout/checkout_limit.h"
#include "app/features/checkout/checkout_open_policy.h"
#include "app/features/checkout/order_handoff.h"
#include "app/features/links/referral_links.h"
#include "app/features/notifications/checkout_breadcrumb.h"
#include "app/features/notifications/reminders.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/pages/subscription/subscription_page.h"
#include "app/pages/subscription/subscription_page_free.h"
#include "app/pages/subscription/subscription_page_gateway.h"
#include "app/pages/subscription/subscription_page_slots.h"
#include "app/pages/subscription/subscription_page_store.h"
#include "app/pages/subscription/subscription_page_tariff.h"
#include "app/pages/subscription/subscription_page_trial.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/pages/subscription/subscription_web_methods.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/binding_rescue.h"
#include "app/services/checkout_keys.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/outbound_links.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/site_endpoint.h"
#include "app/services/store_clock.h"
#include "app/services/translate.h"
#include "app/services/trial_offer_analytics.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "platform/sys/store_facility.h"
#include "tests/app/services/support/analytics_tap.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/widgets/manual_checkout_clock.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using services::CheckoutKeys;
using services::MyAPI;
using Json = nlohmann::ordered_json;
using async::waitFor;

// Reduces a list of methods to their ids with the order kept, so that one comparison covers both
// the choice and the order.
QStringList ids(const WebMethods& methods) {
  QStringList out;
  for (const auto& m : methods) out << m.id;
  return out;
}

// The Russian methods as one block in their expected order. The cases put it before or behind the
// other methods and so state a whole expected list by concatenation.
const QStringList kRussianSbpFirst{"payssion_sbp_ru",      "payssion_sberpay_ru",
                                   "payssion_bankcard_ru", "payssion_yoomoney_ru",
                                   "payssion_tbank_ru",    "payssion_mirpay_ru"};

// Each case runs the same one-time methods through the ordering with another country, language and
// wallet flag, and compares the complete list, so a method that got lost or doubled fails as well
// as one out of place.
TEST(WebMethodOrder, FollowsTheCountryAndTheLanguage) {
  const WebMethods oneTime = availableWebMethods(oneTimeWebMethods());
  const QStringList others{"stripe_card", "cryptomus", "paypal"};
  // The country is trimmed and its letter case ignored, as " ru " shows, and the language "ru"
  // alone is enough for the Russian block to lead. For "IR" cryptomus comes first, and there
  // "googlepay" stands behind the other three instead of at the head.
  const struct {
    const char* country;
    const char* lang;
    bool googlePay;
    QStringList expected;
  } cases[] = {
      {"DE", "en", false, others + kRussianSbpFirst},
      {" ru ", "en", false, kRussianSbpFirst + others},
      {"de", "ru", false, kRussianSbpFirst + others},
      {"IR", "en", false, QStringList{"cryptomus", "stripe_card", "paypal"} + kRussianSbpFirst},
      {"IR", "en", true,
       QStringList{"cryptomus", "stripe_card", "paypal", "googlepay"} + kRussianSbpFirst},
      {"DE", "en", true, QStringList{"googlepay"} + others + kRussianSbpFirst},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(orderCheckoutWebMethods(oneTime, c.country, c.googlePay, c.lang)), c.expected)
        << c.country << " " << c.lang;
  EXPECT_FALSE(ids(availableWebMethods(subscriptionWebMethods())).contains("stripe_applepay"));
  // Called directly with these flags, the ordering starts with sberpay and then sbp, the reverse
  // of the order in the table above.
  EXPECT_EQ(ids(orderWebMethods(oneTime, false, true, false)).mid(0, 2),
            (QStringList{"payssion_sberpay_ru", "payssion_sbp_ru"}));
}

// Two formats of the same number. The catalogue form rounds to two decimals and drops them when
// they are zero: "9.999" becomes 10.00 and then "10", "0.005" becomes "0.01". The shared form
// keeps the digits and removes only trailing zeros, so "9.999" stays. Text that is no number
// passes through both unchanged.
TEST(WebPrices, CatalogueSharedAndProductTexts) {
  const struct {
    const char* in;
    const char* catalogue;
    const char* shared;
  } cases[] = {{"9.5", "9.50", "9.5"},     {"9.999", "10", "9.999"},  {"12", "12", "12"},
               {"0.005", "0.01", "0.005"}, {"-1.5", "-1.50", "-1.5"}, {"4.00", "4", "4"},
               {"abc", "abc", "abc"},      {" 0.0 ", "0", "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(formatCatalogPrice(c.in), c.catalogue) << c.in;
    EXPECT_EQ(formatSharedCatalogPrice(c.in), c.shared) << c.in;
  }
  // The period is read without regard to letter case, so 1 "Year" gives 12 months. A term that is
  // no number counts as 1, so "abc" months give 1.
  models::Pricing year;
  year.term = "1";
  year.period = "Year";
  models::Pricing odd;
  odd.term = "abc";
  odd.period = "month";
  EXPECT_EQ(pricingMonths(year), 12);
  EXPECT_EQ(pricingMonths(odd), 1);
  // One month is spelt "month" with no figure, any other term as figure and "months"; the flag
  // picks between "subscription" and "purchase".
  EXPECT_EQ(storeProductId(1, true), "app.tolvanvpn.subscription.month");
  EXPECT_EQ(storeProductId(12, false), "app.tolvanvpn.purchase.12months");
  EXPECT_EQ(storeProductId(3, true), "app.tolvanvpn.subscription.3months");
  EXPECT_EQ(storeProductId(2, false), "app.tolvanvpn.purchase.2months")
      << "an odd term names no product of another term";
}

// Runs the real page state against the testbed backend and replaces everything at its edges:
// clocks, pauses, the browser and each dialog. A case fills the scripted answers, calls open(),
// acts on `page`, and then compares three records: what was sent (orders), what the backend made
// of it (book) and what was opened or asked. The backend is shared within a suite, so SetUp puts
// its account back before each case.
class SubscriptionPage : public ::testing::Test {
 protected:
  // One backend program serves a whole suite. Derived fixtures inherit both functions, so each of
  // their suites starts and ends a backend of its own through the same pointer.
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // The order matters: texts and local stores first, then the backend's account, then the sign-in
  // on it, and last the hooks that the page will call. No page exists until a case calls open().
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    // The services get their texts through this hook. Pointing it at the app's translations lets a
    // case compare a message with tr() of the expected key.
    services::translator() = [](const QString& key) { return app::tr(key); };
    // The preferences move into memory first, and the shared instance is dropped after that, so
    // that it is made again over the new store.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    services::ActiveServicesCacheService::install(
        {[p = dir.path()] { return std::optional<QString>(p); },
         std::make_shared<sys::MemorySecureStore>()});
    // Faults and account fields outlive a case, since the backend does. Keys that are not named in
    // the patch below keep their value, which is why a case that sets "unpaid_services_listed" or
    // "store_quote" puts it back itself.
    backend_->clearFaults();
    backend_->patchAccount({{"shop", Json::object()},
                            {"answers", Json::object()},
                            {"order_book", Json::array()},
                            {"pending_orders", Json::array()},
                            {"services", Json::array()},
                            {"order_refusals", Json::array()},
                            {"subscription_slots", Json::object()},
                            {"recurring", Json::array()},
                            {"trial_offers", Json::object()},
                            {"free_vpn", Json::object()},
                            {"orders_paid", false}});
    // Held in an optional so that TearDown can end the override at a chosen moment, after the page
    // is gone, and not only when the fixture is destroyed.
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    // Cleared after the sign-in, so the log holds only what the case itself causes.
    backend_->clearLog();
    pauses.clear();
    // Replaces the waits between retries: the length is written down and the retry goes on at
    // once. A case can then compare the exact waits, without spending the time.
    MyAPI::pause = [this](std::chrono::milliseconds d) -> async::Task<void> {
      pauses.push_back(d.count());
      co_return;
    };
    // A fixed time that moves only when a case moves it. The order keys read it through `this`, so
    // `now.addSecs(121)` in a case takes effect on the next press.
    now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    CheckoutKeys::clock = [this] { return now; };
    // The keys are kept in the case's own folder, and the copy that the singleton holds in memory
    // is dropped, since it would carry over keys from the case before.
    const QString keys = dir.path() + "/keys";
    CheckoutKeys::folder = [keys]() -> std::optional<QString> { return keys; };
    CheckoutKeys::instance().dropMemoryForTesting();
    // The invoice to be replaced is static state. Left over from another case, it would turn this
    // case's first order into a replacement.
    MyAPI::setReplacingInvoiceId(std::nullopt);
    // The clock and the opener are globals, so their earlier values are kept and given back in
    // TearDown.
    savedClock = checkoutClock();
    checkoutClock() = clock;
    savedOpener = urlOpener();
    // Stands in for the system browser: it notes the address in its encoded form and reports that
    // the page was opened. Cases about a browser that refuses put their own function here.
    urlOpener() = [this](const QUrl& url) {
      opened.push_back(url.toString(QUrl::FullyEncoded));
      return true;
    };
    CheckoutOpenPolicy::set(QString(), QString());
    // Listens to every analytics event. All of them go into `analytics` in their order, and two
    // kinds are also kept apart for the cases that look at their fields.
    tap.emplace([this](const std::string& name, const Json& props) {
      if (name == "checkout_opened") checkoutOpened.push_back(props);
      if (name == "ui_action") uiActions.push_back(props);
      analytics.emplace_back(name, props);
    });
  }
  // The page goes first because its unfinished work still uses the clock, the opener and the API;
  // the tap goes next. After that the globals are restored, so that a following suite finds the
  // ordinary behaviour.
  void TearDown() override {
    page.reset();
    tap.reset();
    services::MyPurch::resetForTesting();
    sys::StoreFacility::setInstanceForTesting(nullptr);
    urlOpener() = savedOpener;
    checkoutClock() = savedClock;
    MyAPI::pause = nullptr;
    // Some cases shorten this limit to 400 ms to force a time-out, so it is put back for all.
    MyAPI::orderReceiveLimit = std::chrono::milliseconds(45'000);
    CheckoutKeys::folder = nullptr;
    CheckoutKeys::clock = [] { return QDateTime::currentDateTimeUtc(); };
    CheckoutKeys::instance().dropMemoryForTesting();
    api.reset();
    services::ActiveServicesCacheService::install({});
  }

  // Germany's Frankfurt, as the change-location page opens it.
  SubscriptionPageState::Inputs germany() {
    // These ids belong together: orders of this page are expected to carry group "7" and city
    // "fra". Most other places in the cases are compared with them. The copy is returned by value,
    // so a case can change it freely.
    SubscriptionPageState::Inputs in;
    in.packageId = "p7";
    in.groupId = "7";
    in.cityId = "fra";
    in.selectedLocationLabel = QStringLiteral("Germany · Frankfurt");
    return in;
  }
  // Replaces the page, wires its ports to the fixture's records and waits for the start unless
  // told not to. `language`, `browserOutcome`, `trialLoader`, `storeBuy` and `flushAnalytics` are
  // read here, so they have to be set before the call. The other scripted answers are read when
  // the page asks, so they may change while it is open. References to an earlier page end here.
  SubscriptionPageState& open(SubscriptionPageState::Inputs in, bool wait = true) {
    page = std::make_unique<SubscriptionPageState>();
    page->setHost(&hostItem);  // what the closed-location question opens over
    SubscriptionPageState::Ports ports;
    ports.languageCode = language;
    ports.alert = [this](QString title, QString message) -> async::Task<> {
      alerts.push_back(title + "|" + message);
      co_return;
    };
    // The payment port is set only when a case scripts an outcome. Otherwise the page takes its
    // own way to the browser, which ends in the replaced opener. Either way the address lands in
    // `opened`.
    if (browserOutcome)
      ports.openPayment = [this](QString url) -> async::Task<CheckoutOutcome> {
        opened.push_back(url);
        // Called before the outcome is returned, so that a case can let the payment happen while
        // the page still waits for the window.
        if (onBrowserOpened) onBrowserOpened();
        co_return *browserOutcome;
      };
    // Plays the location picker. It takes the next group id from `slotAnswers` and returns that
    // country's first package as the chosen city. With no id left, an unknown id or a country
    // without packages it answers nothing, as if the user had closed the picker.
    ports.pickSlotLocation = [this](std::vector<models::VpnCountry> countries,
                                    int slot) -> async::Task<std::optional<SlotLocationPick>> {
      pickedSlots.push_back(slot);
      std::optional<std::string> want;
      if (!slotAnswers.empty()) {
        want = slotAnswers.front();
        slotAnswers.erase(slotAnswers.begin());
      }
      for (const auto& c : countries)
        if (want && c.id == *want && !c.packages.empty()) {
          models::VpnCity city;
          city.cityId = c.packages[0].cityId();
          city.packages = {c.packages[0]};
          co_return SlotLocationPick{city, c};
        }
      co_return std::nullopt;
    };
    // Counts the questions and notes whether other locations were offered; the answer is whatever
    // `ruAnswer` holds at that moment.
    ports.askRuClosed = [this](const models::RuClosedAnswer&,
                               bool selectable) -> async::Task<std::optional<RuClosedChoice>> {
      ++ruQuestions;
      ruSelectable = selectable;
      co_return ruAnswer;
    };
    // Records the sheet and then stays suspended until the case completes `answer`. This lets a
    // case look at the page while the sheet is open.
    ports.showGatewaySheet =
        [this](std::vector<GatewayMethodOption> alternatives, QString failed, QString label,
               std::optional<GatewayMethodOption> oneTime,
               std::optional<QString> price) -> async::Task<std::optional<GatewaySheetResult>> {
      SheetCall call;
      for (const auto& a : alternatives) call.alternatives << a.method;
      call.failed = failed;
      call.label = label;
      call.oneTime = oneTime ? oneTime->method : QString();
      call.price = price.value_or(QString());
      // Made before the call is stored, because the stored copy and this coroutine have to share
      // the same completer.
      call.answer = async::Completer<std::optional<GatewaySheetResult>>::create();
      sheets.push_back(call);
      co_return co_await *call.answer;
    };
    // Notes the key, title and body of each question and answers at once with `confirmAnswer`.
    ports.confirm = [this](QString key, QString title, QString body,
                           QString) -> async::Task<std::optional<bool>> {
      questions.push_back({key, title, body});
      co_return confirmAnswer;
    };
    ports.loadTrialOffer = trialLoader;
    // Takes the next scripted outcome; with none left the default one goes back. The route and the
    // takeover flag are noted before that, so a failed connect is recorded too.
    ports.connectFree = [this](std::vector<long long> route, models::FreeDomesticPolicy,
                               bool takeover) -> async::Task<services::FreeConnectOutcome> {
      freeConnects.emplace_back(route, takeover);
      services::FreeConnectOutcome out;
      if (!freeOutcomes.empty()) {
        out = freeOutcomes.front();
        freeOutcomes.erase(freeOutcomes.begin());
      }
      co_return out;
    };
    // Counts each showing, even when no answer is scripted, so that a case can check that the
    // offer appears once.
    ports.freePreOffer = [this]() -> async::Task<std::optional<QString>> {
      ++preOffers;
      std::optional<QString> answer;
      if (!preOfferAnswers.empty()) {
        answer = preOfferAnswers.front();
        preOfferAnswers.erase(preOfferAnswers.begin());
      }
      co_return answer;
    };
    ports.openRecurring = [this](services::ScopePtr, std::function<bool()>) -> async::Task<> {
      ++recurringOpened;
      co_return;
    };
    // Notes the server's answer and whether fewer seats may be taken, then gives the next scripted
    // choice.
    ports.showCapacitySheet = [this](models::SharedCapacityAnswer answer,
                                     bool canTakeFewer) -> async::Task<SharedCapacityResult> {
      capacityAsks.emplace_back(std::move(answer), canTakeFewer);
      SharedCapacityResult choice;
      if (!capacityChoices.empty()) {
        choice = capacityChoices.front();
        capacityChoices.erase(capacityChoices.begin());
      }
      co_return choice;
    };
    ports.buyFromStore = storeBuy;
    ports.flushAnalytics = flushAnalytics;
    // Keeps the whole sheet, the `payHere` callback included, so a case can press the button later
    // by calling it.
    ports.showStoreUnavailable =
        [this](QStringList labels, std::vector<std::pair<QString, QString>> payMethods, QString,
               QString site,
               std::function<async::Task<>(std::optional<QString>)> payHere) -> async::Task<> {
      storeSheets.push_back({labels, payMethods, site, payHere});
      co_return;
    };
    page->start(std::move(in), std::move(ports));
    // started() covers the page's first reads. Cases that want to act in the middle of them pass
    // false and wait on their own.
    if (wait) async::waitFor(page->started());
    return *page;
  }
  // Presses pay and waits for the attempt to end: a message, a hold or a purchase.
  void pay() {
    // Message and count are noted before the press, because the end of the attempt is recognised
    // by a change against them.
    const auto before = page->message();
    const std::size_t openedBefore = opened.size();
    int bought = 0;
    QObject::connect(page.get(), &SubscriptionPageState::purchased, [&bought] { ++bought; });
    page->pay();
    // Not being busy is not enough, since a page that has not begun is not busy either; one
    // visible result has to come with it. An attempt that leaves none of the four would run into
    // the limit, so cases that expect silence call page->pay() and wait for something else.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return !page->busy() && (page->held() || bought || page->message() != before ||
                                   opened.size() != openedBefore);
        },
        30000))
        << page->message().toStdString();
  }
  // The order requests as they were sent, including refused, stalled and repeated ones. Compare
  // with book(), which holds what the backend made of them.
  std::vector<Json> orders() {
    std::vector<Json> out;
    for (const auto& e : backend_->log())
      if (e["method"] == "POST" && e["path"] == "/orders/create") out.push_back(e);
    return out;
  }
  // The orders that exist on the backend. Two sends under one key are two entries in orders() but
  // one entry here.
  Json book() { return backend_->call("GET", "/_testbed/orders")["orders"]; }
  // The largest number of payable orders that any one cart has. The comparison adds 1 for a
  // payable entry and 0 for another, so a replaced invoice beside its successor gives 1, while two
  // open invoices for the same cart would give 2.
  int payableOfOneCart() {
    std::map<std::string, int> n;
    int most = 0;
    for (const auto& e : book()) most = std::max(most, n[e["cart"]] += e["state"] == "payable");
    return most;
  }
  QStringList planKeys() {
    QStringList out;
    for (const auto& p : page->plans()) out << p.toMap()["pricingId"].toString();
    return out;
  }
  // Gives an empty map for an id that is not listed, so a missing plan fails the comparison and
  // does not crash the case.
  QVariantMap plan(const QString& id) {
    for (const auto& p : page->plans())
      if (p.toMap()["pricingId"] == id) return p.toMap();
    return {};
  }
  // Read for the account that is signed in at the time of the call; after an account switch it
  // looks at the new one.
  std::optional<CheckoutBreadcrumb> breadcrumb() {
    return waitFor(CheckoutBreadcrumbStore::load(ReminderAccount::capture()));
  }
  // To be called before open(), since the page reads the checkout country from this answer during
  // its start.
  void accountInfo(Json fields) {
    backend_->patchAccount({{"shop", {{"account_info", std::move(fields)}}}});
  }

  // Static, because gtest makes a new fixture object for each case while the program behind it is
  // to go on.
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  // Declared before `page`, so it is destroyed after it: the page is given its address as the host
  // of dialogs.
  QQuickItem hostItem;
  std::unique_ptr<SubscriptionPageState> page;
  // Moves only by advance(). It is shared with the global checkout clock, and its count of pending
  // waits tells a case that the page has reached a wait.
  std::shared_ptr<tolvan::testing::ManualClock> clock =
      std::make_shared<tolvan::testing::ManualClock>();
  std::shared_ptr<CheckoutClock> savedClock;
  std::function<bool(const QUrl&)> savedOpener;
  // Every payment or website address that was handed out, whether through the opener or through
  // the payment port.
  std::vector<QString> opened;
  std::vector<QString> alerts;  // "title|message" of each platform alert
  // The lengths, in milliseconds, of the waits between retries of a request.
  std::vector<long long> pauses;
  QDateTime now;
  std::vector<int> pickedSlots;
  // Group ids for the location picker, used from the front and removed as they are used.
  std::vector<std::string> slotAnswers;
  int ruQuestions = 0;
  // Empty means that the closed-location question was dismissed without a choice.
  std::optional<RuClosedChoice> ruAnswer;
  bool ruSelectable = false;
  std::optional<CheckoutOutcome> browserOutcome;  // none: the system browser's stand-in
  std::function<void()> onBrowserOpened;           // what the user does there at once
  QString language = "en";
  std::vector<Json> checkoutOpened;
  std::vector<Json> uiActions;
  // One showing of the gateway sheet with its contents. Copies share `answer`, so completing the
  // stored copy wakes the waiting page.
  struct SheetCall {
    QStringList alternatives;
    QString failed, label, oneTime, price;
    std::shared_ptr<async::Completer<std::optional<GatewaySheetResult>>> answer;
  };
  std::vector<SheetCall> sheets;
  std::vector<QStringList> questions;
  std::optional<bool> confirmAnswer = true;
  int recurringOpened = 0;
  // Name and fields of every event, in the order they were reported.
  std::vector<std::pair<std::string, Json>> analytics;
  std::optional<tolvan::testing::ScopedAnalyticsTap> tap;
  int analyticsNamed(const std::string& name) const {
    return static_cast<int>(std::count_if(analytics.begin(), analytics.end(),
                                          [&](const auto& e) { return e.first == name; }));
  }
  // Called without months for the page's first offer and with months when an accepted offer is
  // priced again for another plan. Left empty, the page keeps its own loader.
  std::function<async::Task<std::optional<TrialOffer>>(std::optional<int>)> trialLoader;
  // The store's purchase, scripted; empty: the store layer's.
  std::function<async::Task<>(QString, services::MyPurch::Callback, services::MyPurch::OnError,
                              services::MyPurch::OnResult, services::MyPurch::OnRefused)>
      storeBuy;
  // One showing of the store-unavailable sheet. `payHere` is empty when the sheet offers no
  // payment in the app.
  struct StoreSheet {
    QStringList labels;
    std::vector<std::pair<QString, QString>> payMethods;
    QString site;
    std::function<async::Task<>(std::optional<QString>)> payHere;
  };
  std::vector<StoreSheet> storeSheets;
  // The analytics flush before a store refusal is decided; empty: the analytics' own.
  std::function<async::Task<>()> flushAnalytics;
  std::vector<std::pair<models::SharedCapacityAnswer, bool>> capacityAsks;
  std::vector<SharedCapacityResult> capacityChoices;  // then `close`
  std::vector<services::FreeConnectOutcome> freeOutcomes;
  // The route and the takeover flag of each free connect that was asked for.
  std::vector<std::pair<std::vector<long long>, bool>> freeConnects;
  std::vector<std::optional<QString>> preOfferAnswers;
  int preOffers = 0;
  // The "ui_action" events with this action, oldest first; back() is therefore the latest one.
  std::vector<Json> actionsNamed(const std::string& action) const {
    std::vector<Json> out;
    for (const auto& e : uiActions)
      if (e.value("action", "") == action) out.push_back(e);
    return out;
  }
};

// Opens the page with nothing chosen and checks the plans, the preselection and the texts worked
// out from the prices.
TEST_F(SubscriptionPage, ListsTheTermsShortestFirstWithTheYearPreselectedAsTheBestPrice) {
  open(germany());
  ASSERT_EQ(page->view(), "form");
  EXPECT_EQ(planKeys(), (QStringList{"de-1m", "de-3m", "de-6m", "de-12m"}));
  const QVariantMap year = plan("de-12m");
  EXPECT_TRUE(year["selected"].toBool());
  EXPECT_EQ(year["badge"], tr("annual_best_price"));
  EXPECT_EQ(year["price"], "59.99 USD");
  // 59.99 over 12 months is 4.999, shown as $5.00 a month. Twelve single months at 7.99 are 95.88,
  // and 59.99 is 37 per cent less than that.
  EXPECT_TRUE(year["termValue"].toString().contains("$5.00"))
      << year["termValue"].toString().toStdString();
  EXPECT_TRUE(year["termValue"].toString().contains("37"))
      << year["termValue"].toString().toStdString();
  EXPECT_EQ(plan("de-1m")["termValue"], "");
  EXPECT_EQ(plan("de-6m")["badge"], "");
  EXPECT_TRUE(page->autoRenew());
  EXPECT_EQ(page->method(), "stripe_card");
  EXPECT_EQ(page->payLabel(), tr("checkout_subscribe"));

  // The renewal hint names the term in words that fit its count.
  const struct {
    std::optional<int> term;
    const char* selected;
    const char* hint;
  } terms[] = {{3, "de-3m", "Renews every 3 months until you cancel it."},
               {6, "de-6m", "Renews every 6 months until you cancel it."},
               {2, "de-1m", "Renews every month until you cancel it."}};
  for (const auto& t : terms) {
    auto in = germany();
    in.initialTermMonths = t.term;
    open(in);
    EXPECT_EQ(page->selectedWebPlan()->pricingId, t.selected);
    EXPECT_EQ(page->subscriptionHint(), t.hint);
  }
}

// Each case gives the account another country and compares the full order of the methods and the
// preselected one.
TEST_F(SubscriptionPage, MethodsFollowTheCheckoutCountryAndADegradedDefaultMovesLast) {
  const QStringList others{"stripe_card", "cryptomus", "paypal"};
  // The home country counts as well: "KZ" with home "RU" gets the Russian order. "IR" opens as a
  // one-time purchase by itself. A method the account names as unavailable is not removed but goes
  // to the end, and the next in line becomes the default.
  const struct {
    const char* name;
    Json info;
    bool oneTimeByItself;
    QStringList methods;
    const char* method;
  } cases[] = {
      {"DE", {{"checkout_country", "DE"}}, false, others + kRussianSbpFirst, "stripe_card"},
      {"RU", {{"checkout_country", "RU"}}, false, kRussianSbpFirst + others, "payssion_sbp_ru"},
      {"KZ from RU",
       {{"checkout_country", "KZ"}, {"home_country", "RU"}},
       false,
       kRussianSbpFirst + others,
       "payssion_sbp_ru"},
      {"IR",
       {{"checkout_country", "IR"}},
       true,
       QStringList{"cryptomus", "stripe_card", "paypal"} + kRussianSbpFirst,
       "cryptomus"},
      {"card degraded",
       {{"checkout_country", "DE"}, {"unavailable_methods", Json::array({"stripe_card"})}},
       false,
       QStringList{"cryptomus", "paypal"} + kRussianSbpFirst + QStringList{"stripe_card"},
       "cryptomus"},
  };
  for (const auto& c : cases) {
    accountInfo(c.info);
    open(germany());
    EXPECT_EQ(page->autoRenew(), !c.oneTimeByItself) << c.name;
    // The orders are compared in one-time mode, so a page that opened with renewal is switched
    // first; the case "IR" needs no switch.
    if (!c.oneTimeByItself) page->chooseOneTime();
    EXPECT_EQ(ids(page->webMethods()), c.methods) << c.name;
    EXPECT_EQ(page->method(), c.method) << c.name;
  }
  EXPECT_EQ(page->checkoutCountry(), "DE");
  accountInfo({{"checkout_country", "KZ"}, {"home_country", "RU"}});
  open(germany());
  EXPECT_EQ(page->checkoutCountry(), "KZ");
}

TEST_F(SubscriptionPage, ACheckoutCountryLaterThanSixSecondsChangesNothing) {
  // The answer would move the Russian methods to the front, so a late use of it would show in the
  // checks at the end.
  accountInfo({{"checkout_country", "RU"}});
  backend_->fault({{"route", "GET /account/info"}, {"mode", "stall"}, {"delay_ms", 1500}});
  open(germany(), false);
  // The clock may be moved only once the request is on its way. Before that no time limit is
  // running that the step could end.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !backend_->lastTo("GET", "/account/info").is_null(); }, 30000));
  // The step ends the page's wait while the real answer is still held back, so the start finishes
  // with an empty country and the usual order of methods.
  clock->advance(6s);
  async::waitFor(page->started());
  EXPECT_EQ(page->checkoutCountry(), "");
  EXPECT_EQ(page->method(), "stripe_card");
  EXPECT_EQ(ids(page->webMethods()).front(), "stripe_card");
}

// A return to the window while the page's first read of the checkout
// country is still on the way reads it again; the page's start, which waited
// for the first read, ends too instead of waiting for ever.
TEST_F(SubscriptionPage, AReturnToTheWindowDuringTheFirstCountryReadLeavesNoWaitBehind) {
  // The first read is stalled, so that the return to the window falls in the middle of it.
  accountInfo({{"checkout_country", "RU"}});
  backend_->fault({{"route", "GET /account/info"}, {"mode", "stall"}, {"delay_ms", 1500}});
  open(germany(), false);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !backend_->lastTo("GET", "/account/info").is_null(); }, 30000));
  page->resumed();
  bool started = false;
  // The page and the flag are passed as parameters and not captured: the lambda is a temporary,
  // and captures would be gone after the first suspension, whereas parameters live in the
  // coroutine's frame.
  async::detach([](SubscriptionPageState& p, bool& done) -> async::Task<> {
    co_await p.started();
    done = true;
  }(*page, started));
  EXPECT_TRUE(QTest::qWaitFor([&] { return started; }, 30000))
      << "the start still waits for the read the return replaced";
  EXPECT_EQ(page->checkoutCountry(), "RU");
}

// Follows one order from an incomplete kit to the opened payment page. Nothing may be sent while a
// place is missing, and the completed kit sends a single order.
TEST_F(SubscriptionPage,
       AOneTimeOrderOfThreeAsksForTheMissingPlacesThenOrdersOnceAndOpensThePayment) {
  open(germany());
  page->chooseOneTime();
  page->selectPlan("de-3m");
  // Three at 19.99 make the 59.97 below. The page's own location fills the first place, so two are
  // still missing.
  page->setOneTimeQuantity(3);
  EXPECT_EQ(page->oneTimeCount(), 3);
  EXPECT_EQ(page->amount(), "59.97 USD");

  pay();  // the picker is closed without a choice
  EXPECT_EQ(page->message(), tr("one_time_slots_missing", {{"count", "2"}}));
  EXPECT_EQ(pickedSlots, std::vector<int>{2});
  EXPECT_TRUE(orders().empty());

  // "9" stands for the group whose first package is offered, which shows up as "hel" in the order.
  // Places are counted from 0 here, so index 1 is the second one.
  slotAnswers = {"9"};
  page->pickSlotLocation(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->oneTimeLegs().value(1).isValid(); }, 30000));
  EXPECT_EQ(page->message(), tr("one_time_slots_missing", {{"count", "1"}}));
  slotAnswers = {"12"};
  page->pickSlotLocation(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->message().isEmpty(); }, 30000))
      << "the notice goes with the last place";

  pay();
  // The body is compared as one string, so the order of its fields is checked along with their
  // values. The page's own location appears both by itself and as the first entry of the list.
  const auto sent = orders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0]["body"],
      R"({"pricing_id":"de-3m","purchase_intent":"paid","group_id":"7","city_id":"fra","locations":[{"group_id":"7","city_id":"fra"},{"group_id":"9","city_id":"hel"},{"group_id":"12","city_id":"mow"}],"currency":"USD","payment_method":"stripe_card","ru_open_check":true})");
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(sent[0]["headers"].value("idempotency-key", "").size(), 36u);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].startsWith("https://pay.tolvanvpn.test/invoice/"));
  EXPECT_EQ(page->message(), tr("checkout_pending"));
  EXPECT_TRUE(page->messageIsInfo()) << "the open payment page is no error";
  // The invoice just opened is remembered as the one to replace, so that another order does not
  // leave two open invoices behind.
  const std::string invoice = book()[0]["invoice_id"];
  EXPECT_EQ(MyAPI::replacingInvoiceId(), QString::fromStdString(invoice));
  EXPECT_EQ(planKeys().size(), 4u) << "the form stays as it was";
  EXPECT_EQ(page->oneTimeCount(), 3);
}

// An order of several locations spends the saved best-location plan, so
// that the change-location page stops preselecting what was just bought; an
// order of one location keeps it.
TEST_F(SubscriptionPage, AnOrderOfSeveralLocationsClearsTheSavedBestLocationPlan) {
  using best_location::BestLocationPlan;
  const auto always = [] { return true; };
  // The saved plan has two entries in both passes; only the number of ordered places changes.
  for (const size_t places : {1u, 2u}) {
    SCOPED_TRACE(places);
    async::waitFor(BestLocationPlan::save({{"7", "fra"}, {"9", "hel"}}, always));
    auto in = germany();
    // Locations are given as city and group, while the saved plan above is given as group and
    // city.
    in.locations = {{"fra", "7"}};
    if (places == 2) in.locations.push_back({"hel", "9"});
    open(in);
    page->chooseOneTime();
    pay();
    ASSERT_FALSE(opened.empty()) << page->message().toStdString();
    // Emptied for the next pass, whose assertion would otherwise be met by the address of this
    // one.
    opened.clear();
    EXPECT_EQ(async::waitFor(BestLocationPlan::load(always)).size(), places == 2 ? 0u : 2u);
  }
}

// When it is not known whether an order was made, the page must neither order again under a new
// key nor open a payment. It stops on the recovery view and tells there whether an order can be
// expected.
TEST_F(SubscriptionPage, AnUnknownOutcomeHoldsThePageOnTheRecoveryView) {
  // The client gives up after 400 ms while the stalled backend answers after 1500, so each stalled
  // send ends in a time-out although the request arrives.
  MyAPI::orderReceiveLimit = std::chrono::milliseconds(400);
  const auto stall = Json{{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 1500}};
  // The server's answer for an order it is still working on. The header is passed as text, so that
  // a value that is no number can be tried too.
  const auto processing = [](const char* retryAfter) {
    return Json{{"route", "POST /orders/create"},
                {"status", 409},
                {"headers", {{"Retry-After", retryAfter}}},
                {"body", {{"status", "error"}, {"error_code", "checkout_processing"}}}};
  };
  // The waits show how the header is read: 0 is raised to one second, 60 is cut to ten, and a
  // value that is no number of seconds gives three. The fourth such answer ends the attempt, hence
  // four sends with three waits. A time-out is repeated once after one second, and a plain 503 not
  // at all.
  const struct {
    const char* name;
    std::vector<Json> faults;
    const char* cause;
    bool expectsOrder;
    std::vector<long long> pauses;
    std::size_t sent;
  } cases[] = {
      {"two time-outs", {stall, stall}, "timeout", true, {1000}, 2},
      {"still processing",
       {processing("0"), processing("60"), processing("Wed, 21 Oct 2015 07:28:00 GMT"),
        processing("1")},
       "processing",
       true,
       {1000, 10000, 3000},
       4},
      {"bare 503",
       {{{"route", "POST /orders/create"}, {"status", 503}, {"body", {{"status", "error"}}}}},
       "server_error",
       false,
       {},
       1},
  };
  // Each case takes another plan and thereby another cart, so the key and the order of one case
  // play no part in the next.
  int cart = 0;
  for (const auto& c : cases) {
    backend_->clearLog();
    for (const auto& f : c.faults) backend_->fault(f);
    pauses.clear();
    open(germany());
    page->selectPlan(QStringList{"de-1m", "de-3m", "de-6m"}[cart++]);
    pay();
    EXPECT_TRUE(page->held()) << c.name;
    EXPECT_EQ(page->view(), "recovery") << c.name;
    EXPECT_EQ(page->holdCause(), c.cause) << c.name;
    EXPECT_EQ(page->recoveryExpectsOrder(), c.expectsOrder) << c.name;
    EXPECT_EQ(page->heldMethod(), QStringLiteral("stripe_card")) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    const auto sent = orders();
    ASSERT_EQ(sent.size(), c.sent) << c.name;
    // All repeats have to carry the first send's key; it is what lets the server see them as one
    // order.
    for (const auto& s : sent)
      EXPECT_EQ(s["headers"]["idempotency-key"], sent[0]["headers"]["idempotency-key"]);
    EXPECT_TRUE(opened.empty()) << c.name;
    if (std::string(c.cause) == "timeout") {
      // The stalled sends reach the server in the end: both under one key, one order.
      ASSERT_TRUE(QTest::qWaitFor([&] { return book().size() == 1; }, 30000));
    }
    // Releasing the hold brings the form back with a note, and sends nothing by itself.
    page->releaseCheckoutHold();
    EXPECT_EQ(page->view(), "form");
    EXPECT_EQ(page->message(), tr("checkout_recovery_retry_note"));
    EXPECT_TRUE(page->messageIsInfo());
    backend_->clearFaults();
  }
}

// The recovery view's continue pays the order the held send made, under
// the held method, instead of making another.
TEST_F(SubscriptionPage, ContinuingAHeldOrderPaysThatInvoice) {
  // Same short limit against a longer stall as in the case above, so the send is given up while
  // its order is still being made.
  MyAPI::orderReceiveLimit = std::chrono::milliseconds(400);
  const auto stall = Json{{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 1500}};
  // Two stalls are needed, as the page repeats a timed-out send once; the hold comes only when the
  // repeat has failed too.
  backend_->fault(stall);
  backend_->fault(stall);
  open(germany());
  page->chooseOneTime();
  pay();
  ASSERT_EQ(page->view(), "recovery");
  ASSERT_TRUE(page->recoveryContinues());
  // The invoice exists only after a stalled send has been worked off by the backend, later than
  // the page's own time-out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return book().size() == 1; }, 30000));
  const std::string invoice = book()[0]["invoice_id"];
  page->continueHeldOrder(QString::fromStdString(invoice));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 30000));
  EXPECT_EQ(opened[0].toStdString(),
            "https://pay.tolvanvpn.test/invoice/" + invoice + "?method=stripe_card");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->busy(); }, 30000));
  EXPECT_EQ(page->view(), "form");
  EXPECT_EQ(page->message(), tr("checkout_pending"));
  // Counts the requests that pay this very invoice. Together with the two held sends and the
  // single entry in the book it shows that continuing made no order.
  std::size_t paid = 0;
  for (const auto& entry : backend_->log())
    if (entry["path"] == "/orders/" + invoice + "/pay") ++paid;
  EXPECT_EQ(paid, 1u);
  EXPECT_EQ(orders().size(), 2u) << "only the held sends: no new order";
  EXPECT_EQ(book().size(), 1u);
  EXPECT_EQ(payableOfOneCart(), 1);
}

// After each refusal the plan, the method and the one-time mode must be those the user had picked.
// The picks differ from the page's defaults, so a form that was reset would show.
TEST_F(SubscriptionPage, RefusalsShowTheirTextAndKeepTheUsersChoices) {
  // The middle case closes the question without an answer and must not order. The last one accepts
  // the closed location, so a second order follows that says so.
  const struct {
    const char* refusal;
    std::optional<RuClosedChoice> answer;
    bool ordered;
    int questions;
  } cases[] = {
      {"gateway", std::nullopt, false, 0},
      {"closed_location", std::nullopt, false, 1},
      {"closed_location", RuClosedChoice::anywayChoice(), true, 1},
  };
  for (const auto& c : cases) {
    // One entry refuses one order. The repeated order in the last case therefore goes through.
    backend_->patchAccount({{"order_refusals", Json::array({c.refusal})}});
    backend_->clearLog();
    opened.clear();
    ruQuestions = 0;
    ruAnswer = c.answer;
    open(germany());
    page->chooseOneTime();
    page->selectPlan("de-6m");
    page->pickMethod("paypal");
    // Pressed directly, because a gateway refusal shows a sheet and leaves the message empty,
    // which the pay() helper would not recognise as an end.
    page->pay();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->busy() && !orders().empty(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->busy(); }, 30000));
    EXPECT_EQ(ruQuestions, c.questions) << c.refusal;
    EXPECT_EQ(opened.size(), c.ordered ? 1u : 0u) << c.refusal;
    if (c.ordered) {
      EXPECT_EQ(orders().size(), 2u);
      EXPECT_TRUE(orders().back()["body"].get<std::string>().find(R"("accept_closed":true)") !=
                  std::string::npos);
    } else if (c.questions == 0) {
      // A refused gateway speaks through its sheet and the hint that reopens it.
      EXPECT_TRUE(page->gatewayHintShown()) << c.refusal;
    }
    EXPECT_FALSE(page->held());
    EXPECT_EQ(page->selectedWebPlan()->pricingId, "de-6m") << c.refusal;
    EXPECT_EQ(page->method(), "paypal") << c.refusal;
    EXPECT_FALSE(page->autoRenew()) << c.refusal;
  }
}

TEST_F(SubscriptionPage, ARefusalsWordsReachTheAnalyticsScrubbed) {
  // The text holds a mail address and a token on purpose; both have to be replaced before the
  // words are reported.
  backend_->fault({{"route", "POST /orders/create"},
                   {"status", 400},
                   {"body", {{"message", "Refused for jane@example.com, token=abc123XYZ"}}}});
  open(germany());
  page->chooseOneTime();
  page->selectPlan("de-6m");
  page->pickMethod("paypal");
  page->pay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return analyticsNamed("checkout_attempt_failed") > 0; }, 30000));
  // The loop keeps the last matching event, in case there is more than one.
  Json failed;
  for (const auto& [name, props] : analytics)
    if (name == "checkout_attempt_failed") failed = props;
  EXPECT_EQ(failed.value("error", ""), "Refused for <email>, token=<redacted>") << failed.dump();
}

TEST_F(SubscriptionPage, AnotherLocationChosenForAClosedOneGoesBackToTheOpener) {
  backend_->patchAccount({{"order_refusals", Json::array({"closed_location"})}});
  models::RuClosedAlternative other;
  other.groupId = "9";
  other.packageId = "p9";
  other.cityId = "hel";
  // The second member is false: the user picked another location and did not ask to go on with the
  // closed one.
  ruAnswer = RuClosedChoice{other, false};
  std::vector<std::string> taken;
  auto in = germany();
  // Having this callback is what makes the question offer other locations. The second half of the
  // case opens the page without it.
  in.onRuClosedAlternative = [&taken](const models::RuClosedAlternative& a) {
    taken.push_back(a.groupId + "/" + a.packageId + "/" + a.cityId.value_or(""));
  };
  open(in);
  // The signal's value tells the opener whether something was bought; false is expected, since the
  // choice went back without a purchase.
  std::vector<bool> closes;
  QObject::connect(page.get(), &SubscriptionPageState::closeRequested,
                   [&closes](bool result) { closes.push_back(result); });
  page->chooseOneTime();
  page->pay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !closes.empty() && !page->busy(); }, 30000));
  EXPECT_TRUE(ruSelectable) << "the question offers the other locations";
  EXPECT_EQ(taken, (std::vector<std::string>{"9/p9/hel"}));
  EXPECT_EQ(closes, (std::vector<bool>{false}));
  EXPECT_EQ(orders().size(), 1u) << "the closed location is not ordered anyway";
  EXPECT_TRUE(opened.empty());

  // Without an opener to take it, the question offers none.
  ruAnswer.reset();
  backend_->patchAccount({{"order_refusals", Json::array({"closed_location"})}});
  // The counter goes on from the first half, so the second page's question is number 2.
  open(germany());
  page->chooseOneTime();
  page->pay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ruQuestions == 2 && !page->busy(); }, 30000));
  EXPECT_FALSE(ruSelectable);
}

TEST_F(SubscriptionPage, ATypedCodeThatWasNotAppliedBlocksThePayment) {
  open(germany());
  ASSERT_TRUE(page->promoShown());
  // Typing alone does not apply a code. The press has to stop here, since an order would otherwise
  // go out at the full price without a word about the code.
  page->promoField()->typed("SPRING");
  pay();
  EXPECT_EQ(page->message(), tr("promo_apply_first"));
  EXPECT_TRUE(orders().empty());
}

TEST_F(SubscriptionPage, AnAppliedQuotePricesTheOrderUntilTheCartChanges) {
  open(germany());
  page->promoField()->typed("SPRING");
  // Applies the code once the field can (it follows the page's cart a turn later).
  const auto quoted = [&] {
    // Tapped from inside the wait, since the button becomes usable only some turns after the text
    // or the cart has changed. A tap is made only while it is enabled.
    return QTest::qWaitFor(
        [&] {
          if (page->validPromo()) return true;
          if (page->promoField()->applyEnabled()) page->promoField()->tapApply();
          return false;
        },
        30000);
  };
  ASSERT_TRUE(quoted());
  // A fifth off the chosen year's 59.99 USD.
  EXPECT_EQ(page->amount(), "48.00 USD");
  EXPECT_EQ(page->breakdown().size(), 3);
  // Everything a quote depends on, one change at a time. Each must drop the quote and its price
  // rows at once, without waiting for a new answer.
  const struct {
    const char* change;
    std::function<void()> act;
  } changes[] = {
      {"method", [&] { page->pickMethod("paypal"); }},
      {"count", [&] { page->setWebQuantity(2); }},
      {"plan", [&] { page->selectPlan("de-6m"); }},
      {"mode", [&] { page->chooseOneTime(); }},
      {"account", [&] { tolvan::testing::ApiBaseOverride::signIn(backend_->session()); }},
  };
  for (const auto& c : changes) {
    c.act();
    EXPECT_FALSE(page->validPromo()) << c.change;
    EXPECT_TRUE(page->breakdown().isEmpty()) << c.change;
    // The account comes last and ends the loop, so no quote is asked for under the new sign-in.
    if (std::string(c.change) == "account") break;
    ASSERT_TRUE(quoted()) << c.change;
  }
}

TEST_F(SubscriptionPage, ASlotCatalogueThatFailsShowsWhereTheWebFormShowsItsMessages) {
  // The package is fetched before the fault is set, so the page can open with it although the list
  // fails from then on.
  const auto list = waitFor(MyAPI::getFullPackageList());
  ASSERT_TRUE(list.data);
  auto in = germany();
  for (const auto& c : *list.data)
    if (c.id == "7") in.package = c.packages.front();
  // Five refusals in a row, so that a repeated request does not get through to a good answer.
  backend_->fault({{"route", "GET /packages/full-list"}, {"status", 503}, {"times", 5}});
  open(in);
  page->chooseOneTime();
  page->setOneTimeQuantity(2);
  // Needs the catalogue to offer places, which is the read that now fails; the message has to
  // appear on the form and no picker may open.
  waitFor(page->pickSlot(1));
  EXPECT_EQ(page->message(), tr("one_time_slots_catalog_failed"));
  EXPECT_TRUE(pickedSlots.empty()) << "no picker without places to offer";
}

TEST_F(SubscriptionPage, TwoQuickPressesOrderOnceAndTheFormIsLockedMeanwhile) {
  // Holds the order back for 800 ms, which keeps the page busy while the calls below try to change
  // it.
  backend_->fault({{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 800}});
  open(germany());
  page->pay();
  page->pay();
  EXPECT_TRUE(page->busy());
  // Every one of these would change the order being sent. They are ignored while the page is busy,
  // so the checks that follow find the defaults.
  page->selectPlan("de-1m");
  page->setWebQuantity(4);
  page->chooseOneTime();
  page->pickMethod("paypal");
  EXPECT_EQ(page->selectedWebPlan()->pricingId, "de-12m");
  EXPECT_EQ(page->webQuantity(), 1);
  EXPECT_TRUE(page->autoRenew());
  EXPECT_EQ(page->method(), "stripe_card");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->busy(); }, 30000));
  EXPECT_EQ(orders().size(), 1u);
  EXPECT_EQ(opened.size(), 1u);
}

// A trial checkout's guest is signed in through the trial's context before
// the order goes out, as the account that signed in; a signed-in user is not
// asked, and a guest who gives up orders nothing.
TEST_F(SubscriptionPage, ATrialCheckoutSignsAGuestInBeforePaying) {
  // `asked` counts the calls of the sign-in, `ordered` the order requests. The page is the same in
  // all three cases; only the token and the answer of the sign-in differ.
  const struct {
    const char* name;
    bool guest;
    bool signsIn;
    std::size_t asked;
    std::size_t ordered;
  } cases[] = {
      {"a guest who signs in", true, true, 1, 1},
      {"a guest who gives up", true, false, 1, 0},
      {"a signed-in user", false, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    // Signed in first and then stripped of the token, so the guest case starts from the same state
    // as the others.
    if (c.guest) services::MyAPI::accessToken.reset();
    backend_->clearLog();
    opened.clear();
    auto in = germany();
    in.nopayCheckout = std::make_shared<NopayCheckoutContext>();
    std::vector<QQuickItem*> asked;
    const bool signsIn = c.signsIn;
    // A null scope stands for a guest who gave up. Otherwise the sign-in happens inside the call,
    // and the scope is captured after it, so it belongs to the new account.
    in.nopayCheckout->signIn = [&asked, signsIn](QQuickItem* host) -> async::Task<services::ScopePtr> {
      asked.push_back(host);
      if (!signsIn) co_return nullptr;
      tolvan::testing::ApiBaseOverride::signIn(backend_->session());
      co_return MyAPI::captureAccountRequestScope();
    };
    open(in);
    if (c.ordered > 0) {
      pay();
    } else {
      // Giving up leaves neither message nor order, so the end cannot be seen through pay(); the
      // case waits for the question and then lets the events run once.
      page->pay();
      ASSERT_TRUE(QTest::qWaitFor([&] { return !asked.empty(); }, 30000));
      QCoreApplication::processEvents();
      EXPECT_FALSE(page->busy());
    }
    ASSERT_EQ(asked.size(), c.asked);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0], &hostItem) << "the sheet opens over the page";
    }
    const auto sent = orders();
    ASSERT_EQ(sent.size(), c.ordered);
    if (!sent.empty()) {
      // The order has to go out under the token that is valid after the sign-in.
      EXPECT_EQ(sent[0]["headers"].value("authorization", ""),
                "Bearer " + MyAPI::accessToken.value_or(QString()).toStdString());
      EXPECT_EQ(opened.size(), 1u);
    }
    if (c.guest && c.signsIn) {
      // The checkout account and the referral balance are read again, for the new account,
      // before the order goes out.
      const std::string bearer = "Bearer " + MyAPI::accessToken.value_or(QString()).toStdString();
      bool info = false, referral = false, ordered = false;
      for (const auto& e : backend_->log()) {
        // Requests made under an earlier token are skipped, so that the reads of the page's own
        // start cannot stand in for the new ones.
        if (e.value("headers", Json::object()).value("authorization", "") != bearer) continue;
        if (e["path"] == "/orders/create") ordered = true;
        // The flag is set only while no order has been seen, which checks that this read came
        // first.
        if (e["path"] == "/account/info" && !ordered) info = true;
        if (e["path"] == "/referral") referral = true;
      }
      EXPECT_TRUE(info);
      EXPECT_TRUE(referral);
    }
    // The context's callback refers to `asked`, a local of this pass, so the page that holds the
    // context is destroyed here.
    page.reset();
  }
  tolvan::testing::ApiBaseOverride::signIn(backend_->session());
}

TEST_F(SubscriptionPage, AnAccountSwitchDuringTheOrderEndsTheAttemptTouchingNothing) {
  // The stall leaves time to switch the account between the order's arrival and its answer.
  backend_->fault({{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 1500}});
  open(germany());
  page->pay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !orders().empty(); }, 30000));
  // Signing in again counts as a change of account even with the same backend session. The answer
  // that comes back afterwards must change nothing but the message.
  tolvan::testing::ApiBaseOverride::signIn(backend_->session());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->busy(); }, 30000));
  EXPECT_EQ(page->message(), tr("promo_account_changed"));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(MyAPI::replacingInvoiceId(), std::nullopt);
  EXPECT_FALSE(page->held());
}

TEST_F(SubscriptionPage, APageClosedWhileItsOrderIsOnTheWayIsLeftAlone) {
  backend_->fault({{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 1500}});
  open(germany());
  // The task is started directly so that the case still holds it after the page is gone.
  auto attempt = page->startWebCheckout();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !orders().empty(); }, 30000));
  page.reset();
  // The attempt outlives its page and has to end by itself. The order stays in the book, since the
  // server had already received it.
  waitFor(std::move(attempt));
  EXPECT_TRUE(opened.empty()) << "no payment page for a page that is gone";
  EXPECT_EQ(book().size(), 1u);
}

// Three presses on one form, with the key's lifetime passed between the first ones, show how an
// open invoice is followed by the next.
TEST_F(SubscriptionPage, APressLongAfterTheBrowserOpenedReplacesTheUnpaidInvoice) {
  open(germany());
  page->chooseOneTime();
  page->selectPlan("de-1m");
  pay();
  ASSERT_EQ(opened.size(), 1u);
  const std::string first = book()[0]["invoice_id"];
  now = now.addSecs(121);  // the first key has lapsed
  pay();
  ASSERT_EQ(opened.size(), 2u);
  const auto sent = orders();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1]["headers"]["idempotency-key"], sent[0]["headers"]["idempotency-key"]);
  // The invoice id is appended without quotes, as the body carries it as a number.
  EXPECT_NE(sent[1]["body"].get<std::string>().find(R"("replaces_invoice_id":)" + first),
            std::string::npos);
  EXPECT_EQ(payableOfOneCart(), 1);
  EXPECT_EQ(book()[0]["state"], "replaced");

  // Paid meanwhile in the browser: the next order is refused with the server's text.
  const std::string second = book()[1]["invoice_id"];
  // Marks the order as paid on the backend without telling the page, as a payment in the browser
  // would.
  backend_->call("POST", "/_testbed/orders/" + second + "/paid");
  now = now.addSecs(121);
  pay();
  EXPECT_EQ(page->message(), "The order being replaced is already paid");
  EXPECT_EQ(opened.size(), 2u);
  // The first invoice was replaced and the second is paid, so none is open.
  EXPECT_EQ(payableOfOneCart(), 0);
  // No time is added here. The refusal has cleared the invoice to replace, and this press makes a
  // fresh order.
  pay();
  EXPECT_EQ(opened.size(), 3u) << "a fresh order once the paid one is no longer replaced";
  EXPECT_EQ(payableOfOneCart(), 1);
}

TEST_F(SubscriptionPage, AnOpenedPaymentPageIsRecordedAndLeavesABreadcrumbForTheReminders) {
  // The spaces are there to be trimmed: the event is expected to carry "B".
  CheckoutOpenPolicy::set(QString(), " B ");
  open(germany());
  page->chooseOneTime();
  page->selectPlan("de-3m");
  page->pickMethod("paypal");
  pay();
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(checkoutOpened.size(), 1u);
  // Only the fields listed here are compared, each by name, so the event may carry more. The
  // product id is made from the term and the one-time mode.
  const Json expected{{"placement", "checkout"}, {"method", "web"},
                      {"provider", "paypal"},    {"product_id", "app.tolvanvpn.purchase.3months"},
                      {"pricing_id", "de-3m"},   {"vpn_tier", "personal"},
                      {"term_months", 3},        {"subscribe", false},
                      {"checkout_ab", "B"}};
  for (const auto& [key, value] : expected.items())
    EXPECT_EQ(checkoutOpened[0].value(key, Json()), value) << key;
  EXPECT_FALSE(checkoutOpened[0].contains("trial"));
  // The breadcrumb is saved beside the checkout and not before it ends, so it has to be waited
  // for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return breadcrumb().has_value(); }, 30000));
  const auto crumb = breadcrumb();
  EXPECT_EQ(crumb->kind, "web");
  EXPECT_EQ(crumb->serviceId, QString::fromStdString(book()[0]["service_id"]));
  // Price and currency are taken from the selected plan, joined by one space.
  EXPECT_EQ(crumb->price, QString::fromStdString(page->selectedWebPlan()->price) + " " +
                              QString::fromStdString(page->selectedWebPlan()->currency));
  EXPECT_FALSE(crumb->freeTrial);
}

// Only a browser that took the payment page makes the page say it is open;
// when none did, the page gives the address to copy instead.
TEST_F(SubscriptionPage, APaymentPageNoBrowserTookGivesItsAddressToCopy) {
  for (const bool browser : {false, true}) {
    SCOPED_TRACE(browser ? "a browser took it" : "no browser took it");
    opened.clear();
    // Replaces the fixture's opener for this pass; the returned value is what tells the page
    // whether a browser took the address.
    urlOpener() = [this, browser](const QUrl& url) {
      opened.push_back(url.toString(QUrl::FullyEncoded));
      return browser;
    };
    open(germany());
    page->chooseOneTime();
    pay();
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->busy() && !page->message().isEmpty(); },
                                30000));
    EXPECT_EQ(page->message(),
              app::tr(browser ? "checkout_pending" : "checkout_browser_not_opened"));
    // The address is kept on the page only when nothing opened. After a successful opening it
    // stays empty, so no copy action is offered beside the pending message.
    EXPECT_EQ(page->paymentAddress(), browser ? QString() : opened[0]);
    if (!browser) {
      page->copyPaymentAddress();
      EXPECT_EQ(QGuiApplication::clipboard()->text(), opened[0]);
      EXPECT_TRUE(page->paymentAddressCopied());
    }
    page.reset();
  }
}

TEST_F(SubscriptionPage, ARestoredOneTimeOrderKeepsItsModeAndPaysItsOwnInvoice) {
  // The first part makes the unpaid one-time order that the second page is to continue.
  open(germany());
  page->chooseOneTime();
  page->selectPlan("de-1m");
  pay();
  ASSERT_EQ(opened.size(), 1u);
  const std::string invoice = book()[0]["invoice_id"];
  backend_->clearLog();
  checkoutOpened.clear();
  // Opens the page again for that invoice. Nothing here says it was a one-time order; the page has
  // to learn this from the pending order itself.
  auto in = germany();
  in.pendingInvoiceId = QString::fromStdString(invoice);
  in.initialTermMonths = 1;
  in.kitUnchanged = true;
  open(in);
  ASSERT_TRUE(page->pendingOrder());
  EXPECT_FALSE(page->autoRenew()) << "the unpaid order was a one-time purchase";
  EXPECT_EQ(page->selectedWebPlan()->pricingId, "de-1m");
  pay();
  ASSERT_EQ(opened.size(), 2u) << page->message().toStdString();
  EXPECT_TRUE(orders().empty()) << "the invoice is paid, not replaced by a new order";
  int paid = 0;
  // The comparison counts as 1 for each request that pays this invoice.
  for (const auto& e : backend_->log()) paid += e["path"] == "/orders/" + invoice + "/pay";
  EXPECT_EQ(paid, 1);
  EXPECT_EQ(payableOfOneCart(), 1);
  ASSERT_EQ(checkoutOpened.size(), 1u);
  EXPECT_EQ(checkoutOpened[0]["subscribe"], false);
  // The saved breadcrumb must belong to the service of the restored order, not to a newly made
  // one.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return breadcrumb() &&
               breadcrumb()->serviceId == QString::fromStdString(book()[0]["service_id"]);
      },
      30000));
  EXPECT_EQ(breadcrumb()->price, "5.00 USD");
}

TEST_F(SubscriptionPage, APaidOrderShowsTheSuccessAndPreparesTheInvitationItsPaymentEarns) {
  // Three ways an order can be paid. Only the first opens a browser, and the one paid at once
  // prepares no invitation.
  const struct {
    const char* name;
    std::function<void()> setUp;
    std::optional<InviteTrigger> invite;
    std::size_t browser;
  } cases[] = {
      {"paid in the checkout window", [&] { browserOutcome = CheckoutOutcome::success; },
       InviteTrigger::gateway, 1},
      {"paid at once",
       [&] {
         backend_->patchAccount({{"orders_paid", true}});
       },
       std::nullopt, 0},
      {"paid from the referral balance",
       [&] {
         backend_->patchAccount({{"referral", {{"balance", "500.00"}, {"can_spend", true}}}});
       },
       InviteTrigger::balance, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three settings are undone at the start of each pass, because each case changes a
    // different one.
    backend_->patchAccount({{"orders_paid", false}, {"referral", Json::object()}});
    browserOutcome.reset();
    opened.clear();
    // Passes the lifetime of the last key, so that the same cart makes a new order instead of
    // finding the paid one again.
    now = now.addSecs(121);
    c.setUp();
    open(germany());
    page->chooseOneTime();
    if (c.invite == InviteTrigger::balance) {
      // The balance has to be known before it can be switched on, so a page that did not load it
      // stops here.
      ASSERT_GT(page->referralBalance(), 0);
      page->setUseReferral(true);
    }
    int bought = 0;
    QObject::connect(page.get(), &SubscriptionPageState::purchased, [&bought] { ++bought; });
    pay();
    EXPECT_EQ(bought, 1) << page->message().toStdString();
    EXPECT_EQ(opened.size(), c.browser);
    EXPECT_FALSE(page->busy());
    EXPECT_EQ(page->preparedInvite(), c.invite);
    EXPECT_EQ(MyAPI::replacingInvoiceId(), std::nullopt);
    // The breadcrumb is removed asynchronously after the purchase.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !breadcrumb(); }, 30000))
        << "the reminders forget a finished checkout";
  }
}

TEST_F(SubscriptionPage, ADirectSitesChoiceIsSavedBeforeTheOrderAndAFailedSaveOrdersNothing) {
  // Gives the account a home country, without which the page has no direct-sites switch to show.
  backend_->patchAccount(
      {{"split_intent", {{"home_country", "ru"}, {"home_country_name", "Russia"}}}});
  // The choice is saved only if it differs from what the page opened with. A save that fails stops
  // the attempt before any order goes out.
  const struct {
    const char* name;
    bool toggle;
    bool saves;
    std::vector<bool> committed;
    std::size_t ordered;
  } cases[] = {
      {"untouched", false, true, {}, 1},
      {"switched off and saved", true, true, {false}, 1},
      {"switched off, not saved", true, false, {false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->clearLog();
    opened.clear();
    now = now.addSecs(121);
    std::vector<bool> commits;
    auto in = germany();
    in.initialHomeDirect = true;
    // Notes each value to be saved and reports success or failure as the case says.
    in.onHomeDirectCommit = [&commits, saves = c.saves](bool on) -> async::Task<bool> {
      commits.push_back(on);
      co_return saves;
    };
    open(in);
    // The home country arrives after the start, so the switch is touched only once it is there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->homeCountry().isNull(); }, 30000));
    EXPECT_EQ(page->homeCountry().toMap()["name"], "Russia");
    EXPECT_TRUE(page->homeDirect());
    if (c.toggle) page->setHomeDirect(false);
    page->chooseOneTime();
    pay();
    EXPECT_EQ(commits, c.committed);
    EXPECT_EQ(orders().size(), c.ordered);
    if (!c.ordered) {
      EXPECT_EQ(page->message(), tr("unexpected_error"));
      continue;
    }
    // A second press with the same choice: the saved value now equals the shown one and the list
    // of saves must not grow.
    now = now.addSecs(121);
    pay();
    EXPECT_EQ(commits, c.committed) << "a saved choice is not saved again";
  }
}

TEST_F(SubscriptionPage, AnOrderRefusedForAHeldCodeShowsTheBlockInPlaceOfTheMessage) {
  // One refusal is scripted. It concerns a code held by another order, and the page answers with a
  // notice of its own in addition to the text.
  backend_->patchAccount({{"order_refusals", Json::array({"promo_block"})}});
  open(germany());
  page->chooseOneTime();
  pay();
  ASSERT_EQ(orders().size(), 1u);
  ASSERT_TRUE(page->promoBlock()) << page->message().toStdString();
  ASSERT_NE(page->promoBlockNotice(), nullptr);
  EXPECT_FALSE(page->message().isEmpty());
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(page->autoRenew()) << "the form keeps the user's choices";
  // The next attempt starts clean: its own outcome replaces the block.
  backend_->patchAccount({{"order_refusals", Json::array()}});
  // Moves past the key, so the second press is a new order and not a repeat of the refused one.
  now = now.addSecs(121);
  pay();
  EXPECT_FALSE(page->promoBlock());
  EXPECT_EQ(page->promoBlockNotice(), nullptr);
  EXPECT_EQ(opened.size(), 1u);
}

// A package of its own: each plan's price, its shared quote's price and currency,
// whether the quote sells and renews, and how many it sells at most.
struct SharedTerm {
  int months;
  const char* price;
  const char* sharedPrice;
  const char* sharedCurrency = "USD";
  bool available = true;
  bool autoRenew = true;
  int maxQuantity = 5;
};
// Builds a package in the server's JSON form and lets the model read it. A term of 3 gets the id
// "t-3m" for both ids. The personal price is in USD throughout; only the shared quote's currency
// varies. An empty list gives a package without plans.
models::VpnPackage sharedPackage(const std::vector<SharedTerm>& terms) {
  Json pricing = Json::array();
  for (const auto& t : terms) {
    const std::string id = "t-" + std::to_string(t.months) + "m";
    pricing.push_back({{"id", id},
                       {"pricing_id", id},
                       {"price", t.price},
                       {"currency", "USD"},
                       {"term", std::to_string(t.months)},
                       {"period", "month"},
                       {"shared_vpn",
                        {{"price", t.sharedPrice},
                         {"currency", t.sharedCurrency},
                         {"available", t.available},
                         {"auto_renew_available", t.autoRenew},
                         {"max_quantity", t.maxQuantity}}}});
  }
  // The id and the city are those of germany(), so the package fits the inputs it is put into.
  return models::VpnPackage::fromJson(
      {{"id", "p7"}, {"location", "fra.probe.invalid"}, {"city_id", "fra"}, {"pricing", pricing}});
}

TEST_F(SubscriptionPage, TheSharedTabSellsTheQuotedPlansAtTheirPriceWithTheSmallestDiscount) {
  auto in = germany();
  // 7.99 for 10.00 is about 20 per cent off and 15.00 for 20.00 is 25. 9.996 rounds to 10.00 and
  // so saves nothing, and a euro price cannot be compared with a dollar one.
  in.package = sharedPackage({{1, "10.00", "7.99"},
                              {3, "20.00", "15.00"},
                              {6, "30.00", "30.00"},
                              {12, "10.00", "9.996"},
                              {2, "10.00", "1.00", "EUR"}});
  open(in);
  EXPECT_EQ(page->tariff().sharedDiscountPercent(), 20)
      << "20 % and 25 % give the smaller; equal prices, equal cents and another currency count not";
  ASSERT_TRUE(page->sharedSelectable());
  EXPECT_TRUE(page->tariffTabsShown());
  EXPECT_FALSE(page->sharedTariff());
  page->setTariff(true);
  ASSERT_TRUE(page->sharedTariff());
  EXPECT_EQ(plan("t-1m")["price"].toString().toStdString(), "7.99 USD");
  // Shown in the shared price format, which drops the zeros of "1.00".
  EXPECT_EQ(plan("t-2m")["price"].toString().toStdString(), "1 EUR");

  // No quote that sells: the tier is neither offered nor chosen.
  in.package = sharedPackage({{1, "10.00", "7.99", "USD", false}});
  open(in);
  EXPECT_FALSE(page->sharedSelectable());
  EXPECT_FALSE(page->tariffTabsShown());
  EXPECT_EQ(page->tariff().sharedDiscountPercent(), std::nullopt);
  page->setTariff(true);
  EXPECT_FALSE(page->sharedTariff());
}

TEST_F(SubscriptionPage, SeveralLocationsTakeTheSharedTierOnlyWhereAQuoteCoversThemAll) {
  // The number of locations must not exceed what one quote sells: three locations need a maximum
  // of at least 3, while two fit into 5.
  const struct {
    int locations;
    int maxQuantity;
    bool selectable;
  } cases[] = {{1, 1, true}, {3, 2, false}, {3, 3, true}, {2, 5, true}};
  for (const auto& c : cases) {
    auto in = germany();
    in.package = sharedPackage({{1, "10.00", "7.99", "USD", true, true, c.maxQuantity}});
    // The same location is repeated, since only their number matters to the tier.
    for (int i = 0; i < c.locations; ++i) in.locations.push_back({"fra", "7"});
    open(in);
    EXPECT_EQ(page->sharedSelectable(), c.selectable) << c.locations << " of " << c.maxQuantity;
  }
}

TEST_F(SubscriptionPage, ThePersonalUpgradeComesBackAfterAVisitToTheSharedTab) {
  std::vector<Json> tariffEvents;
  // A second listener beside the fixture's, for the one event this case is about.
  tolvan::testing::ScopedAnalyticsTap tariffTap([&](const std::string& name, const Json& props) {
    if (name == "tariff_selected") tariffEvents.push_back(props);
  });
  auto in = germany();
  // The page is opened as an upgrade from 3. The value has to survive the visit to the other
  // tariff, which knows no such upgrade.
  in.initialUpgradeFromQuantity = 3;
  open(in);
  EXPECT_EQ(page->upgradeFromQuantity(), 3);
  page->setWebQuantity(4);
  page->setTariff(true);
  EXPECT_EQ(page->upgradeFromQuantity(), std::nullopt);
  EXPECT_EQ(page->webQuantity(), 1) << "the shared tier starts from the new locations alone";
  page->setTariff(true);
  EXPECT_EQ(tariffEvents.size(), 1u) << "the same tariff again resets the form, records nothing";
  // Coming back restores the upgrade source but not the quantity of 4, which went with the change
  // of tariff.
  page->setTariff(false);
  EXPECT_EQ(page->upgradeFromQuantity(), 3);
  EXPECT_EQ(page->webQuantity(), 1);
  ASSERT_EQ(tariffEvents.size(), 2u);
  EXPECT_EQ(tariffEvents[0].value("vpn_tier", ""), "shared");
  EXPECT_EQ(tariffEvents[1].value("vpn_tier", ""), "personal");
  EXPECT_EQ(tariffEvents[1].value("placement", ""), "checkout");
  EXPECT_EQ(tariffEvents[1].value("store", true), false);
}

TEST_F(SubscriptionPage, TheSharedFormRenewsOnlyForADollarPlanWhoseQuoteAllowsIt) {
  // Both conditions are needed. The currency is compared as written, so "usd" does not count as
  // "USD".
  const struct {
    const char* currency;
    bool autoRenew;
    bool renews;
  } cases[] = {{"USD", true, true}, {"USD", false, false}, {"usd", true, false}};
  for (const auto& c : cases) {
    auto in = germany();
    in.package = sharedPackage({{1, "10.00", "7.99", c.currency, true, c.autoRenew}});
    open(in);
    page->setTariff(true);
    EXPECT_EQ(page->autoRenew(), c.renews) << c.currency << c.autoRenew;
    EXPECT_EQ(page->modeToggleShown(), c.renews);
    // Asks for renewal explicitly; where the quote does not allow it the call must have no effect.
    page->chooseRecurring();
    EXPECT_EQ(page->autoRenew(), c.renews) << "without renewal the shared form pays once";
  }
  // Opened on the shared tab: the mode follows the quote once the package is known.
  auto in = germany();
  in.package = sharedPackage({{1, "10.00", "7.99", "USD", true, false}});
  in.initialSharedTab = true;
  open(in);
  EXPECT_TRUE(page->sharedTariff());
  EXPECT_FALSE(page->autoRenew());
}

TEST_F(SubscriptionPage, TheRoubleHintTakesTheFreeTiersRateWhenThePageCameFromItsUpsell) {
  accountInfo({{"usd_rub_rate", 80}});
  // Rates of 80 for the account and 90 for the upsell, at a price of 10.00, give 800 and 900, so
  // the note shows which one was used.
  const auto upsellIn = [](const char* currency) {
    models::FreeUpsell u;
    u.currency = currency;
    u.usdRubRate = 90;
    return u;
  };
  // The upsell's rate is taken only when its own currency is RUB; an upsell in USD leaves the
  // account's rate in place.
  const struct {
    const char* name;
    std::optional<models::FreeUpsell> upsell;
    const char* note;
  } cases[] = {
      {"no upsell: the account's rate", std::nullopt, "\u2248 800\u00A0\u20BD"},
      {"a rouble upsell", upsellIn("RUB"), "\u2248 900\u00A0\u20BD"},
      {"an upsell in another currency", upsellIn("USD"), "\u2248 800\u00A0\u20BD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = germany();
    in.package = sharedPackage({{1, "10.00", "7.99"}});
    in.upsell = c.upsell;
    open(in);
    EXPECT_EQ(plan("t-1m")["note"].toString(), QString::fromUtf8(c.note));
  }
}

TEST(OrderHandoff, CarriesTheWellFormedCodeTheTermAndThePlace) {
  // The expected addresses are built on the same base as the real ones, so only the part behind it
  // is spelt out below.
  const QString site = services::SiteEndpoint::url("");
  // The code is trimmed and put in capitals; "AB" and "-BAD" are not well formed and are left out.
  // A term of 24 is dropped like 2 and 0. A city without a group is not passed on, while a group
  // without a city is. The language becomes a path prefix: "zh" gives /cn, "de" gives /de and "en"
  // none.
  const struct {
    const char* city;
    const char* group;
    const char* lang;
    const char* promo;
    std::optional<int> term;
    const char* tail;
  } cases[] = {
      {"fra", "7", "en", " save10 ", 3,
       "/account-page/order?promo=SAVE10&term_months=3&group_id=7&city_id=fra"},
      {"fra", "", "zh", "AB", 24, "/cn/account-page/order"},
      {" ", " 9 ", "de", "-BAD", 12, "/de/account-page/order?term_months=12&group_id=9"},
      // Each of the four terms goes along, and only they.
      {"", "", "en", "", 1, "/account-page/order?term_months=1"},
      {"", "", "en", "", 6, "/account-page/order?term_months=6"},
      {"", "", "en", "", 2, "/account-page/order"},
      {"", "", "en", "", 0, "/account-page/order"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(buildOrderHandoffUrl(c.city, c.group, c.lang, c.promo, c.term), site + c.tail)
        << c.tail;
}

TEST_F(SubscriptionPage, ATariffWithoutPlansHandsTheOrderToTheWebsiteInTheUsersLanguage) {
  // The resolver is a global, so it is kept here and put back at the end of the case. The
  // replacement gives the site's address without asking the network.
  auto savedBase = siteBaseResolver();
  siteBaseResolver() = []() -> async::Task<QString> {
    co_return QStringLiteral("https://tolvanvpn.com");
  };
  language = "zh";
  auto in = germany();
  // A package without plans leaves nothing to sell in the form, which sends the page to its
  // website view.
  in.package = sharedPackage({});
  in.initialTermMonths = 6;
  open(in);
  ASSERT_EQ(page->view(), "website");
  waitFor(page->openWebsiteOrder());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].endsWith("/cn/account-page/order?term_months=6&group_id=7&city_id=fra"))
      << opened[0].toStdString();
  siteBaseResolver() = savedBase;
}

TEST(BindingRescueOffer, TheRussianMarketWithSberPayNeverIran) {
  const QStringList withSber{"stripe_card", "payssion_sberpay_ru"};
  // Either the country or the language can make the Russian market, but the country "IR" rules it
  // out whatever the language. The method has to be among those offered, and the country is
  // trimmed and read without regard to case.
  const struct {
    const char* country;
    const char* lang;
    QStringList methods;
    bool offered;
  } cases[] = {
      {"IR", "ru", withSber, false}, {"DE", "ru", withSber, true},
      {"RU", "en", withSber, true},  {"DE", "en", withSber, false},
      {" ru", "en", withSber, true}, {"RU", "ru", {"stripe_card"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::BindingRescue::offered(c.country, c.lang, c.methods), c.offered)
        << c.country << " " << c.lang;
}

TEST_F(SubscriptionPage, AFailedPaymentOffersSberPayOnceThenOnlyTheSite) {
  auto savedBase = siteBaseResolver();
  siteBaseResolver() = []() -> async::Task<QString> {
    co_return QStringLiteral("https://tolvanvpn.com");
  };
  accountInfo({{"checkout_country", "RU"}});
  // The payment window reports a failure, which is what brings up the rescue card.
  browserOutcome = CheckoutOutcome::failed;
  open(germany());
  page->chooseOneTime();
  EXPECT_FALSE(page->rescueShown()) << "never before the first attempt";
  pay();
  ASSERT_TRUE(page->rescueShown()) << page->message().toStdString();
  EXPECT_TRUE(page->rescueSberPayShown());

  // The same cart under a lapsed key, so that the rescue's order is a new request with another
  // method.
  now = now.addSecs(121);
  // The number of opened pages is noted first, because the attempt is started by the rescue action
  // and not by pay().
  const std::size_t openedBefore = opened.size();
  page->rescueWithSberPay();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !page->busy() && opened.size() > openedBefore; }, 30000));
  const auto sent = orders();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1]["body"].get<std::string>().find(R"("payment_method":"payssion_sberpay_ru")"),
            std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->rescueShown(); }, 30000));
  EXPECT_FALSE(page->rescueSberPayShown()) << "after SberPay the card shows only the site";

  waitFor(page->gateway().rescueOnSiteTask());
  EXPECT_TRUE(opened.back().contains("/account-page/order?term_months=12&group_id=7&city_id=fra"))
      << opened.back().toStdString();
  EXPECT_TRUE(page->rescueShown()) << "the site action leaves the card in place";

  // Iran's checkout never gets the card.
  accountInfo({{"checkout_country", "IR"}});
  open(germany());
  // The same failed outcome as above, so only the country keeps the card away.
  pay();
  EXPECT_FALSE(page->rescueShown());
  siteBaseResolver() = savedBase;
}

TEST_F(SubscriptionPage, ASharedOrderNamesItsTierAndStaysWithinTheQuotesQuantity) {
  open(germany());
  page->setTariff(true);
  ASSERT_TRUE(page->sharedTariff());
  EXPECT_EQ(plan("de-12m")["price"], "29.99 USD");
  EXPECT_TRUE(page->autoRenew());
  // Asks for more than the quote's maximum; the quantity is cut to 5 and the order below carries
  // the 5.
  page->setWebQuantity(9);
  EXPECT_EQ(page->webQuantity(), 5);
  EXPECT_EQ(page->webMaximumQuantity(), 5);
  pay();
  const auto sent = orders();
  ASSERT_EQ(sent.size(), 1u);
  const std::string body = sent[0]["body"];
  EXPECT_NE(body.find(R"("vpn_tier":"shared")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("quantity":5)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("pricing_id":"de-12m")"), std::string::npos) << body;
  EXPECT_EQ(opened.size(), 1u);
}

// A shared order refused for lack of seats asks on the capacity sheet, and
// ordering fewer seats sends the fewer.
TEST_F(SubscriptionPage, TakingTheSeatsLeftOrdersThatManyAndOpensThePayment) {
  // The refusal says that two seats are left. The sheet can offer just these.
  backend_->patchAccount(
      {{"order_refusals", Json::array({{{"kind", "capacity"}, {"max_available", 2}}})}});
  open(germany());
  page->setTariff(true);
  page->setWebQuantity(4);
  // The user takes the two seats, so the attempt goes on by itself with a second order and without
  // another press.
  capacityChoices = {{SharedCapacityChoice::retry, 2}};
  pay();
  ASSERT_EQ(capacityAsks.size(), 1u);
  EXPECT_TRUE(capacityAsks[0].second) << "the web order may take fewer";
  EXPECT_EQ(capacityAsks[0].first.offerable(), 2);
  const auto sent = orders();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0]["body"].get<std::string>().find(R"("quantity":4)"), std::string::npos);
  EXPECT_NE(sent[1]["body"].get<std::string>().find(R"("quantity":2)"), std::string::npos)
      << sent[1]["body"];
  EXPECT_EQ(page->webQuantity(), 2);
  EXPECT_EQ(opened.size(), 1u);

  // The accepted seats served that attempt only: the next order asks the form's quantity.
  page->setWebQuantity(3);
  // The refusal was used up by the first order, so this one passes with the quantity of the form.
  pay();
  ASSERT_EQ(orders().size(), 3u);
  EXPECT_NE(orders()[2]["body"].get<std::string>().find(R"("quantity":3)"), std::string::npos);
}

TEST_F(SubscriptionPage, TheCapacitySheetsOtherAnswersEndTheAttempt) {
  const QString canceled = app::tr("shared_capacity_canceled");
  // None of these answers orders again. "anotherCity" closes the page and shows no message;
  // "canceled" has a text of its own; "close" leaves the text of the refused order.
  const struct {
    SharedCapacityChoice choice;
    bool closes;
    bool ownText;  // the message is the refused order's
  } cases[] = {{SharedCapacityChoice::canceled, false, false},
               {SharedCapacityChoice::close, false, true},
               {SharedCapacityChoice::anotherCity, true, false}};
  for (const auto& c : cases) {
    backend_->patchAccount({{"order_refusals", Json::array({"capacity"})}});
    backend_->clearLog();
    capacityAsks.clear();
    capacityChoices = {{c.choice, std::nullopt}};
    open(germany());
    page->setTariff(true);
    std::vector<bool> closes;
    QObject::connect(page.get(), &SubscriptionPageState::closeRequested,
                     [&closes](bool result) { closes.push_back(result); });
    // Pressed directly, because the answer that closes the page leaves the message empty and pay()
    // would wait in vain.
    page->pay();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !capacityAsks.empty() && !page->busy(); }, 30000));
    EXPECT_EQ(orders().size(), 1u);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(closes, c.closes ? std::vector<bool>{false} : std::vector<bool>{});
    if (c.closes)
      EXPECT_TRUE(page->message().isEmpty());
    else if (c.ownText)
      EXPECT_EQ(page->message(), app::tr("shared_error_capacity"));
    else
      EXPECT_EQ(page->message(), canceled);
  }
}

TEST_F(SubscriptionPage, FourSheetsAtMostThenTheFifthRefusalIsTheAnswer) {
  // More refusals than the page may use up, so that the end comes from its own limit and not from
  // an order that passes.
  backend_->patchAccount({{"order_refusals", Json::array({"capacity", "capacity", "capacity",
                                                          "capacity", "capacity", "capacity"})}});
  capacityChoices.assign(6, {SharedCapacityChoice::retry, std::nullopt});
  open(germany());
  page->setTariff(true);
  pay();
  // The first order and one after each of the four sheets make five orders. The fifth refusal is
  // shown as a message and opens no sheet.
  EXPECT_EQ(capacityAsks.size(), 4u);
  EXPECT_EQ(orders().size(), 5u);
  EXPECT_EQ(page->message(), app::tr("shared_error_capacity"));
  EXPECT_TRUE(opened.empty());
}

// The store this platform lacks, played in memory, with one-time products of 3 and 6 months.
class SubscriptionPageStore : public SubscriptionPage {
 protected:
  // Builds on the page fixture and prepares a store, but does not install it: one case needs the
  // platform without any. Cases that want it call useStore().
  void SetUp() override {
    SubscriptionPage::SetUp();
    store = std::make_shared<sys::MemoryStoreFacility>();
    // The longer term stands first, so the catalogue's order differs from the order by term.
    store->products = {oneTime("app.tolvanvpn.purchase.6months", 35.99),
                       oneTime("app.tolvanvpn.purchase.3months", 19.99)};
    services::MyPurch::setClockForTesting(storeClock);
  }
  // The base goes first, since it destroys the page and resets the purchase service that uses this
  // clock.
  void TearDown() override {
    SubscriptionPage::TearDown();
    services::MyPurch::setClockForTesting(nullptr);
  }
  // Makes a product with a price text that agrees with its number, such as 35.99 and "35.99 USD".
  // Subscriptions are built from it too, by adding an offer.
  static sys::StoreProduct oneTime(const char* id, double price) {
    sys::StoreProduct p;
    p.id = id;
    p.title = id;
    p.kind = sys::StoreKind::googlePlay;
    p.rawPrice = price;
    p.price = QString::number(price, 'f', 2) + " USD";
    p.currencyCode = "USD";
    return p;
  }
  // Installs the store and then lets the purchase service read it. Without that read the service
  // would not know the products yet.
  void useStore() {
    sys::StoreFacility::setInstanceForTesting(store);
    waitFor(services::MyPurch::getPurchases());
  }
  // Starts the 3-month purchase and waits until the store's sheet is open: its time limit runs.
  void launch() {
    // Earlier entries are removed because the wait below looks for exactly one time limit of a
    // purchase.
    storeClock->scheduled.clear();
    open(germany());
    waitFor(page->store().startPurchase("app.tolvanvpn.purchase.3months"));
    // The limit is scheduled when the store has been asked to buy, so its appearance shows that
    // the order was made and the sheet is open.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return std::count(storeClock->scheduled.begin(), storeClock->scheduled.end(),
                            services::MyPurch::storePurchaseTimeout) == 1;
        },
        30000))
        << page->store().storeError().toStdString();
  }
  // A report from the store about the product that launch() buys. Only the status changes between
  // cases; the purchase is always marked as still to be completed.
  sys::PurchaseUpdate update(sys::PurchaseStatus status) {
    sys::PurchaseUpdate u;
    u.productId = "app.tolvanvpn.purchase.3months";
    u.purchaseId = "gpa-1";
    u.serverVerificationData = "receipt-1";
    u.status = status;
    u.kind = sys::StoreKind::googlePlay;
    u.pendingCompletePurchase = true;
    return u;
  }
  std::shared_ptr<sys::MemoryStoreFacility> store;
  // A clock of its own for the store layer, apart from the page's checkout clock. It starts at a
  // fixed time and keeps a list of what was scheduled.
  std::shared_ptr<services::ManualStoreClock> storeClock =
      std::make_shared<services::ManualStoreClock>(QDateTime(QDate(2026, 5, 1), QTime(12, 0)));
};

TEST_F(SubscriptionPageStore, TheStoreRouteEndsAtItsPricingWithoutAnOfferOrAPlanOfTheProductsTerm) {
  // Reads purchases before any store is installed, so the page finds no offer for the product.
  waitFor(services::MyPurch::getPurchases());
  open(germany());
  waitFor(page->store().startPurchase("app.tolvanvpn.purchase.3months"));
  EXPECT_EQ(page->store().storeError(), tr("cannot_find_pricing_id"))
      << "no store on this platform";

  // The store sells 6 months first in its list, but this package has no 6-month plan.
  useStore();
  ASSERT_TRUE(page->package());
  auto in = germany();
  in.package = *page->package();
  // Takes away the plan with the product's term. The store still sells 6 months, but no pricing
  // matches, so neither an order nor a purchase may follow.
  std::erase_if(in.package->pricing,
                [](const models::Pricing& p) { return p.pricingId == "de-6m"; });
  open(in);
  waitFor(page->store().startPurchase("app.tolvanvpn.purchase.6months"));
  EXPECT_EQ(page->store().storeError(), tr("cannot_find_pricing_id"));
  EXPECT_TRUE(orders().empty());
  EXPECT_TRUE(store->consumableBuys.empty());
}

TEST_F(SubscriptionPageStore, AStoreSubscriptionWaitsABoundedWhileForItsCheckAndOrdersNothing) {
  sys::StoreProduct sub = oneTime("app.tolvanvpn.subscription.3months", 19.99);
  // One offer with one phase of three months. The amount is given in millionths: 19'990'000 is
  // 19.99.
  sub.subscriptionOffers.push_back(
      {"base", std::nullopt, "tok", false, {{0, "P3M", "19.99 USD", 19'990'000}}});
  sub.subscriptionIndex = 0;
  store->products.push_back(sub);
  useStore();
  ASSERT_TRUE(services::MyPurch::offerById("app.tolvanvpn.subscription.3months"));
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "the account changes meanwhile" : "the check never comes");
    open(germany());
    auto buying = page->store().startPurchase("app.tolvanvpn.subscription.3months");
    int steps = 0;
    // Drives the page's repeated check one step at a time. The bound of 60 keeps a page that never
    // gives up from looping for ever.
    while (page->store().purchasing() && steps < 60) {
      // The clock is moved only when the page is waiting on it; otherwise a step could pass before
      // the wait exists.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return clock->pending() > 0 || !page->store().purchasing(); }, 30000));
      if (!page->store().purchasing()) break;
      // The account changes before the eleventh step. The check after that step notices it, so the
      // count ends at 11 and no error is shown to the new account.
      if (leaves && steps == 10) tolvan::testing::ApiBaseOverride::signIn(backend_->session());
      clock->advance(SubscriptionStoreRoad::kSubscriptionCheckStep);
      ++steps;
    }
    waitFor(std::move(buying));
    EXPECT_FALSE(page->store().purchasing());
    EXPECT_EQ(steps, leaves ? 11 : SubscriptionStoreRoad::kSubscriptionCheckSteps);
    EXPECT_EQ(page->store().storeError(),
              leaves ? QString() : tr("checkout_subscription_check_pending"));
    EXPECT_TRUE(orders().empty());
  }
}

TEST_F(SubscriptionPageStore, TheOrderIsBoughtUnderANameThatTiesTheReceiptToIt) {
  // Takes one purchase up to the open sheet and compares the order, the store's record and the
  // backend's book with each other.
  useStore();
  launch();
  ASSERT_EQ(orders().size(), 1u);
  const Json body = Json::parse(orders()[0]["body"].get<std::string>());
  EXPECT_EQ(body["pricing_id"], "de-3m");
  EXPECT_EQ(body["payment_method"], "googlepay");
  EXPECT_EQ(body["store_product_id"], "app.tolvanvpn.purchase.3months");
  const Json made = book()[0];
  ASSERT_EQ(store->consumableBuys.size(), 1u);
  const auto& [param, autoConsume] = store->consumableBuys[0];
  EXPECT_EQ(param.product.id, "app.tolvanvpn.purchase.3months");
  // The name joins invoice, account and service with "|". The store hands it back with the
  // receipt, which is how the receipt finds its order.
  EXPECT_EQ(param.applicationUserName,
            QString::fromStdString(made["invoice_id"].get<std::string>() + "|1001|" +
                                   made["service_id"].get<std::string>()));
  EXPECT_FALSE(autoConsume) << "consumed only once the server delivered it";
  EXPECT_TRUE(page->store().purchasing())
      << "the form stays locked while the store's sheet is open";
}

TEST_F(SubscriptionPageStore, TheStoresAnswersEndTheAttempt) {
  useStore();
  // An error report with a code of its own, which the page is expected to turn into the text for a
  // missing product.
  sys::PurchaseUpdate developer = update(sys::PurchaseStatus::error);
  developer.error = sys::StoreError{"play", "DEVELOPER_ERROR", "", std::nullopt};
  const struct {
    const char* name;
    sys::PurchaseUpdate update;
    QString error;
    bool dismissed;
  } cases[] = {
      // No receipt is checked with the server here: the purchase stays for recovery.
      {"bought", update(sys::PurchaseStatus::purchased), tr("server_verification_failed"), false},
      {"cancelled", update(sys::PurchaseStatus::canceled), QString(), true},
      {"store error", developer, tr("product_not_found_in_store"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store's records are emptied, as the same store object serves all cases.
    store->completed.clear();
    store->consumed.clear();
    store->consumableBuys.clear();
    backend_->clearLog();
    now = now.addSecs(121);  // another order, not the last one again
    launch();
    int bought = 0;
    QObject::connect(page.get(), &SubscriptionPageState::purchased, [&bought] { ++bought; });
    store->deliver({c.update});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->store().purchasing(); }, 30000));
    EXPECT_EQ(page->store().storeError(), c.error);
    EXPECT_EQ(bought, 0);
    if (c.dismissed)
      EXPECT_TRUE(QTest::qWaitFor([&] { return book().back()["state"] == "dismissed"; }, 30000));
    else
      EXPECT_EQ(book().back()["state"], "payable");
    // A purchase whose receipt was not confirmed must be neither completed nor consumed, or it
    // could not be picked up again later.
    if (c.update.status == sys::PurchaseStatus::purchased) {
      EXPECT_TRUE(store->completed.empty());
      EXPECT_TRUE(store->consumed.empty());
    }
  }
}

// The store's answers, scripted: what the store layer hands the page after the order.
struct ScriptedStore {
  // Holds the callbacks of the latest purchase, so a case can play the store's answers in any
  // order and more than once. The counter tells when a new set has arrived.
  services::MyPurch::Callback canceled;
  services::MyPurch::OnError error;
  services::MyPurch::OnResult result;
  services::MyPurch::OnRefused refused;
  int purchases = 0;
};

class SubscriptionPageStoreAnswers : public SubscriptionPageStore {
 protected:
  void SetUp() override {
    SubscriptionPageStore::SetUp();
    // Set before open(), which copies it into the ports. The page's order is made as usual, but
    // the purchase itself ends here.
    storeBuy = [this](QString, services::MyPurch::Callback canceled,
                      services::MyPurch::OnError error, services::MyPurch::OnResult result,
                      services::MyPurch::OnRefused refused) -> async::Task<> {
      script.canceled = std::move(canceled);
      script.error = std::move(error);
      script.result = std::move(result);
      script.refused = std::move(refused);
      ++script.purchases;
      co_return;
    };
  }
  // Opens the page and starts the 3-month purchase up to the store's sheet.
  void buy() {
    useStore();
    open(germany());
    // A second purchase in the same case overwrites the callbacks, so the wait compares with the
    // count from before.
    const int before = script.purchases;
    waitFor(page->store().startPurchase("app.tolvanvpn.purchase.3months"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.purchases > before; }, 30000))
        << page->store().storeError().toStdString();
    ASSERT_TRUE(page->store().purchasing());
  }
  ScriptedStore script;
};

TEST_F(SubscriptionPageStoreAnswers, TwoSuccessReportsOfOnePurchaseShowOneSuccessPage) {
  buy();
  int shown = 0;
  QObject::connect(page.get(), &SubscriptionPageState::purchased, [&shown] { ++shown; });
  // Counts the requests to read the services again; a success report asks for one.
  auto& refreshes = services::ActiveServicesCacheService::instance().refreshRequests;
  const int asked = refreshes.value();
  // Two reports in a row without an event in between: the second has to be dropped at the call,
  // not later.
  script.result(true);
  script.result(true);
  EXPECT_EQ(refreshes.value(), asked + 1) << "the second report is dropped as it arrives";
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown >= 1; }, 30000));
  // A third report after the success page was shown must be ignored as well.
  script.result(true);
  EXPECT_EQ(refreshes.value(), asked + 1);
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(page->store().purchasing());
  ASSERT_TRUE(page->preparedInvite());
  EXPECT_EQ(*page->preparedInvite(), InviteTrigger::appStore);
  EXPECT_FALSE(page->store().storeSubscriptionBought()) << "a one-time purchase";

  // A new attempt may succeed again; an error in between clears nothing that was shown.
  now = now.addSecs(121);
  buy();
  // The second attempt has new callbacks, which shows that the guard against doubled reports does
  // not outlast its purchase.
  script.error(QString());
  EXPECT_FALSE(page->store().purchasing());
  EXPECT_EQ(page->store().storeError(), QString()) << "an empty error text clears the notice";
}

TEST_F(SubscriptionPageStoreAnswers, ACancelledSheetDismissesTheServerOrderOnce) {
  buy();
  // The form is free at once, while the dismissal goes to the backend in the background.
  script.canceled();
  EXPECT_FALSE(page->store().purchasing());
  ASSERT_TRUE(QTest::qWaitFor([&] { return book().back()["state"] == "dismissed"; }, 30000));
  std::size_t dismissals = 0;
  for (const auto& e : backend_->log())
    if (e["method"] == "POST" && e["path"].get<std::string>().find("dismiss") != std::string::npos)
      ++dismissals;
  EXPECT_EQ(dismissals, 1u);
}

TEST_F(SubscriptionPageStoreAnswers, ARefusalOpensTheStoreUnavailableSheetWhereTheWebMayTakeIt) {
  // The sheet needs an account that may pay on the web. Paying in the app is offered in it only
  // for the Russian case. Without that permission a billing failure ends in a text and a cancelled
  // sheet in nothing.
  const struct {
    const char* name;
    Json account;
    services::StoreRefusal refusal;
    bool sheet;
    bool payHere;
    QString notice;
  } cases[] = {
      {"cancelled, the web allowed in Russia",
       {{"in_app_checkout", true}, {"checkout_country", "RU"}},
       {"canceled", std::nullopt, {}},
       true,
       true,
       QString()},
      {"cancelled, the web allowed by a broken catalogue",
       {{"in_app_checkout", true},
        {"checkout_reason", "store_catalog_failed"},
        {"checkout_country", "DE"}},
       {"canceled", std::nullopt, {}},
       true,
       false,
       QString()},
      {"billing unavailable, the web not allowed: the server is asked and says nothing",
       {{"in_app_checkout", false}, {"checkout_country", "DE"}},
       {"stream_error", QString("BILLING UNAVAILABLE"), {}},
       false,
       false,
       tr("store_error_please_try_again")},
      {"cancelled, the web not allowed",
       {{"in_app_checkout", false}, {"checkout_country", "DE"}},
       {"canceled", std::nullopt, {}},
       false,
       false,
       QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeSheets.clear();
    // Set before the purchase, because the page decides with the account data it has loaded.
    accountInfo(c.account);
    now = now.addSecs(121);
    buy();
    script.refused(c.refusal);
    EXPECT_EQ(page->store().storeRefusal(), c.refusal.reason);
    // The analytics flush and the context's reload come first, each within its limit.
    clock->advance(SubscriptionStoreRoad::kRefusalFlushLimit);
    if (c.sheet) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return storeSheets.size() == 1; }, 30000));
      EXPECT_TRUE(storeSheets[0].site.endsWith("/sign-in")) << storeSheets[0].site.toStdString();
      // A set callback means that the sheet has a button to pay here.
      EXPECT_EQ(bool(storeSheets[0].payHere), c.payHere);
      EXPECT_FALSE(storeSheets[0].labels.contains("Apple Pay"));
      if (c.payHere) {
        ASSERT_FALSE(storeSheets[0].payMethods.empty());
        QStringList ids;
        for (const auto& [id, label] : storeSheets[0].payMethods) ids << id;
        EXPECT_TRUE(isRussianWebMethod(ids.front())) << "the Russian methods first";
        EXPECT_LT(ids.indexOf("payssion_sbp_ru"), ids.indexOf("payssion_sberpay_ru"));
        EXPECT_FALSE(ids.contains("stripe_applepay"));
        // Pays without naming a method, so the page takes the first of the sheet's list and
        // explains on the form why it is there.
        waitFor(storeSheets[0].payHere(std::nullopt));
        EXPECT_EQ(page->method(), "payssion_sbp_ru");
        EXPECT_EQ(page->message(), tr("checkout_store_unavailable", {{"store", "Google Play"}}));
      }
    } else if (!c.notice.isEmpty()) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return page->store().storeError() == c.notice; }, 30000));
      EXPECT_TRUE(storeSheets.empty());
    } else {
      // Nothing to offer: the refusal stays for the cannot-pay hint, and no sheet opens.
      script.result(false);
      EXPECT_FALSE(page->store().purchasing());
      EXPECT_TRUE(storeSheets.empty());
      EXPECT_FALSE(page->store().storeNote()) << "the web not allowed: no cannot-pay hint";
      // The same question asked with the web allowed by geography: now the hint appears, still
      // without a notice.
      const auto geo = page->store().storeNote({}, true);
      ASSERT_TRUE(geo);
      EXPECT_TRUE(geo->cannotPayHint) << "the hint where the account's geography allows the web";
      EXPECT_FALSE(geo->notice);
    }
  }
}

// The flush gets six seconds on the checkout clock: one that answers inside
// them lets the context be read again (the country moved to RU meanwhile, so
// the sheet offers paying here); one that stalls past them is not waited for,
// and the sheet opens on the context the page already had.
TEST_F(SubscriptionPageStoreAnswers, TheRefusalWaitsSixSecondsAtMostForTheAnalyticsFlush) {
  // One case stops a millisecond short of the limit and then answers; the other lets the limit
  // pass. Whether paying here is offered shows which account data the sheet was opened with.
  const struct {
    const char* name;
    std::chrono::milliseconds before;  // the clock's move while the flush has not answered
    bool flushAnswers;
    bool reloaded;
  } cases[] = {
      {"answered a moment before the limit", SubscriptionStoreRoad::kRefusalFlushLimit - 1ms, true,
       true},
      {"stalled to the limit", SubscriptionStoreRoad::kRefusalFlushLimit, false, false},
  };
  // One completer for each flush the page starts; the case decides when it ends.
  std::vector<std::shared_ptr<async::Completer<void>>> flushes;
  flushAnalytics = [&flushes]() -> async::Task<> {
    auto answer = async::Completer<void>::create();
    flushes.push_back(answer);
    co_await *answer;
  };
  // The account as the page first reads it. With it the sheet appears, but without a payment in
  // the app.
  const Json german = {{"in_app_checkout", true},
                       {"checkout_reason", "store_catalog_failed"},
                       {"checkout_country", "DE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeSheets.clear();
    flushes.clear();
    accountInfo(german);
    now = now.addSecs(121);
    buy();
    // Changed after the purchase began, so only a page that reads the account again can know of
    // it.
    accountInfo({{"in_app_checkout", true}, {"checkout_country", "RU"}});
    script.refused({"canceled", std::nullopt, {}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return flushes.size() == 1; }, 30000));
    // The flush has not answered yet at this point. In the second case this step ends the wait for
    // it.
    clock->advance(c.before);
    if (c.flushAnswers) flushes[0]->complete();
    ASSERT_TRUE(QTest::qWaitFor([&] { return storeSheets.size() == 1; }, 30000));
    EXPECT_EQ(bool(storeSheets[0].payHere), c.reloaded);
    // A flush that answers after the limit changes nothing.
    flushes[0]->complete();
    // Runs the event loop once, so that a late continuation would have its chance to open a second
    // sheet.
    QTest::qWait(0);
    EXPECT_EQ(storeSheets.size(), 1u);
  }
}

// --- the polling after a closed payment window, the gateway sheet, free slots, the recurring link

async::Task<std::optional<std::vector<models::ActiveService>>> servicesRead(
    std::optional<std::vector<models::ActiveService>> list) {
  co_return list;
}
// The scripted end of a wait: true when the time has passed, false when it was cancelled.
async::Task<bool> waited(bool ends) {
  co_return ends;
}

// Tests the polling alone, with reads and waits as functions. The result says whether the rescue
// is to be left out, so it is also true when the page has moved on or a wait was cancelled.
TEST(BindingRescuePolling, OnlyFourQuietPollsLeaveThePaymentUnfinished) {
  // Fills in the fields that every service needs, so the cases name only those they are about.
  const auto service = [](Json fields) {
    fields["location"] = "Frankfurt";
    fields["flag"] = "de";
    return *models::ActiveService::fromJson(fields);
  };
  const models::ActiveService kept = service({{"id", "1"}, {"paid_until", "2027-01-01"}});
  const models::ActiveService paid = service({{"id", "1"}, {"paid_until", "2027-02-01"}});
  const models::ActiveService added = service({{"id", "2"}});
  // A fingerprint has one entry per service: the id, the paid-until value and a third field, which
  // reads "null" when it is not given. A new entry in a later list is what counts as an
  // activation.
  const auto before = services::ExternalCheckoutReturn::fingerprint({kept});
  EXPECT_EQ(before, (std::set<QString>{"1|2027-01-01|null"}));
  using List = std::optional<std::vector<models::ActiveService>>;
  // A new or longer paid service ends the polling at once. A failed read and a service that
  // disappeared both count as nothing new and use up one of the four polls.
  const struct {
    const char* name;
    std::vector<List> reads;
    bool pageHolds;
    bool waitsEnd;
    bool activated;
    int readCount;
    int waitCount;
  } cases[] = {
      {"nothing changes", {List{{kept}}}, true, true, false, 4, 3},
      {"a service added in the second poll",
       {List{{kept}}, List{{kept, added}}},
       true,
       true,
       true,
       2,
       1},
      {"paid further", {List{{paid}}}, true, true, true, 1, 0},
      {"failed reads count as no change", {std::nullopt}, true, true, false, 4, 3},
      {"a service gone is no activation",
       {List{std::vector<models::ActiveService>{}}},
       true,
       true,
       false,
       4,
       3},
      {"the page moved on", {List{{kept}}}, false, true, true, 0, 0},
      {"the wait was cancelled", {List{{kept}}}, true, false, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    std::vector<long long> waits;
    const services::BindingRescue::Read read = [&](services::BindingRescue::Test) {
      // The last scripted list is repeated once the others are used, so one entry is enough for a
      // list that never changes.
      const List list = c.reads[std::min<std::size_t>(reads, c.reads.size() - 1)];
      ++reads;
      return servicesRead(list);
    };
    const services::BindingRescue::Wait wait = [&](std::chrono::milliseconds d) {
      waits.push_back(d.count());
      return waited(c.waitsEnd);
    };
    const bool holds = c.pageHolds;
    EXPECT_EQ(waitFor(services::BindingRescue::activatedSince(
                  before, [holds] { return holds; }, wait, read)),
              c.activated);
    EXPECT_EQ(reads, c.readCount);
    // Waits lie only between the polls, three seconds each: four reads take three waits, and a
    // success in the second read takes one.
    EXPECT_EQ(waits, std::vector<long long>(c.waitCount, 3000));
  }
}

TEST_F(SubscriptionPage, AClosedWindowWithNothingBoughtOffersTheRescueAfterTheLastPoll) {
  accountInfo({{"checkout_country", "RU"}});
  // The window was closed without a result, so the page cannot know whether the payment was made
  // and has to look.
  browserOutcome = CheckoutOutcome::closed;
  // Counts the reads of the active services in the backend's log. Other parts of the page may read
  // them too, hence the lower bound further down.
  const auto polls = [&] {
    int n = 0;
    for (const auto& e : backend_->log())
      if (e["method"] == "GET" && e["path"] == "/services/active") ++n;
    return n;
  };
  open(germany());
  pay();
  EXPECT_EQ(page->message(), tr("checkout_pending"));
  for (int wait = 1; wait <= 3; ++wait) {
    // Exactly one waiting timer means that the poll has been answered and the pause before the
    // next has begun; only then may the clock move.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->pending() == 1; }, 30000)) << wait;
    EXPECT_FALSE(page->rescueShown()) << "not before the last poll";
    clock->advance(3s);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->rescueShown(); }, 30000));
  EXPECT_GE(polls(), 4);
  const auto shown = actionsNamed("binding_rescue_shown");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["reason"], "closed");
  EXPECT_EQ(shown[0]["kind"], "payssion_sbp_ru");

  // A page closed while it waits between polls: the wait goes with it and nothing is offered.
  open(germany());
  pay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock->pending() == 1; }, 30000));
  // Destroying the page has to cancel its wait. The clock shows none left, and moving it
  // afterwards adds no second offer.
  page.reset();
  EXPECT_EQ(clock->pending(), 0u);
  clock->advance(10s);
  QTest::qWait(0);
  EXPECT_EQ(actionsNamed("binding_rescue_shown").size(), 1u);

  // The outside notifier's "purchase" offers it too, once a payment was tried.
  open(germany());
  // Two reasons to stay silent at once: the kind is not a purchase, and nothing has been paid on
  // this page yet.
  services::BindingRescue::externalUnfinished().setValue(
      services::BindingRescue::Unfinished{1, "renewal"});
  EXPECT_FALSE(page->rescueShown());
  pay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock->pending() == 1; }, 30000));
  services::BindingRescue::externalUnfinished().setValue(
      services::BindingRescue::Unfinished{2, "purchase"});
  EXPECT_TRUE(page->rescueShown());
  EXPECT_EQ(actionsNamed("binding_rescue_shown").back()["reason"], "external");
  // The value is global and would otherwise reach the next page that is opened.
  services::BindingRescue::externalUnfinished().setValue(std::nullopt);
}

TEST_F(SubscriptionPage, APaymentMadeInTheBrowserIsNoticedByThePollsAndConfirmed) {
  // `rescue` says whether the card is expected after the quiet polls. The last case has the unpaid
  // service in the list from the beginning, so its mere presence must not pass for a payment.
  const struct {
    const char* name;
    CheckoutOutcome outcome;
    const char* country;
    bool rescue;
    bool listedUnpaid = false;  // the order's service is listed before it is paid
    // Another cart than the cases before: an order of the same cart is the same order.
    const char* plan = nullptr;
  } cases[] = {
      // First: the rescue's own polls compare with the cached list, which
      // nothing refreshes here.
      {"a closed window, paid after the rescue was offered", CheckoutOutcome::closed, "RU", true},
      {"the browser opened the payment page; an older purchase is no payment",
       CheckoutOutcome::external, "DE", false},
      {"the order's service was listed from the start", CheckoutOutcome::external, "DE", false,
       true, "de-1m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accountInfo({{"checkout_country", c.country}});
    backend_->patchAccount({{"unpaid_services_listed", c.listedUnpaid}});
    browserOutcome = c.outcome;
    open(germany());
    if (c.plan) page->selectPlan(c.plan);
    int bought = 0;
    QObject::connect(page.get(), &SubscriptionPageState::purchased, [&bought] { ++bought; });
    pay();
    EXPECT_EQ(page->message(), tr("checkout_pending"));
    // Quiet polls claim nothing: the page keeps saying the payment page is open.
    for (int wait = 1; wait <= 3; ++wait) {
      // Each pass lets one poll end without news. The message must stay as it is through all of
      // them.
      ASSERT_TRUE(QTest::qWaitFor([&] { return clock->pending() == 1; }, 30000)) << wait;
      clock->advance(3s);
    }
    // The page goes on watching after the first round, with or without the card, since a payment
    // can still come.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->pending() == 1; }, 30000));
    EXPECT_EQ(page->rescueShown(), c.rescue);
    EXPECT_EQ(bought, 0);
    EXPECT_EQ(page->message(), tr("checkout_pending"));

    // The latest order is this pass's own, as the book keeps those of the earlier passes.
    const std::string invoice = book().back().value("invoice_id", "");
    ASSERT_FALSE(invoice.empty()) << book().dump();
    backend_->call("POST", "/_testbed/orders/" + invoice + "/paid");
    clock->advance(3s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bought == 1; }, 30000)) << page->message().toStdString();
    EXPECT_EQ(page->message(), "") << "the pending note gives way to the confirmation";
    EXPECT_FALSE(page->rescueShown());
    // Ends this page's polling, so that the next pass finds only its own wait on the shared clock.
    page.reset();
  }
  backend_->patchAccount({{"unpaid_services_listed", false}});
}

TEST_F(SubscriptionPage, APaymentMadeAsSoonAsTheBrowserOpensIsConfirmed) {
  accountInfo({{"checkout_country", "DE"}});
  browserOutcome = CheckoutOutcome::external;
  // Runs inside the payment port, before the page learns the outcome, and marks the order as paid
  // at the earliest moment possible.
  onBrowserOpened = [this] {
    const std::string invoice = book().back().value("invoice_id", "");
    ASSERT_FALSE(invoice.empty()) << book().dump();
    backend_->call("POST", "/_testbed/orders/" + invoice + "/paid");
  };
  open(germany());
  int bought = 0;
  QObject::connect(page.get(), &SubscriptionPageState::purchased, [&bought] { ++bought; });
  pay();
  // Either the first look already finds the payment or the page has begun to wait. In the second
  // case the step below leads to the next look.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bought == 1 || clock->pending() == 1; }, 30000));
  clock->advance(3s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bought == 1; }, 30000))
      << "a payment made before the watch's first read counted as held already: "
      << page->message().toStdString();
  EXPECT_EQ(page->message(), "");
}

TEST_F(SubscriptionPage, AGatewayRefusalOffersThePagesAlternativesAndPaysOnceWithTheChoice) {
  // The methods other than the failing one, in the page's own order. They are read from a page and
  // not written out, so the expectations follow the order that the page really uses.
  const QStringList own = [&] {
    open(germany());
    QStringList out;
    for (const auto& m : page->webMethods())
      if (m.id != "stripe_card") out << m.id;
    return out;
  }();
  ASSERT_GE(own.size(), 3);
  // Names the server gives are used only if the page offers them; if none fits, the page's first
  // three others are taken. The sheet also names a method for paying once unless the server says
  // that there is none.
  const struct {
    const char* name;
    Json refusal;
    QStringList alternatives;
    QString oneTime;
  } cases[] = {
      {"only one-time alternatives named", "gateway", own.mid(0, 3), "cryptomus"},
      {"none of the named ones offered here",
       {{"kind", "gateway"}, {"alternatives", {"no_such_method"}}, {"one_time_available", false}},
       own.mid(0, 3),
       ""},
      {"narrowed to the named ones, in the page's order",
       {{"kind", "gateway"},
        {"alternatives", {"payssion_sbp_ru", "paypal"}},
        {"one_time_available", nullptr},
        {"one_time_method", nullptr}},
       own.indexOf("paypal") < own.indexOf("payssion_sbp_ru")
           ? QStringList{"paypal", "payssion_sbp_ru"}
           : QStringList{"payssion_sbp_ru", "paypal"},
       "stripe_card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->patchAccount({{"order_refusals", Json::array({c.refusal})}});
    sheets.clear();
    open(germany());
    page->pay();
    // The sheet is still open and its port suspended, yet the page is no longer busy: the attempt
    // ended with the refusal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheets.size() == 1 && !page->busy(); }, 30000));
    EXPECT_EQ(page->message(), "") << "the sheet speaks in place of the message";
    EXPECT_EQ(sheets[0].alternatives, c.alternatives);
    EXPECT_EQ(sheets[0].failed, "stripe_card");
    EXPECT_EQ(sheets[0].oneTime, c.oneTime);
    EXPECT_EQ(sheets[0].price, c.oneTime.isEmpty() ? "" : "59.99 USD");
    // While the first sheet waits for its answer, the hint must not open another.
    page->openGatewayHint();
    EXPECT_EQ(sheets.size(), 1u) << "one sheet at a time";
    sheets[0].answer->complete(std::nullopt);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !actionsNamed("gateway_sheet_dismissed").empty(); }, 30000));
    EXPECT_TRUE(page->gatewayHintShown()) << "the hint stays after a dismissal";
    // Emptied so that the wait for the dismissal in the next pass cannot be met by this one.
    uiActions.clear();
  }

  // The hint reopens it; paying once with the failed method sends a one-time order.
  page->openGatewayHint();
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(actionsNamed("gateway_sheet_opened").back()["kind"], "hint");
  const std::size_t sent = orders().size();
  // The choice is the failed method again, but as a single payment. It starts a new attempt at
  // once and switches the form to one-time mode.
  sheets[1].answer->complete(GatewaySheetResult{"one_time_same_method", "stripe_card", true});
  ASSERT_TRUE(QTest::qWaitFor([&] { return orders().size() == sent + 1 && !page->busy(); }, 30000));
  const Json body = Json::parse(orders().back()["body"].get<std::string>());
  EXPECT_EQ(body["payment_method"], "stripe_card");
  // A field that is absent counts as false, so both forms of a one-time order pass.
  EXPECT_NE(body.value("subscribe", Json(false)), true);
  EXPECT_FALSE(page->autoRenew());
  EXPECT_FALSE(page->gatewayHintShown());
  EXPECT_EQ(actionsNamed("gateway_alternative_chosen").back()["kind"], "one_time_same_method");
}

TEST_F(SubscriptionPage, APromoTheGatewayReleasedIsQuotedAgainAtMostTwiceBeforeTheNewAttempt) {
  // Counts the requests that price a code. The store's own offer lies under the same path and is
  // left out.
  const auto quotes = [&] {
    int n = 0;
    for (const auto& e : backend_->log())
      if (e["method"] == "POST" && e["path"].get<std::string>().find("/promocodes/") == 0 &&
          e["path"] != "/promocodes/store-offer")
        ++n;
    return n;
  };
  for (const bool quoteAgainWorks : {true, false}) {
    SCOPED_TRACE(quoteAgainWorks ? "quoted again" : "the new quote fails");
    // The refusal says that the code was released. The page's quote is then no longer good and has
    // to be asked for again before the next order.
    backend_->patchAccount(
        {{"promo_codes", {{"SPRING", 20}}},
         {"order_refusals", Json::array({{{"kind", "gateway"}, {"promo_released", true}}})}});
    sheets.clear();
    open(germany());
    page->promoField()->typed("SPRING");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          if (page->validPromo()) return true;
          if (page->promoField()->applyEnabled()) page->promoField()->tapApply();
          return false;
        },
        30000));
    page->pay();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheets.size() == 1 && !page->busy(); }, 30000));
    // With no codes left on the backend the new quote must fail.
    if (!quoteAgainWorks) backend_->patchAccount({{"promo_codes", Json::object()}});
    const int before = quotes();
    const std::size_t sent = orders().size();
    // Choosing another method changes the cart too, so the quote would be outdated even without
    // the release.
    sheets[0].answer->complete(GatewaySheetResult{"other_method", "paypal", false});
    if (quoteAgainWorks) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return orders().size() == sent + 1; }, 30000));
      EXPECT_EQ(quotes() - before, 1);
      EXPECT_NE(orders().back()["body"].get<std::string>().find(R"("promo_code":"SPRING")"),
                std::string::npos);
    } else {
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return page->message() == tr("checkout_promo_requote_failed"); }, 30000));
      EXPECT_TRUE(page->messageIsInfo());
      // The field's own re-quote of the changed cart may take one of the two turns.
      EXPECT_GE(quotes() - before, 1);
      EXPECT_LE(quotes() - before, 3);
      EXPECT_EQ(orders().size(), sent) << "no order with a stale promo";
      EXPECT_EQ(page->method(), "paypal");
    }
  }
}

TEST_F(SubscriptionPage, AFreeSlotTakesTheLocationWithoutAPayment) {
  // Wraps the personal tier's slots in the form that the account patch expects.
  const auto slots = [](Json personal) {
    return Json{{"subscription_slots", {{"personal", std::move(personal)}}}};
  };
  // Store-billed free slots are not offered on the web route.
  backend_->patchAccount(slots(
      {{"sources", Json::array({{{"managed_by", "google"}, {"quantity", 2}, {"free", 1}}})}}));
  open(germany());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->freeSlots().slots().available == 1; }, 30000));
  EXPECT_TRUE(page->freeSlotOffer().isEmpty());

  // Full: the page becomes an upgrade from 3.
  backend_->patchAccount(slots({{"quantity", 3}, {"free", 0}}));
  open(germany());
  // All three slots are taken, so buying means growing the subscription: the least that can be
  // bought is one more, 4.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->upgradeFromQuantity() == 3; }, 30000));
  EXPECT_EQ(page->tariff().minimumPurchaseQuantity(), 4);
  EXPECT_TRUE(page->freeSlotOffer().isEmpty());

  backend_->patchAccount(slots({{"quantity", 3}, {"free", 1}}));
  open(germany());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->freeSlotOffer().isEmpty(); }, 30000));
  EXPECT_EQ(page->freeSlotOffer()["key"], "free-slot-offer");
  EXPECT_EQ(page->upgradeFromQuantity(), std::nullopt);
  confirmAnswer = false;
  // The question is asked but declined, so nothing may be ordered.
  waitFor(page->freeSlots().useFreeSlotNow());
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0][0], "free-slot-confirm");

  // The slot went meanwhile: the tier's text, and the slots read again.
  backend_->patchAccount(slots({{"quantity", 3}, {"free", 0}}));
  // The page still shows the slot that the backend no longer has. The attempt has to end in the
  // server's refusal, without closing the page.
  confirmAnswer = true;
  int closed = 0;
  // Adds 1 for a close with true and 100 for one with false, so a single number tells how often
  // and how the page closed.
  QObject::connect(page.get(), &SubscriptionPageState::closeRequested,
                   [&closed](bool result) { closed += result ? 1 : 100; });
  waitFor(page->freeSlots().useFreeSlotNow());
  EXPECT_EQ(page->message(), tr("subscription_no_free_slots"));
  EXPECT_FALSE(page->usingFreeSlot());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->freeSlots().slots().available == 0; }, 30000));
  EXPECT_EQ(closed, 0);

  backend_->patchAccount(slots({{"quantity", 3}, {"free", 1}}));
  waitFor(page->freeSlots().useFreeSlotNow());
  EXPECT_EQ(closed, 1) << "success closes the page with true";
  // Picks out the order that used a slot by its field, as refused attempts are in the log too.
  Json slotOrder;
  for (const auto& o : orders())
    if (o["body"].get<std::string>().find("use_subscription_slot") != std::string::npos)
      slotOrder = Json::parse(o["body"].get<std::string>());
  EXPECT_EQ(slotOrder["pricing_id"], "de-1m");
  EXPECT_EQ(slotOrder["group_id"], "7");
  EXPECT_EQ(slotOrder["city_id"], "fra");
  EXPECT_FALSE(slotOrder.contains("protocol_id"));
}

TEST_F(SubscriptionPage, TheManageLinkFollowsTheFirstLiveGatewaySubscription) {
  // A subscription of one month for one place; the cases differ in who bills it, its state and its
  // tier.
  const auto sub = [](int id, const char* by, const char* status, const char* tier) {
    return Json{{"id", id},         {"managed_by", by}, {"status", status},
                {"vpn_tier", tier}, {"term_months", 1}, {"quantity", 1}};
  };
  backend_->patchAccount({{"recurring", Json::array({sub(1, "apple", "active", "personal"),
                                                     sub(2, "gateway", "canceled", "shared"),
                                                     sub(3, "gateway", "past_due", "personal"),
                                                     sub(4, "gateway", "active", "shared")})}});
  open(germany());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->freeSlots().recurringLoaded(); }, 30000));
  ASSERT_TRUE(page->manageSubscriptionShown());
  // The store's own subscription is passed over and so is the cancelled one, while one that is
  // past due still counts as live. That leaves 3 for the first and 4 for the shared tier.
  EXPECT_EQ(page->freeSlots().activeGatewaySubscription()->id, 3);
  EXPECT_EQ(page->freeSlots().sharedGatewaySubscription()->id, 4);

  // Changed while the page still shows the link. Opening the management page and coming back is
  // what makes it read again.
  backend_->patchAccount({{"recurring", Json::array({sub(2, "gateway", "canceled", "shared")})}});
  waitFor(page->freeSlots().openRecurringManagementTask());
  EXPECT_EQ(recurringOpened, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->manageSubscriptionShown(); }, 30000))
      << "read again once the recurring page closed";
  EXPECT_EQ(page->freeSlots().sharedGatewaySubscription(), std::nullopt);
}

TEST_F(SubscriptionPage, APendingSharedInviteSwitchesToTheSharedTabOnceAfterTheFrame) {
  // The invitation is stored before the page opens, the way a link would have left it.
  waitFor(ReferralLinks::setPendingPlan(QStringLiteral("shared")));
  auto in = germany();
  in.package = sharedPackage({{1, "10.00", "7.99"}, {12, "60.00", "45.00"}});
  open(in);
  // The switch comes after the start, so it has to be waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->sharedTariff(); }, 30000));
  EXPECT_TRUE(page->freeSlots().invitePlanApplied());
  const auto preselected = actionsNamed("invite_plan_preselected");
  ASSERT_EQ(preselected.size(), 1u);
  EXPECT_EQ(preselected[0]["plan"], "shared");
  // Goes back by hand. The invitation is still stored, so only the page's own mark keeps it from
  // switching again.
  page->setTariff(false);
  QTest::qWait(0);
  EXPECT_FALSE(page->sharedTariff()) << "applied once for the page";

  // A page continuing an unpaid order keeps its tab.
  in.pendingInvoiceId = QStringLiteral("9001");
  open(in);
  QTest::qWait(0);
  EXPECT_FALSE(page->freeSlots().invitePlanApplied());
  waitFor(ReferralLinks::clearPendingPlan());

  // An opening shared tab the location does not sell falls back to the personal plans.
  auto unsold = germany();
  unsold.package = sharedPackage({{1, "10.00", "7.99", "USD", false}});
  unsold.initialSharedTab = true;
  open(unsold);
  EXPECT_FALSE(page->sharedTariff());
  EXPECT_EQ(page->view(), "form");
}

TEST_F(SubscriptionPage, TheWebsiteViewsLegalLinksOpenUnderTheLanguagesPrefix) {
  auto savedBase = siteBaseResolver();
  siteBaseResolver() = []() -> async::Task<QString> {
    co_return QStringLiteral("https://tolvanvpn.com");
  };
  // The language decides the prefix in the same way as for the order's address, and "en" has none.
  const struct {
    const char* lang;
    const char* page;
    const char* tail;
  } cases[] = {{"zh", "privacy", "/cn/privacy-policy"},
               {"en", "terms", "/terms-of-use"},
               {"de", "terms", "/de/terms-of-use"}};
  for (const auto& c : cases) {
    language = c.lang;
    auto in = germany();
    in.package = sharedPackage({});
    open(in);
    ASSERT_EQ(page->view(), "website");
    opened.clear();
    waitFor(page->openLegalPage(c.page));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].endsWith(c.tail)) << opened[0].toStdString();
  }
  // An opener that refuses: each of the three modes is tried, then one alert says so.
  int attempts = 0;
  urlOpener() = [&](const QUrl&) {
    ++attempts;
    return false;
  };
  alerts.clear();
  waitFor(page->openLegalPage("terms"));
  EXPECT_EQ(attempts, 3);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(alerts[0].startsWith("Error|Failed to launch URL:\n"));
  EXPECT_TRUE(alerts[0].contains("Reason: All launch modes failed.")) << alerts[0].toStdString();
  // One that opens at the second mode: no alert.
  attempts = 0;
  // Succeeds on the second call, so the third mode must not be tried.
  urlOpener() = [&](const QUrl&) { return ++attempts == 2; };
  alerts.clear();
  waitFor(page->openLegalPage("terms"));
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(alerts.empty());
  siteBaseResolver() = savedBase;
}

// --- the gateway trial in the form

Json trialOfferJson(int months, const char* price, int maxQuantity) {
  // The server's answer for a trial, in its own field names. Only the term, the price and the
  // largest quantity vary; the seven days and the first charge are fixed, and the texts are
  // compared with them.
  return {{"eligible", true},  {"days", 7},        {"first_charge", "2027-03-05"}, {"price", price},
          {"currency", "USD"}, {"months", months}, {"max_quantity", maxQuantity}};
}

TEST_F(SubscriptionPage, AcceptingTheInlineTrialMakesATrialOrderAndPayingNowRestoresTheForm) {
  // "default" is the offer given when no other is named. It allows two places, fewer than the
  // first case asks for.
  backend_->patchAccount({{"trial_offers", {{"default", trialOfferJson(12, "59.99", 2)}}}});
  // The trial forces renewal, a card and at most two places. Both cases start from a form that
  // breaks one of these, so taking the trial has to change it and paying now has to undo the
  // change.
  const struct {
    const char* name;
    bool oneTime;
    const char* method;
    int quantity;
    int expectedQuantity;
    const char* expectedMethod;
  } cases[] = {
      {"auto-renewal of 5, offer for 2", false, "stripe_card", 5, 2, "stripe_card"},
      {"one-time in crypto", true, "cryptomus", 1, 1, "stripe_card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(germany());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->trialCard().isEmpty(); }, 30000));
    EXPECT_EQ(page->trialCard()["key"], "purchase-trial-card");
    if (c.oneTime) page->chooseOneTime();
    page->pickMethod(c.method);
    page->setWebQuantity(c.quantity);
    if (!c.oneTime) {
      EXPECT_EQ(page->trialCard()["button"], tr("purchase_trial_card_reduce", {{"max", "2"}}));
    }
    // Kept from before the trial, to be compared once the trial has been left.
    const QString methodBefore = page->method();
    const bool renewBefore = page->autoRenew();
    page->acceptInlineTrial();
    EXPECT_TRUE(page->trial().formTrialOn());
    EXPECT_TRUE(page->autoRenew());
    EXPECT_EQ(page->webQuantity(), c.expectedQuantity);
    EXPECT_EQ(page->method(), c.expectedMethod);
    EXPECT_TRUE(page->trialCard().isEmpty());
    EXPECT_FALSE(page->trialOnCard().isEmpty());
    EXPECT_EQ(page->payLabel(), tr("trial_welcome_confirm"));
    EXPECT_EQ(page->amount(), "0.00 USD");

    // Leaving the trial restores what the user had, the quantity of 5 included, and not the page's
    // defaults.
    page->payNowWithoutTrial("purchase_footer");
    EXPECT_FALSE(page->trial().trialOn());
    EXPECT_EQ(page->method(), methodBefore);
    EXPECT_EQ(page->autoRenew(), renewBefore);
    EXPECT_EQ(page->webQuantity(), c.quantity);
  }
  EXPECT_EQ(analyticsNamed("trial_offer_shown"), 2) << "once a page";

  // A fresh page for the order itself, free of the switching above.
  open(germany());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->trialCard().isEmpty(); }, 30000));
  page->acceptInlineTrial();
  pay();
  // The trial's start is a purchase event: placed at the checkout, with its tier.
  const auto initiated = std::find_if(analytics.begin(), analytics.end(),
                                      [](const auto& e) { return e.first == "purchase_initiated"; });
  ASSERT_NE(initiated, analytics.end());
  EXPECT_EQ(initiated->second.value("placement", ""), "checkout");
  EXPECT_EQ(initiated->second.value("product_id", ""), "gateway.subscription.12m");
  EXPECT_EQ(initiated->second.value("vpn_tier", ""), "personal");
  ASSERT_FALSE(orders().empty());
  // The three fields together mark the order as a trial. No code may go with it.
  const Json body = Json::parse(orders().back()["body"].get<std::string>());
  EXPECT_EQ(body["purchase_intent"], "trial");
  EXPECT_EQ(body["subscribe"], true);
  EXPECT_EQ(body["trial"], true);
  EXPECT_FALSE(body.contains("promo_code"));
}

TEST_F(SubscriptionPage, ACodeQuotedWhileTheTrialIsOnTakesTheDiscountOnce) {
  backend_->patchAccount({{"trial_offers", {{"default", trialOfferJson(12, "59.99", 2)}}},
                          {"promo_codes", {{"SPRING", 20}}}});
  open(germany());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->trialCard().isEmpty(); }, 30000));
  page->acceptInlineTrial();
  ASSERT_TRUE(page->trial().formTrialOn());
  page->promoField()->typed("SPRING");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (page->validPromo()) return true;
        if (page->promoField()->applyEnabled()) page->promoField()->tapApply();
        return false;
      },
      30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->trial().formTrialOn(); }, 30000))
      << "the code's discount replaces the trial";
  EXPECT_TRUE(page->autoRenew());
  // Counts the choices the page made for the user, told apart by the "auto" field.
  const auto automatic = [&] {
    int n = 0;
    for (const auto& [name, props] : analytics)
      if (name == "promo_trial_choice" && props.value("auto", false)) ++n;
    return n;
  };
  EXPECT_EQ(automatic(), 1);

  // The user may take the trial back; that choice is the user's, not automatic.
  page->choosePromoOrTrial(true);
  EXPECT_TRUE(page->trial().formTrialOn());
  EXPECT_EQ(automatic(), 1);
}

TEST_F(SubscriptionPage, ACodeThatFailsAfterTheDiscountWasChosenOffersTheCartsOtherCodes) {
  // Three offers, of which one is usable: the first has a blank code, and the second is the code
  // typed below in another letter case.
  backend_->patchAccount(
      {{"trial_offers", {{"default", trialOfferJson(12, "59.99", 2)}}},
       {"promo_codes", {{"SPRING", 20}, {"SUMMER", 10}}},
       {"promo_offers", Json::array({{{"code", "  "}},
                                     {{"code", "bad"}, {"percent", 5}},
                                     {{"code", "SUMMER"}, {"name", "Summer sale"}}})}});
  open(germany());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->trialCard().isEmpty(); }, 30000));
  page->acceptInlineTrial();
  // Types a code and taps until the field has a result. An error counts as one too, so the caller
  // checks which it was. While the field is busy nothing is tapped.
  const auto applyTyped = [&](const char* code) {
    page->promoField()->typed(code);
    return QTest::qWaitFor(
        [&] {
          if (page->promoField()->busy()) return false;
          if (page->validPromo() || !page->promoField()->error().isEmpty()) return true;
          if (page->promoField()->applyEnabled()) page->promoField()->tapApply();
          return false;
        },
        30000);
  };
  ASSERT_TRUE(applyTyped("SPRING"));
  // The valid code makes the page choose the discount over the trial. This choice stays when the
  // next code fails.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->trial().promoTrialChosen(); }, 30000));
  EXPECT_TRUE(page->promoTrialChoice()["discount"].toMap()["chips"].toList().isEmpty())
      << "a quoted code needs no other";

  ASSERT_TRUE(applyTyped("BAD"));
  ASSERT_FALSE(page->validPromo());
  // The suggestions are loaded only after the failure, so they arrive later than the error.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->trial().promoChoiceShowsChips(); }, 30000));
  const QVariantMap discount = page->promoTrialChoice()["discount"].toMap();
  EXPECT_TRUE(discount["enabled"].toBool());
  EXPECT_EQ(discount["body"], tr("promo_choice_discount_suggested"));
  const QVariantList chips = discount["chips"].toList();
  ASSERT_EQ(chips.size(), 1) << "no empty code, nor the one typed in another letter case";
  EXPECT_EQ(chips[0].toMap()["key"], "promo-choice-offer-SUMMER");
  EXPECT_EQ(chips[0].toMap()["label"], QString::fromUtf8("Summer sale \u00B7 SUMMER"));

  // A suggestion is taken only while the field is free.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->promoFieldBusy(); }, 30000));
  ASSERT_TRUE(page->applyPromoSuggestion("SUMMER"));
  EXPECT_EQ(page->promoField()->text(), "SUMMER");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->validPromo().has_value(); }, 30000));
  EXPECT_EQ(page->validPromo()->code, "SUMMER");
  EXPECT_FALSE(page->trial().promoChoiceShowsChips());
  const auto applied = actionsNamed("promo_applied");
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied.back().value("kind", ""), "chip");

  // Another cart: the suggestions loaded for the old one no longer count.
  page->setWebQuantity(2);
  EXPECT_TRUE(page->trial().promoChoiceSuggestions().empty());
}

TEST_F(SubscriptionPage, TheQuantityWarnsOfASecondSharedSubscriptionAndATrialTooSmall) {
  backend_->patchAccount({{"trial_offers", {{"default", trialOfferJson(1, "9.99", 2)}}},
                          {"recurring", Json::array({{{"id", 41},
                                                      {"managed_by", "gateway"},
                                                      {"status", "active"},
                                                      {"vpn_tier", "shared"},
                                                      {"term_months", 1},
                                                      {"quantity", 3}}})}});
  auto in = germany();
  // This package sells a shared plan that renews, as the note about a second subscription needs
  // one.
  in.package = sharedPackage({{1, "10.00", "7.99"}});
  open(in);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->freeSlots().recurringLoaded(); }, 30000));
  EXPECT_EQ(page->sharedGatewayAnotherNote(), "") << "the personal tariff makes no shared one";
  // The note appears on the shared tariff in renewal mode only. Each of the two conditions is
  // taken away once in this case.
  page->setTariff(true);
  ASSERT_TRUE(page->autoRenew());
  EXPECT_EQ(page->sharedGatewayAnotherNote(),
            tr("shared_gateway_another_subscription", {{"id", "41"}, {"quantity", "3"}}));
  page->chooseOneTime();
  EXPECT_EQ(page->sharedGatewayAnotherNote(), "") << "paying once makes no subscription";

  backend_->patchAccount({{"recurring", Json::array()}});
  // The second half uses the shop's own package, and without a running subscription.
  open(germany());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->trialCard().isEmpty(); }, 30000));
  // The offer covers two, so the note begins at 3 and names both numbers.
  const struct {
    int quantity;
    const char* note;  // "" : none
  } cases[] = {{2, ""}, {3, "3"}, {5, "5"}};
  for (const auto& c : cases) {
    page->setWebQuantity(c.quantity);
    const QString want =
        *c.note ? tr("purchase_trial_quantity_note", {{"max", "2"}, {"quantity", c.note}})
                : QString();
    EXPECT_EQ(page->trialQuantityNote(), want) << c.quantity;
  }
  page->chooseOneTime();
  EXPECT_EQ(page->trialQuantityNote(), "") << "one payment covers one VPN";
}

TEST_F(SubscriptionPage, TheLatestReQuoteOfTheAcceptedTrialWinsAndALateOrSlowOneIsDropped) {
  // The open questions by term, each with a completer, so that a case can answer them late and in
  // any order.
  std::map<int, std::vector<std::shared_ptr<async::Completer<std::optional<TrialOffer>>>>> asked;
  trialLoader = [&](std::optional<int> months) -> async::Task<std::optional<TrialOffer>> {
    // The page's first offer is answered at once; only the questions for a certain term are held
    // open.
    if (!months)
      co_return TrialOffer{*models::GatewayTrialOffer::fromJson(trialOfferJson(12, "59.99", 2)),
                           "DE"};
    auto done = async::Completer<std::optional<TrialOffer>>::create();
    asked[*months].push_back(done);
    co_return co_await *done;
  };
  const auto answer = [](int months, const char* price) {
    return std::optional(
        TrialOffer{*models::GatewayTrialOffer::fromJson(trialOfferJson(months, price, 2)), "DE"});
  };
  for (const bool olderFirst : {true, false}) {
    SCOPED_TRACE(olderFirst ? "the older answer first" : "the newer answer first");
    asked.clear();
    open(germany());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->trialCard().isEmpty(); }, 30000));
    page->acceptInlineTrial();
    ASSERT_TRUE(page->trial().inlineTrialInForm());
    // Two changes of plan one after the other leave two questions open. Only the second belongs to
    // the plan that is selected now.
    page->selectPlan("de-3m");
    page->selectPlan("de-12m");
    ASSERT_EQ(asked[3].size(), 1u);
    ASSERT_EQ(asked[12].size(), 1u);
    if (olderFirst) {
      asked[3][0]->complete(answer(3, "19.99"));
      // Lets the page handle the first answer completely before the other arrives.
      QTest::qWait(0);
      asked[12][0]->complete(answer(12, "49.99"));
    } else {
      asked[12][0]->complete(answer(12, "49.99"));
      QTest::qWait(0);
      asked[3][0]->complete(answer(3, "19.99"));
    }
    // Both orders have to end with the price for twelve months. A page that took the last answer
    // to arrive would show 19.99 in the second pass.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page->trial().acceptedTrialOffer()->offer.price == "49.99"; }, 30000));
    QTest::qWait(0);
    EXPECT_EQ(page->trial().acceptedTrialOffer()->offer.months, 12)
        << "priced for the term the user is on";
  }

  // No answer within 6 s keeps the offer; so does an answer after the trial was left.
  page->selectPlan("de-6m");
  ASSERT_EQ(asked[6].size(), 1u);
  // Ends the wait for the new price. The answer after it comes too late and must not change the
  // accepted offer.
  clock->advance(6s);
  asked[6][0]->complete(answer(6, "29.99"));
  QTest::qWait(0);
  EXPECT_EQ(page->trial().acceptedTrialOffer()->offer.months, 12);
  page->selectPlan("de-1m");
  // The trial is left while its question is still open; the answer must not bring it back.
  page->leaveInlineTrial();
  asked[1][0]->complete(answer(1, "5.99"));
  QTest::qWait(0);
  EXPECT_EQ(page->trial().acceptedTrialOffer(), nullptr);
}

TEST_F(SubscriptionPage, ATrialCheckoutContextDecidesTheEntryAndPrefersTheTrial) {
  backend_->patchAccount({{"trial_offers", {{"default", trialOfferJson(12, "59.99", 2)}}}});
  // With two locations the trial is allowed only when the context calls them a pair. A context
  // that prefers the trial has it accepted without a press.
  const struct {
    const char* name;
    bool context;
    bool pair;
    bool prefer;
    int locations;
    bool allowed;
    bool acceptedAtStart;
  } cases[] = {
      {"no context, one location", false, false, false, 1, true, false},
      {"no context, two locations", false, false, false, 2, false, false},
      {"a pair of two", true, true, false, 2, true, false},
      {"two that are no pair", true, false, false, 2, false, false},
      {"a context that prefers the trial", true, false, true, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = germany();
    for (int i = 0; i < c.locations; ++i) in.locations.push_back({"fra", "7"});
    if (c.context) {
      in.nopayCheckout = std::make_shared<NopayCheckoutContext>();
      in.nopayCheckout->pair = c.pair;
      in.nopayCheckout->preferTrial = c.prefer;
    }
    open(in);
    EXPECT_EQ(page->trial().inlineTrialAllowedByEntry(), c.allowed);
    if (c.allowed) {
      // The offer loads in the background, so it is awaited only where one may appear.
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return page->trial().inlineTrialOffer() != nullptr; }, 30000));
    }
    EXPECT_EQ(page->trial().acceptedTrialOffer() != nullptr, c.acceptedAtStart);
    EXPECT_EQ(page->promoShown(), !c.pair && c.locations < 2) << "a pair's order takes no code";
  }
}

// --- the gateway trial checkout of a page opened for a trial

TrialOffer trialOfferOf(int months, const char* price, int maxQuantity, QString country = "DE") {
  // Turns the scripted answer into the object that a page can be opened with. The country goes
  // along, as the offer belongs to it.
  return {*models::GatewayTrialOffer::fromJson(trialOfferJson(months, price, maxQuantity)),
          std::move(country)};
}

TEST_F(SubscriptionPage, APageOpenedForATrialShowsItsCheckoutWithinTheOffersQuantity) {
  auto in = germany();
  in.trialOffer = trialOfferOf(12, "59.99", 2);
  open(in);
  ASSERT_EQ(page->view(), "trial");
  // Five are asked for and the offer allows two, so the checkout shows 2 and a price of 2 × 7.99 =
  // 15.98.
  page->setWebQuantity(5);
  page->trialCheckoutBuilt();
  QVariantMap view = page->trialCheckout();
  EXPECT_EQ(view["quantity"], tr("trial_checkout_quantity", {{"quantity", "2"}}));
  // No term picked: the month's plan, for the two the offer allows.
  EXPECT_TRUE(view["then"].toString().contains("15.98 USD"))
      << view["then"].toString().toStdString();
  EXPECT_EQ(view["title"], tr("trial_welcome_checkout_title"));
  EXPECT_TRUE(view["tabsShown"].toBool()) << "the shop's package sells the shared tier";
  EXPECT_FALSE(view["backLeavesTrial"].toBool());
  ASSERT_TRUE(view["canConfirm"].toBool());

  // The server refuses the trial: the page sells the plans instead, in its form.
  backend_->patchAccount({{"order_refusals", Json::array({"trial"})}});
  // The refusal changes the view: the offer is given up and the same page continues as the
  // ordinary form.
  page->confirmGatewayTrial();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !orders().empty() && !page->busy(); }, 30000));
  const std::string body = orders()[0]["body"];
  for (const char* part : {R"("purchase_intent":"trial")", R"("subscribe":true)", R"("trial":true)",
                           R"("quantity":2)", R"("pricing_id":"de-1m")"})
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
  EXPECT_EQ(page->view(), "form");
  EXPECT_TRUE(page->trialCheckout().isEmpty());
}

TEST_F(SubscriptionPage, TheTrialCheckoutTakesTheFirstMethodOnceAndKeepsTheUsersPick) {
  accountInfo({{"checkout_country", "RU"}});
  auto in = germany();
  in.trialOffer = trialOfferOf(12, "59.99", 2, "RU");
  open(in);
  ASSERT_EQ(page->view(), "trial");
  // The order depends on the country, so the expected methods are taken from the page.
  const WebMethods methods = page->webMethods();
  ASSERT_GE(methods.size(), 2u);
  // Stands for the view being built on screen. It may happen again at any time, so the
  // preselection must be made once only.
  page->trialCheckoutBuilt();
  EXPECT_EQ(page->method(), methods.front().id);
  page->pickMethod(methods[1].id);
  page->trialCheckoutBuilt();
  EXPECT_EQ(page->method(), methods[1].id) << "a later build keeps the pick";
  EXPECT_EQ(page->trialCheckout()["body"],
            tr("trial_welcome_method_body", {{"days", "7"},
                                             {"date", "2027-03-05"},
                                             {"method", page->trial().selectedWebMethodLabel()}}));
}

TEST_F(SubscriptionPage, ATrialCheckoutWithoutAPlanCannotStartAndShowsTheOffersOwnRenewal) {
  auto in = germany();
  in.package = sharedPackage({});
  in.trialOffer = trialOfferOf(12, "59.99", 2);
  // The offer is known, but there is no plan to order it with.
  open(in);
  ASSERT_EQ(page->view(), "trial") << "the trial comes before the website view";
  const QVariantMap view = page->trialCheckout();
  EXPECT_FALSE(view["canConfirm"].toBool());
  EXPECT_EQ(view["then"], trialRenewalText(*in.trialOffer));
  EXPECT_FALSE(view["tabsShown"].toBool()) << "no shared quote sells here";
}

TEST_F(SubscriptionPage, TheSharedTierOfATrialOrOfATrialsSharedExitFollowsThatOffer) {
  // Quotes without any word about trials; the shop's own package has quotes that allow one.
  const auto noTrialQuotes = sharedPackage({{1, "10.00", "7.99"}, {12, "60.00", "48.00"}});
  const auto twoSeats = sharedPackage({{1, "10.00", "7.99", "USD", true, true, 2}});
  const auto exitOnSale = sharedPackage({{1, "10.00", "7.99", "USD", true, true, 1}});
  const auto exitNotOnSale = sharedPackage({{1, "10.00", "7.99", "USD", false}});
  const struct {
    // Three places do not fit into two seats. A shared exit package on sale makes the tier
    // selectable all the same; one that is not on sale does not help.
    const char* name;
    std::optional<models::VpnPackage> package;  // none: the shop's, whose quotes allow the trial
    bool trial;
    int locations;
    std::optional<models::VpnPackage> sharedExit;
    bool selectable;
  } cases[] = {
      {"a trial whose quote allows it", std::nullopt, true, 1, std::nullopt, true},
      {"a trial whose quotes sell no trial", noTrialQuotes, true, 1, std::nullopt, false},
      {"three places, two seats", twoSeats, false, 3, std::nullopt, false},
      {"three places, a shared exit on sale", twoSeats, false, 3, exitOnSale, true},
      {"three places, a shared exit not on sale", twoSeats, false, 3, exitNotOnSale, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = germany();
    in.package = c.package;
    if (c.trial) in.trialOffer = trialOfferOf(12, "59.99", 2);
    for (int i = 0; i < c.locations; ++i) in.locations.push_back({"fra", "7"});
    if (c.sharedExit) {
      in.nopayCheckout = std::make_shared<NopayCheckoutContext>();
      // Marks the locations as a pair, as only such a checkout carries an exit package of its own
      // here.
      in.nopayCheckout->pair = true;
      in.nopayCheckout->sharedExitPackage = c.sharedExit;
    }
    open(in);
    EXPECT_EQ(page->sharedSelectable(), c.selectable);
    if (c.trial) {
      EXPECT_EQ(page->trialCheckout()["tabsShown"].toBool(), c.selectable);
    }
  }
}

TEST_F(SubscriptionPage, APageAskedForATrialLoadsTheOfferAtItsStart) {
  int loads = 0;
  // Captured by reference, so clearing it below makes the loader answer with nothing for the next
  // page.
  std::optional<TrialOffer> offer = trialOfferOf(12, "59.99", 2);
  trialLoader = [&](std::optional<int> months) -> async::Task<std::optional<TrialOffer>> {
    ++loads;
    EXPECT_EQ(months, std::nullopt);
    co_return offer;
  };
  auto in = germany();
  // The page is told to get the offer itself and gets none from its opener.
  in.trialOfferRequested = true;
  open(in);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(page->view(), "trial");
  EXPECT_EQ(page->trial().inlineTrialOffer(), nullptr)
      << "no inline card beside the trial checkout";

  // No offer for the account: the plain form.
  offer.reset();
  open(in);
  EXPECT_EQ(page->view(), "form");
}

// --- the free tariff

Json freeCapabilitiesJson(bool preOffer) {
  // What the server says about the free tier. The recommended route leads from city 12 to city 31,
  // and DE is the country with rules for domestic sites. The flag at the end switches the offer
  // before connecting.
  return {{"available", true},
          {"limits", {{"rate_mbps", 10}, {"max_clients", 1}, {"devices", 1}, {"period_days", 30}}},
          {"recommended_country_code", "DE"},
          {"recommended_entry_city_id", 12},
          {"recommended_exit_city_id", 31},
          {"domestic_profiles", Json::array({{{"rules_version", "1"},
                                              {"country_code", "DE"},
                                              {"domains", Json::array({"example.de"})}}})},
          {"ui_policy", {{"pre_connect_offer_enabled", preOffer}}}};
}
// An available location; the cases care for its id and its country.
Json freeCity(int id, const char* label, const char* country) {
  return {{"city_id", id}, {"label", label}, {"country_code", country}, {"available", true}};
}

TEST_F(SubscriptionPage, AFreeOrderWithoutSeatsOrSignInAsksNothingOfTheServer) {
  backend_->patchAccount({{"answers", {{"free-vpn/capabilities", freeCapabilitiesJson(false)}}},
                          {"free_vpn",
                           {{"locations", Json::array({freeCity(11, "ber-01", "DE"),
                                                       freeCity(12, "fra-01", "DE")})}}}});
  auto in = germany();
  // Makes the free choice available on the page; without it the tab has nothing to select.
  in.freeChoiceAvailable = true;
  open(in);
  page->selectFreeTariff();
  // Locations and capabilities come in separate answers, so both the list and the end of the
  // loading are awaited.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return !page->freeTier().freeLocations().empty() && !page->freeTab()["loading"].toBool();
      },
      30000));
  EXPECT_TRUE(page->freeTier().freeNoSeats()) << "every location is at home";
  EXPECT_TRUE(page->freeTab()["noSeats"].toBool());
  // Asked to connect all the same. The problem is found on the page and the connect port stays
  // unused.
  waitFor(page->freeTier().submitFreeOrderTask());
  EXPECT_EQ(page->freeTier().freeProblem()->reason, "free_no_seats");
  EXPECT_TRUE(freeConnects.empty());

  // Signed out: the sign-in problem, and not one request of the free tier.
  backend_->clearLog();
  services::MyAPI::accessToken.reset();
  // Opened again after the token was removed, with the log emptied before, so any request of the
  // free tier would be seen.
  open(in);
  page->selectFreeTariff();
  waitFor(page->freeTier().submitFreeOrderTask());
  ASSERT_TRUE(page->freeTier().freeProblem());
  EXPECT_EQ(page->freeTier().freeProblem()->reason, "free_sign_in_required");
  EXPECT_EQ(page->freeTier().freeProblemText(), tr("free_error_free_sign_in_required"));
  for (const auto& e : backend_->log())
    EXPECT_EQ(e["path"].get<std::string>().find("/free-vpn/"), std::string::npos);
  tolvan::testing::ApiBaseOverride::signIn(backend_->session());
}

TEST_F(SubscriptionPage, TheRecommendedFreeRouteConnectsAfterTheOfferOnceAndMayTakeTheSessionOver) {
  // One location in DE and one outside it, which are the recommended pair, so a route can be made
  // this time.
  backend_->patchAccount({{"answers", {{"free-vpn/capabilities", freeCapabilitiesJson(true)}}},
                          {"free_vpn",
                           {{"locations", Json::array({freeCity(12, "fra-01", "DE"),
                                                       freeCity(31, "hel-01", "FI")})}}}});
  auto in = germany();
  in.freeChoiceAvailable = true;
  open(in);
  std::vector<bool> closed;
  QObject::connect(page.get(), &SubscriptionPageState::closeRequested,
                   [&closed](bool result) { closed.push_back(result); });
  page->selectFreeTariff();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return !page->freeTier().freeLocations().empty() && !page->freeTab()["loading"].toBool();
      },
      30000));
  EXPECT_EQ(page->freeTier().freeSelection(), (std::vector<long long>{12, 31}))
      << "a DE entry, an FI exit";
  EXPECT_TRUE(page->freeTab()["routeText"].toString().contains("→"))
      << page->freeTab()["routeText"].toString().toStdString();
  EXPECT_FALSE(page->freeTier().freeNoSeats());
  const QVariantMap limits = page->freeTab()["limits"].toMap();
  EXPECT_EQ(limits["rate_mbps"].toInt(), 10) << "the tab's subtitle and chips read the limits";
  EXPECT_EQ(limits["max_clients"].toInt(), 1);

  // Two outcomes in a row: the first says that the session runs on another device, the second
  // connects.
  services::FreeConnectOutcome elsewhere;
  elsewhere.error = services::FreeVpnError("free_session_other_device", QString());
  services::FreeConnectOutcome connected;
  connected.connected = true;
  freeOutcomes = {elsewhere, connected};
  // One answer to the offer is enough, as the second attempt must not ask again.
  preOfferAnswers = {QString("continue")};
  waitFor(page->freeTier().submitFreeOrderTask());
  EXPECT_EQ(preOffers, 1);
  ASSERT_EQ(freeConnects.size(), 1u);
  EXPECT_EQ(freeConnects[0].first, (std::vector<long long>{12, 31}));
  EXPECT_FALSE(freeConnects[0].second);
  ASSERT_TRUE(page->freeTier().freeProblem());
  EXPECT_EQ(page->freeTier().freeProblem()->reason, "free_session_other_device");
  EXPECT_TRUE(closed.empty());

  // Connecting here takes the session over; the offer is not shown a second time.
  waitFor(page->freeTier().submitFreeOrderTask(true));
  // The takeover is passed on to the connect, and its success closes the page with true.
  EXPECT_EQ(preOffers, 1);
  ASSERT_EQ(freeConnects.size(), 2u);
  EXPECT_TRUE(freeConnects[1].second);
  EXPECT_EQ(closed, (std::vector<bool>{true}));
}

// The store route over the in-memory store, with a shared one-time product of
// 3 months at 4.99 and the personal products of the store fixture.
class SubscriptionPageStoreRoute : public SubscriptionPageStore {
 protected:
  // Adds a shared product and a month's one to the store. The country has small letters and a
  // space on purpose, since it is to be cleaned before it is used.
  void SetUp() override {
    SubscriptionPageStore::SetUp();
    store->products.push_back(oneTime("app.tolvanvpn.shared.purchase.3months", 4.99));
    store->products.push_back(oneTime("app.tolvanvpn.purchase.month", 5.99));
    store->country = "us ";
  }
  // The scripted quote is taken back here, because the common SetUp does not reset it.
  void TearDown() override {
    backend_->patchAccount({{"store_quote", nullptr}});
    SubscriptionPageStore::TearDown();
  }
  // A plan whose id is made of term and period as written, so "3" and "Year" give "s-3Year". The
  // texts are not tidied, which lets a case try odd ones.
  static Json pricing(const char* term, const char* period, Json shared) {
    const std::string id = std::string("s-") + term + period;
    return {{"id", id},         {"pricing_id", id},    {"price", "20.00"}, {"currency", "USD"},
            {"term", term},     {"period", period},    {"shared_vpn", std::move(shared)}};
  }
  // A quote that the store named google_play may sell. Whether it also sells several at a time is
  // a flag of its own.
  static Json sharedOnPlay(bool playQuantity = false, int maxQuantity = 5) {
    return {{"price", "15.00"},
            {"currency", "USD"},
            {"available", true},
            {"max_quantity", maxQuantity},
            {"store_available_by_platform", {{"google_play", true}}},
            {"store_quantity_available_by_platform", {{"google_play", playQuantity}}}};
  }
  // Without plans of its own a case gets one month, three months and one year.
  SubscriptionPageState::Inputs storeInputs(std::vector<Json> plans = {}) {
    if (plans.empty())
      plans = {pricing("1", "month", sharedOnPlay()), pricing("3", "month", sharedOnPlay()),
               pricing("1", "year", sharedOnPlay())};
    auto in = germany();
    in.package = models::VpnPackage::fromJson(
        {{"id", "p7"}, {"location", "fra.probe.invalid"}, {"city_id", "fra"}, {"pricing", plans}});
    return in;
  }
  // The start itself takes the web route, so the store route is switched on afterwards.
  void openStore(SubscriptionPageState::Inputs in) {
    open(std::move(in));
    page->store().takeStoreRouteForTesting();
  }
  // The server's quote that matches the 4.99 product, expiring `secondsLeft` from now.
  void quoteAnswer(int secondsLeft = 600) {
    // The expiry is counted from the real time, not from the fixture's `now`. 499 minor units with
    // two digits are the 4.99 of the shared product.
    const QString expires =
        QDateTime::currentDateTimeUtc().addSecs(secondsLeft).toString(Qt::ISODate);
    backend_->patchAccount({{"store_quote",
                             {{"price_policy", "exact_third"},
                              {"basis_currency", "USD"},
                              {"amount_minor", 499},
                              {"currency_minor_digits", 2},
                              {"purchase_kind", "one_time"},
                              {"offer_id", ""},
                              {"trial", false},
                              {"quantity", 1},
                              {"expires_at", expires.toStdString()}}}});
  }
  // The quote requests as logged, including those whose answer is dropped later.
  std::vector<Json> quoteRequests() {
    std::vector<Json> out;
    for (const auto& e : backend_->log())
      if (e["path"] == "/shared-vpn/store-quotes") out.push_back(e);
    return out;
  }
  QStringList productIds() {
    QStringList out;
    for (const auto& p : page->store().products()) out << p.id;
    return out;
  }
  // Quotes are kept under the product id and the offer id with "|" between them; a one-time
  // product has no offer id, so the key ends there.
  static constexpr const char* kSharedKey = "app.tolvanvpn.shared.purchase.3months|";
};

TEST_F(SubscriptionPageStoreRoute, TheWebRouteAsksNoQuoteAndAnEmptyCatalogueOffersNothing) {
  open(storeInputs());
  ASSERT_TRUE(page->store().webCheckoutRoute()) << "the start takes the web route";
  // The refresh counts as an attempt but ends without a request, because quotes of the store are
  // of no use on the web route.
  waitFor(page->store().refreshSharedNativeQuotes());
  EXPECT_EQ(page->store().sharedQuoteAttempt(), 1);
  EXPECT_TRUE(quoteRequests().empty());
  EXPECT_TRUE(page->store().sharedQuotes().empty());
  EXPECT_FALSE(page->store().sharedQuotesLoading());
  EXPECT_FALSE(page->store().sharedQuoteTimerSet());
  EXPECT_TRUE(page->sharedSelectable()) << "the web route sells the shared tier by its quotes";

  // This platform's store: no catalogue, so no product and no selection.
  page->store().takeStoreRouteForTesting();
  // No store was installed, so both modes have to come up empty, without a selection left over.
  for (const bool autoRenew : {true, false}) {
    page->store().setStoreAutoRenew(autoRenew);
    EXPECT_TRUE(page->store().products().empty());
    EXPECT_FALSE(page->store().selectedProductId());
    EXPECT_FALSE(page->store().selectedOffer());
  }
  EXPECT_FALSE(page->sharedSelectable()) << "the store sells no shared product";
}

TEST_F(SubscriptionPageStoreRoute, TheCatalogueOffersTheModesProductsByTermAndKeepsATouchedChoice) {
  // Two subscriptions, one of them with "trial" in its id; the plain one is expected to be
  // selected in subscription mode.
  for (const char* id : {"app.tolvanvpn.subscription.month", "app.tolvanvpn.subscription.trial.month"}) {
    sys::StoreProduct sub = oneTime(id, 4.99);
    sub.subscriptionOffers.push_back(
        {"base", std::nullopt, "tok", false, {{0, "P1M", "4.99 USD", 4'990'000}}});
    sub.subscriptionIndex = 0;
    store->products.push_back(sub);
  }
  useStore();
  openStore(storeInputs());
  page->store().setStoreAutoRenew(false);
  EXPECT_EQ(productIds(), (QStringList{"app.tolvanvpn.purchase.month",
                                       "app.tolvanvpn.purchase.3months",
                                       "app.tolvanvpn.purchase.6months"}))
      << "the personal one-time products, by term; no shared product on the personal tariff";
  EXPECT_EQ(page->store().selectedProductId(), "app.tolvanvpn.purchase.month")
      << "no product of the default year: the first";
  EXPECT_EQ(page->store().selectionSummary().toStdString(),
            (utils::planDurationLabel(1) + " · " + tr("one_time_purchase")).toStdString());
  EXPECT_EQ(page->store().selectionAmount(), (std::pair<QString, QString>{"5.99 USD", ""}));

  auto in = storeInputs();
  // The term to open with decides the selection only as long as the user has not chosen.
  in.initialTermMonths = 3;
  openStore(in);
  page->store().setStoreAutoRenew(false);
  EXPECT_EQ(page->store().selectedProductId(), "app.tolvanvpn.purchase.3months");

  // A choice the user made stays when the products are chosen again.
  page->store().selectStoreProduct("app.tolvanvpn.purchase.6months");
  // Works out the products again, as happens after a change in the catalogue.
  page->store().getProducts();
  EXPECT_EQ(page->store().selectedProductId(), "app.tolvanvpn.purchase.6months");

  // Subscription mode offers the subscriptions only.
  page->store().setStoreAutoRenew(true);
  ASSERT_FALSE(page->store().products().empty());
  EXPECT_FALSE(productIds().contains("app.tolvanvpn.purchase.6months"));
  EXPECT_EQ(page->store().selectedProductId(), "app.tolvanvpn.subscription.month");
  EXPECT_EQ(page->store().selectionAmount(),
            (std::pair<QString, QString>{"4.99 USD", tr("store_period_month")}));
}

TEST_F(SubscriptionPageStoreRoute, AStoreBoughtSharedPlanIsTheUpgradeSourceAndRefusesTheTrial) {
  // Lets the quote allow a trial, so that a refusal below can only come from the plan bought in
  // the store.
  Json trial = sharedOnPlay();
  trial["trial_available"] = true;
  auto in = storeInputs({pricing("1", "year", trial)});
  in.trialOffer = trialOfferOf(12, "59.99", 2);
  open(in);
  auto& cache = services::ActiveServicesCacheService::instance();
  // The saved list is kept, so that it can be put back and the checks repeated without the store's
  // plan.
  const std::vector<models::ActiveService> before = cache.saved();
  // One shared service billed through a store. It is written to the cache, where the page looks
  // for the source of an upgrade.
  waitFor(cache.save({*models::ActiveService::fromJson(
      {{"id", "s-9"}, {"vpn_tier", "shared"}, {"billing_mode", "subscription_apple"},
       {"protocols", Json::array({{{"id", "wireguard"}, {"name", "wireguard"}}})}})}));
  EXPECT_FALSE(page->store().sharedUpgradeFrom()) << "the web route has no store-bought source";
  EXPECT_TRUE(page->store().sharedTrialAllowedFor(12));
  page->store().takeStoreRouteForTesting();
  EXPECT_EQ(page->store().sharedUpgradeFrom(), 1) << "one shared service the store bills";
  EXPECT_FALSE(page->store().sharedTrialAllowedFor(12))
      << "no trial over a plan bought in the store";
  EXPECT_FALSE(page->store().sharedTrialAllowedFor(3)) << "no quote for the term";
  // With the earlier list back, both the upgrade source and the refusal have to disappear on the
  // same page.
  waitFor(cache.save(before));
  EXPECT_FALSE(page->store().sharedUpgradeFrom());
  EXPECT_TRUE(page->store().sharedTrialAllowedFor(12));
}

TEST_F(SubscriptionPageStoreRoute, SeveralPlacesTakeTheStoresSharedTierOnlyWhereItSellsQuantities) {
  // There are three places. On the web the maximum alone decides; the store also needs the flag
  // that it sells quantities.
  const struct {
    const char* name;
    bool playQuantity;
    int maxQuantity;
    bool web;
    bool store;
  } cases[] = {
      {"the quantity flag and room for three", true, 3, true, true},
      {"no quantity flag for the store", false, 5, true, false},
      {"room for two", true, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = storeInputs({pricing("3", "month", sharedOnPlay(c.playQuantity, c.maxQuantity))});
    in.locations = {{"fra", "7"}, {"ber", "7"}, {"muc", "7"}};
    open(in);
    EXPECT_EQ(page->tariff().sharedContextAllowed(), c.web) << "web route";
    page->store().takeStoreRouteForTesting();
    EXPECT_EQ(page->tariff().sharedContextAllowed(), c.store) << "store route";
  }
}

TEST_F(SubscriptionPageStoreRoute, TermsAreReadDifferentlyByTheQuoteAndThePricingLookups) {
  // The first plan has an unavailable quote and the same odd term as the second, so the lookup has
  // to pass over it and find the maximum of 7.
  Json off = sharedOnPlay();
  off["available"] = false;
  openStore(storeInputs({pricing("abc", "Years", off), pricing("abc", "Years", sharedOnPlay(true, 7)),
                         pricing("3", "Year", sharedOnPlay())}));
  struct Case {
    int months;
    std::optional<std::int64_t> quoteMax;  // none: no quote
    const char* pricingId;
  };
  // "abc" of "Years" is one year for the quote, hence 12, but 0 for the pricing. "3" of "Year" is
  // 36 months for the quote and stays 3 for the pricing, as the capital letter does not match
  // there.
  for (const Case& c : {Case{12, 7, ""}, Case{36, 5, ""}, Case{1, std::nullopt, ""},
                        Case{0, std::nullopt, "s-abcYears"}, Case{3, std::nullopt, "s-3Year"}}) {
    SCOPED_TRACE(c.months);
    const auto quote = page->store().sharedQuoteFor(c.months);
    EXPECT_EQ(quote ? std::optional(quote->maxQuantity) : std::nullopt, c.quoteMax)
        << "a term that is no number is 1, any period from \"year\" on multiplies, an "
           "unavailable quote is skipped";
    EXPECT_EQ(page->store().pricingIdForDuration(c.months).toStdString(), c.pricingId)
        << "the pricing lookup reads such a term as 0 and only the exact \"year\"";
  }
}

TEST_F(SubscriptionPageStoreRoute, QuotesOpenTheSharedStoreProductForTheirStorefrontOnly) {
  useStore();
  // The answer fits the store's price of 4.99; a shared product is sold only while such a quote
  // backs it.
  quoteAnswer();
  openStore(storeInputs());
  EXPECT_FALSE(page->sharedSelectable()) << "no quote yet: the store product does not match";
  // Reads the storefront, asks a quote for the shared offer and starts the timer for the next
  // check.
  waitFor(page->store().refreshSharedNativeQuotes());
  EXPECT_EQ(page->store().sharedQuoteStorefront(), "US")
      << "the storefront trimmed and upper-cased";
  ASSERT_EQ(page->store().sharedQuotes().count(kSharedKey), 1u);
  const auto asked = quoteRequests();
  ASSERT_EQ(asked.size(), 1u) << "one shared offer is loaded";
  EXPECT_NE(asked[0]["target"].get<std::string>().find("provider=google_play"), std::string::npos)
      << asked[0].dump();
  EXPECT_TRUE(page->store().sharedQuoteTimerSet());
  EXPECT_FALSE(page->store().sharedQuotesLoading());

  ASSERT_TRUE(page->sharedSelectable());
  page->setTariff(true);
  ASSERT_TRUE(page->sharedTariff());
  // The shared product is a one-time one, so it shows only with renewal off.
  page->store().setStoreAutoRenew(false);
  EXPECT_EQ(productIds(), QStringList{"app.tolvanvpn.shared.purchase.3months"});
  EXPECT_EQ(page->store().selectedProductId(), "app.tolvanvpn.shared.purchase.3months");
  ASSERT_TRUE(page->store().selectedOffer());
  EXPECT_EQ(
      page->store().selectionSummary().toStdString(),
      ("SHARED · " + utils::planDurationLabel(3) + " · " + tr("one_time_purchase")).toStdString());

  // Another storefront: the US quote does not survive, and the FR answer is stored.
  store->country = "FR";
  waitFor(page->store().refreshSharedNativeQuotes());
  EXPECT_EQ(page->store().sharedQuoteStorefront(), "FR");
  ASSERT_EQ(page->store().sharedQuotes().count(kSharedKey), 1u);
  EXPECT_EQ(page->store().sharedQuotes().at(kSharedKey).territory, "FR");

  // An answer that echoes another storefront is dropped, unless it says unavailable.
  const std::string frQuote = page->store().sharedQuotes().at(kSharedKey).quoteId;
  // The country in the answer now differs from the storefront that was asked for.
  backend_->patchAccount({{"store_quote", {{"territory", "DE"}}}});
  waitFor(page->store().refreshSharedNativeQuotes());
  ASSERT_EQ(page->store().sharedQuotes().count(kSharedKey), 1u);
  EXPECT_EQ(page->store().sharedQuotes().at(kSharedKey).quoteId, frQuote) << "the FR quote stays";
  backend_->patchAccount({{"store_quote", {{"territory", "DE"}, {"available", false}}}});
  waitFor(page->store().refreshSharedNativeQuotes());
  ASSERT_EQ(page->store().sharedQuotes().count(kSharedKey), 1u);
  EXPECT_FALSE(page->store().sharedQuotes().at(kSharedKey).available);
  page->store().getProducts();
  EXPECT_TRUE(page->store().products().empty()) << "an unavailable quote sells nothing";

  // A malformed storefront empties the quotes and sets no timer.
  quoteAnswer();
  waitFor(page->store().refreshSharedNativeQuotes());
  ASSERT_FALSE(page->store().sharedQuotes().empty());
  // Three letters are no storefront code. Without a storefront no quote can be trusted to fit, so
  // all are dropped.
  store->country = "USA";
  waitFor(page->store().refreshSharedNativeQuotes());
  EXPECT_TRUE(page->store().sharedQuotes().empty());
  EXPECT_FALSE(page->store().sharedQuoteStorefront());
  EXPECT_FALSE(page->store().sharedQuoteTimerSet());
}

TEST_F(SubscriptionPageStoreRoute, OnlyTheLatestOfTwoRefreshesPublishes) {
  useStore();
  quoteAnswer();
  openStore(storeInputs());
  // The first refresh's quote answers late.
  backend_->fault({{"route", "GET /shared-vpn/store-quotes"}, {"mode", "stall"},
                   {"delay_ms", 1500}, {"times", 1}});
  // Not awaited, so that a second refresh can overtake it.
  auto first = page->store().refreshSharedNativeQuotes();
  ASSERT_TRUE(QTest::qWaitFor([&] { return quoteRequests().size() == 1; }, 30000));
  EXPECT_TRUE(page->store().sharedQuotesLoading());
  // The second refresh finishes while the first still waits for its stalled answer.
  waitFor(page->store().refreshSharedNativeQuotes());
  EXPECT_EQ(page->store().sharedQuoteAttempt(), 2);
  EXPECT_FALSE(page->store().sharedQuotesLoading()) << "cleared by the second";
  ASSERT_EQ(page->store().sharedQuotes().count(kSharedKey), 1u);
  // Compared by id, since a late answer for the same product would replace the quote under the
  // same key.
  const std::string published = page->store().sharedQuotes().at(kSharedKey).quoteId;
  waitFor(std::move(first));
  EXPECT_EQ(quoteRequests().size(), 2u);
  EXPECT_EQ(page->store().sharedQuotes().at(kSharedKey).quoteId, published)
      << "the overtaken refresh's answer is dropped";
  EXPECT_FALSE(page->store().sharedQuotesLoading());
}

TEST_F(SubscriptionPageStoreRoute, TheQuotesAreCheckedAgainAMinuteBeforeTheyExpireAndNeverSooner) {
  useStore();
  // With 600 seconds left a minute before the end is at 540, so 538 pass quietly and 4 more start
  // the check. With 70 left that would be at 10, but the check does not come within 14 seconds,
  // only by 18.
  struct Case {
    int secondsLeft;
    std::chrono::seconds quiet;  // the wait that passes without a refresh
  };
  for (const Case& c : {Case{70, 14s}, Case{600, 538s}}) {
    SCOPED_TRACE(c.secondsLeft);
    quoteAnswer(c.secondsLeft);
    openStore(storeInputs());
    waitFor(page->store().refreshSharedNativeQuotes());
    ASSERT_TRUE(page->store().sharedQuoteTimerSet());
    page->setTariff(true);  // the re-check runs on the shared tariff
    ASSERT_TRUE(page->sharedTariff());
    // The check is seen by the attempt counter, which rises as soon as a refresh starts.
    const int attempts = page->store().sharedQuoteAttempt();
    clock->advance(c.quiet);
    EXPECT_EQ(page->store().sharedQuoteAttempt(), attempts);
    clock->advance(4s);
    EXPECT_EQ(page->store().sharedQuoteAttempt(), attempts + 1);
    // The new answer has to be in before the timer is looked at again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->store().sharedQuotesLoading(); }, 30000));
    EXPECT_TRUE(page->store().sharedQuoteTimerSet()) << "the new quotes set the next re-check";
  }
}

TEST_F(SubscriptionPageStoreRoute, TheOneTimeCountFollowsThePlacesAndTheLargestOfferedQuantity) {
  // Adds offers for 2 to 5 units of the three-month term; together with the plain product that
  // makes one for each count up to 5.
  for (int n = 2; n <= 5; ++n)
    store->products.push_back(oneTime(
        ("app.tolvanvpn.purchase.qty" + std::to_string(n) + ".3months").c_str(), 19.99 * n));
  useStore();
  auto in = storeInputs();
  in.locations = {{"fra", "7"}, {"ber", "7"}, {"muc", "7"}};
  // An upgrade takes the stepper away, so the number of places gives the count.
  in.initialUpgradeFromQuantity = 1;
  openStore(in);
  EXPECT_FALSE(page->store().oneTimeStepperAllowed());
  EXPECT_EQ(page->store().storeOneTimeCount(), 3) << "without the stepper, the places";
  openStore(storeInputs());
  EXPECT_TRUE(page->store().oneTimeStepperAllowed());
  EXPECT_EQ(page->store().storeOneTimeCount(), 1) << "no places: one";
  EXPECT_EQ(page->store().storeOneTimeMax(), 1) << "no product selected";
  page->store().setStoreAutoRenew(false);
  page->store().selectStoreProduct("app.tolvanvpn.purchase.3months");
  EXPECT_EQ(page->store().storeOneTimeMax(), 5) << "one-time offers for 1 to 5 units, none above";
}

TEST_F(SubscriptionPageStoreRoute, TheStoreBarLoadsTheAccountRetriesAFailureAndLabelsItsButton) {
  useStore();
  openStore(storeInputs());
  page->store().setStoreAutoRenew(false);
  // The start has read the account for its checkout country: the bar's own read fails.
  backend_->fault({{"route", "GET /account/info"},
                   {"mode", "status"},
                   {"status", 400},
                   {"body", {{"status", "error"}, {"message", "no account info"}}},
                   {"times", 1}});
  // The first look at the bar starts its load, which is why it is not ready yet.
  auto bar = page->store().storeActionBar();
  EXPECT_FALSE(bar.ready) << "loading";
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->store().storeActionBar().ready; }, 30000));
  bar = page->store().storeActionBar();
  ASSERT_TRUE(bar.failed);
  ASSERT_TRUE(bar.note && bar.note->notice);
  EXPECT_EQ(bar.note->notice->reason, "subscription_account_load_failed");
  EXPECT_FALSE(bar.note->notice->text.isEmpty()) << "the failure's message";
  // Copied, because the bar is built anew on each call and the old ticket is needed after the
  // retry.
  const auto failure = *bar.note->notice;
  EXPECT_TRUE(page->store().noticeCurrent(failure.ticket, failure.current));

  // A retry takes a new ticket. Whatever still carries the old one is from then on out of date,
  // the failure's notice as well as the bar itself.
  page->store().storeBarRetry();
  EXPECT_NE(page->store().accountInfoTicket(), failure.ticket);
  EXPECT_FALSE(page->store().noticeCurrent(failure.ticket, failure.current))
      << "the old failure is no longer reported";
  page->store().storeBarBuy(bar);  // a bar of the replaced load buys nothing
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->store().storeActionBar().ready; }, 30000));
  // The scripted failure held for one request, so the second load succeeds.
  bar = page->store().storeActionBar();
  ASSERT_FALSE(bar.failed);
  EXPECT_EQ(bar.primaryLabel, tr("pay"));
  EXPECT_TRUE(bar.primaryEnabled);
  EXPECT_EQ(bar.price, "5.99 USD");
  EXPECT_FALSE(bar.note) << "no notice and no refusal";
  EXPECT_TRUE(store->consumableBuys.empty());
  EXPECT_TRUE(orders().empty());

  // In renewal mode the button keeps a label but is not enabled, as it only starts one-time
  // purchases.
  page->store().setStoreAutoRenew(true);
  bar = page->store().storeActionBar();
  EXPECT_EQ(bar.primaryLabel, tr("store_subscribe"));
  EXPECT_FALSE(bar.primaryEnabled) << "a subscription has no action on this button";

  // A notice becomes the bar's note, tied to the revision it was shown under.
  page->store().setStoreError(QStringLiteral("nope"), MyAPI::accountRevision().value(), true);
  bar = page->store().storeActionBar();
  ASSERT_TRUE(bar.note && bar.note->notice);
  EXPECT_EQ(bar.note->notice->reason, "subscription_store_failed");
  EXPECT_TRUE(bar.note->notice->info);
  EXPECT_FALSE(bar.note->cannotPayHint) << "no refusal, no hint";
  EXPECT_TRUE(page->store().noticeCurrent(bar.note->notice->ticket, {}));
  // The same text under an earlier revision belongs to an account state that is over, so it no
  // longer counts as current.
  page->store().setStoreError(QStringLiteral("nope"), MyAPI::accountRevision().value() - 1);
  EXPECT_FALSE(page->store().noticeCurrent(page->store().storeErrorTicket(), {}))
      << "a notice of an older account revision";
}

}  // namespace
}  // namespace tolvan::app
