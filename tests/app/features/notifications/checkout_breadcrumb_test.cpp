// The checkout breadcrumb matched with unpaid orders, the shared plan's
// price hint, and what the reminders read of the testbed backend: the
// notification settings form, the unpaid orders and the account's age.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/features/notifications/checkout_breadcrumb.h"
#include "app/features/notifications/notification_settings.h"
#include "app/features/notifications/reminder_scheduler.h"
#include "app/services/my_api.h"
#include "app/services/shared_price_hint.h"
#include "app/services/translate.h"
#include "platform/async/wait.h"
#include "testbed/backend/backend.h"
#include "tests/app/features/notifications/account_switch.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/support/wait_until.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using models::PendingOrder;
using services::DataOrFailure;
using Orders = std::vector<PendingOrder>;

// Stands in for one unpaid order of the server. Cases pass an empty amount and currency when the
// price has to come from the breadcrumb, since such an order has nothing to show itself.
PendingOrder order(std::string serviceId, std::string amount, std::string currency,
                   std::string location = "Oslo") {
  PendingOrder o;
  o.serviceId = std::move(serviceId);
  o.amount = std::move(amount);
  o.currency = std::move(currency);
  o.location = std::move(location);
  return o;
}

// Runs the resolver without a network: its fetch hook is replaced by a lambda that answers with
// whatever `orders` holds, so a case steers resolve() by assigning that member. The breadcrumb
// store works for the account signed in here, because capture() reads the current one.
class CheckoutBreadcrumbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the store and the preferences singleton are replaced for each test, so a breadcrumb
    // kept by one test cannot be read by the next.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    testing::signIn("owner-1");
    // The hook is static while the lambda holds `this`, so TearDown has to clear it before the
    // fixture goes away. The coroutine also reaches `this` through the stored closure, so the hook
    // must not be replaced while a fetch is still running.
    PendingCheckoutResolver::fetchOrders = [this](int) -> async::Task<DataOrFailure<Orders>> {
      // Counted before the failure branch, so a failed fetch counts as well.
      ++fetches;
      // An empty optional plays a failed fetch. That is a different answer from an empty list,
      // which is a success saying that nothing is unpaid.
      if (!orders) co_return DataOrFailure<Orders>::failure(QStringLiteral("offline"));
      co_return DataOrFailure<Orders>::success(*orders);
    };
  }
  void TearDown() override { PendingCheckoutResolver::fetchOrders = nullptr; }
  // The start time is taken relative to now, ten minutes back, so the outcome does not depend on
  // the date of the run.
  CheckoutBreadcrumb crumb(std::optional<QString> serviceId, std::optional<QString> price = {},
                           std::optional<QString> currency = {}) {
    CheckoutBreadcrumb b;
    b.startedAt = QDateTime::currentDateTime().addSecs(-600);
    b.serviceId = std::move(serviceId);
    b.price = std::move(price);
    b.currency = std::move(currency);
    return b;
  }
  // Reads with a scope captured at the time of the call, so the answer follows the account signed
  // in then. No value can mean that nothing was saved, that resolving removed it, or that the
  // record was refused.
  std::optional<CheckoutBreadcrumb> stored() {
    return waitFor(CheckoutBreadcrumbStore::load(ReminderAccount::capture()));
  }
  std::optional<Orders> orders = Orders{};
  int fetches = 0;
};

TEST_F(CheckoutBreadcrumbTest, TheBreadcrumbIsMatchedWithTheUnpaidOrders) {
  // One row of the table: a stored breadcrumb, the ids of active services and the fetch's answer
  // go in; the offered price and the fate of the breadcrumb come out.
  struct Case {
    const char* what;
    CheckoutBreadcrumb breadcrumb;
    std::vector<QString> active;
    std::optional<Orders> orders;
    std::optional<QString> price;  // of the result; "-" for no result
    // Whether the breadcrumb is still stored after resolve(), which drops one that turned out to
    // be settled.
    bool kept;
  };
  // A marker that cannot be confused with a real price; it sends a row to the branch that expects
  // no result at all.
  const auto none = std::optional<QString>(QStringLiteral("-"));
  // In the first row 42 is active, so its breadcrumb counts as paid and is dropped, and order 7 is
  // offered as "5 USD". A price of "9.99" with EUR becomes "9.99 EUR", while "€9.99" already shows
  // its currency and gets nothing appended. With a failed fetch the breadcrumb stays and offers
  // its bare "3", because nothing proves that the order is gone.
  for (const Case& c : {
           Case{"paid: the first order instead",
                crumb("42"),
                {"42"},
                Orders{order("7", "5", "USD")},
                QString("5 USD"),
                false},
           Case{"paid, no orders", crumb("42"), {"42"}, Orders{}, none, false},
           Case{"no order for it",
                crumb("42", "9"),
                {},
                Orders{order("7", "4", "EUR")},
                QString("4 EUR"),
                false},
           Case{"price and currency",
                crumb("42", "9.99", "EUR"),
                {},
                Orders{order("42", "", "")},
                QString("9.99 EUR"),
                true},
           Case{"currency in the price",
                crumb("42", "€9.99", "EUR"),
                {},
                Orders{order("42", "", "")},
                QString("€9.99"),
                true},
           Case{"order's price",
                crumb("42"),
                {},
                Orders{order("42", "5", "USD")},
                QString("5 USD"),
                true},
           Case{"orders unknown", crumb("42", "3"), {}, std::nullopt, QString("3"), true},
           Case{"no service id",
                crumb(std::nullopt),
                {},
                Orders{order("9", "8", "EUR")},
                QString("8 EUR"),
                true},
       }) {
    orders = c.orders;
    // resolve() is given only the active ids and takes the breadcrumb from the store, so the save
    // has to come first. It also overwrites what the previous row left there.
    waitFor(CheckoutBreadcrumbStore::save(c.breadcrumb, ReminderAccount::capture()));
    const auto resolved = waitFor(PendingCheckoutResolver::resolve(c.active));
    if (c.price == none) {
      EXPECT_FALSE(resolved) << c.what;
    } else {
      // Fatal, because the next checks dereference the result.
      ASSERT_TRUE(resolved) << c.what;
      EXPECT_EQ(resolved->price, c.price) << c.what;
      EXPECT_FALSE(resolved->freeTrial) << c.what;
    }
    // Read last, since resolve() itself decides whether the record stays.
    EXPECT_EQ(stored().has_value(), c.kept) << c.what;
  }
}

TEST_F(CheckoutBreadcrumbTest, AnotherOwnersOrASignedOutBreadcrumbCountsAsNone) {
  const ReminderAccountScope first = ReminderAccount::capture();
  CheckoutBreadcrumb b = crumb("42", "9", "EUR");
  b.freeTrial = true;
  waitFor(CheckoutBreadcrumbStore::save(b, first));
  const auto back = stored();
  ASSERT_TRUE(back);
  // Comparing the serialized forms covers every field that toJson() writes, the trial flag
  // included, without naming them one by one.
  EXPECT_EQ(back->toJson().dump(), b.toJson().dump());
  orders = Orders{order("42", "", "")};
  const auto resolved = waitFor(PendingCheckoutResolver::resolve({}));
  ASSERT_TRUE(resolved);
  // The matching order has no amount, so the breadcrumb's "9" and "EUR" are joined.
  EXPECT_EQ(resolved->price, "9 EUR");
  EXPECT_EQ(resolved->forPlanner().price, "") << "a free trial's planner view has no price";

  // The same key written with another owner inside reads as none.
  SharedPreferences& prefs = *waitFor(SharedPreferences::getInstance());
  // Written past the store, straight under the first owner's key. The key therefore matches, and
  // the owner inside the record has to be what makes load() refuse it.
  waitFor(
      prefs.setString(first.key(CheckoutBreadcrumbStore::kKeyBase),
                      R"({"owner":"owner-2","checkout":{"started_at":"2026-01-01T00:00:00Z"}})"));
  EXPECT_FALSE(stored());
  // Text that is not JSON reads as no breadcrumb instead of raising an error.
  waitFor(prefs.setString(first.key(CheckoutBreadcrumbStore::kKeyBase), "{broken"));
  EXPECT_FALSE(stored());

  testing::signOut();
  // The resolve() above has already fetched, so the count is compared with a snapshot and not with
  // zero.
  const int before = fetches;
  EXPECT_FALSE(waitFor(PendingCheckoutResolver::resolve({})));
  EXPECT_EQ(fetches, before) << "nothing is fetched while signed out";
}

TEST(SharedPriceHint, TheFirstCurrencysLowestMonthlySharedPriceIsKept) {
  // Keys other than the shared price text come back unchanged, so a label that falls back can be
  // recognized by its key.
  services::translator() = [](const QString& key) {
    return key == "notice_action_shared_price" ? QStringLiteral("Share for {price}") : key;
  };
  // The row's own price is fixed at 1, below the expected 2.9. A hint taken from the plan's price
  // instead of the nested shared one would therefore show up as a wrong amount.
  const auto row = [](std::string price, std::string currency, std::string period = "month",
                      std::string term = "1", bool available = true) {
    return models::Json{
        {"id", "p"},
        {"price", "1"},
        {"currency", currency},
        {"term", term},
        {"period", period},
        {"shared_vpn", {{"price", price}, {"currency", currency}, {"available", available}}}};
  };
  // Puts all rows into one package of one country, so the choice is made among the prices of a
  // single package.
  const auto countries = [&](std::vector<models::Json> rows) {
    models::VpnPackage package;
    for (const auto& r : rows) package.pricing.push_back(models::Pricing::fromJson(r));
    models::VpnCountry country;
    country.packages = {package};
    return std::vector<models::VpnCountry>{country};
  };
  // The first row fixes the currency as EUR, whatever its letter case. 2.9 then beats 3.5, while
  // the others are cheaper but do not count: 1.0 is in RUB, 0.5 is per year, 0.4 needs a term of
  // 12 and 0.3 is not available. The winner is shown with two decimals.
  services::SharedPriceHint::remember(
      countries({row("3.5", "eur"), row("2.9", "EUR"), row("1.0", "RUB"), row("0.5", "EUR", "year"),
                 row("0.4", "EUR", "month", "12"), row("0.3", "EUR", "month", "1", false)}));
  EXPECT_EQ(services::SharedPriceHint::price(), "2.90 EUR/month");
  EXPECT_EQ(services::noticeButtonLabel("notice_action_shared"), "Share for 2.90 EUR/month");
  // Raising the revision plays a change of account; a hint is tied to the revision under which it
  // was remembered.
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  EXPECT_FALSE(services::SharedPriceHint::price()) << "another account revision";
  services::SharedPriceHint::remember(countries({row("4", "USD")}));
  EXPECT_FALSE(services::SharedPriceHint::price());
  // With no hint the button uses its plain key, which the translator above hands back as it is.
  EXPECT_EQ(services::noticeButtonLabel("notice_action_shared"), "notice_action_shared");
  services::SharedPriceHint::resetForTesting();
}

// The reminders' reads against the testbed backend's reminder account.
class ReminderServerTest : public ::testing::Test {
 protected:
  // One backend serves the whole suite, so the forms and log entries of one case are still there
  // in the next.
  static void SetUpTestSuite() {
    tolvan::testing::TestbedBackend::Options o;
    // The account is built relative to the current time, which lets the last case expect an age in
    // days instead of a fixed date.
    o.account = testbed::Backend::reminderAccount(std::time(nullptr));
    backend_ = new tolvan::testing::TestbedBackend(o);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    // Also forgets when the last push happened; otherwise a push in one case could suppress the
    // pull in the next.
    NotificationSettingsStore::resetForTesting();
    // Requests must point at the testbed before the sign-in below, and the override is optional so
    // that its lifetime can run from here to TearDown.
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    // A new revision for each case keeps state tied to an earlier sign-in from passing as current.
    services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  }
  void TearDown() override {
    // The backend outlives the case, so a fault left unused would hit a request of the next one.
    backend_->clearFaults();
    api.reset();
  }
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
};

TEST_F(ReminderServerTest, TheSettingsFormIsSavedPerOwnerAndAMalformedOneIsRefused) {
  const ReminderAccountScope scope = ReminderAccount::capture();
  NotificationSettings mine;
  mine.frequency = ReminderFrequency::rare;
  // A category missing from the set is sent as an explicit false, which is checked in the form
  // below.
  mine.categories.erase(ReminderCategory::checkout);
  ASSERT_TRUE(waitFor(NotificationSettingsStore::save(mine, true, scope)));
  // The push runs after the local save.
  tolvan::testing::TestbedBackend::Json forms;
  // The push needs a running event loop, so the loop is turned between polls. The size check comes
  // first because the backend may still hold no form, and begin() of an empty object has no value
  // to read.
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    forms = backend_->call("GET", "/_testbed/notification-settings");
    return forms.size() == 1 && forms.begin().value()["frequency"] == "rare";
  }));
  const auto& form = forms.begin().value();
  EXPECT_EQ(form["frequency"], "rare");
  EXPECT_EQ(form["checkout"], false);

  // Sent directly with the session's token. A number where the frequency should be text fails with
  // 400, and the stored form keeps its "rare".
  const auto malformed = backend_->request(
      "PUT", "/account/notification-settings", {{"frequency", 3}},
      {{"Authorization", "Bearer " + backend_->session()["access_token"].get<std::string>()}});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(backend_->call("GET", "/_testbed/notification-settings").begin().value()["frequency"],
            "rare");

  // A 401 once: the session is refreshed and the form still read.
  backend_->fault({{"route", "GET /account/notification-settings"},
                   {"mode", "status"},
                   {"status", 401},
                   {"body", {{"status", "error"}, {"message", "expired"}}}});
  const auto read = waitFor(services::MyAPI::getNotificationPrefs(scope.accountRevision));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["frequency"], "rare");
  // A body that is no form reads as none, and the local settings stay.
  backend_->fault({{"route", "GET /account/notification-settings"},
                   {"mode", "status"},
                   {"status", 200},
                   {"text", "{\"status\":\"success\",\"data\":[1]"}});
  // The text lacks its closing brace, so it is not valid JSON although the status is 200. The
  // status alone must not make it count as a form.
  EXPECT_FALSE(waitFor(services::MyAPI::getNotificationPrefs(scope.accountRevision)));
}

TEST_F(ReminderServerTest, ThePullIsSkippedRightAfterAPushAndMergesTheServersFormOtherwise) {
  const ReminderAccountScope scope = ReminderAccount::capture();
  const auto serverForm = [&] {
    auto forms = backend_->call("GET", "/_testbed/notification-settings");
    // None until this case's save reaches the backend (when no earlier case saved one).
    return forms.empty() ? std::decay_t<decltype(forms)>::object() : forms.begin().value();
  };
  // Counts pulls since the log was last cleared; the PUT to the same path is told apart by its
  // method.
  const auto reads = [&] {
    int n = 0;
    for (const auto& entry : backend_->log())
      n += entry["method"] == "GET" && entry["path"] == "/account/notification-settings";
    return n;
  };
  NotificationSettings local;
  local.quietHours = false;
  ASSERT_TRUE(waitFor(NotificationSettingsStore::save(local, true, scope)));
  // The push has to land before the direct PUT below, or it could arrive later and overwrite what
  // the other device changed.
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return serverForm()["quiet_hours"] == false;
  }));
  // Another device then turns the reminders off on the server.
  const std::string bearer = "Bearer " + backend_->session()["access_token"].get<std::string>();
  ASSERT_EQ(backend_
                ->request("PUT", "/account/notification-settings", {{"enabled", false}},
                          {{"Authorization", bearer}})
                .status,
            200);
  // From here on reads() counts just the pulls made by the two syncs.
  backend_->clearLog();
  // Inside the interval the sync returns the local settings as they are, so the server's disabled
  // state is not seen yet.
  EXPECT_EQ(waitFor(NotificationSettingsStore::syncFromServer(local, scope)), local);
  EXPECT_EQ(reads(), 0) << "no pull within 20 s of this owner's push";

  NotificationSettingsStore::resetForTesting();  // the push is long past
  const NotificationSettings merged =
      waitFor(NotificationSettingsStore::syncFromServer(local, scope));
  EXPECT_EQ(reads(), 1);
  // This value comes from the server's form; the local settings still had reminders on.
  EXPECT_FALSE(merged.enabled);
  EXPECT_FALSE(merged.quietHours);
}

TEST_F(ReminderServerTest, UnpaidOrdersAndTheCreationTimeComeFromTheServer) {
  const auto orders = waitFor(services::MyAPI::getPendingOrders(std::nullopt, QString("de")));
  // The message is evaluated only when the assertion fails, so the success path does not
  // dereference it.
  ASSERT_TRUE(orders.isSuccess()) << orders.message->toStdString();
  ASSERT_EQ(orders.data->size(), 1u);
  EXPECT_EQ((*orders.data)[0].serviceId, "404");
  // No breadcrumb was saved in this case's new preferences and no fake fetch is installed, so the
  // server's first unpaid order is what gets offered.
  const auto resolved = waitFor(PendingCheckoutResolver::resolve({}));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->price, "9.5 USD");
  EXPECT_EQ(resolved->location, "Oslo");

  const auto facts = ReminderScheduler::Facts::live();
  const auto created = waitFor(facts.accountCreatedAt(ReminderAccount::capture()));
  ASSERT_TRUE(created);
  // 40 days are 3,456,000 seconds. The tolerance of two minutes covers the time from building the
  // account at suite start to this check.
  EXPECT_NEAR(static_cast<double>(created->secsTo(QDateTime::currentDateTimeUtc())), 40.0 * 86'400,
              120.0);
}

}  // namespace
}  // namespace tolvan::app
