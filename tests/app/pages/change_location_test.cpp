// The change-location page's state against the testbed backend program:
// loading and preselection, moving a service, ordering into slots and seats,
// several picks at once, and the restore of an unpaid order.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app/features/best_location/best_location_plan.h"
#include "app/features/best_location/picker_rtt_refresher.h"
#include "app/features/checkout/trial_welcome.h"
#include "app/localization/translations.h"
#include "app/pages/best_location/best_location_page.h"
#include "app/pages/locations/change_location_page.h"
#include "app/services/account_home_country.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/location_rtt_cache.h"
#include "app/services/my_api.h"
#include "app/services/page_values.h"
#include "app/services/preferences_store.h"
#include "platform/async/completer.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/translate.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/own_deployment.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using best_location::BestLocationPlan;
using best_location::PickerRttRefresher;
using services::LocationRttCache;
using services::MyAPI;
using Json = nlohmann::ordered_json;

Json price(const std::string& id, const std::string& term = "1",
           const std::string& period = "month") {
  // Amounts and terms are strings here. The defaults make a one-month price, the kind a new slot
  // order is expected to use.
  return {{"id", id}, {"price", "5"}, {"currency", "EUR"}, {"term", term}, {"period", period}};
}

Json package(const std::string& id, const std::string& city, const std::string& name,
             Json extra = Json::object()) {
  // The city id also names the probe host, so "fra" answers at fra.probe.test; the probe tables
  // further down rely on that. Each package gets a monthly price "pr-<id>" and a yearly one
  // "pr-<id>-y".
  Json p{{"id", id},
         {"names", Json::array({{{"lang", "en"}, {"name", name}}})},
         {"location", city + ".probe.test"},
         {"city_id", city},
         {"city_names", Json::array({{{"lang", "en"}, {"name", name}}})},
         {"ready", 1},
         {"probe_url", "https://" + city + ".probe.test/ping"},
         {"pricing", Json::array({price("pr-" + id), price("pr-" + id + "-y", "1", "year")})}};
  // Extra fields are written last, so they can replace a default as well as add to it.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

Json country(const std::string& id, const std::string& flag, const std::string& name, Json packages,
             Json extra = Json::object()) {
  Json c{{"id", id},
         {"flag", flag},
         {"mobile_price_group", "standard"},
         {"names", Json::array({{{"lang", "en"}, {"name", name}}})},
         {"packages", packages}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

Json catalogue() {
  // Tests reach into this list by position: 0 is Germany (recommended), 1 Switzerland, 2 Russia
  // (marked as the client's country), 3 the Netherlands. Changing the order would change what they
  // edit.
  return Json::array(
      {country(
           "10", "de", "Germany",
           Json::array({package("p-fra", "fra", "Frankfurt"), package("p-ber", "ber", "Berlin")}),
           {{"recommended", true}}),
       country("20", "ch", "Switzerland", Json::array({package("p-zrh", "zrh", "Zürich")})),
       country("30", "ru", "Russia", Json::array({package("p-msk", "msk", "Moscow")}),
               {{"client_country", true}}),
       country("40", "nl", "Netherlands", Json::array({package("p-ams", "ams", "Amsterdam")}))});
}

// A probe that answers for the hosts it is given and fails the rest; the
// held host's answer waits until the test lets it go.
class FixedProbe final : public best_location::LocationProbe {
 public:
  explicit FixedProbe(std::map<std::string, int> ms, std::string held = {})
      : ms_(std::move(ms)), held_(std::move(held)) {}
  async::Task<std::optional<std::chrono::microseconds>> measure(models::VpnPackage p) override {
    const std::string host = p.location.value_or("");
    // The wait comes before the lookup, so a held host counts as being measured until the
    // completer is completed. With no held host nothing waits.
    if (!held_.empty() && host == held_) co_await *hold;
    const auto it = ms_.find(host);
    // No entry means a failed measurement, which is not the same as a slow one.
    if (it == ms_.end()) co_return std::nullopt;
    co_return std::chrono::milliseconds(it->second);
  }
  void close() override {}
  // Public so that the test can complete it; the probe itself never does.
  std::shared_ptr<async::Completer<void>> hold = async::Completer<void>::create();

 private:
  std::map<std::string, int> ms_;
  std::string held_;
};

// Runs the page state against a backend program and replaces the process-wide hooks and stores it
// relies on. TearDown has to undo each of these, as the next test shares them.
class ChangeLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    // Measured times and failures are kept in static state, so without these resets one test's
    // probes would steer the selection in the next.
    LocationRttCache::resetForTest();
    PickerRttRefresher::resetForTest();
    services::RttVantage::read = [](std::optional<QString>) -> async::Task<services::RttVantage> {
      co_return services::RttVantage{QStringLiteral("net"), false, std::nullopt};
    };
    services::ActiveServicesCacheService::install(
        {[p = dir.path()] { return std::optional<QString>(p); },
         std::make_shared<sys::MemorySecureStore>()});
    // Both list routes answer with the same catalogue. Slots, orders and moves start empty, so the
    // tests can check exact counts.
    backend.patchAccount(
        {{"answers", {{"packages/full-list", catalogue()}, {"available-locations", catalogue()}}},
         {"subscription_slots", Json::object()},
         {"slot_orders", Json::array()},
         {"location_moves", Json::array()}});
    services::ApiDeployment::current().baseOverride = {backend.base()};
    services::ApiEndpoint::resetForTesting();
    MyAPI::resetForTesting();
    // The session lives in memory and in this test's own temporary directory, apart from any real
    // sign-in on the machine.
    MyAPI::setSessionStoreForTesting(std::make_unique<services::SessionStore>(
        std::make_shared<sys::MemorySecureStore>(),
        [d = dir.path()]() -> std::optional<QString> { return d; }));
    const Json session = backend.session();
    MyAPI::accessToken = QString::fromStdString(session["access_token"].get<std::string>());
    // The revision moves after the token is set, so whoever listens for an account change finds
    // the new token in place.
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
    BestLocationPlan::owner = [] { return QStringLiteral("1001"); };
  }
  void TearDown() override {
    // The page goes first: its callbacks point into this fixture, and the hooks cleared below may
    // still be wanted while it lives.
    page.reset();
    BestLocationPlan::owner = nullptr;
    services::RttVantage::read = nullptr;
    services::ApiDeployment::current().baseOverride = test::ownDeployment().baseOverride;
    services::ApiEndpoint::resetForTesting();
    MyAPI::setSessionStoreForTesting(nullptr);
    MyAPI::resetForTesting();
    services::ActiveServicesCacheService::install({});
    LocationRttCache::resetForTest();
    PickerRttRefresher::resetForTest();
  }

  // A page with its outside calls recorded; measurement off unless asked.
  ChangeLocationPageState& open(std::function<void(ChangeLocationPageState&)> inputs = {}) {
    // The new page is built before the old one is destroyed. References from an earlier open() are
    // dead after this, so tests that loop take a new one each time.
    page = std::make_unique<ChangeLocationPageState>();
    page->picker()->probeFactory = nullptr;
    // Keeps the title and body of each question and answers with confirmAnswer, which is yes
    // unless a test changes it.
    page->confirm = [this](QString title, QString body, QString,
                           bool) -> async::Task<std::optional<bool>> {
      confirms.push_back({title, body});
      co_return confirmAnswer;
    };
    page->pushPage = [this](QString route, PageSpec spec) -> async::Task<QVariant> {
      pushes.push_back({route, spec.properties});
      // An invalid value by default, as if the pushed page had been closed without a result.
      co_return pushAnswer;
    };
    page->onClose = [this](QVariant result) { closed = result; };
    // Runs after the recording hooks are in place, so a test may replace them, and before start(),
    // so properties are set when loading begins.
    if (inputs) inputs(*page);
    page->start();
    return *page;
  }
  bool loaded() {
    // Runs the event loop until the condition holds; the 30 s are only an upper bound. Having
    // countries is not enough, as loading may still go on.
    return QTest::qWaitFor([&] { return page->hasCountries() && !page->loading(); }, 30000);
  }
  QString selectedCity() const {
    return page->selectedCity() ? QString::fromStdString(page->selectedCity()->cityId) : QString();
  }
  void pick(const std::string& countryId, const std::string& cityId) {
    // Goes through the same call as a tap in the list. An id that is not listed selects nothing
    // and reports nothing, so a wrong id shows up only in the checks that follow.
    for (const auto& c : page->countries())
      if (c.id == countryId)
        for (const auto& city : c.cities())
          if (city.cityId == cityId) page->onSelect(c, city);
  }
  Json slotOrders() { return backend.account()["slot_orders"]; }

  tolvan::testing::TestbedBackend backend;
  QTemporaryDir dir;
  std::unique_ptr<ChangeLocationPageState> page;
  std::vector<std::pair<QString, QString>> confirms;
  std::optional<bool> confirmAnswer = true;
  std::vector<std::pair<QString, QVariantMap>> pushes;
  QVariant pushAnswer;
  // Empty means the page never closed, which differs from closing with an empty result.
  std::optional<QVariant> closed;
};

TEST(ChangeLocationRules, MoveFailureText) {
  async::waitFor(Translations::instance().initialize(QString("en")));
  const QString noTerm = app::tr("change_location_no_same_term");
  const struct {
    std::optional<QString> message;
    std::optional<QString> code;
    QString shown;
  } cases[] = {
      {QStringLiteral("  No matching pricing found for 12 months "), {}, noTerm},
      {QStringLiteral("No package in group 7"), {}, noTerm},
      {QStringLiteral("Pricing period mismatch"), {}, noTerm},
      {QStringLiteral("Pricing currency mismatch"), {}, noTerm},
      {QStringLiteral("no matching pricing found"),
       {},
       QStringLiteral("no matching pricing found")},
      {QStringLiteral("No package in group"), {}, QStringLiteral("No package in group")},
      {QStringLiteral("  Server busy  "), {}, QStringLiteral("Server busy")},
      {QStringLiteral("   "), {}, app::tr("unexpected_error")},
      {std::nullopt, {}, app::tr("unexpected_error")},
      {QStringLiteral("No matching pricing found"), QStringLiteral("location_price_higher"),
       app::tr("change_location_price_higher")},
  };
  // The text is trimmed and then matched with regard to case: the lower-case message passes
  // through as it is. "No package in group" needs something after it to count. Blank or absent
  // text gives the general error, and a known code wins over the message.
  for (const auto& c : cases)
    EXPECT_EQ(ChangeLocationPageState::moveFailureText(c.message, c.code), c.shown)
        << c.message.value_or("<none>").toStdString();
}

// The home country is the server's mark, else the account's own home; no
// country is anyone's home by its code alone.
TEST(ChangeLocationRules, TheHomeCountryIsTheServersMarkOrTheAccountsHome) {
  auto countryOf = [](const std::string& flag, bool marked) {
    models::VpnCountry c;
    c.flag = flag;
    c.clientCountry = marked;
    return c;
  };
  // A home country is recorded for one account revision, and the rows use the current one.
  const int revision = MyAPI::accountRevision().value();
  const struct {
    QString accountHome;
    std::string flag;
    bool marked, home;
  } cases[] = {
      {"", "ru", false, false}, {"", "de", true, true},     {" DE ", "de", false, true},
      {"de", "ru", false, false}, {"deu", "de", false, false},
  };
  // The account's value is trimmed and compared without regard to case, so " DE " matches "de",
  // but "deu" does not. With no account home at all, the server's mark is enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accountHome.toStdString() + "/" + c.flag);
    services::AccountHomeCountry::record(c.accountHome, revision);
    EXPECT_EQ(ChangeLocationPageState::isHomeCountry(countryOf(c.flag, c.marked)), c.home);
  }
  // Another account's record names no home.
  services::AccountHomeCountry::record("de", revision - 1);
  EXPECT_FALSE(ChangeLocationPageState::isHomeCountry(countryOf("de", false)));
}

TEST(ChangeLocationRules, SharedLocationsAndExits) {
  auto parse = [](const Json& list) {
    std::vector<models::VpnCountry> out;
    for (const auto& c : list) out.push_back(*models::VpnCountry::fromJson(models::Json(c)));
    return out;
  };
  Json shared = price("sh", "1", "month");
  // A seat is sold through a price that carries this object; the other prices here have none.
  shared["shared_vpn"] = {{"price", "2"}, {"currency", "EUR"}, {"available", true}};
  Json soldAms = package("p-ams", "ams", "Amsterdam");
  // Replaces both default prices, so Amsterdam has a single price, and that one sells a seat.
  soldAms["pricing"] = Json::array({shared});
  const auto countries = parse(Json::array(
      {country("10", "de", "Germany", Json::array({package("p-fra", "fra", "Frankfurt")}),
               {{"recommended", true}}),
       country("40", "nl", "Netherlands",
               Json::array({package("p-rtm", "rtm", "Rotterdam"), soldAms})),
       country("50", "fr", "France", Json::array({package("p-par", "par", "Paris")}))}));

  const auto listed = ChangeLocationPageState::sharedSlotCountries(countries);
  ASSERT_EQ(listed.size(), 1u);  // only the Netherlands sells a seat
  // Rotterdam is dropped within the country that stays, since it sells no seat.
  EXPECT_EQ(listed[0].packages.size(), 1u);

  const struct {
    QString city, country;
    bool sharedOnly;
    std::string cityId;
  } cases[] = {
      {QStringLiteral("  ROTTERDAM "), QStringLiteral(" NL"), false, "rtm"},
      {QStringLiteral("rtm"), QStringLiteral("nl"), false, "rtm"},
      {QStringLiteral("Rotterdam"), QStringLiteral("nl"), true, "ams"},  // not sold as a seat
      {QString(), QStringLiteral("xx"), false, "fra"},                   // recommended first
      {QString(), QStringLiteral("xx"), true, "ams"},                    // then the others
  };
  // City names and ids both match, whatever their case and outer spaces. Rotterdam wanted as a
  // seat falls back to Amsterdam in the same country. For the unknown country "xx" the recommended
  // Frankfurt wins, unless only seats count: Germany sells none, so Amsterdam is next.
  for (const auto& c : cases) {
    const auto pick =
        ChangeLocationPageState::pickSharedLocation(countries, c.city, c.country, c.sharedOnly);
    ASSERT_TRUE(pick) << c.city.toStdString();
    EXPECT_EQ(pick->city.cityId, c.cityId) << c.city.toStdString();
  }
}

TEST_F(ChangeLocation, ListsTheCatalogueAndSelectsTheFirstRecommended) {
  auto& p = open();
  ASSERT_TRUE(loaded());
  // Nothing was tapped: the recommended country's first package is taken.
  EXPECT_EQ(selectedCity(), "fra");
  EXPECT_EQ(p.buttonText(), app::tr("select").toUpper());
  // The list sorts the recommended country first and the selection stays pinned.
  const auto rows = p.picker()->rows();
  // One row for each country; the cities are not rows of their own until a search.
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[0].toMap()["key"], "country-10");
  // "zur" finds Zürich alone.
  p.picker()->setQuery(QStringLiteral("zur"));
  ASSERT_EQ(p.picker()->rows().size(), 1);
  // The key of a search hit joins the country id and the city id.
  EXPECT_EQ(p.picker()->rows()[0].toMap()["key"], "location-result-20-zrh");
}

// A preset package is ordered at once only when the list holds it: a
// location that the later steps picked in its place is no order asked for.
int listsShown = 0;
// Holds the handler that was installed before, both to pass messages on and to put it back. It is
// global because a Qt message handler is a plain function and cannot capture.
QtMessageHandler beforeLists = nullptr;
void countLists(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // The page's log line is the signal the test waits for, so a change to its wording makes that
  // wait run out.
  if (message.startsWith(QStringLiteral("[CHANGE LOCATION] list shown"))) ++listsShown;
  beforeLists(type, context, message);
}

TEST_F(ChangeLocation, APresetPackageIsOrderedOnlyWhenItIsListed) {
  beforeLists = qInstallMessageHandler(countLists);
  for (const QString& preset : {QStringLiteral("p-fra"), QStringLiteral("p-gone")}) {
    SCOPED_TRACE(preset.toStdString());
    pushes.clear();
    // Taken before the page opens, so the line logged by the previous round's page cannot end this
    // round's wait.
    const int shown = listsShown;
    auto& p = open([&](ChangeLocationPageState& s) { s.setProperty("packageId", preset); });
    // The automatic steps are queued once this page's own list is shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listsShown > shown; }, 30000));
    ASSERT_TRUE(loaded());
    // Both presets end on Frankfurt, one because it was asked for and one as the default, so the
    // selection cannot tell them apart. Only the push can.
    EXPECT_EQ(selectedCity(), "fra");
    if (preset == "p-fra") {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !pushes.empty(); }, 30000));
      EXPECT_EQ(pushes[0].first, "Subscription Page");
      continue;
    }
    // The automatic steps run one frame after the list: let that frame pass.
    bool passed = false;
    // Queued behind what is already posted, so once it has run, automatic steps posted earlier
    // have had their turn and an empty push list means something.
    QMetaObject::invokeMethod(&p, [&] { passed = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return passed; }, 30000));
    EXPECT_FALSE(p.busy());
    EXPECT_TRUE(pushes.empty());
  }
  qInstallMessageHandler(beforeLists);
}

TEST_F(ChangeLocation, PlanEditsFollowTheirRules) {
  auto& p = open();
  ASSERT_TRUE(loaded());
  // Only home-country hosts answer: the page proposes a home entry and an exit abroad.
  page->picker()->probeFactory = [] {
    // The pair is a callback, not needed here, and the probe. Only Moscow has an answer, at 20 ms;
    // every other host fails.
    return std::pair<std::function<void()>, std::shared_ptr<best_location::LocationProbe>>(
        nullptr, std::make_shared<FixedProbe>(std::map<std::string, int>{{"msk.probe.test", 20}}));
  };
  auto fresh = p.countries();
  // The page was opened with measurement off. Handing the picker its list again makes it measure
  // with the new factory.
  page->picker()->setCountries(fresh);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.planning(); }, 30000));
  // Moscow, the only host that answers, becomes the entry, and the recommended Frankfurt the exit,
  // although its own probe failed.
  ASSERT_EQ(p.picks().size(), 2u);
  EXPECT_EQ(p.picks()[0].city.cityId, "msk");
  EXPECT_EQ(p.picks()[1].city.cityId, "fra");
  EXPECT_TRUE(p.plan()->homeDirect);
  EXPECT_EQ(p.buttonText(), app::tr("order_several_button", {{"count", 2}}).toUpper());

  // A city of a country already planned replaces that pick, whatever is edited.
  p.selectPick(0);
  // Pick 0, Moscow, is being edited, but Berlin belongs to Germany, which is already pick 1. So
  // pick 1 changes and the editing moves there.
  pick("10", "ber");
  ASSERT_EQ(p.picks().size(), 2u);
  EXPECT_EQ(p.picks()[1].city.cityId, "ber");
  EXPECT_EQ(p.pickIndex(), 1);
  // In add mode a new country is appended and edited.
  p.toggleAdd();
  pick("20", "zrh");
  ASSERT_EQ(p.picks().size(), 3u);
  EXPECT_EQ(p.pickIndex(), 2);
  // Add mode lasts for one pick; the next tap edits again.
  EXPECT_FALSE(p.adding());
  // Removing the edited last pick edits the one before it; removing all drops the plan.
  p.removePick(2);
  EXPECT_EQ(p.pickIndex(), 1);
  EXPECT_EQ(selectedCity(), "ber");
  p.removePick(0);
  // The same index again, since Berlin moved to the front when Moscow was removed.
  p.removePick(0);
  EXPECT_FALSE(p.plan());
  EXPECT_EQ(p.buttonText(), app::tr("select").toUpper());
}

// Without the server's mark the best-location opener takes the account's own
// home country as the user's home.
TEST_F(ChangeLocation, WithoutTheServersMarkTheBestLocationOpenerTakesTheAccountsHome) {
  Json unmarked = catalogue();
  // Takes the mark off every country, so the account's record is the only source left for a home.
  for (auto& c : unmarked) c.erase("client_country");
  backend.patchAccount(
      {{"answers", {{"packages/full-list", unmarked}, {"available-locations", unmarked}}}});
  // Recorded in capitals and for the current revision; a record for another revision would not
  // count.
  services::AccountHomeCountry::record(QStringLiteral("RU"), MyAPI::accountRevision().value());
  auto& p = open();
  ASSERT_TRUE(loaded());
  p.openBestLocation();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !pushes.empty() && pushes.back().first == "Best Location Page"; }, 30000));
  const auto inputs =
      pushes.back().second["inputs"].value<std::shared_ptr<BestLocationPageInputs>>();
  ASSERT_TRUE(inputs && inputs->controller);
  // The answer is the country's id in the catalogue, 30 for Russia, and not its flag code.
  EXPECT_EQ(inputs->controller->clientCountryId(), std::optional<std::string>("30"));
}

TEST_F(ChangeLocation, AFasterHostAbroadWinsOverAFasterHomeHost) {
  auto& p = open();
  ASSERT_TRUE(loaded());
  page->picker()->probeFactory = [] {
    // Moscow is fastest at 40 ms, but as the home country it is passed over. Zürich at 90 ms beats
    // Amsterdam at 120 ms, and the German hosts fail, so the preselected Frankfurt gives way.
    return std::pair<std::function<void()>, std::shared_ptr<best_location::LocationProbe>>(
        nullptr, std::make_shared<FixedProbe>(std::map<std::string, int>{
                     {"msk.probe.test", 40}, {"zrh.probe.test", 90}, {"ams.probe.test", 120}}));
  };
  page->picker()->setCountries(p.countries());
  ASSERT_TRUE(QTest::qWaitFor([&] { return selectedCity() == "zrh"; }, 30000));
  EXPECT_FALSE(p.planning());
  // A selection made from measurements must not count as the user's own.
  EXPECT_FALSE(p.userChose());
}

// The home host answers first while a host abroad is still being measured:
// no plan of a home entry yet; the answer abroad then selects that city.
TEST_F(ChangeLocation, AHomeAnswerWhileAHostAbroadIsMeasuredProposesNoPlan) {
  auto& p = open();
  ASSERT_TRUE(loaded());
  // Zürich has an answer of 90 ms, but it is held back until the test completes it.
  auto probe = std::make_shared<FixedProbe>(
      std::map<std::string, int>{{"msk.probe.test", 20}, {"zrh.probe.test", 90}},
      "zrh.probe.test");
  page->picker()->probeFactory = [probe] {
    return std::pair<std::function<void()>, std::shared_ptr<best_location::LocationProbe>>(
        nullptr, probe);
  };
  page->picker()->setCountries(p.countries());
  // Waits for the exact state under test: Moscow's time is stored, Amsterdam has failed and Zürich
  // is still running. Without all three the check below could pass simply because nothing had
  // happened yet.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return services::LocationRttCache::of("msk.probe.test") &&
               best_location::PickerRttRefresher::failedAt("ams.probe.test") &&
               best_location::PickerRttRefresher::isRunning("zrh.probe.test");
      },
      30000));
  EXPECT_FALSE(p.planning());
  // Lets the held answer through, which ends the measurement and allows the choice.
  probe->hold->complete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return selectedCity() == "zrh"; }, 30000));
  EXPECT_FALSE(p.planning());
}

TEST_F(ChangeLocation, MovesTheServiceAndReconnects) {
  std::vector<QString> reconnected;
  // With a service id the page moves that service instead of ordering a new one, as the button
  // text below shows.
  auto& p = open([](ChangeLocationPageState& s) { s.setProperty("serviceId", "101"); });
  // Set after start(), which is early enough because the reconnect belongs to the move.
  p.reconnect = [&](QString id) -> async::Task<bool> {
    reconnected.push_back(id);
    co_return true;
  };
  ASSERT_TRUE(loaded());
  EXPECT_EQ(p.buttonText(), app::tr("change_location").toUpper());
  EXPECT_TRUE(p.freeRow().isEmpty());
  pick("20", "zrh");
  async::waitFor(p.submitChangeLocation());
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, QVariant(true));
  EXPECT_EQ(reconnected, std::vector<QString>{"101"});
  const Json moves = backend.account()["location_moves"];
  ASSERT_EQ(moves.size(), 1u);
  // The move names its target by country id and city id, not by package.
  EXPECT_EQ(moves[0]["group_id"], "20");
  EXPECT_EQ(moves[0]["city_id"], "zrh");
  // The next service list shows the new place.
  const Json account = backend.account();
  for (const auto& s : account["services"]) {
    if (s["id"] == "101") {
      EXPECT_EQ(s["location"], "zrh.probe.test");
    }
  }
}

TEST_F(ChangeLocation, ClosedFromRussiaIsKeptOrSwitched) {
  Json list = catalogue();
  // Position 3 is the Netherlands, so this closes Amsterdam and offers Zürich in its place.
  list[3]["packages"][0]["ru_closed"] = true;
  list[3]["packages"][0]["alternatives"] = Json::array(
      {{{"group_id", "20"}, {"package_id", "p-zrh"}, {"city_id", "zrh"}, {"flag", "ch"}}});
  backend.patchAccount(
      {{"answers", {{"packages/full-list", list}, {"available-locations", list}}}});
  // The question below reads this by reference, so the second half of the test can change the
  // answer on the same page.
  std::optional<RuClosedChoice> answer = RuClosedChoice::anywayChoice();
  auto& p = open([](ChangeLocationPageState& s) { s.setProperty("serviceId", "101"); });
  p.reconnect = [](QString) -> async::Task<bool> { co_return true; };
  QQuickItem context;
  p.setProperty("dialogContext", QVariant::fromValue(&context));
  p.ruAsk = [&](const models::RuClosedAnswer&, bool) -> async::Task<std::optional<RuClosedChoice>> {
    co_return answer;
  };
  ASSERT_TRUE(loaded());

  pick("40", "ams");
  async::waitFor(p.submitChangeLocation());
  Json moves = backend.account()["location_moves"];
  // The first request goes out without the consent field. The question is asked only then, and the
  // answer "anyway" repeats the move with the field set.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_FALSE(moves[0].contains("accept_closed"));
  EXPECT_EQ(moves[1]["accept_closed"], true);
  ASSERT_TRUE(closed);

  // An alternative is selected and sent instead.
  closed.reset();
  answer = RuClosedChoice{models::RuClosedAlternative::tryParse(
                              models::Json{{"group_id", "20"}, {"package_id", "p-zrh"}}),
                          false};
  pick("40", "ams");
  async::waitFor(p.submitChangeLocation());
  moves = backend.account()["location_moves"];
  // The count runs on from the first half: Amsterdam is tried once more, and then the alternative
  // is sent as move number four.
  ASSERT_EQ(moves.size(), 4u);
  EXPECT_EQ(moves[3]["group_id"], "20");
  EXPECT_EQ(selectedCity(), "zrh");
  ASSERT_TRUE(closed);
}

TEST_F(ChangeLocation, APricierLocationIsRefusedWithItsText) {
  Json list = catalogue();
  // Position 1 is Switzerland; the mark makes the backend refuse a move to Zürich because of its
  // price.
  list[1]["packages"][0]["price_higher"] = true;
  backend.patchAccount(
      {{"answers", {{"packages/full-list", list}, {"available-locations", list}}}});
  auto& p = open([](ChangeLocationPageState& s) { s.setProperty("serviceId", "101"); });
  ASSERT_TRUE(loaded());
  pick("20", "zrh");
  async::waitFor(p.submitChangeLocation());
  EXPECT_FALSE(closed);
  // After a refusal the page stays open and usable, with the reason in place of a result.
  EXPECT_FALSE(p.busy());
  EXPECT_EQ(p.error(), app::tr("change_location_price_higher"));
}

TEST_F(ChangeLocation, AFreeSlotIsOfferedAndOrdered) {
  // Three slots held and one of them free, so an order can use it without a payment.
  backend.patchAccount({{"subscription_slots", {{"personal", {{"quantity", 3}, {"free", 1}}}}}});
  auto& p = open();
  ASSERT_TRUE(loaded());
  async::waitFor(p.onSelectForNewOrder());
  // The default answer is yes, so this single question leads straight to the order.
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].first, app::tr("subscription_use_free_slot_title"));
  const Json orders = slotOrders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["pricing_id"], "pr-p-fra");  // the monthly price
  EXPECT_EQ(orders[0]["city_id"], "fra");
  EXPECT_EQ(orders[0]["use_subscription_slot"], true);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, QVariant(true));
  // An order into a free slot needs no checkout page.
  EXPECT_TRUE(pushes.empty());
}

// The trial offer and the free tier's upsell the page was opened with go on
// to the plans as they are; the page loads no offer of its own.
TEST_F(ChangeLocation, TheTrialOfferAndTheUpsellGoOnToThePlans) {
  TrialOffer offer;
  offer.offer.days = 7;
  offer.offer.price = QStringLiteral("4.99");
  offer.offer.months = 1;
  models::FreeUpsell upsell;
  upsell.currency = "RUB";
  upsell.usdRubRate = 90.5;
  auto& p = open([&](ChangeLocationPageState& s) {
    s.setProperty("trialOffer", QVariant::fromValue(offer));
    s.setProperty("upsell", QVariant::fromValue(upsell));
  });
  ASSERT_TRUE(loaded());
  async::waitFor(p.onSelectForNewOrder());
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].first, "Subscription Page");
  const QVariantMap props = pushes[0].second;
  // The exact type is checked first, because value<T>() gives a default object when the variant
  // holds something else.
  ASSERT_EQ(props.value("trialOffer").metaType(), QMetaType::fromType<TrialOffer>());
  EXPECT_EQ(props.value("trialOffer").value<TrialOffer>(), offer);
  ASSERT_EQ(props.value("upsell").metaType(), QMetaType::fromType<models::FreeUpsell>());
  EXPECT_EQ(props.value("upsell").value<models::FreeUpsell>().usdRubRate, 90.5);
  // Looks through every request the backend logged, so a call at any point since it started would
  // be found.
  for (const auto& e : backend.log())
    EXPECT_NE(e["path"], "/subscriptions/recurring/trial") << "no offer loaded here";
}

// An opener that went away ends the page's steps: nothing is pushed for it.
TEST_F(ChangeLocation, AnOpenerThatIsNoLongerCurrentEndsThePagesSteps) {
  bool live = true;
  auto& p = open([&](ChangeLocationPageState& s) {
    // The property holds a function and not a value, so the page sees each later change of the
    // flag.
    s.setProperty("isCurrent", QVariant::fromValue(PageLiveness{[&live] { return live; }}));
  });
  ASSERT_TRUE(loaded());
  live = false;
  async::waitFor(p.onSelectForNewOrder());
  EXPECT_TRUE(pushes.empty());
  live = true;
  // The same page goes on once the opener is current again: the earlier stop ended that one
  // attempt and left nothing stuck. One push in total also shows that the first attempt was not
  // kept for later.
  async::waitFor(p.onSelectForNewOrder());
  EXPECT_EQ(pushes.size(), 1u);
}

TEST_F(ChangeLocation, UpgradeFromTheSlotsHeld) {
  const struct {
    int quantity, free;
    std::optional<int> upgrade;
  } cases[] = {{19, 0, 19}, {20, 0, std::nullopt}, {0, 0, std::nullopt}};
  // One more location on 19 slots makes 20 and is offered as an upgrade from 19. On 20 slots it
  // would make 21, so no upgrade is passed on, and with no slots held there is nothing to upgrade
  // from.
  for (const auto& c : cases) {
    backend.patchAccount(
        {{"subscription_slots", {{"personal", {{"quantity", c.quantity}, {"free", c.free}}}}}});
    pushes.clear();
    auto& p = open();
    ASSERT_TRUE(loaded());
    // The prefetch has answered before the button is pressed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.slotsPrefetched(); }, 30000));
    async::waitFor(p.onSelectForNewOrder());
    ASSERT_EQ(pushes.size(), 1u) << c.quantity;
    EXPECT_EQ(pushes[0].first, "Subscription Page");
    const QVariantMap props = pushes[0].second;
    EXPECT_EQ(props.value("packageId"), "p-fra");
    if (c.upgrade)
      EXPECT_EQ(props.value("initialUpgradeFromQuantity"), *c.upgrade) << c.quantity;
    else
      EXPECT_FALSE(props.contains("initialUpgradeFromQuantity")) << c.quantity;
  }
}

TEST_F(ChangeLocation, LateSlotsGoStraightToTheCheckout) {
  backend.patchAccount({{"subscription_slots", {{"personal", {{"quantity", 3}, {"free", 2}}}}}});
  // Only the first slots request is held up, for two seconds, so the button is pressed before its
  // answer is there.
  backend.fault(
      {{"route", "GET /subscriptions/slots"}, {"mode", "stall"}, {"delay_ms", 2000}, {"times", 1}});
  auto& p = open();
  ASSERT_TRUE(loaded());
  async::waitFor(p.onSelectForNewOrder());
  // Two slots are free, but the page does not know it yet: it asks nothing and opens the checkout
  // without an upgrade.
  EXPECT_TRUE(confirms.empty());
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_FALSE(pushes[0].second.contains("initialUpgradeFromQuantity"));
}

TEST_F(ChangeLocation, SharedCapacityRefusalsEndInTheNewSubscriptionQuestion) {
  Json list = catalogue();
  Json shared = price("sh-fra");
  shared["shared_vpn"] = {{"price", "2"}, {"currency", "EUR"}, {"available", true}};
  // Added next to the two ordinary prices, so Frankfurt is sold both ways and the page has to
  // choose the price with the seat.
  list[0]["packages"][0]["pricing"].push_back(shared);
  backend.patchAccount({{"answers", {{"packages/full-list", list}}},
                        {"subscription_slots", {{"shared", {{"quantity", 5}, {"free", 2}}}}},
                        {"shared_capacity_refusals", 10}});
  int sheets = 0;
  auto& p = open([](ChangeLocationPageState& s) { s.setProperty("useSharedSlot", true); });
  p.capacitySheet = [&](models::SharedCapacityAnswer) -> async::Task<SharedCapacityResult> {
    ++sheets;
    // Always asks to try again, so only the page's own limit can end the round.
    co_return SharedCapacityResult{SharedCapacityChoice::retry, std::nullopt};
  };
  ASSERT_TRUE(loaded());
  pick("10", "fra");
  // The confirm of the seat is the first question; answer it yes, the last no.
  int asked = 0;
  // Replaces the recorder from open(): yes to the first question, no to any later one.
  p.confirm = [&](QString title, QString, QString, bool) -> async::Task<std::optional<bool>> {
    confirms.push_back({title, {}});
    co_return ++asked == 1;
  };
  async::waitFor(p.onSelectForNewOrder());
  // The first attempt and three retries. The backend would refuse ten times, so it is the page
  // that stops here.
  EXPECT_EQ(slotOrders().size(), 4u);
  EXPECT_EQ(slotOrders()[0]["vpn_tier"], "shared");
  EXPECT_EQ(slotOrders()[0]["protocol_id"], "tolvan-orvix");
  // The sheet also follows the fourth refusal, but choosing retry there leads to the question
  // about a new subscription and not to a fifth order.
  EXPECT_EQ(sheets, 4);
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_EQ(confirms[1].first, app::tr("shared_no_free_slots_title"));
  // The last answer was no, so nothing was bought and the page stays open.
  EXPECT_FALSE(closed);
}

TEST_F(ChangeLocation, SeveralPicksCheckOutFromTheRightUpgrade) {
  const struct {
    int quantity;
    std::optional<int> upgrade;
  } cases[] = {{18, std::nullopt}, {17, 17}};
  // Three picks on 18 slots make 21, which gives no upgrade; on 17 they make 20, which does. It is
  // the bound seen with a single location, counted with all picks.
  for (const auto& c : cases) {
    backend.patchAccount(
        {{"subscription_slots", {{"personal", {{"quantity", c.quantity}, {"free", 0}}}}}});
    // A push left from the first row would end the second row's wait at once.
    pushes.clear();
    models::PendingOrder order;
    order.invoiceId = "77";
    order.groupId = "10";
    order.packageId = "p-fra";
    // These come on top of the order's own package, so two entries here make three picks.
    order.locations = {{std::string("zrh"), "20"}, {std::string("ams"), "40"}};
    auto& p = open([&](ChangeLocationPageState& s) {
      s.setProperty("pendingOrder", QVariant::fromValue(order));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.planning() && !p.loading(); }, 30000));
    ASSERT_EQ(p.picks().size(), 3u);
    // The pending order resumes by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pushes.empty(); }, 30000)) << c.quantity;
    const QVariantMap props = pushes[0].second;
    EXPECT_EQ(props.value("quantity"), 3);
    EXPECT_EQ(props.value("locations").toList().size(), 3);
    if (c.upgrade)
      EXPECT_EQ(props.value("initialUpgradeFromQuantity"), *c.upgrade);
    else
      EXPECT_FALSE(props.contains("initialUpgradeFromQuantity"));
    // The new checkout takes the place of the unpaid invoice, so its id must be known by the time
    // the plans open.
    EXPECT_EQ(MyAPI::replacingInvoiceId(), QStringLiteral("77"));
  }
}

TEST_F(ChangeLocation, APendingOrderWithAGoneLocationKeepsItsPlace) {
  models::PendingOrder order;
  order.invoiceId = "78";
  order.groupId = "10";
  order.packageId = "p-fra";
  // No country 99 and no city "gone" exist in the catalogue, and the entry stands in the middle so
  // that a lost place would show.
  order.locations = {
      {std::string("zrh"), "20"}, {std::string("gone"), "99"}, {std::string("ams"), "40"}};
  auto& p = open([&](ChangeLocationPageState& s) {
    s.setProperty("pendingOrder", QVariant::fromValue(order));
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.pendingCityIds().has_value(); }, 30000));
  EXPECT_EQ(p.picks().size(), 3u);
  // The picks hold only what can be shown, three of four, while this list keeps the full order
  // with the package's own city first.
  EXPECT_EQ(*p.pendingCityIds(), (std::vector<QString>{"fra", "zrh", "gone", "ams"}));
}

TEST_F(ChangeLocation, UnreadableOwnedServicesEndTheLoadWithARetry) {
  // Ten failures in a row, so a read that is repeated fails as well.
  backend.fault(
      {{"route", "GET /services/active"}, {"mode", "status"}, {"status", 500}, {"times", 10}});
  models::PendingOrder order;
  order.invoiceId = "79";
  order.groupId = "10";
  order.packageId = "p-fra";
  order.locations = {{std::string("zrh"), "20"}};
  models::PendingOrderSplit split;
  // The order's entry is a service the account already owns, so the restore depends on the list
  // that cannot be read.
  split.entryServiceId = "101";
  order.split = split;
  auto& p = open([&](ChangeLocationPageState& s) {
    s.setProperty("pendingOrder", QVariant::fromValue(order));
  });
  // Waits for the error and not for loaded(), which also asks for countries.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !p.error().isEmpty(); }, 30000));
  EXPECT_FALSE(p.loading());
  EXPECT_EQ(p.error(), app::tr("unexpected_error"));
  EXPECT_TRUE(p.retryShown());
  EXPECT_FALSE(p.planning());
  // A restore that failed must not leave the invoice marked, or a later order would count as its
  // replacement.
  EXPECT_FALSE(MyAPI::replacingInvoiceId());
}

}  // namespace
}  // namespace tolvan::app
