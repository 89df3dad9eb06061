// Renewing a service: the queued renewal intents with their stored record,
// and the renewal page's state against the testbed backend program (loading,
// the referral and method rules, the one-time renewal with its payment watch,
// the auto-renew subscription), the browser replaced by a list of the
// addresses it was handed.

#include <gtest/gtest.h>

#include <QFile>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "app/features/checkout/purchase_entry.h"
#include "app/features/renewal/past_due_dismissals.h"
#include "app/features/renewal/past_due_flow.h"
#include "app/features/renewal/service_renewal_action.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/pages/renewal/service_history_page.h"
#include "app/pages/renewal/service_renewal_page.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/outbound_links.h"
#include "app/services/page_values.h"
#include "app/services/preferences_store.h"
#include "app/services/purchased_service_intent.h"
#include "app/services/shared_preferences.h"
#include "app/services/translate.h"
#include "app/utils/navigator_state.h"
#include "app/utils/qml_urls.h"
#include "platform/async/wait.h"
#include "platform/sys/store_facility.h"
#include "testbed/backend/backend.h"
#include "tests/app/services/store_fixture.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/placed_click.h"
#include "tests/app/widgets/manual_checkout_clock.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using Json = nlohmann::ordered_json;
// Upper bound for each wait, not a delay: QTest::qWaitFor spins the event loop and returns as soon
// as its condition holds. It has to stay well above the payment watch's 5 s period, since two of
// the tests below sit through a real tick.
constexpr int kRenewalWaitMs = 30'000;

// Shared ground for the tests that talk to the testbed backend. The code under test reaches the
// outside through static hooks (browser, gateway access, language, openers, pause); SetUp saves
// each of these and puts in a version that records or answers from a member, and TearDown puts the
// saved one back. The hooks capture this, so none of them may still be called once the fixture is
// gone.
class RenewalFixture : public ::testing::Test {
 protected:
  // One backend serves a whole suite, as starting it per test would be slow work repeated. What
  // one test patches into the account is therefore still there for the next, which is why SetUp
  // writes the account's fields back.
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    // The pointer is one static shared by the suites derived from this fixture; the next suite's
    // set-up fills it again.
    backend_ = nullptr;
  }
  // The order matters: translations and an empty preferences store come first, then the backend's
  // account, then the API base and the sign-in that rely on both, then the hooks. The logs are
  // cleared near the end, so that a test counts just its own requests and events.
  void SetUp() override {
    waitFor(Translations::instance().initialize(QStringLiteral("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    // The in-memory store goes in before the SharedPreferences singleton is reset, so that the
    // instance made next reads the empty store and not one filled by an earlier test.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    ServiceRenewalAction::resetForTest();
    backend_->clearFaults();
    // Gives the account back its starting state: service 57 exists, has no renewal info, and
    // neither a prepared renew answer nor a referral balance is set. Tests that need these patch
    // them in afterwards.
    backend_->patchAccount(Json{{"services", Json::array({Json{{"id", "57"}}})},
                                {"renewal_info", Json::object()},
                                {"renew_answer", nullptr},
                                {"referral", nullptr}});
    // Requests go to the backend under "/api", which is why requestsTo adds that prefix to the
    // paths it is given. The sessions are kept under this test's temporary directory.
    api_.emplace(QStringList{backend_->base() + "/api"},
                 tolvan::testing::ApiBaseOverride::memorySessions(dir_.path()));
    signIn();
    savedUrlOpener_ = urlOpener();
    // Stands in for the browser: the address is kept fully encoded, and true reports that it
    // opened. A test of the refusing browser replaces it again, and TearDown still restores the
    // opener saved above.
    urlOpener() = [this](const QUrl& url) {
      opened.push_back(url.toString(QUrl::FullyEncoded));
      return true;
    };
    savedAccess_ = ServiceRenewalPageState::gatewayAccess();
    // Reads the member at the time of the call, so a test can change access before it opens a
    // page. The same holds for the language hook below.
    ServiceRenewalPageState::gatewayAccess() = [this]() -> async::Task<GatewayContext> {
      co_return access;
    };
    savedLanguage_ = ServiceRenewalPageState::languageCode();
    ServiceRenewalPageState::languageCode() = [this] { return language; };
    savedPage_ = ServiceRenewalAction::pageOpener();
    savedSheet_ = ServiceRenewalAction::sheetOpener();
    // Both presenters note their arguments and finish at once, so whoever awaits the opened page
    // goes straight on. Which of the two lists grew tells whether a page or a sheet was asked for.
    ServiceRenewalAction::pageOpener() = [this](NavigatorState*,
                                                RenewalPageArgs args) -> async::Task<> {
      pages.push_back(args);
      co_return;
    };
    ServiceRenewalAction::sheetOpener() = [this](NavigatorState*,
                                                 RenewalPageArgs args) -> async::Task<> {
      sheets.push_back(args);
      co_return;
    };
    // Each look of the queue's poll waits until the test lets it go.
    savedPause_ = ServiceRenewalAction::pause();
    // Turns the poll's timed wait into one the test controls: the asked milliseconds are noted and
    // the coroutine suspends on a fresh gate until that gate is completed. No real time passes,
    // and the number of gates equals the number of waits begun so far.
    ServiceRenewalAction::pause() = [this](int ms) -> async::Task<> {
      pauses.push_back(ms);
      const auto gate = async::Completer<>::create();
      gates.push_back(gate);
      co_await *gate;
    };
    // Cleared last, after the sign-in, so that whatever set-up itself recorded does not enter the
    // counts.
    tolvan::testing::clearRecordedEvents();
    backend_->clearLog();
    // The navigator gets a bare item as its host. Giving that item a QML context is what lets code
    // holding the item find engine_ through it; without one, qmlEngine() on it would return null.
    host_ = std::make_unique<QQuickItem>();
    QQmlEngine::setContextForObject(host_.get(), engine_.rootContext());
    navigator = new NavigatorState(host_.get());
  }
  // The queue is reset first, so that a poll woken by its gate finds itself stopped and ends
  // instead of opening something. The loop also passes gates the test has already let go. Events
  // are processed while the hooks are still the test's own, and these are put back after that.
  void TearDown() override {
    ServiceRenewalAction::resetForTest();
    // Stopped polls end at their next look.
    for (const auto& gate : gates) gate->complete();
    QCoreApplication::processEvents();
    ServiceRenewalAction::pause() = savedPause_;
    ServiceRenewalAction::pageOpener() = savedPage_;
    ServiceRenewalAction::sheetOpener() = savedSheet_;
    ServiceRenewalPageState::gatewayAccess() = savedAccess_;
    ServiceRenewalPageState::languageCode() = savedLanguage_;
    urlOpener() = savedUrlOpener_;
    // Takes the navigator with it, so the raw navigator pointer is dangling from here on. It also
    // has to go before engine_, whose root context it was given.
    host_.reset();
    api_.reset();
  }
  void signIn() { tolvan::testing::ApiBaseOverride::signIn(backend_->session()); }
  // Reads the owner from the scope of the signed-in account, the same value the queue writes into
  // its record. It dereferences the scope unchecked, so it needs signIn() to have run.
  static QString owner() { return MyAPI::captureAccountRequestScope()->owner; }
  // The pending record as raw text, or nothing when there is none. Tests compare the text itself,
  // since the record has to be readable by a later start of the app.
  static std::optional<QString> stored() {
    SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
    return prefs->getString(ServiceRenewalAction::kPendingKey);
  }
  // Writes the record past enqueue(), so that restore() can be given text that enqueue() would not
  // have written.
  static void store(const QString& text) {
    SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
    waitFor(prefs->setString(ServiceRenewalAction::kPendingKey, text));
  }
  // Lets the poll's waiting look go and waits until it has looked: it waits
  // again (the poll goes on) or it ended.
  void passPollTick() {
    // Waits for a gate that has not been let go yet. A failed ASSERT only leaves this helper, not
    // the test, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gates.size() > released_; }, kRenewalWaitMs));
    // Counted before the gate is completed: the poll may run on right inside complete() and add
    // its next gate there, and a count taken afterwards would wait for one gate too many.
    const size_t before = gates.size();
    gates[released_++]->complete();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return gates.size() > before || !ServiceRenewalAction::polling(); }, kRenewalWaitMs));
  }
  // Counts exact matches of method and path in the backend's log since it was last cleared. The
  // path is given without "/api", unlike in lastTo(), whose callers write it in full.
  int requestsTo(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& entry : backend_->log())
      n += entry["path"] == "/api" + path && entry["method"] == method;
    return n;
  }
  // The recorded events of one name, oldest first. The properties are taken over by way of their
  // text, so that tests can compare them as Json whatever JSON type they were recorded in.
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : tolvan::testing::recordedActions())
      if (e.name == name) out.push_back(Json::parse(e.properties.dump()));
    return out;
  }

  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  // Declared before api_, which gets its path: members are destroyed in reverse order, so the
  // directory outlives its user.
  QTemporaryDir dir_;
  std::optional<tolvan::testing::ApiBaseOverride> api_;
  std::function<bool(const QUrl&)> savedUrlOpener_;
  ServiceRenewalPageState::Access savedAccess_;
  std::function<QString()> savedLanguage_;
  ServiceRenewalAction::Presenter savedPage_, savedSheet_;
  // Declared before host_, so that even without TearDown the host and its context's user would go
  // before the engine.
  QQmlEngine engine_;
  std::unique_ptr<QQuickItem> host_;
  NavigatorState* navigator = nullptr;  // owned by host_
  // What the gateway hook answers by default: the gateway is allowed and the checkout country is
  // DE. Tests change it before they open a page.
  GatewayContext access{true, QStringLiteral("DE"), false};
  QString language = QStringLiteral("en");
  std::vector<QString> opened;
  std::vector<RenewalPageArgs> pages, sheets;
  std::function<async::Task<>(int)> savedPause_;
  // Grows in step with gates: pauses[i] is the length asked for by the wait that gates[i] holds.
  std::vector<int> pauses;
  std::vector<std::shared_ptr<async::Completer<>>> gates;
  // Index of the oldest gate still closed. Gates are let go in the order they were made, so it
  // also counts those already passed.
  size_t released_ = 0;
};

// --- the queue

using RenewalQueue = RenewalFixture;

// A refused id leaves neither a record nor a poll. The four ids stand for a leading zero, twenty
// digits, nothing at all and a trailing letter. A valid id writes one record, and a second enqueue
// overwrites it. The null navigator keeps the polls from opening anything meanwhile.
TEST_F(RenewalQueue, StoresOnlyValidIdsWithTheOwnerAndTheWishesAsked) {
  ServiceRenewalAction::navigator() = [] { return nullptr; };
  for (const char* id : {"0123", "12345678901234567890", "", "7a"}) {
    waitFor(ServiceRenewalAction::enqueue(QString::fromLatin1(id), false));
    EXPECT_FALSE(stored()) << id;
    EXPECT_FALSE(ServiceRenewalAction::polling()) << id;
  }
  waitFor(ServiceRenewalAction::enqueue(QStringLiteral("57"), false, 6));
  // Compared as parsed JSON, so the order of keys does not count here; the point is that the
  // record holds these two keys and no others, although a term of 6 was asked for.
  EXPECT_EQ(nlohmann::json::parse(stored()->toStdString()),
            (nlohmann::json{{"id", "57"}, {"owner", owner().toStdString()}}))
      << "a term other than 12 is not kept";
  EXPECT_TRUE(ServiceRenewalAction::polling());
  waitFor(ServiceRenewalAction::enqueue(QStringLiteral("58"), true, 12));
  // Compared as text this time: it pins the order of the keys and that the term and the wish are
  // written as strings, "12" and "1".
  EXPECT_EQ(stored()->toStdString(), R"({"id":"58","owner":")" + owner().toStdString() +
                                         R"(","preferred_term_months":"12","autorenew":"1"})");
}

// Follows the gates by number. The two enqueues make gates 0 and 1; gate 0 belongs to the replaced
// poll. Three looks without a navigator pass gates 1 to 3 and leave gate 4 waiting, which makes
// five. The look behind gate 4 finds the navigator and opens, so no sixth gate appears.
TEST_F(RenewalQueue, ThePollWaitsForANavigatorAndASessionThenOpensTheNewestOnce) {
  NavigatorState* available = nullptr;
  // Captures the local by reference, so that the navigator can turn up halfway through, as it does
  // when the app's window appears after the poll has started.
  ServiceRenewalAction::navigator() = [&available] { return available; };
  waitFor(ServiceRenewalAction::enqueue(QStringLiteral("56"), false));
  waitFor(ServiceRenewalAction::enqueue(QStringLiteral("57"), false, 12));
  // The first intent's poll was replaced: let its look go first, so that it has
  // ended by the time the second poll has looked.
  ASSERT_EQ(gates.size(), 2u);
  // Let go by hand and not through passPollTick(), because the replaced poll makes no further gate
  // and the other poll still counts as polling: neither of the helper's conditions would come
  // true.
  gates[released_++]->complete();
  // Looks without a navigator: nothing opens, the poll goes on.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(passPollTick());
  EXPECT_TRUE(sheets.empty());
  EXPECT_TRUE(ServiceRenewalAction::polling());
  EXPECT_EQ(gates.size(), 5u) << "one poll waits, the replaced one no more";
  // The expected list is built to the length of the real one, so this checks that each wait asked
  // for 500 ms without fixing how many there were.
  EXPECT_EQ(pauses, std::vector<int>(pauses.size(), 500));
  available = navigator;
  ASSERT_NO_FATAL_FAILURE(passPollTick());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sheets.empty(); }, kRenewalWaitMs));
  EXPECT_FALSE(ServiceRenewalAction::polling());
  EXPECT_EQ(gates.size(), 5u) << "the poll that opened waits no more";
  ASSERT_EQ(sheets.size(), 1u) << "only the second intent opens";
  EXPECT_EQ(sheets[0].serviceId, "57");
  EXPECT_FALSE(sheets[0].asPage);
  EXPECT_EQ(sheets[0].preferredTermMonths, 12);
  EXPECT_FALSE(stored()) << "the record is removed once it opens";
  EXPECT_TRUE(pages.empty());

  // Auto-renewal opens the page in subscribe mode instead.
  waitFor(ServiceRenewalAction::enqueue(QStringLiteral("59"), true));
  // The new intent began a new poll, whose first wait is gate 5. The navigator is still available,
  // so one look is enough to open.
  ASSERT_NO_FATAL_FAILURE(passPollTick());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !pages.empty(); }, kRenewalWaitMs));
  EXPECT_EQ(pages[0].serviceId, "59");
  EXPECT_TRUE(pages[0].initialSubscribe);
  EXPECT_TRUE(pages[0].asPage);
}

// The counterpart of the test before: here the navigator is there from the start and the session
// is missing. The intent is still queued and its poll goes on: one gate from enqueue() and one
// more after each of three looks make four.
TEST_F(RenewalQueue, SignedOutThePollOpensNothing) {
  ServiceRenewalAction::navigator() = [this] { return navigator; };
  MyAPI::accessToken.reset();
  // Dropping the token alone changes no revision; raising it marks the account as changed for code
  // that compares revisions.
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  waitFor(ServiceRenewalAction::enqueue(QStringLiteral("57"), false));
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(passPollTick());
  EXPECT_TRUE(sheets.empty());
  EXPECT_TRUE(ServiceRenewalAction::polling());
  EXPECT_EQ(gates.size(), 4u);
}

// A record is taken up again just when it parses, has the expected form and names the account that
// is signed in. The rejected ones are another owner, an empty owner, no owner, the right owner
// with an autorenew of "0" and a key x, and text that is no JSON.
TEST_F(RenewalQueue, RestoreReopensOnlyTheOwnersWellFormedRecord) {
  ServiceRenewalAction::navigator() = [this] { return navigator; };
  const std::string me = owner().toStdString();
  const struct {
    std::string record;
    bool reopens;
  } cases[] = {
      {R"({"id":"57","owner":")" + me + R"("})", true},
      {R"({"id":"57","owner":"someone-else"})", false},
      {R"({"id":"57","owner":""})", false},
      {R"({"id":"57"})", false},
      {R"({"id":"57","owner":")" + me +
           R"(","preferred_term_months":"12","autorenew":"0","x":"y"})",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    sheets.clear();
    // Each round starts from an empty queue, with the navigator set anew after the reset. Without
    // this, the poll of the round before could be taken for one begun by this record.
    ServiceRenewalAction::resetForTest();
    ServiceRenewalAction::navigator() = [this] { return navigator; };
    store(QString::fromStdString(c.record));
    waitFor(ServiceRenewalAction::restore());
    if (c.reopens) {
      ASSERT_NO_FATAL_FAILURE(passPollTick());
      ASSERT_TRUE(QTest::qWaitFor([&] { return !sheets.empty(); }, kRenewalWaitMs)) << c.record;
      EXPECT_EQ(sheets[0].serviceId, "57");
    } else {
      EXPECT_FALSE(ServiceRenewalAction::polling()) << c.record;
      // A removed record would read as no value and fail this too, so it shows that the text is
      // both kept and unchanged.
      EXPECT_EQ(stored(), QString::fromStdString(c.record)) << "a rejected record stays";
    }
  }
}

// Uses no backend, so it stands outside the fixture and sets up its own empty preferences. The
// clock is a local number of microseconds that the test moves by hand.
TEST(PurchasedServiceIntent, CountsForThreeDaysToTheMicrosecond) {
  PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  SharedPreferences::resetInstance();
  auto& intent = services::PurchasedServiceIntent::instance();
  intent.resetForTesting();
  // 1,800,000,000 seconds written in microseconds. The start itself is arbitrary; the test depends
  // on the distance from it.
  qint64 now = 1'800'000'000'000'000;
  intent.nowMicros = [&now] { return now; };
  // Stored with blanks around the id and read back as "57" below, so the id is trimmed on the way.
  waitFor(intent.remember(QStringLiteral(" 57 "), QStringLiteral("owner-1")));
  // Moves to exactly the end of the validity. The limit is inclusive: the intent still counts
  // here, and a single microsecond more ends it.
  now += services::PurchasedServiceIntent::kValidSeconds * 1'000'000;
  EXPECT_EQ(intent.pendingFor(QStringLiteral("owner-1")), QStringLiteral("57"));
  // An empty owner is answered with the intent whoever it belongs to, whereas a different owner
  // gets nothing.
  EXPECT_EQ(intent.pendingFor(QString()), QStringLiteral("57"));
  EXPECT_EQ(intent.pendingFor(QStringLiteral("owner-2")), std::nullopt);
  now += 1;
  EXPECT_EQ(intent.pendingFor(QStringLiteral("owner-1")), std::nullopt);
  // The instance is a singleton that outlives this test, so the remembered intent is cleared for
  // those that follow.
  intent.resetForTesting();
}

// --- the page

Json option(const std::string& id, int term, const std::string& price,
            const std::string& period = "month") {
  // One pricing option as the server lists it, the price as a string. nlohmann builds an object
  // from this list because each inner pair begins with a string; otherwise it would become an
  // array.
  return {{"pricing_id", id},
          {"term", term},
          {"period", period},
          {"price", price},
          {"currency", "USD"}};
}

// The renewal info of a service that can be paid for, the base from which the tests change single
// fields. Two of the default options run 12 months at different prices, so that a test can tell
// which one a 12-month wish picks. The subscription offer has its own ids and lower prices, so an
// id shows which list it came from. The paid-until date of 10 January 2027 is what later dates are
// measured against.
Json payInfo(Json options = Json::array({option("p1", 1, "5.00"), option("p12", 12, "50.00"),
                                         option("p12b", 12, "48.00")})) {
  return {{"renewal_action", "pay"},
          {"status", "active"},
          {"location_name", "Frankfurt"},
          {"ipv4", "203.0.113.9"},
          {"paid_until", "2027-01-10T00:00:00Z"},
          {"price", "5.00"},
          {"currency", "USD"},
          {"term", "1"},
          {"period", "month"},
          {"renewal_choices",
           {{"can_pay", true},
            {"current_pricing_id", "p1"},
            {"options", options},
            {"subscribe_offer",
             {{"available", true},
              {"methods", Json::array()},
              {"options", Json::array({option("s1", 1, "4.50"), option("s12", 12, "45.00")})}}}}}};
}

// Opens the renewal page's state without its QML, with service 57 payable unless a test says
// otherwise.
class RenewalPage : public RenewalFixture {
 protected:
  // The base has to go first: it empties renewal_info, and would wipe the entry written here.
  void SetUp() override {
    RenewalFixture::SetUp();
    setInfo(payInfo());
  }
  // Changes what the backend answers from now on. An open page sees it at its next load, which is
  // how the tests let a payment or a subscription come through.
  void setInfo(const Json& info) { backend_->patchAccount({{"renewal_info", {{"57", info}}}}); }
  void setBalance(const char* balance) {
    backend_->patchAccount({{"referral", {{"balance", balance}, {"can_spend", true}}}});
  }
  // Sets the properties that QML would set, starts the page and returns it once its first load is
  // over, whether that load succeeded or failed. The clock and the properties have to be in place
  // before start(), which uses them. EXPECT is used since ASSERT needs a function that returns
  // nothing. The caller owns the page, and dropping it ends it.
  std::unique_ptr<ServiceRenewalPageState> open(bool asPage = true, int preferred = 0,
                                                const QString& id = QStringLiteral("57"),
                                                std::shared_ptr<CheckoutClock> clock = {}) {
    auto page = std::make_unique<ServiceRenewalPageState>();
    if (clock) page->setClock(std::move(clock));
    page->setProperty("serviceId", id);
    page->setProperty("asPage", asPage);
    page->setProperty("preferredTermMonths", preferred);
    page->setProperty("navigator", QVariant::fromValue<QObject*>(navigator));
    page->start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page->loading(); }, kRenewalWaitMs));
    return page;
  }
  // Waits for the end of an action, not of a load: a reload may still be running afterwards, and
  // tests that care wait for loadsInFlight() as well.
  static void settle(ServiceRenewalPageState& page) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page.busy(); }, kRenewalWaitMs));
  }
};

TEST_F(RenewalPage, TheReferralBalancePaysWhatLeavesADollarOrEverything) {
  // The balance either covers the total or leaves at least one dollar to be charged. So 12.34 pays
  // all of 5.00, and 5.00 of 10.00 leaves 5.00 and is used whole. 9.50 would leave 0.50 and is cut
  // to 9.00. 0.50 of 0.80 cannot leave a dollar, so nothing is applied, while 0.80 covers 0.80
  // completely.
  const struct {
    const char* balance;
    const char* total;
    double applied;
  } cases[] = {{"12.34", "5.00", 5.00},
               {"5.00", "10.00", 5.00},
               {"9.50", "10.00", 9.00},
               {"0.50", "0.80", 0},
               {"0.80", "0.80", 0.80}};
  for (const auto& c : cases) {
    setInfo(payInfo(Json::array({option("p1", 1, c.total)})));
    setBalance(c.balance);
    auto page = open();
    page->setUseBonus(true);
    EXPECT_DOUBLE_EQ(page->bonusApplied(), c.applied) << c.balance << " of " << c.total;
  }
  // A balance that would cover the whole 5.00, so a zero below comes from the condition under test
  // and not from a lack of money.
  setBalance("12.34");
  Json euro = payInfo(Json::array({option("p1", 1, "5.00")}));
  // Only the service's own currency changes; its option still says USD. That is enough to keep the
  // dollar balance out.
  euro["currency"] = "EUR";
  Json cannot = payInfo(Json::array({option("p1", 1, "5.00")}));
  cannot["renewal_choices"]["can_pay"] = false;
  for (const Json& info : {euro, cannot}) {
    setInfo(info);
    auto page = open();
    page->setUseBonus(true);
    EXPECT_EQ(page->bonusApplied(), 0);
  }
  setInfo(payInfo(Json::array({option("p1", 1, "5.00")})));
  // Read by the access hook when the next page opens, so it has to be set before open().
  access.allowed = false;
  auto page = open();
  page->setUseBonus(true);
  EXPECT_EQ(page->bonusApplied(), 0) << "without the gateway";
}

// Keeps the order of the methods, since the order is what the tests compare.
QStringList methodIds(const WebMethods& methods) {
  QStringList out;
  for (const auto& m : methods) out << m.id;
  return out;
}

// The same nine methods in both cases, in two orders. With Russian and RU the six methods ending
// in _ru come first and begin with payssion_sbp_ru; with English and DE the card leads, the _ru
// ones come last and begin with payssion_sberpay_ru. The lists are written out because the order
// inside the group differs too.
TEST_F(RenewalPage, MethodsFollowTheLanguageAndTheCheckoutCountry) {
  const QStringList russian{"payssion_sbp_ru",      "payssion_sberpay_ru", "payssion_bankcard_ru",
                            "payssion_yoomoney_ru", "payssion_tbank_ru",   "payssion_mirpay_ru",
                            "stripe_card",          "cryptomus",           "paypal"};
  const QStringList others{"stripe_card",          "cryptomus",         "paypal",
                           "payssion_sberpay_ru",  "payssion_sbp_ru",   "payssion_bankcard_ru",
                           "payssion_yoomoney_ru", "payssion_tbank_ru", "payssion_mirpay_ru"};
  language = "ru";
  access.checkoutCountry = "RU";
  // The page is a temporary that lives until the end of this statement; methodIds() has copied the
  // ids out by then.
  EXPECT_EQ(methodIds(open()->methods()), russian);
  language = "en";
  access.checkoutCountry = "DE";
  auto page = open();
  EXPECT_EQ(methodIds(page->methods()), others);
  EXPECT_EQ(page->method(), "stripe_card") << "the page form starts on the first method";
  // The subscription's methods: the card, PayPal and the four Russian ones of its list.
  EXPECT_EQ(methodIds(page->subMethods()),
            (QStringList{"stripe_card", "paypal", "payssion_sberpay_ru", "payssion_sbp_ru",
                         "payssion_bankcard_ru", "payssion_yoomoney_ru"}));
}

TEST_F(RenewalPage, AChosenTermAndTheTwelveMonthWishHold) {
  auto page = open(true, 12);
  // p12b also runs 12 months and costs less (48.00 against 50.00), so this shows that the place in
  // the list decides and not the price.
  EXPECT_EQ(page->pricingId(), "p12") << "the first 12-month option";
  // The user's own choice now stands against the 12-month wish the page was opened with. The
  // reload that follows must not bring the wish back.
  page->chooseTerm("p1");
  page->reload();
  // One read came from opening the page, so the second is the reload's. Checking the term before
  // it would prove nothing about reloads.
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("GET", "/services/57/renewal-info") >= 2; },
                              kRenewalWaitMs));
  settle(*page);
  EXPECT_EQ(page->pricingId(), "p1") << "kept across reloads";
  // No subscription term was chosen, so it follows the one-time term: p1 runs one month, and so
  // does s1.
  EXPECT_EQ(page->subOption()->pricingId, "s1") << "the same months as the one-time term";
  // The currency is named once.
  EXPECT_EQ(page->subscribeTerms().value(0).toMap().value("price").toString(), "4.50 USD");
}

// The drawn page, clicked as a user would.
TEST_F(RenewalPage, TheDrawnTermsAndOfferTakeClicks) {
  // Loads the real QML page in a window of its own, to check that its controls are wired to the
  // state the other tests drive directly. The page makes that state itself, and the test reaches
  // it through the property renewal.
  QQuickView view;
  // The page modules are installed on the view's own engine and the initial properties are set
  // before setSource(), because the source is loaded and the page created within that call.
  installPages(*view.engine());
  view.setInitialProperties({{"serviceId", QStringLiteral("57")}});
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(400, 720);
  view.setSource(QUrl(QStringLiteral("qrc:/Tolvan/Pages/ServiceRenewalPage.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  auto* state = view.rootObject()->property("renewal").value<ServiceRenewalPageState*>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->loaded(); }, kRenewalWaitMs));
  // The drawn control of that name, found down the visual tree.
  const std::function<QQuickItem*(QQuickItem*, const QString&)> find =
      [&find](QQuickItem* item, const QString& name) -> QQuickItem* {
    // Hidden items are passed over, so a control that exists but is not shown counts as not found
    // and the click goes on waiting.
    if (item->objectName() == name && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return nullptr;
  };
  // Waits for the control first, since a click may have to follow a change of state that draws it.
  // The condition assigns item and tests the pointer in one go, so after a timeout item is null
  // and the click is skipped with the failure noted.
  const auto click = [&](const QString& name) {
    QQuickItem* item = nullptr;
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return (item = find(view.rootObject(), name)); }, kRenewalWaitMs))
        << name.toStdString();
    if (item) {
      EXPECT_TRUE(tolvan::testing::clickPlaced(item)) << name.toStdString();
    }
  };
  // The term buttons and the offer act on the page's own state.
  click(QStringLiteral("renewal-term-p12"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->pricingId() == "p12"; }, kRenewalWaitMs));
  // The subscription's term buttons belong to the opened offer, so this click has to come before
  // the one on s12.
  click(QStringLiteral("renewal-autorenew-open"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->subscribeMode(); }, kRenewalWaitMs));
  click(QStringLiteral("renewal-autorenew-term-s12"));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return state->subOption()->pricingId == "s12"; }, kRenewalWaitMs));
}

// The page as home and the past-due sheet open it: pushed on the navigator,
// closed by its own button, and the opener goes on once it is gone.
TEST_F(RenewalPage, ClosingThePushedPageEndsTheOpenersWait) {
  // The navigator's host was given engine_'s context, so the pages have to be installed on that
  // engine for a pushed page to load.
  installPages(engine_);
  // Puts the real opener back in place of the recording one, since this test is about the real
  // push and its end.
  ServiceRenewalAction::pageOpener() = savedPage_;
  // appQmlBase() returns a reference, so std::exchange sets the new base and hands back the old in
  // one step. The guard below restores it even when an ASSERT leaves the test early.
  const QString savedBase = std::exchange(
      appQmlBase(), QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString());
  const auto restoreBase = qScopeGuard([&savedBase] { appQmlBase() = savedBase; });
  QQuickWindow window;
  window.resize(400, 720);
  host_->setSize(QSizeF(400, 720));
  // Puts the navigator's host into a shown window, so that its pages have a size and can be
  // clicked.
  host_->setParentItem(window.contentItem());
  // Declared after the window, so it runs before the window is destroyed: the host belongs to the
  // fixture and has to be out of the window by then.
  const auto unparent = qScopeGuard([this] { host_->setParentItem(nullptr); });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The first route stands for home, which a page closes back to.
  QFile home(dir_.filePath("Home.qml"));
  ASSERT_TRUE(home.open(QIODevice::WriteOnly));
  home.write("import QtQuick\nItem {}\n");
  home.close();
  // Home stays on the navigator until the test ends, so nobody waits for this push; awaiting it
  // here would block.
  async::detach(
      navigator->push(QStringLiteral("Home"), {QUrl::fromLocalFile(home.fileName()), {}}));
  // Kept without being awaited, because the test itself has to close the page first. The route is
  // already current on the next line, so the push happens before the task first suspends.
  auto opening = ServiceRenewalAction::openPage(navigator, QStringLiteral("57"));
  ASSERT_EQ(navigator->currentRoute(), QString::fromLatin1(ServiceRenewalAction::kRouteName));
  QQuickItem* page = navigator->currentPage();
  auto* state = page->property("renewal").value<ServiceRenewalPageState*>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->loaded(); }, kRenewalWaitMs));
  QQuickItem* close = page->findChild<QQuickItem*>(QStringLiteral("pageBack"));
  ASSERT_TRUE(close);
  // Turns null when the page is destroyed. It is needed because the plain pointer could not tell a
  // deleted page from a live one.
  const QPointer<QQuickItem> gone(page);
  ASSERT_TRUE(tolvan::testing::clickPlaced(close));
  // Waiting for the opener's task shows that closing by the button ends it. The page's deletion
  // may come later in the event loop, hence a separate wait for it at the end.
  ASSERT_TRUE(QTest::qWaitFor([&] { return opening.isReady(); }, kRenewalWaitMs));
  EXPECT_EQ(navigator->routeNames(), QStringList{QStringLiteral("Home")});
  EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, kRenewalWaitMs));
}

TEST_F(RenewalPage, AStalePromoCodeMustBeAppliedFirst) {
  auto page = open();
  // Typed in but not applied. act() stops before any order is sent and asks for the code to be
  // applied, so the user is not charged a price without the expected discount.
  page->setPromoCode("SPRING");
  page->act();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->error().isEmpty(); }, kRenewalWaitMs));
  EXPECT_EQ(page->error(), app::tr("promo_apply_first"));
  EXPECT_EQ(requestsTo("POST", "/orders/renew"), 0);
}

// Runs the whole one-time renewal: act() orders and hands the invoice address to the browser, the
// page then waits for the payment, reloads and begins to watch, and a changed paid-until date ends
// the wait.
TEST_F(RenewalPage, APaidRenewalShowsAfterTheWatchReloadsAndTheSecondPressSendsNothing) {
  auto page = open();
  page->act();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, kRenewalWaitMs));
  EXPECT_TRUE(opened[0].startsWith("https://pay.tolvanvpn.test/invoice/"))
      << opened[0].toStdString();
  settle(*page);
  EXPECT_TRUE(page->awaitingPayment());
  EXPECT_TRUE(QTest::qWaitFor([&] { return page->watching(); }, kRenewalWaitMs))
      << "after the reload that follows the checkout";
  EXPECT_FALSE(page->barShown());
  // Pressed while the payment is awaited. The page refuses it, so the count stays at one order and
  // the user cannot be billed twice.
  page->act();
  EXPECT_EQ(requestsTo("POST", "/orders/renew"), 1) << "waiting: no second order";
  const auto submitted = events("vpn_renew_submitted");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0]["ok"], true);
  EXPECT_EQ(submitted[0]["method"], "stripe_card");

  // The testbed pays the order as the browser would: the paid-until date moves a term on.
  const Json order = backend_->call("POST", "/_testbed/renewals/pay", Json::object());
  EXPECT_EQ(order["state"], "paid");
  // 10 January plus 30 days is 9 February: the testbed counts the one-month term as 30 days, not
  // as a calendar month.
  EXPECT_EQ(order["paid_until"], "2027-02-09T00:00:00Z") << order.dump();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->paid(); }, kRenewalWaitMs))
      << "at the next 5 s tick";
  EXPECT_FALSE(page->awaitingPayment());
  EXPECT_TRUE(page->notes().contains(app::tr("renewal_confirmed")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !page->watching(); }, kRenewalWaitMs))
      << "paid and active: the watch ends once the list is refreshed";
}

// The referral balance covers the whole term: the order comes back paid, no
// browser opens, and the watch confirms once the date moves.
TEST_F(RenewalPage, ABalancePaidRenewalOpensNoBrowserAndTheWatchConfirmsIt) {
  // 12.34 against the 5.00 of the preselected one-month option, so nothing is left to charge.
  setBalance("12.34");
  // The prepared answer says paid and carries no payment address, which is what keeps the browser
  // closed.
  backend_->patchAccount(
      {{"renew_answer", {{"paid", true}, {"invoice_id", "9"}, {"service_id", "57"}}}});
  auto page = open();
  page->setUseBonus(true);
  page->act();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return requestsTo("POST", "/orders/renew") == 1; }, kRenewalWaitMs));
  settle(*page);
  EXPECT_TRUE(QTest::qWaitFor([&] { return page->watching(); }, kRenewalWaitMs));
  EXPECT_TRUE(page->awaitingPayment());
  // The message is built only when the check fails, that is when the list has an entry, so front()
  // is not called on an empty list.
  EXPECT_TRUE(opened.empty()) << opened.front().toStdString();
  Json renewed = payInfo();
  // One month past the date in payInfo(). The page confirms by the date having moved and not by
  // the paid flag of the order's answer, which it already had while it was still waiting.
  renewed["paid_until"] = "2027-02-10T00:00:00Z";
  setInfo(renewed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->paid(); }, kRenewalWaitMs))
      << "at the watch's next look";
  EXPECT_TRUE(page->notes().contains(app::tr("renewal_confirmed")));
  EXPECT_EQ(requestsTo("POST", "/orders/renew"), 1);
}

TEST_F(RenewalPage, AnUnknownOutcomeWaitsLikeACreatedOrderAndKeepsItsReason) {
  // The order's route answers 503 up to five times, so that repeated tries fail as well. After
  // such an answer nobody can tell whether an order was made, so the page has to treat it as one
  // that may be.
  backend_->fault({{"route", "POST /orders/renew"},
                   {"mode", "status"},
                   {"status", 503},
                   {"text", ""},
                   {"times", 5}});
  auto page = open();
  page->act();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !events("ui_action").empty(); }, kRenewalWaitMs));
  settle(*page);
  // One read from opening, one from the reload after the failed order. The state is checked only
  // after that load is over, because the point is that the reason outlives it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("GET", "/services/57/renewal-info") >= 2; },
                              kRenewalWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->loadsInFlight() == 0; }, kRenewalWaitMs));
  EXPECT_EQ(events("ui_action")[0]["action"], "renewal_outcome_check");
  EXPECT_TRUE(page->awaitingPayment());
  EXPECT_TRUE(page->watching());
  EXPECT_EQ(page->error(), app::tr("renewal_payment_unknown")) << "the reload keeps it";
  EXPECT_FALSE(page->barShown());
  // Taken as it stands instead of assuming one, since the request may have been tried more than
  // once; what counts is that the number does not grow afterwards.
  const int orders = requestsTo("POST", "/orders/renew");
  page->act();
  EXPECT_FALSE(page->busy()) << "the press was refused at once";
  // A reload after the press: had the press sent an order, it would have gone first.
  page->reload();
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("GET", "/services/57/renewal-info") >= 3; },
                              kRenewalWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->loadsInFlight() == 0; }, kRenewalWaitMs));
  EXPECT_EQ(requestsTo("POST", "/orders/renew"), orders) << "a second press sends nothing";
}

TEST_F(RenewalPage, AFailedCheckoutWindowKeepsItsErrorThroughTheReload) {
  // The order succeeds and brings a payment address, so the failure tested here lies solely in
  // opening the browser.
  backend_->patchAccount({{"renew_answer",
                           {{"paid", false},
                            {"invoice_id", "9"},
                            {"service_id", "57"},
                            {"payment_url", "https://pay.tolvanvpn.test/invoice/9"}}}});
  urlOpener() = [this](const QUrl& url) {
    opened.push_back(url.toString());
    return false;  // the browser refused it
  };
  auto page = open();
  page->act();
  // Waits for the page's own reload after the failure. It must leave the error in place, unlike
  // the user's reload at the end of the test, which clears it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("GET", "/services/57/renewal-info") >= 2; },
                              kRenewalWaitMs));
  settle(*page);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->loadsInFlight() == 0; }, kRenewalWaitMs));
  EXPECT_EQ(page->error(), app::tr("renewal_payment_error"));
  // The checkout was never seen by the user, so the page does not wait for a payment and offers
  // the button again. This is the opposite of the unknown outcome above.
  EXPECT_FALSE(page->awaitingPayment());
  EXPECT_TRUE(page->barShown()) << "the user may try again";
  page->reload();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->error().isEmpty(); }, kRenewalWaitMs))
      << "a reload of the user's own clears it";
}

// Drives the watch with a manual clock. Opening makes the first read and ticks 1 to 24 one reload
// each, 25 reads in all; tick 25, at 125 s, stops the watch without a read. The limit keeps a page
// left open from asking for ever.
TEST_F(RenewalPage, TheWatchStopsAtItsTwentyFifthTick) {
  Json restoring = payInfo();
  restoring["renewal_action"] = "restoring";
  setInfo(restoring);
  auto clock = std::make_shared<tolvan::testing::ManualClock>();
  auto page = open(true, 0, QStringLiteral("57"), clock);
  ASSERT_TRUE(page->watching()) << "a restoring service is watched";
  const auto reads = [&] { return requestsTo("GET", "/services/57/renewal-info"); };
  const CheckoutClock::Ms period(5000);
  constexpr int kReloads = 24;
  // Stops one millisecond short of the period and then goes the last one, which pins the first
  // tick to exactly 5 s.
  clock->advance(period - CheckoutClock::Ms(1));
  EXPECT_EQ(page->loadsInFlight(), 0) << "no reload before the first period";
  clock->advance(CheckoutClock::Ms(1));
  for (int tick = 1; tick <= kReloads; ++tick) {
    // The load of one tick has to be over before the clock moves on, so that each tick starts with
    // no load in flight and the reads can be counted one by one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reads() == 1 + tick && page->loadsInFlight() == 0; },
                                kRenewalWaitMs))
        << "tick " << tick;
    ASSERT_TRUE(page->watching()) << "tick " << tick;
    clock->advance(period);
  }
  EXPECT_FALSE(page->watching()) << "the twenty-fifth tick ends the watch";
  // No timer is left on the clock, so the watch has really ended and does not merely report so.
  EXPECT_EQ(clock->pending(), 0u);
  EXPECT_EQ(page->loadsInFlight(), 0);
  EXPECT_EQ(reads(), 1 + kReloads);
}

// With the gateway not allowed, the same act() leads to the page for ordering a new VPN instead of
// sending a renewal order.
TEST_F(RenewalPage, WithoutTheGatewayThePayActionOrdersANewVpnAndReloadsNothing) {
  access.allowed = false;
  auto page = open();
  EXPECT_EQ(page->buttonLabel(), app::tr("qel_renew_new_vpn_confirm"));
  EXPECT_TRUE(page->notes().contains(app::tr("renewal_store_new_vpn_or_site")));
  EXPECT_FALSE(page->oneTimeShown());
  const PurchasePagePusher savedPusher = purchasePagePusher();
  // Holds the pushed page open: the replaced pusher waits on it, so the test can see navigating()
  // while the page is up and then close it by completing it.
  auto closed = async::Completer<QVariant>::create();
  std::vector<QString> routes;
  purchasePagePusher() = [&](NavigatorState*, QString route, PageSpec) -> async::Task<QVariant> {
    routes.push_back(route);
    co_return co_await *closed;
  };
  page->act();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->navigating(); }, kRenewalWaitMs));
  EXPECT_EQ(routes, std::vector<QString>{"Add New Server Page"});
  closed->complete(QVariant());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->navigating(); }, kRenewalWaitMs));
  // Put back before the locals the replacement refers to go out of scope.
  purchasePagePusher() = savedPusher;
  EXPECT_EQ(page->loadsInFlight(), 0) << "closing the location page starts no reload";
  // The single read is the one from opening the page.
  EXPECT_EQ(requestsTo("GET", "/services/57/renewal-info"), 1);
  EXPECT_EQ(requestsTo("POST", "/orders/renew"), 0);
}

// Covers the subscription from the offer to its confirmation. The offer and the opened form
// exclude each other, and the page goes from waiting to subscribed once the service's renewal
// action reads gateway, without a second press.
TEST_F(RenewalPage, TheSubscriptionConfirmsOnceTheActionReadsGateway) {
  auto page = open();
  EXPECT_TRUE(page->showOffer());
  page->openSubscribe();
  EXPECT_TRUE(page->subscribeShown());
  EXPECT_FALSE(page->showOffer());
  page->chooseSubscribeTerm("s12");
  page->subscribe();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, kRenewalWaitMs));
  settle(*page);
  // lastTo() takes the full path with "/api". The logged body is text, so it is parsed before the
  // chosen option's id is read.
  const Json body = backend_->lastTo("POST", "/api/services/57/subscribe");
  EXPECT_EQ(Json::parse(body["body"].get<std::string>())["pricing_id"], "s12");
  EXPECT_TRUE(page->awaitingPayment());
  Json active = payInfo();
  active["renewal_action"] = "gateway";
  setInfo(active);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->subscribed(); }, kRenewalWaitMs));
  EXPECT_FALSE(page->subscribeMode());
  EXPECT_TRUE(page->notes().contains(app::tr("renewal_autorenew_done")));
}

// The testbed's recurring account: a renewal of every kind the page tells
// apart, each drawn with the service's own data.
TEST_F(RenewalPage, TheRecurringPresetRenewsEveryKindThePageTellsApart) {
  // Built relative to the current time, so its dates do not go stale. Three parts of the preset
  // are copied into the account; the rest of it stays as the fixture set it.
  const Json preset(testbed::Backend::recurringAccount(std::time(nullptr)));
  backend_->patchAccount({{"services", preset["services"]},
                          {"suspended", preset["suspended"]},
                          {"renewal_info", preset["renewal_info"]}});
  const QString manage = app::tr("renewal_manage"), pay = app::tr("renewal_pay");
  // One row per service: what the server says to do, then what the page must show. Services
  // managed by the gateway or a store get the manage button and a hint, payable ones the pay
  // button and the one-time form. Unavailable and restoring ones have no label to check. A null
  // note or status and an empty button mean that the row checks nothing there. 302 shows both a
  // status in the card and a note, as the two are independent.
  const struct {
    const char* id;
    const char* action;
    const char* place;
    bool oneTime;
    QString button;
    const char* note;
    const char* status;
  } rows[] = {
      {"201", "pay", "Frankfurt", true, pay, nullptr, nullptr},
      {"207", "pay", "Prague", true, pay, nullptr, nullptr},
      {"202", "gateway", "Amsterdam", false, manage, "renewal_subscription_hint", nullptr},
      {"203", "gateway", "Helsinki", false, manage, "renewal_subscription_hint", nullptr},
      {"204", "google", "Zurich", false, manage, "renewal_subscription_hint", nullptr},
      {"206", "apple", "Oslo", false, manage, "renewal_subscription_hint", nullptr},
      {"205", "unavailable", "Vienna", false, {}, "renewal_unavailable", nullptr},
      {"301", "pay", "Paris", true, pay, nullptr, "renewal_suspended"},
      {"302", "unavailable", "Madrid", false, {}, "renewal_unavailable", "renewal_suspended"},
      {"303", "restoring", "Lisbon", false, {}, nullptr, "renewal_restoring"},
  };
  for (const auto& r : rows) {
    auto page = open(true, 0, QString::fromLatin1(r.id));
    ASSERT_TRUE(page->loaded()) << r.id;
    EXPECT_EQ(page->action(), r.action) << r.id;
    // The lines are joined so that a text can be looked for without fixing which line it stands
    // on.
    const QString card = page->cardLines().join('\n');
    EXPECT_TRUE(card.contains(QString::fromLatin1(r.place))) << r.id << ": " << card.toStdString();
    EXPECT_TRUE(card.contains(QStringLiteral("VPN #") + r.id)) << card.toStdString();
    EXPECT_EQ(page->oneTimeShown(), r.oneTime) << r.id;
    if (r.oneTime) {
      EXPECT_EQ(page->terms().size(), 2) << r.id << ": a month and a year";
      EXPECT_TRUE(page->showOffer()) << r.id << ": auto-renewal is offered";
      EXPECT_EQ(page->subscribeTerms().size(), 2) << r.id;
    }
    if (!r.button.isEmpty()) {
      EXPECT_EQ(page->buttonLabel(), r.button) << r.id;
    }
    if (r.note) {
      EXPECT_TRUE(page->notes().contains(app::tr(r.note))) << r.id;
    }
    if (r.status) {
      EXPECT_TRUE(card.contains(app::tr(r.status))) << r.id << ": " << card.toStdString();
    }
  }
}

// No store exists here: the store path runs against the in-memory store.
TEST_F(RenewalPage, TheStoreBindingEndsInTheStoresErrorOrAChangedSharedOfferAndCarriesTheQuote) {
  // The in-memory store goes in first and MyPurch is reset after it, so that nothing read from
  // another store is kept. Both are static and are put back at the end of the test.
  auto store = std::make_shared<sys::MemoryStoreFacility>();
  sys::StoreFacility::setInstanceForTesting(store);
  services::MyPurch::resetForTesting();
  // The gateway is not allowed here; together with the store flag set in the offer below, this
  // makes the page show the store's offer.
  access = GatewayContext{false, QStringLiteral("DE"), false};
  Json info = payInfo();
  info["renewal_choices"]["subscribe_offer"]["store"] = true;
  setInfo(info);
  auto page = open();
  ASSERT_TRUE(page->storeOfferShown());
  page->storeSubscribe(1);
  // Waits for the error as well as for the end of the action: the server binding goes through, and
  // the failure comes after it from a store without products.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !page->busy() && !page->error().isEmpty(); }, kRenewalWaitMs));
  const Json bound = backend_->lastTo("POST", "/api/services/57/subscribe");
  EXPECT_NE(bound["body"].get<std::string>().find("\"store_product_id\""), std::string::npos)
      << bound.dump();
  EXPECT_FALSE(page->storeSubscribed()) << "the in-memory store sells nothing";
  const auto submitted = events("vpn_autorenew_submitted");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0]["method"], "applepay");
  // True although nothing was bought: the event reports the binding with the server, while
  // storeSubscribed() stands for the purchase.
  EXPECT_EQ(submitted[0]["ok"], true);

  // A shared service finds no store offer to quote: the offer changed, nothing is bound.
  info["vpn_tier"] = "shared";
  setInfo(info);
  auto sharedPage = open();
  // The binding made above is still in the log and would spoil the count of zero below.
  backend_->clearLog();
  sharedPage->storeSubscribe(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sharedPage->busy(); }, kRenewalWaitMs));
  EXPECT_EQ(sharedPage->error(), app::tr("store_offer_changed"));
  EXPECT_EQ(requestsTo("POST", "/services/57/subscribe"), 0);

  // With the shared plan in the store, the server's quote goes with the binding and with
  // the purchase; a quote for another territory than the store's is refused.
  store->products = {services::testing::playSubscription(
      services::testing::kP + "shared.sub.month", {services::testing::phase("P1M", 2990000)})};
  waitFor(services::MyPurch::getPurchases());
  // Makes sure that the shared month is now found in the store. Without it the rounds below would
  // end in a changed offer for the wrong reason.
  ASSERT_TRUE(services::MyPurch::standardOfferForDuration(1, true));
  // The purchase is still handed to the store and recorded, but does not go through. So the test
  // can look at the terms it carried while storeSubscribed() stays false.
  store->launch = [](const sys::PurchaseParam&) { return false; };  // the sheet fails to open
  // With no override the quote fits the store's territory, US, and is bound. With FR it does not,
  // and the page stops after the quote: no binding and no purchase.
  const struct {
    Json quoteOver;
    bool bound;
  } quotes[] = {{Json::object(), true}, {{{"territory", "FR"}}, false}};
  for (const auto& c : quotes) {
    backend_->patchAccount({{"store_quote", c.quoteOver}});
    // Both records are cleared in each round, so that the counts belong to the round's own page.
    store->nonConsumableBuys.clear();
    backend_->clearLog();
    auto quoted = open();
    quoted->storeSubscribe(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !quoted->busy(); }, kRenewalWaitMs));
    EXPECT_EQ(requestsTo("GET", "/shared-vpn/store-quotes"), 1);
    if (!c.bound) {
      EXPECT_EQ(quoted->error(), app::tr("store_offer_changed"));
      EXPECT_EQ(requestsTo("POST", "/services/57/subscribe"), 0);
      EXPECT_TRUE(store->nonConsumableBuys.empty());
      continue;
    }
    const Json body = Json::parse(
        backend_->lastTo("POST", "/api/services/57/subscribe")["body"].get<std::string>());
    EXPECT_EQ(body["territory"], "US") << body.dump();
    ASSERT_TRUE(body["quote_id"].is_string()) << body.dump();
    ASSERT_EQ(store->nonConsumableBuys.size(), 1u);
    const auto& terms = store->nonConsumableBuys[0].serverQuote;
    ASSERT_TRUE(terms);
    // The quote's id in the purchase has to equal the one sent with the binding, as it is what
    // ties the two together.
    EXPECT_EQ(terms->quoteId.toStdString(), body["quote_id"].get<std::string>());
    EXPECT_EQ(terms->territory, "US");
    EXPECT_EQ(terms->productId, services::testing::kP + "shared.sub.month");
    EXPECT_FALSE(quoted->storeSubscribed());
  }
  // The backend, the purchase service and the store instance outlive this test, so the quote
  // override and the store are taken away again.
  backend_->patchAccount({{"store_quote", nullptr}});
  services::MyPurch::resetForTesting();
  sys::StoreFacility::setInstanceForTesting(nullptr);
}

// --- the past-due sheet

models::ActiveService pastDueService(const std::string& id, const std::string& access = "") {
  // A past-due service of the signed-in owner. The end of access is written only when given, so
  // that the field can be missing altogether. The JSON goes through text because fromJson() takes
  // models::Json.
  Json s{{"id", id},
         {"service_tier", "personal"},
         {"vpn_tier", "personal"},
         {"location", "Frankfurt"},
         {"access", "owner"},
         {"billing_issue", "past_due"},
         {"ipv4", "198.51.100.7"}};
  if (!access.empty()) s["access_until"] = access;
  return *models::ActiveService::fromJson(models::Json::parse(s.dump()));
}

// The two flags are the two ways out of a past-due subscription: rebind means it can be set up
// again with the gateway, payOnce that a single renewal can be paid. With neither, the prompt has
// nothing to offer.
Json pastDueSubscription(int id, const std::string& service, bool rebind, bool payOnce) {
  return {{"id", id},
          {"provider", "payssion"},
          {"status", "past_due"},
          {"managed_by", "gateway"},
          {"service_id", service},
          {"term_months", 1},
          {"total_amount", "5.00"},
          {"can_pay_renewal", payOnce},
          {"resubscribe_required", rebind}};
}

models::RecurringSubscription record(const Json& j) {
  return models::RecurringSubscription::fromJson(models::Json::parse(j.dump()));
}

// Four services against five subscriptions. 10 matches just a store's and an active one, 13 one
// without a way out, so both drop out. 11 matches by the list of ids, 12 by its own id and by that
// list. 12 comes first because it can be rebound, although 11 stands earlier among the services.
TEST(PastDuePrompt, PairsServicesWithTheirPastDueGatewaySubscriptionsRebindableFirst) {
  Json store = pastDueSubscription(1, "10", true, true);
  store["managed_by"] = "google";
  Json active = pastDueSubscription(2, "10", true, true);
  active["status"] = "active";
  // Its own service id is "0", and the services it covers stand in service_ids, one written as a
  // string and one as a number. Both forms have to match, otherwise 11 would have no entry.
  Json bySlot = pastDueSubscription(3, "0", false, true);
  bySlot["service_ids"] = Json::array({"12", 11});
  // Placed before bySlot in the list below. Both match service 12, so the order of that list
  // decides between them.
  Json later = pastDueSubscription(5, "12", true, false);
  later["access_until"] = "2027-03-01T10:00:00Z";
  const std::vector<models::RecurringSubscription> subs{
      record(store), record(active), record(later), record(bySlot),
      record(pastDueSubscription(4, "13", false, false))};
  const auto entries =
      PastDuePrompt::entries({pastDueService("10"), pastDueService("11", "2027-02-01 09:30:00Z"),
                              pastDueService("12"), pastDueService("13")},
                             subs);
  // 10: only a store's and an active subscription; 13: neither way out.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].service.id, "12") << "the rebindable one first";
  EXPECT_EQ(entries[0].subscription.id, 5) << "the earlier match in the list wins";
  EXPECT_TRUE(entries[0].canRebind);
  EXPECT_EQ(entries[0].accessUntil,
            QDateTime::fromString("2027-03-01T10:00:00Z", Qt::ISODate).toLocalTime())
      << "the subscription's date where the service has none";
  EXPECT_EQ(entries[1].subscription.id, 3);
  EXPECT_FALSE(entries[1].canRebind);
  EXPECT_EQ(entries[1].service.id, "11");
  EXPECT_EQ(entries[1].accessUntil,
            QDateTime::fromString("2027-02-01T09:30:00Z", Qt::ISODate).toLocalTime())
      << "written with a blank";
  // Without an id of its own for the renewal, the subscription leads to the paired service, 12.
  // Once renewal_service_id is set, here as a number, it takes precedence and comes back as the
  // string "57".
  Json renewal = pastDueSubscription(6, "12", false, true);
  PastDueEntry entry{pastDueService("12"), record(renewal), false, true, {}, false, {}};
  EXPECT_EQ(entry.renewalServiceId(), "12");
  renewal["renewal_service_id"] = 57;
  entry.subscription = record(renewal);
  EXPECT_EQ(entry.renewalServiceId(), "57");
}

// Adds to the fixture a clock moved by hand and a sheet that answers at once with the choice a
// test has set. What the sheet would have shown is kept in shown.
class PastDue : public RenewalFixture {
 protected:
  void SetUp() override {
    RenewalFixture::SetUp();
    PastDueFlow::resetForTest();
    // The flow and the store of dismissals read the same member, so moving clock moves both
    // together.
    PastDueFlow::now = [this] { return clock; };
    PastDueDismissals::instance().now = [this] { return clock; };
    savedPresenter_ = PastDueFlow::presenter();
    PastDueFlow::presenter() = [this](QQuickItem*, QVariantMap properties) {
      shown.push_back(properties);
      // Handing the answer to a coroutine as an argument stores it in the coroutine's frame, so it
      // does not depend on the presenter's own captures.
      return answerWith(choice);
    };
  }
  // Undone in the reverse order of SetUp: this class's hooks first, then the base's, since the
  // base takes the host and the API away.
  void TearDown() override {
    PastDueFlow::presenter() = savedPresenter_;
    PastDueFlow::resetForTest();
    RenewalFixture::TearDown();
  }
  static async::Task<QVariant> answerWith(QVariant answer) { co_return answer; }
  // Plays one load of the home page: the given services, a scope captured afresh for the signed-in
  // account, and a condition that always answers true. It returns when the whole flow is over,
  // including what the sheet's answer started.
  void check(std::vector<models::ActiveService> services) {
    waitFor(PastDueFlow::maybeShow(&context, std::move(services),
                                   MyAPI::captureAccountRequestScope(), [] { return true; }));
  }
  int listings() { return requestsTo("GET", "/subscriptions/recurring"); }

  // Fixed, so that the waits between two checks are exact and do not depend on how fast the test
  // runs.
  QDateTime clock = QDateTime::fromString("2026-03-01T12:00:00", Qt::ISODate);
  // An item in no window, so nothing can lie over it. The test of a covered home uses a real
  // window instead.
  QQuickItem context;
  QVariant choice = QVariantMap{{"choice", "rebind"}, {"via", "button"}};
  std::vector<QVariantMap> shown;
  PastDueFlow::Presenter savedPresenter_;
};

// The subscriptions are asked for when a service is past due, and at most every 30 minutes for the
// same set. The first check is at 12:00, the one at 12:29 sends nothing, and the one at 12:30 asks
// again, so the full half hour counts as over.
TEST_F(PastDue, RebindingOpensTheGatewaysPageAndAnUnchangedSetIsCheckedHalfHourly) {
  check({});
  EXPECT_EQ(listings(), 0) << "no candidate, no request";

  // No way out yet: nothing is shown, and the same set waits 30 minutes.
  backend_->patchAccount(
      {{"recurring", Json::array({pastDueSubscription(71, "57", false, false)})}});
  check({pastDueService("57")});
  EXPECT_EQ(listings(), 1);
  EXPECT_TRUE(shown.empty());
  clock = clock.addSecs(29 * 60);
  check({pastDueService("57")});
  EXPECT_EQ(listings(), 1) << "within 30 minutes";

  // The same service now has both ways out, and the sheet's preset answer is rebind. The flow
  // therefore posts the resubscription and opens the address that comes back.
  backend_->patchAccount({{"recurring", Json::array({pastDueSubscription(71, "57", true, true)})}});
  clock = clock.addSecs(60);
  check({pastDueService("57")});
  EXPECT_EQ(listings(), 2);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0]["canRebind"].toBool());
  EXPECT_EQ(shown[0]["leadText"].toString(), app::tr("pastdue_lead"));
  EXPECT_EQ(requestsTo("POST", "/subscriptions/recurring/71/resubscribe"), 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://pay.tolvanvpn.test/resubscribe/71");
  EXPECT_EQ(events("pastdue_sheet_rebind").size(), 1u);
}

TEST_F(PastDue, PayingOnceOpensTheRenewalOfTheSubscriptionsService) {
  choice = QVariantMap{{"choice", "payOnce"}, {"via", "button"}};
  Json sub = pastDueSubscription(72, "201", false, true);
  // The past-due service is 201, but the subscription names 57 as the one to renew. The ids differ
  // so that the test can tell which of them the page was opened with.
  sub["renewal_service_id"] = 57;
  backend_->patchAccount({{"recurring", Json::array({sub})}});
  ServiceRenewalAction::navigator() = [this] { return navigator; };
  check({pastDueService("201")});
  ASSERT_EQ(shown.size(), 1u);
  // Already there when check() returns: the flow opens the page itself, without the queue's poll,
  // so no gate has to be passed.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].serviceId, "57");
  // Paying once opens the one-time form, not the subscription.
  EXPECT_FALSE(pages[0].initialSubscribe);
}

TEST_F(PastDue, ACoveredHomeShowsNothingAndTheNextLoadChecksAtOnce) {
  choice = QVariantMap{{"choice", "later"}, {"via", "button"}};
  backend_->patchAccount({{"recurring", Json::array({pastDueSubscription(71, "57", true, true)})}});
  // Home's window with a dialog open over it.
  QTemporaryDir qml;
  // A page with an open popup is written to a file, because the flow looks at the real window to
  // see whether something covers home. The alias lets the test close the popup from outside.
  QFile file(qml.filePath("Covered.qml"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(
      "import QtQuick\nimport QtQuick.Controls\n"
      "Item { width: 200; height: 200\n"
      "  property alias dialogOpen: popup.visible\n"
      "  Popup { id: popup; visible: true; width: 50; height: 50 } }\n");
  file.close();
  QQuickView view;
  view.setSource(QUrl::fromLocalFile(file.fileName()));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  QQuickItem* home = view.rootObject();
  const auto checkOn = [&] {
    waitFor(PastDueFlow::maybeShow(home, {pastDueService("57")},
                                   MyAPI::captureAccountRequestScope(), [] { return true; }));
  };
  checkOn();
  // The request is sent even though the sheet is then held back: the cover is no reason to skip
  // the listing, only to show nothing.
  EXPECT_EQ(listings(), 1);
  EXPECT_TRUE(shown.empty()) << "nothing opens over a dialog";
  // The clock is not moved between the two checks. The second listing thus shows that a check
  // which could not show its sheet does not start the 30-minute wait.
  home->setProperty("dialogOpen", false);
  checkOn();
  EXPECT_EQ(listings(), 2) << "the same set is checked again at once, not 30 minutes later";
  ASSERT_EQ(shown.size(), 1u);
}

// --- the service history

class ServiceHistory : public RenewalFixture {
 protected:
  // Replaces the history page's own two hooks on top of the base's: the delete dialog, which notes
  // the id and answers with confirmAnswer, and the language, which a test can change while the
  // page is open.
  void SetUp() override {
    RenewalFixture::SetUp();
    savedConfirm_ = ServiceHistoryPageState::confirm();
    ServiceHistoryPageState::confirm() = [this](QQuickItem*,
                                                QString id) -> async::Task<std::optional<bool>> {
      asked.push_back(id);
      co_return confirmAnswer;
    };
    savedLanguage_ = ServiceHistoryPageState::languageCode();
    ServiceHistoryPageState::languageCode() = [this] { return historyLanguage; };
  }
  void TearDown() override {
    ServiceHistoryPageState::confirm() = savedConfirm_;
    ServiceHistoryPageState::languageCode() = savedLanguage_;
    RenewalFixture::TearDown();
  }
  // Returns the page once it has left the loading view, whether for the list or for the error.
  std::unique_ptr<ServiceHistoryPageState> open() {
    auto page = std::make_unique<ServiceHistoryPageState>();
    page->setProperty("navigator", QVariant::fromValue<QObject*>(navigator));
    page->start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->view() != "loading"; }, kRenewalWaitMs));
    return page;
  }
  // Looks through the groups for the card with that id. An id that is not there gives an empty
  // map, whose values read as false or as empty text.
  static QVariantMap cardOf(const ServiceHistoryPageState& page, const QString& id) {
    for (const auto& g : page.groups())
      for (const auto& c : g.toMap()["entries"].toList())
        if (c.toMap()["id"] == id) return c.toMap();
    return {};
  }
  // The targets carry the query, unlike the path, so they show which language was asked for.
  // Oldest first, and their number is the number of loads.
  std::vector<std::string> historyTargets() {
    std::vector<std::string> out;
    for (const auto& entry : backend_->log())
      if (entry["path"] == "/api/services/history") out.push_back(entry["target"]);
    return out;
  }

  ServiceHistoryPageState::Confirm savedConfirm_;
  // Hides the base's member of the same name on purpose of scope: each class restores its own
  // page's language hook from its own copy, and using one for both would lose the base's.
  std::function<QString()> savedLanguage_;
  // The dialog's answer, a refusal by default, so that a test has to ask for a deletion
  // explicitly. It is read at each dialog and can change between two of them.
  std::optional<bool> confirmAnswer = false;
  std::vector<QString> asked;
  QString historyLanguage = QStringLiteral("en");
};

Json historyEntry(const std::string& id, const std::string& status, Json extra = Json::object()) {
  Json e{{"id", id},
         {"status", status},
         {"location_name", "Frankfurt"},
         {"date_added", "2026-01-01T10:00:00Z"}};
  // Extra fields are written last, so they can replace the defaults as well as add to them.
  for (const auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

TEST_F(ServiceHistory, GroupsInOrderWithTheDeleteControlsTheServerAllows) {
  // One entry for each case: an ended service with its reason, three pending orders that differ in
  // can_delete, an unknown status, a past-due one, and two suspended ones. The history lists them
  // in an order unlike the groups', so the grouping has to come from the page.
  backend_->patchAccount(
      {{"services", Json::array({Json{{"id", "60"}}, Json{{"id", "61"}}, Json{{"id", "62"}}})},
       {"history", Json::array({historyEntry("70", "canceled", {{"end_reason", "refunded"}}),
                                historyEntry("60", "pending"),
                                historyEntry("61", "pending", {{"can_delete", false}}),
                                historyEntry("62", "pending", {{"can_delete", true}}),
                                historyEntry("71", "archived"), historyEntry("72", "past_due"),
                                historyEntry("73", "suspended", {{"can_delete", false}}),
                                historyEntry("74", "suspended")})}});
  auto page = open();
  ASSERT_EQ(page->view(), "list");
  QStringList order;
  for (const auto& g : page->groups()) order << g.toMap()["key"].toString();
  EXPECT_EQ(order, (QStringList{"service-history-group-service_history_group_suspended",
                                "service-history-group-service_history_group_active",
                                "service-history-group-service_history_group_pending",
                                "service-history-group-service_history_group_unknown",
                                "service-history-group-service_history_group_deleted"}));
  EXPECT_EQ(cardOf(*page, "72")["chipText"], app::tr("service_status_past_due"));
  EXPECT_EQ(cardOf(*page, "71")["chipText"], app::tr("service_status_unknown"));
  EXPECT_EQ(cardOf(*page, "70")["reasonLine"], app::tr("service_end_reason.refunded"));
  // A missing can_delete means different things: pending order 60 shows no delete control, while
  // suspended 74 can be deleted. An explicit false shows the control disabled in both cases, and
  // adds a note for the suspended 73 but not for the pending 61.
  const struct {
    const char* id;
    bool shown, enabled, note;
  } deletes[] = {{"60", false, false, false}, {"61", true, false, false},
                 {"62", true, true, false},   {"73", true, false, true},
                 {"74", true, true, false},   {"71", false, false, false}};
  for (const auto& d : deletes) {
    const QVariantMap card = cardOf(*page, d.id);
    EXPECT_EQ(card["deleteShown"].toBool(), d.shown) << d.id;
    EXPECT_EQ(card["deleteEnabled"].toBool(), d.enabled) << d.id;
    EXPECT_EQ(card["deleteNote"].toBool(), d.note) << d.id;
  }

  // A declined dialog keeps the order and sends nothing.
  page->remove("62");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !events("pending_order_hide_submitted").empty(); },
                              kRenewalWaitMs));
  // The declined dialog is reported too, with kept set, so this event is the sign that the answer
  // has been dealt with and the counts below can be trusted to be final.
  EXPECT_EQ(events("pending_order_hide_submitted")[0]["kept"], true);
  EXPECT_EQ(asked, std::vector<QString>{"62"});
  EXPECT_EQ(requestsTo("POST", "/services/62/delete-pending"), 0);
  EXPECT_FALSE(page->busy("62"));
  // Confirmed: deleted, and the history loads again.
  confirmAnswer = true;
  page->remove("62");
  // The first load came from opening the page, the second follows the deletion.
  ASSERT_TRUE(QTest::qWaitFor([&] { return historyTargets().size() >= 2; }, kRenewalWaitMs));
  EXPECT_EQ(requestsTo("POST", "/services/62/delete-pending"), 1);
  // The events add up over the test, so index 0 is the declined try and index 1 the confirmed one.
  EXPECT_EQ(events("pending_order_hide_submitted")[1]["ok"], true);
}

TEST_F(ServiceHistory, AFailedReloadKeepsTheListAndALanguageChangeAsksInTheNewOne) {
  backend_->patchAccount({{"history", Json::array({historyEntry("72", "active")})}});
  auto page = open();
  ASSERT_EQ(page->view(), "list");
  backend_->fault({{"route", "GET /services/history"}, {"mode", "status"}, {"status", 503}});
  page->reload();
  // First waits for the request to arrive, then for the load to end. Looking at loading() alone
  // could succeed before the reload has begun.
  ASSERT_TRUE(QTest::qWaitFor([&] { return historyTargets().size() == 2; }, kRenewalWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->loading(); }, kRenewalWaitMs));
  EXPECT_EQ(page->view(), "list") << "a failed reload keeps what was shown";
  // The hook reads this member at the next request. languageChanged() then has to load again,
  // since the language goes to the server as a query parameter.
  historyLanguage = "de";
  page->languageChanged();
  ASSERT_TRUE(QTest::qWaitFor([&] { return historyTargets().size() == 3; }, kRenewalWaitMs));
  EXPECT_NE(historyTargets().back().find("?lang=de"), std::string::npos) << historyTargets().back();

  // A first load that fails shows the error, not an empty history.
  backend_->fault({{"route", "GET /services/history"}, {"mode", "status"}, {"status", 503}});
  // A page of its own, because one that already has a list would keep it; with nothing shown
  // before, the failure has to be visible.
  auto failing = open();
  EXPECT_EQ(failing->view(), "error");
}

}  // namespace
}  // namespace tolvan::app
