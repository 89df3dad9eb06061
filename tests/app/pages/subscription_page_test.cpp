// The subscription page's state against the testbed backend's shop: the
// location's plans, the methods for the checkout country, one-time places,
// and the checkout attempt with every outcome the server can give, the
// browser replaced by a list of the addresses it was handed.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/checkout/checkout_limit.h"
#include "app/features/checkout/checkout_open_policy.h"
#include "app/features/checkout/order_handoff.h"
#include "app/features/notifications/checkout_breadcrumb.h"
#include "app/features/notifications/reminders.h"
#include "app/features/support/outbound_links.h"
#include "app/localization/translations.h"
#include "app/pages/subscription_page.h"
#include "app/pages/subscription_prices.h"
#include "app/pages/subscription_web_methods.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/binding_rescue.h"
#include "app/services/checkout_keys.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/site_endpoint.h"
#include "app/services/store_clock.h"
#include "app/services/translate.h"
#include "app/services/trial_offer_analytics.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "platform/sys/store_facility.h"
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

QStringList ids(const WebMethods& methods) {
  QStringList out;
  for (const auto& m : methods) out << m.id;
  return out;
}

const QStringList kRussianSbpFirst{"payssion_sbp_ru",      "payssion_sberpay_ru",
                                   "payssion_bankcard_ru", "payssion_yoomoney_ru",
                                   "payssion_tbank_ru",    "payssion_mirpay_ru"};

TEST(WebMethodOrder, FollowsTheCountryAndTheLanguage) {
  const WebMethods oneTime = availableWebMethods(oneTimeWebMethods());
  const QStringList others{"stripe_card", "cryptomus", "paypal"};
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
  EXPECT_EQ(ids(orderWebMethods(oneTime, false, true, false)).mid(0, 2),
            (QStringList{"payssion_sberpay_ru", "payssion_sbp_ru"}));
}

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
  models::Pricing year;
  year.term = "1";
  year.period = "Year";
  models::Pricing odd;
  odd.term = "abc";
  odd.period = "month";
  EXPECT_EQ(pricingMonths(year), 12);
  EXPECT_EQ(pricingMonths(odd), 1);
  EXPECT_EQ(storeProductId(1, true), "app.tolvanvpn.subscription.month");
  EXPECT_EQ(storeProductId(12, false), "app.tolvanvpn.purchase.12months");
  EXPECT_EQ(storeProductId(3, true), "app.tolvanvpn.subscription.3months");
  EXPECT_EQ(storeProductId(2, false), "app.tolvanvpn.purchase.2months")
      << "an odd term names no product of another term";
}

class SubscriptionPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    services::ActiveServicesCacheService::install(
        {[p = dir.path()] { return std::optional<QString>(p); },
         std::make_shared<sys::MemorySecureStore>()});
    backend_->clearFaults();
    backend_->patchAccount({{"shop", Json::object()},
                            {"answers", Json::object()},
                            {"order_book", Json::array()},
                            {"pending_orders", Json::array()},
                            {"services", Json::array()},
                            {"order_refusals", Json::array()},
                            {"orders_paid", false}});
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    backend_->clearLog();
    pauses.clear();
    MyAPI::pause = [this](std::chrono::milliseconds d) -> async::Task<void> {
      pauses.push_back(d.count());
      co_return;
    };
    now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    CheckoutKeys::clock = [this] { return now; };
    const QString keys = dir.path() + "/keys";
    CheckoutKeys::folder = [keys]() -> std::optional<QString> { return keys; };
    CheckoutKeys::instance().dropMemoryForTesting();
    MyAPI::setReplacingInvoiceId(std::nullopt);
    savedClock = checkoutClock();
    checkoutClock() = clock;
    savedOpener = urlOpener();
    urlOpener() = [this](const QUrl& url) {
      opened.push_back(url.toString(QUrl::FullyEncoded));
      return true;
    };
    CheckoutOpenPolicy::set(QString(), QString());
    services::TrialOfferAnalytics::tap() = [this](const std::string& name, const Json& props) {
      if (name == "checkout_opened") checkoutOpened.push_back(props);
    };
  }
  void TearDown() override {
    page.reset();
    services::TrialOfferAnalytics::tap() = nullptr;
    services::MyPurch::resetForTesting();
    sys::StoreFacility::setInstanceForTesting(nullptr);
    urlOpener() = savedOpener;
    checkoutClock() = savedClock;
    MyAPI::pause = nullptr;
    MyAPI::orderReceiveLimit = std::chrono::milliseconds(45'000);
    CheckoutKeys::folder = nullptr;
    CheckoutKeys::clock = [] { return QDateTime::currentDateTimeUtc(); };
    CheckoutKeys::instance().dropMemoryForTesting();
    api.reset();
    services::ActiveServicesCacheService::install({});
  }

  // Germany's Frankfurt, as the change-location page opens it.
  SubscriptionPageState::Inputs germany() {
    SubscriptionPageState::Inputs in;
    in.packageId = "p7";
    in.groupId = "7";
    in.cityId = "fra";
    in.selectedLocationLabel = QStringLiteral("Germany · Frankfurt");
    return in;
  }
  SubscriptionPageState& open(SubscriptionPageState::Inputs in, bool wait = true) {
    page = std::make_unique<SubscriptionPageState>();
    page->setHost(&hostItem);  // what the closed-location question opens over
    SubscriptionPageState::Ports ports;
    ports.languageCode = language;
    if (browserOutcome)
      ports.openPayment = [this](QString url) -> async::Task<CheckoutOutcome> {
        opened.push_back(url);
        co_return *browserOutcome;
      };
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
    ports.askRuClosed = [this](const models::RuClosedAnswer&,
                               bool selectable) -> async::Task<std::optional<RuClosedChoice>> {
      ++ruQuestions;
      ruSelectable = selectable;
      co_return ruAnswer;
    };
    page->start(std::move(in), std::move(ports));
    if (wait) async::waitFor(page->started());
    return *page;
  }
  // Presses pay and waits for the attempt to end: a message, a hold or a purchase.
  void pay() {
    const auto before = page->message();
    const std::size_t openedBefore = opened.size();
    int bought = 0;
    QObject::connect(page.get(), &SubscriptionPageState::purchased, [&bought] { ++bought; });
    page->pay();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return !page->busy() && (page->held() || bought || page->message() != before ||
                                   opened.size() != openedBefore);
        },
        30000))
        << page->message().toStdString();
  }
  std::vector<Json> orders() {
    std::vector<Json> out;
    for (const auto& e : backend_->log())
      if (e["method"] == "POST" && e["path"] == "/orders/create") out.push_back(e);
    return out;
  }
  Json book() { return backend_->call("GET", "/_testbed/orders")["orders"]; }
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
  QVariantMap plan(const QString& id) {
    for (const auto& p : page->plans())
      if (p.toMap()["pricingId"] == id) return p.toMap();
    return {};
  }
  std::optional<CheckoutBreadcrumb> breadcrumb() {
    return waitFor(CheckoutBreadcrumbStore::load(ReminderAccount::capture()));
  }
  void accountInfo(Json fields) {
    backend_->patchAccount({{"shop", {{"account_info", std::move(fields)}}}});
  }

  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QQuickItem hostItem;
  std::unique_ptr<SubscriptionPageState> page;
  std::shared_ptr<tolvan::testing::ManualClock> clock =
      std::make_shared<tolvan::testing::ManualClock>();
  std::shared_ptr<CheckoutClock> savedClock;
  std::function<bool(const QUrl&)> savedOpener;
  std::vector<QString> opened;
  std::vector<long long> pauses;
  QDateTime now;
  std::vector<int> pickedSlots;
  std::vector<std::string> slotAnswers;
  int ruQuestions = 0;
  std::optional<RuClosedChoice> ruAnswer;
  bool ruSelectable = false;
  std::optional<CheckoutOutcome> browserOutcome;  // none: the system browser's stand-in
  QString language = "en";
  std::vector<Json> checkoutOpened;
};

TEST_F(SubscriptionPage, ListsTheTermsShortestFirstWithTheYearPreselectedAsTheBestPrice) {
  open(germany());
  ASSERT_EQ(page->view(), "form");
  EXPECT_EQ(planKeys(), (QStringList{"de-1m", "de-3m", "de-6m", "de-12m"}));
  const QVariantMap year = plan("de-12m");
  EXPECT_TRUE(year["selected"].toBool());
  EXPECT_EQ(year["badge"], tr("annual_best_price"));
  EXPECT_EQ(year["price"], "59.99 USD");
  EXPECT_TRUE(year["termValue"].toString().contains("$5.00"))
      << year["termValue"].toString().toStdString();
  EXPECT_TRUE(year["termValue"].toString().contains("37"))
      << year["termValue"].toString().toStdString();
  EXPECT_EQ(plan("de-1m")["termValue"], "");
  EXPECT_EQ(plan("de-6m")["badge"], "");
  EXPECT_TRUE(page->autoRenew());
  EXPECT_EQ(page->method(), "stripe_card");
  EXPECT_EQ(page->payLabel(), tr("checkout_subscribe"));

  const struct {
    std::optional<int> term;
    const char* selected;
  } terms[] = {{3, "de-3m"}, {6, "de-6m"}, {2, "de-1m"}};
  for (const auto& t : terms) {
    auto in = germany();
    in.initialTermMonths = t.term;
    open(in);
    EXPECT_EQ(page->selectedWebPlan()->pricingId, t.selected);
  }
}

TEST_F(SubscriptionPage, MethodsFollowTheCheckoutCountryAndADegradedDefaultMovesLast) {
  const QStringList others{"stripe_card", "cryptomus", "paypal"};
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
  accountInfo({{"checkout_country", "RU"}});
  backend_->fault({{"route", "GET /account/info"}, {"mode", "stall"}, {"delay_ms", 1500}});
  open(germany(), false);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !backend_->lastTo("GET", "/account/info").is_null(); }, 30000));
  clock->advance(6s);
  async::waitFor(page->started());
  EXPECT_EQ(page->checkoutCountry(), "");
  EXPECT_EQ(page->method(), "stripe_card");
  EXPECT_EQ(ids(page->webMethods()).front(), "stripe_card");
}

TEST_F(SubscriptionPage,
       AOneTimeOrderOfThreeAsksForTheMissingPlacesThenOrdersOnceAndOpensThePayment) {
  open(germany());
  page->chooseOneTime();
  page->selectPlan("de-3m");
  page->setOneTimeQuantity(3);
  EXPECT_EQ(page->oneTimeCount(), 3);
  EXPECT_EQ(page->amount(), "59.97 USD");

  pay();  // the picker is closed without a choice
  EXPECT_EQ(page->message(), tr("one_time_slots_missing", {{"count", "2"}}));
  EXPECT_EQ(pickedSlots, std::vector<int>{2});
  EXPECT_TRUE(orders().empty());

  slotAnswers = {"9"};
  page->pickSlotLocation(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->oneTimeLegs().value(1).isValid(); }, 30000));
  EXPECT_EQ(page->message(), tr("one_time_slots_missing", {{"count", "1"}}));
  slotAnswers = {"12"};
  page->pickSlotLocation(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->message().isEmpty(); }, 30000))
      << "the notice goes with the last place";

  pay();
  const auto sent = orders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0]["body"],
      R"({"pricing_id":"de-3m","purchase_intent":"paid","group_id":"7","city_id":"fra","locations":[{"group_id":"7","city_id":"fra"},{"group_id":"9","city_id":"hel"},{"group_id":"12","city_id":"mow"}],"currency":"USD","payment_method":"stripe_card","ru_open_check":true})");
  EXPECT_EQ(sent[0]["headers"].value("idempotency-key", "").size(), 36u);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].startsWith("https://pay.tolvanvpn.test/invoice/"));
  EXPECT_EQ(page->message(), tr("checkout_pending"));
  const std::string invoice = book()[0]["invoice_id"];
  EXPECT_EQ(MyAPI::replacingInvoiceId(), QString::fromStdString(invoice));
  EXPECT_EQ(planKeys().size(), 4u) << "the form stays as it was";
  EXPECT_EQ(page->oneTimeCount(), 3);
}

TEST_F(SubscriptionPage, AnUnknownOutcomeHoldsThePageOnTheRecoveryView) {
  MyAPI::orderReceiveLimit = std::chrono::milliseconds(400);
  const auto stall = Json{{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 1500}};
  const auto processing = [](const char* retryAfter) {
    return Json{{"route", "POST /orders/create"},
                {"status", 409},
                {"headers", {{"Retry-After", retryAfter}}},
                {"body", {{"status", "error"}, {"error_code", "checkout_processing"}}}};
  };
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
    for (const auto& s : sent)
      EXPECT_EQ(s["headers"]["idempotency-key"], sent[0]["headers"]["idempotency-key"]);
    EXPECT_TRUE(opened.empty()) << c.name;
    if (std::string(c.cause) == "timeout") {
      // The stalled sends reach the server in the end: both under one key, one order.
      ASSERT_TRUE(QTest::qWaitFor([&] { return book().size() == 1; }, 30000));
    }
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
  MyAPI::orderReceiveLimit = std::chrono::milliseconds(400);
  const auto stall = Json{{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 1500}};
  backend_->fault(stall);
  backend_->fault(stall);
  open(germany());
  page->chooseOneTime();
  pay();
  ASSERT_EQ(page->view(), "recovery");
  ASSERT_TRUE(page->recoveryContinues());
  ASSERT_TRUE(QTest::qWaitFor([&] { return book().size() == 1; }, 30000));
  const std::string invoice = book()[0]["invoice_id"];
  page->continueHeldOrder(QString::fromStdString(invoice));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 30000));
  EXPECT_EQ(opened[0].toStdString(),
            "https://pay.tolvanvpn.test/invoice/" + invoice + "?method=stripe_card");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->busy(); }, 30000));
  EXPECT_EQ(page->view(), "form");
  EXPECT_EQ(page->message(), tr("checkout_pending"));
  std::size_t paid = 0;
  for (const auto& entry : backend_->log())
    if (entry["path"] == "/orders/" + invoice + "/pay") ++paid;
  EXPECT_EQ(paid, 1u);
  EXPECT_EQ(orders().size(), 2u) << "only the held sends: no new order";
  EXPECT_EQ(book().size(), 1u);
  EXPECT_EQ(payableOfOneCart(), 1);
}

TEST_F(SubscriptionPage, RefusalsShowTheirTextAndKeepTheUsersChoices) {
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
    backend_->patchAccount({{"order_refusals", Json::array({c.refusal})}});
    backend_->clearLog();
    opened.clear();
    ruQuestions = 0;
    ruAnswer = c.answer;
    open(germany());
    page->chooseOneTime();
    page->selectPlan("de-6m");
    page->pickMethod("paypal");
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
      EXPECT_FALSE(page->message().isEmpty()) << c.refusal;
    }
    EXPECT_FALSE(page->held());
    EXPECT_EQ(page->selectedWebPlan()->pricingId, "de-6m") << c.refusal;
    EXPECT_EQ(page->method(), "paypal") << c.refusal;
    EXPECT_FALSE(page->autoRenew()) << c.refusal;
  }
}

TEST_F(SubscriptionPage, AnotherLocationChosenForAClosedOneGoesBackToTheOpener) {
  backend_->patchAccount({{"order_refusals", Json::array({"closed_location"})}});
  models::RuClosedAlternative other;
  other.groupId = "9";
  other.packageId = "p9";
  other.cityId = "hel";
  ruAnswer = RuClosedChoice{other, false};
  std::vector<std::string> taken;
  auto in = germany();
  in.onRuClosedAlternative = [&taken](const models::RuClosedAlternative& a) {
    taken.push_back(a.groupId + "/" + a.packageId + "/" + a.cityId.value_or(""));
  };
  open(in);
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
  open(germany());
  page->chooseOneTime();
  page->pay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ruQuestions == 2 && !page->busy(); }, 30000));
  EXPECT_FALSE(ruSelectable);
}

TEST_F(SubscriptionPage, ATypedCodeThatWasNotAppliedBlocksThePayment) {
  open(germany());
  ASSERT_TRUE(page->promoShown());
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
    return QTest::qWaitFor(
        [&] {
          if (page->validPromo()) return true;
          if (page->promoField()->applyEnabled()) page->promoField()->tapApply();
          return false;
        },
        30000);
  };
  ASSERT_TRUE(quoted());
  EXPECT_EQ(page->amount(), "4.00 EUR");
  EXPECT_EQ(page->breakdown().size(), 3);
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
    if (std::string(c.change) == "account") break;
    ASSERT_TRUE(quoted()) << c.change;
  }
}

TEST_F(SubscriptionPage, ASlotCatalogueThatFailsShowsWhereTheWebFormShowsItsMessages) {
  const auto list = waitFor(MyAPI::getFullPackageList());
  ASSERT_TRUE(list.data);
  auto in = germany();
  for (const auto& c : *list.data)
    if (c.id == "7") in.package = c.packages.front();
  backend_->fault({{"route", "GET /packages/full-list"}, {"status", 503}, {"times", 5}});
  open(in);
  page->chooseOneTime();
  page->setOneTimeQuantity(2);
  waitFor(page->pickSlot(1));
  EXPECT_EQ(page->message(), tr("one_time_slots_catalog_failed"));
  EXPECT_TRUE(pickedSlots.empty()) << "no picker without places to offer";
}

TEST_F(SubscriptionPage, TwoQuickPressesOrderOnceAndTheFormIsLockedMeanwhile) {
  backend_->fault({{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 800}});
  open(germany());
  page->pay();
  page->pay();
  EXPECT_TRUE(page->busy());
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

TEST_F(SubscriptionPage, AnAccountSwitchDuringTheOrderEndsTheAttemptTouchingNothing) {
  backend_->fault({{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 1500}});
  open(germany());
  page->pay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !orders().empty(); }, 30000));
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
  auto attempt = page->startWebCheckout();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !orders().empty(); }, 30000));
  page.reset();
  waitFor(std::move(attempt));
  EXPECT_TRUE(opened.empty()) << "no payment page for a page that is gone";
  EXPECT_EQ(book().size(), 1u);
}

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
  EXPECT_NE(sent[1]["body"].get<std::string>().find(R"("replaces_invoice_id":)" + first),
            std::string::npos);
  EXPECT_EQ(payableOfOneCart(), 1);
  EXPECT_EQ(book()[0]["state"], "replaced");

  // Paid meanwhile in the browser: the next order is refused with the server's text.
  const std::string second = book()[1]["invoice_id"];
  backend_->call("POST", "/_testbed/orders/" + second + "/paid");
  now = now.addSecs(121);
  pay();
  EXPECT_EQ(page->message(), "The order being replaced is already paid");
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(payableOfOneCart(), 0);
  pay();
  EXPECT_EQ(opened.size(), 3u) << "a fresh order once the paid one is no longer replaced";
  EXPECT_EQ(payableOfOneCart(), 1);
}

TEST_F(SubscriptionPage, AnOpenedPaymentPageIsRecordedAndLeavesABreadcrumbForTheReminders) {
  CheckoutOpenPolicy::set(QString(), " B ");
  open(germany());
  page->chooseOneTime();
  page->selectPlan("de-3m");
  page->pickMethod("paypal");
  pay();
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(checkoutOpened.size(), 1u);
  const Json expected{{"placement", "checkout"}, {"method", "web"},
                      {"provider", "paypal"},    {"product_id", "app.tolvanvpn.purchase.3months"},
                      {"pricing_id", "de-3m"},   {"vpn_tier", "personal"},
                      {"term_months", 3},        {"subscribe", false},
                      {"checkout_ab", "B"}};
  for (const auto& [key, value] : expected.items())
    EXPECT_EQ(checkoutOpened[0].value(key, Json()), value) << key;
  EXPECT_FALSE(checkoutOpened[0].contains("trial"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return breadcrumb().has_value(); }, 30000));
  const auto crumb = breadcrumb();
  EXPECT_EQ(crumb->kind, "web");
  EXPECT_EQ(crumb->serviceId, QString::fromStdString(book()[0]["service_id"]));
  EXPECT_EQ(crumb->price, QString::fromStdString(page->selectedWebPlan()->price) + " " +
                              QString::fromStdString(page->selectedWebPlan()->currency));
  EXPECT_FALSE(crumb->freeTrial);
}

TEST_F(SubscriptionPage, ARestoredOneTimeOrderKeepsItsModeAndPaysItsOwnInvoice) {
  open(germany());
  page->chooseOneTime();
  page->selectPlan("de-1m");
  pay();
  ASSERT_EQ(opened.size(), 1u);
  const std::string invoice = book()[0]["invoice_id"];
  backend_->clearLog();
  checkoutOpened.clear();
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
  for (const auto& e : backend_->log()) paid += e["path"] == "/orders/" + invoice + "/pay";
  EXPECT_EQ(paid, 1);
  EXPECT_EQ(payableOfOneCart(), 1);
  ASSERT_EQ(checkoutOpened.size(), 1u);
  EXPECT_EQ(checkoutOpened[0]["subscribe"], false);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return breadcrumb() &&
               breadcrumb()->serviceId == QString::fromStdString(book()[0]["service_id"]);
      },
      30000));
  EXPECT_EQ(breadcrumb()->price, "5.00 USD");
}

TEST_F(SubscriptionPage, APaidOrderShowsTheSuccessAndPreparesTheInvitationItsPaymentEarns) {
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
    backend_->patchAccount({{"orders_paid", false}, {"referral", Json::object()}});
    browserOutcome.reset();
    opened.clear();
    now = now.addSecs(121);
    c.setUp();
    open(germany());
    page->chooseOneTime();
    if (c.invite == InviteTrigger::balance) {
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
    EXPECT_TRUE(QTest::qWaitFor([&] { return !breadcrumb(); }, 30000))
        << "the reminders forget a finished checkout";
  }
}

TEST_F(SubscriptionPage, ADirectSitesChoiceIsSavedBeforeTheOrderAndAFailedSaveOrdersNothing) {
  backend_->patchAccount(
      {{"split_intent", {{"home_country", "ru"}, {"home_country_name", "Russia"}}}});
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
    in.onHomeDirectCommit = [&commits, saves = c.saves](bool on) -> async::Task<bool> {
      commits.push_back(on);
      co_return saves;
    };
    open(in);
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
    now = now.addSecs(121);
    pay();
    EXPECT_EQ(commits, c.committed) << "a saved choice is not saved again";
  }
}

TEST_F(SubscriptionPage, AnOrderRefusedForAHeldCodeShowsTheBlockInPlaceOfTheMessage) {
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
  return models::VpnPackage::fromJson(
      {{"id", "p7"}, {"location", "fra.probe.invalid"}, {"city_id", "fra"}, {"pricing", pricing}});
}

TEST_F(SubscriptionPage, TheSharedTabSellsTheQuotedPlansAtTheirPriceWithTheSmallestDiscount) {
  auto in = germany();
  in.package = sharedPackage({{1, "10.00", "7.99"},
                              {3, "20.00", "15.00"},
                              {6, "30.00", "30.00"},
                              {12, "10.00", "9.996"},
                              {2, "10.00", "1.00", "EUR"}});
  open(in);
  EXPECT_EQ(page->sharedDiscountPercent(), 20)
      << "20 % and 25 % give the smaller; equal prices, equal cents and another currency count not";
  ASSERT_TRUE(page->sharedSelectable());
  EXPECT_TRUE(page->tariffTabsShown());
  EXPECT_FALSE(page->sharedTariff());
  page->setTariff(true);
  ASSERT_TRUE(page->sharedTariff());
  EXPECT_EQ(plan("t-1m")["price"].toString().toStdString(), "7.99 USD");
  EXPECT_EQ(plan("t-2m")["price"].toString().toStdString(), "1 EUR");

  // No quote that sells: the tier is neither offered nor chosen.
  in.package = sharedPackage({{1, "10.00", "7.99", "USD", false}});
  open(in);
  EXPECT_FALSE(page->sharedSelectable());
  EXPECT_FALSE(page->tariffTabsShown());
  EXPECT_EQ(page->sharedDiscountPercent(), std::nullopt);
  page->setTariff(true);
  EXPECT_FALSE(page->sharedTariff());
}

TEST_F(SubscriptionPage, SeveralLocationsTakeTheSharedTierOnlyWhereAQuoteCoversThemAll) {
  const struct {
    int locations;
    int maxQuantity;
    bool selectable;
  } cases[] = {{1, 1, true}, {3, 2, false}, {3, 3, true}, {2, 5, true}};
  for (const auto& c : cases) {
    auto in = germany();
    in.package = sharedPackage({{1, "10.00", "7.99", "USD", true, true, c.maxQuantity}});
    for (int i = 0; i < c.locations; ++i) in.locations.push_back({"fra", "7"});
    open(in);
    EXPECT_EQ(page->sharedSelectable(), c.selectable) << c.locations << " of " << c.maxQuantity;
  }
}

TEST_F(SubscriptionPage, ThePersonalUpgradeComesBackAfterAVisitToTheSharedTab) {
  std::vector<Json> tariffEvents;
  services::TrialOfferAnalytics::tap() = [&](const std::string& name, const Json& props) {
    if (name == "tariff_selected") tariffEvents.push_back(props);
  };
  auto in = germany();
  in.initialUpgradeFromQuantity = 3;
  open(in);
  EXPECT_EQ(page->upgradeFromQuantity(), 3);
  page->setWebQuantity(4);
  page->setTariff(true);
  EXPECT_EQ(page->upgradeFromQuantity(), std::nullopt);
  EXPECT_EQ(page->webQuantity(), 1) << "the shared tier starts from the new locations alone";
  page->setTariff(true);
  EXPECT_EQ(tariffEvents.size(), 1u) << "the same tariff again resets the form, records nothing";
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

TEST(OrderHandoff, CarriesTheWellFormedCodeTheTermAndThePlace) {
  const QString site = services::SiteEndpoint::url("");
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(buildOrderHandoffUrl(c.city, c.group, c.lang, c.promo, c.term), site + c.tail)
        << c.tail;
}

TEST_F(SubscriptionPage, ATariffWithoutPlansHandsTheOrderToTheWebsiteInTheUsersLanguage) {
  auto savedBase = siteBaseResolver();
  siteBaseResolver() = []() -> async::Task<QString> {
    co_return QStringLiteral("https://tolvanvpn.com");
  };
  language = "zh";
  auto in = germany();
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
  browserOutcome = CheckoutOutcome::failed;
  open(germany());
  page->chooseOneTime();
  EXPECT_FALSE(page->rescueShown()) << "never before the first attempt";
  pay();
  ASSERT_TRUE(page->rescueShown()) << page->message().toStdString();
  EXPECT_TRUE(page->rescueSberPayShown());

  now = now.addSecs(121);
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

  waitFor(page->rescueOnSiteTask());
  EXPECT_TRUE(opened.back().contains("/account-page/order?term_months=12&group_id=7&city_id=fra"))
      << opened.back().toStdString();
  EXPECT_TRUE(page->rescueShown()) << "the site action leaves the card in place";

  // Iran's checkout never gets the card.
  accountInfo({{"checkout_country", "IR"}});
  open(germany());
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

// The store this platform lacks, played in memory, with one-time products of 3 and 6 months.
class SubscriptionPageStore : public SubscriptionPage {
 protected:
  void SetUp() override {
    SubscriptionPage::SetUp();
    store = std::make_shared<sys::MemoryStoreFacility>();
    store->products = {oneTime("app.tolvanvpn.purchase.6months", 35.99),
                       oneTime("app.tolvanvpn.purchase.3months", 19.99)};
    services::MyPurch::setClockForTesting(storeClock);
  }
  void TearDown() override {
    SubscriptionPage::TearDown();
    services::MyPurch::setClockForTesting(nullptr);
  }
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
  void useStore() {
    sys::StoreFacility::setInstanceForTesting(store);
    waitFor(services::MyPurch::getPurchases());
  }
  // Starts the 3-month purchase and waits until the store's sheet is open: its time limit runs.
  void launch() {
    storeClock->scheduled.clear();
    open(germany());
    waitFor(page->startPurchase("app.tolvanvpn.purchase.3months"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return std::count(storeClock->scheduled.begin(), storeClock->scheduled.end(),
                            services::MyPurch::storePurchaseTimeout) == 1;
        },
        30000))
        << page->storeError().toStdString();
  }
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
  std::shared_ptr<services::ManualStoreClock> storeClock =
      std::make_shared<services::ManualStoreClock>(QDateTime(QDate(2026, 5, 1), QTime(12, 0)));
};

TEST_F(SubscriptionPageStore, TheStoreRouteEndsAtItsPricingWithoutAnOfferOrAPlanOfTheProductsTerm) {
  waitFor(services::MyPurch::getPurchases());
  open(germany());
  waitFor(page->startPurchase("app.tolvanvpn.purchase.3months"));
  EXPECT_EQ(page->storeError(), tr("cannot_find_pricing_id")) << "no store on this platform";

  // The store sells 6 months first in its list, but this package has no 6-month plan.
  useStore();
  ASSERT_TRUE(page->package());
  auto in = germany();
  in.package = *page->package();
  std::erase_if(in.package->pricing,
                [](const models::Pricing& p) { return p.pricingId == "de-6m"; });
  open(in);
  waitFor(page->startPurchase("app.tolvanvpn.purchase.6months"));
  EXPECT_EQ(page->storeError(), tr("cannot_find_pricing_id"));
  EXPECT_TRUE(orders().empty());
  EXPECT_TRUE(store->consumableBuys.empty());
}

TEST_F(SubscriptionPageStore, AStoreSubscriptionWaitsABoundedWhileForItsCheckAndOrdersNothing) {
  sys::StoreProduct sub = oneTime("app.tolvanvpn.subscription.3months", 19.99);
  sub.subscriptionOffers.push_back(
      {"base", std::nullopt, "tok", false, {{0, "P3M", "19.99 USD", 19'990'000}}});
  sub.subscriptionIndex = 0;
  store->products.push_back(sub);
  useStore();
  ASSERT_TRUE(services::MyPurch::offerById("app.tolvanvpn.subscription.3months"));
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "the account changes meanwhile" : "the check never comes");
    open(germany());
    auto buying = page->startPurchase("app.tolvanvpn.subscription.3months");
    int steps = 0;
    while (page->purchasing() && steps < 60) {
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return clock->pending() > 0 || !page->purchasing(); }, 30000));
      if (!page->purchasing()) break;
      if (leaves && steps == 10) tolvan::testing::ApiBaseOverride::signIn(backend_->session());
      clock->advance(SubscriptionPageState::kSubscriptionCheckStep);
      ++steps;
    }
    waitFor(std::move(buying));
    EXPECT_FALSE(page->purchasing());
    EXPECT_EQ(steps, leaves ? 11 : SubscriptionPageState::kSubscriptionCheckSteps);
    EXPECT_EQ(page->storeError(), leaves ? QString() : tr("checkout_subscription_check_pending"));
    EXPECT_TRUE(orders().empty());
  }
}

TEST_F(SubscriptionPageStore, TheOrderIsBoughtUnderANameThatTiesTheReceiptToIt) {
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
  EXPECT_EQ(param.applicationUserName,
            QString::fromStdString(made["invoice_id"].get<std::string>() + "|1001|" +
                                   made["service_id"].get<std::string>()));
  EXPECT_FALSE(autoConsume) << "consumed only once the server delivered it";
  EXPECT_TRUE(page->purchasing()) << "the form stays locked while the store's sheet is open";
}

TEST_F(SubscriptionPageStore, TheStoresAnswersEndTheAttempt) {
  useStore();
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
    store->completed.clear();
    store->consumed.clear();
    store->consumableBuys.clear();
    backend_->clearLog();
    now = now.addSecs(121);  // another order, not the last one again
    launch();
    int bought = 0;
    QObject::connect(page.get(), &SubscriptionPageState::purchased, [&bought] { ++bought; });
    store->deliver({c.update});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->purchasing(); }, 30000));
    EXPECT_EQ(page->storeError(), c.error);
    EXPECT_EQ(bought, 0);
    if (c.dismissed)
      EXPECT_TRUE(QTest::qWaitFor([&] { return book().back()["state"] == "dismissed"; }, 30000));
    else
      EXPECT_EQ(book().back()["state"], "payable");
    if (c.update.status == sys::PurchaseStatus::purchased) {
      EXPECT_TRUE(store->completed.empty());
      EXPECT_TRUE(store->consumed.empty());
    }
  }
}

}  // namespace
}  // namespace tolvan::app
