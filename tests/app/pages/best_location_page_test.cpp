// The best-location page: the rules of its results as tables, its views over
// a real controller with scripted probes, and its opening and the taking of
// its choice on the change-location page against the testbed backend.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app/features/best_location/best_location_plan.h"
#include "app/features/best_location/picker_rtt_refresher.h"
#include "app/localization/translations.h"
#include "app/pages/best_location/best_location_page.h"
#include "app/pages/locations/change_location_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/location_rtt_cache.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/translate.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/own_deployment.h"

namespace tolvan::app {
namespace {

using namespace std::chrono;
using best_location::BestLocationController;
using best_location::BestLocationMode;
using best_location::BestLocationPhase;
using best_location::BestLocationResult;
using best_location::CustomExitRow;
using best_location::LocationLatency;
using services::LocationRttCache;
using services::MyAPI;
using Json = nlohmann::ordered_json;

// A null ms leaves latency unset, which is how these tables write a location that did not answer.
// The package's location becomes the id plus ".loc", so at("pl", "waw", 40) is found as "waw" by
// id and as "waw.loc" by location.
LocationLatency at(const std::string& country, const std::string& id, std::optional<int> ms,
                   bool recommended = false) {
  LocationLatency e;
  e.country.id = country;
  e.country.flag = country;
  e.country.recommended = recommended;
  e.package.id = id;
  e.package.location = id + ".loc";
  if (ms) e.latency = milliseconds(*ms);
  return e;
}

// The entries keep the order in which a test writes them; nothing is sorted here. The client
// country defaults to "ru", so a "ru" entry stands for a location at home unless a test passes
// something else.
BestLocationResult ranked(std::vector<LocationLatency> entries,
                          std::optional<std::string> client = "ru") {
  return {std::move(entries), std::move(client)};
}

// Order is kept, so comparing against a literal list checks the ranking as well as the contents.
std::vector<std::string> ids(const std::vector<LocationLatency>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.package.id);
  return out;
}

// The allowance grows with the best time instead of being a fixed gap. At a best of 50 ms an owned
// location shows up to 90 and no longer at 91, a gap of 40; at a best of 200 ms a gap of 90 still
// passes and one of 101 does not.
TEST(BestLocationRules, OwnedServiceShowsWhenNearlyAsFast) {
  struct Case {
    int best;
    int owned;
    bool shown;
  };
  for (const Case& c : {Case{50, 70, true}, Case{50, 90, true}, Case{50, 91, false},
                        Case{50, 100, false}, Case{200, 290, true}, Case{200, 301, false}}) {
    SCOPED_TRACE(std::to_string(c.best) + "/" + std::to_string(c.owned));
    // The owned one is not among the three choices: a fourth country behind them.
    const auto outcome = ranked({at("de", "fra", c.best), at("nl", "ams", c.best + 1),
                                 at("ch", "zrh", c.best + 2), at("de", "mine", c.owned)});
    EXPECT_EQ(BestLocationPageState::ownedFit(outcome, {"mine"}).has_value(), c.shown);
  }
  // Among the choices already: it shows there with its badge, not as its own card.
  EXPECT_FALSE(BestLocationPageState::ownedFit(ranked({at("de", "fra", 50)}), {"fra"}));
  // With nothing owned there is nothing to show, whatever the latencies are.
  EXPECT_FALSE(BestLocationPageState::ownedFit(ranked({at("de", "fra", 50)}), {}));
}

// Each best time is tested on both sides of its limit. At 30 ms the owned location may be 25 ms
// slower (55 passes, 56 fails); at 90 ms it may be 30 ms slower (120 passes, 121 fails). Past the
// limit the entry falls back to the fastest location, so an entry exists in every case.
TEST(BestLocationRules, EntryTakesAnOwnedLocationWithinTolerance) {
  struct Case {
    int best;
    int owned;
    bool ownedEntry;
  };
  for (const Case& c :
       {Case{30, 55, true}, Case{30, 56, false}, Case{90, 120, true}, Case{90, 121, false}}) {
    SCOPED_TRACE(std::to_string(c.best) + "/" + std::to_string(c.owned));
    const auto outcome = ranked({at("de", "fast", c.best), at("nl", "mine", c.owned)});
    const auto entry = BestLocationPageState::entryFor(outcome, {"mine"});
    // The check must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->package.id, c.ownedEntry ? "mine" : "fast");
  }
}

// With fra as entry, ber drops out for sharing its country and msk for being in the client
// country. Of the five that answered and remain, the four fastest are kept, so hel at 60 ms is
// cut, and the silent sto and nyc are not needed.
TEST(BestLocationRules, ExitsAreOnePerCountryAwayFromEntryAndHome) {
  const auto outcome =
      ranked({at("de", "fra", 10), at("de", "ber", 12), at("ru", "msk", 5), at("nl", "ams", 20),
              at("ch", "zrh", 30), at("pl", "waw", 40), at("at", "vie", 50), at("fi", "hel", 60),
              at("se", "sto", std::nullopt), at("us", "nyc", std::nullopt, true)});
  const auto entry = at("de", "fra", 10);
  EXPECT_EQ(ids(BestLocationPageState::exitsFrom(outcome, entry)),
            (std::vector<std::string>{"ams", "zrh", "waw", "vie"}));
  // Without enough answers, silent recommended countries come before the others.
  const auto sparse = ranked(
      {at("de", "fra", 10), at("se", "sto", std::nullopt), at("us", "nyc", std::nullopt, true)});
  // Neither location answered, so latency cannot order them. The recommended nyc comes first
  // although sto is listed before it.
  EXPECT_EQ(ids(BestLocationPageState::exitsFrom(sparse, entry)),
            (std::vector<std::string>{"nyc", "sto"}));

  // The fifth argument names further exits by location, not by package id, hence "waw.loc". It
  // moves waw into the new exits next to the main exit fra, while ams and zrh are merely offered
  // as further ones. With nothing owned, the list to buy is the entry followed by those new exits:
  // msk, fra, waw.
  const auto pair =
      BestLocationPageState::pairOf(outcome, {}, std::nullopt, std::nullopt, {"waw.loc"}, {});
  ASSERT_TRUE(pair.entry && pair.exit);
  // The fastest entry may be at home; the exits never are.
  EXPECT_EQ(pair.entry->package.id, "msk");
  EXPECT_EQ(pair.exit->package.id, "fra");
  EXPECT_EQ(ids(pair.further), (std::vector<std::string>{"ams", "zrh", "waw"}));
  EXPECT_EQ(ids(pair.newExits), (std::vector<std::string>{"fra", "waw"}));
  EXPECT_EQ(ids(pair.toBuy), (std::vector<std::string>{"msk", "fra", "waw"}));
  // Owning fra (10 ms) and ams (20 ms) changes the entry as well: both are close enough to msk (5
  // ms) for an owned location to be preferred, so msk is not bought and the pair needs no purchase
  // at all.
  const auto owned =
      BestLocationPageState::pairOf(outcome, {"fra", "ams"}, std::nullopt, std::nullopt, {}, {});
  EXPECT_TRUE(owned.toBuy.empty());
}

TEST(BestLocationRules, CustomRowsTheirIdsAndCountries) {
  const auto outcome = ranked({at("de", "fra", 10), at("nl", "ams", 20)});
  // A row holds its id, a country code and the package id of its exit. Row 1 is complete, row 2
  // points at an exit that is not among the results, and row 3 has no country yet, so row 1 alone
  // survives.
  const std::vector<CustomExitRow> rows = {
      {1, "US", "ams"}, {2, "GB", "gone"}, {3, std::nullopt, "ams"}};
  const auto pair =
      BestLocationPageState::pairOf(outcome, {}, std::nullopt, std::nullopt, {}, rows);
  ASSERT_EQ(pair.customExits.size(), 1u) << "a row without a country or a known exit is left out";
  EXPECT_EQ(pair.customExits[0].country, "US");

  EXPECT_EQ(BestLocationPageState::nextRowId({}), 1);
  // The next id is the largest one plus one, not the number of rows plus one. A single row with id
  // 2 therefore gives 3; counting rows would give 2 again and two rows would share an id.
  EXPECT_EQ(BestLocationPageState::nextRowId({{2, std::nullopt, "ams"}}), 3);

  const std::vector<RuleCountry> countries = {
      {"US", "United States"}, {"GB", "Britain"}, {"DE", "Germany"}};
  const std::vector<CustomExitRow> two = {{1, "US", "ams"}, {2, std::nullopt, "ams"}};
  const auto names = [](const std::vector<RuleCountry>& list) {
    std::vector<QString> out;
    for (const auto& c : list) out.push_back(c.code);
    return out;
  };
  // Row 2 may not take US, which row 1 holds, and with no home country GB and DE are both left.
  EXPECT_EQ(names(BestLocationPageState::rowCountries(two, 2, countries, std::nullopt)),
            (std::vector<QString>{"GB", "DE"}));
  // A row is still offered its own country, so US stays in the list for row 1. The home country is
  // removed even though it is given as "de" and the list has "DE": the comparison ignores case.
  EXPECT_EQ(names(BestLocationPageState::rowCountries(two, 1, countries, QString("de"))),
            (std::vector<QString>{"US", "GB"}));
}

TEST(BestLocationRules, BuyLabelPluralAndLatencyColours) {
  struct Plural {
    int n;
    const char* locale;
    const char* key;
  };
  // Russian needs three forms where English has two: 2 takes "few", 5 takes "many", and 21 goes
  // back to "one". A test of n == 1 alone would get 21 wrong.
  for (const Plural& p :
       {Plural{1, "en", "best_location_buy_n.one"}, Plural{2, "en", "best_location_buy_n.other"},
        Plural{2, "ru", "best_location_buy_n.few"}, Plural{5, "ru", "best_location_buy_n.many"},
        Plural{21, "ru", "best_location_buy_n.one"}})
    EXPECT_EQ(BestLocationPageState::buyLabelKey(p.n, p.locale), p.key) << p.n << p.locale;
  struct Colour {
    std::optional<int> ms;
    const char* colour;
  };
  // Both limits belong to the faster colour: 60 is still green and 150 still amber. A location
  // without a measurement gets the same colour as a slow one.
  for (const Colour& c : {Colour{60, "#4CD08A"}, Colour{61, "#E6B84D"}, Colour{150, "#E6B84D"},
                          Colour{151, "#789BDD"}, Colour{std::nullopt, "#789BDD"}})
    EXPECT_EQ(BestLocationPageState::latencyColor(c.ms), c.colour);
}

TEST(BestLocationRules, HomeCountryOfTheAnswer) {
  // The body is written out and parsed again because the tables here use the ordered JSON type,
  // while fromResponse is given an http::Json.
  const auto of = [](Json data) {
    return DirectCountry::fromResponse(http::Json::parse(Json{{"data", data}}.dump()));
  };
  // The code is trimmed and lowercased, so " DE " is stored as "de". An empty name falls back to
  // the code in capitals, which leaves the card with something to display.
  const auto de = of({{"home_country", " DE "}, {"home_country_name", ""}});
  ASSERT_TRUE(de);
  EXPECT_EQ(de->code, "de");
  EXPECT_EQ(de->name, "DE");
  EXPECT_EQ(of({{"home_country", "fi"}, {"home_country_name", " Finland "}})->name, "Finland");
  // A code that is not two letters long gives no country at all rather than a shortened one, and
  // so does an absent response.
  EXPECT_FALSE(of({{"home_country", "deu"}}));
  EXPECT_FALSE(DirectCountry::fromResponse(std::nullopt));
}

// Two filters run before the limit of five: a package needs a location with a cached row, and each
// city keeps its fastest package. Six cities pass here, so the limit is what removes the slowest.
TEST(BestLocationRules, EarlierResultsKeepTheFastestPerCityAtMostFive) {
  const auto pkg = [](const std::string& id, const std::string& location, const std::string& city) {
    models::VpnPackage p;
    p.id = id;
    p.location = location;
    p.rawCityId = city;
    return p;
  };
  std::vector<models::VpnCountry> countries(3);
  countries[0].id = "de";
  // " FRA2.loc " carries spaces and capitals on purpose: its row is found under "fra2.loc". The
  // package with a blank location has no row to find and drops out.
  countries[0].packages = {pkg("fra-1", "fra1.loc", "fra"), pkg("fra-2", " FRA2.loc ", "fra"),
                           pkg("ber", "ber.loc", "ber"), pkg("empty", "  ", "x")};
  countries[1].id = "nl";
  countries[1].packages = {pkg("ams-1", "ams1.loc", "ams"), pkg("ams-2", "ams2.loc", "ams"),
                           pkg("rtm", "rtm.loc", "rtm"), pkg("gone", "gone.loc", "gone")};
  countries[2].id = "fi";
  countries[2].packages = {pkg("hel", "hel.loc", "hel"), pkg("oul", "oul.loc", "oul")};
  // Locations as the cache keys them; "gone" has no valid row.
  const std::map<QString, int> ms = {{"fra1.loc", 50}, {"fra2.loc", 30}, {"ber.loc", 70},
                                     {"ams1.loc", 40}, {"ams2.loc", 40}, {"rtm.loc", 90},
                                     {"hel.loc", 20},  {"oul.loc", 95}};
  // The lookup trims and lowercases by itself, as the keys of the table require. Unknown locations
  // return no row, which is how "gone" and the blank location are left out.
  const auto rowOf = [&](const QString& location) -> std::optional<services::LocationRtt> {
    const auto it = ms.find(location.trimmed().toLower());
    if (it == ms.end()) return std::nullopt;
    services::LocationRtt row;
    row.ms = it->second;
    return row;
  };
  std::vector<std::string> got;
  for (const EarlierResult& e : BestLocationPageState::earlierOf(countries, rowOf))
    got.push_back(e.package.id + "=" + std::to_string(e.row.ms));
  // fra-2 beats fra-1 in its city, ams-1 keeps its city on a tie, oul is the sixth.
  EXPECT_EQ(got, (std::vector<std::string>{"hel=20", "fra-2=30", "ams-1=40", "ber=70", "rtm=90"}));
}

TEST(BestLocationRules, PickSearchReadsLabelNoteAndKey) {
  const std::vector<PickOption> options = {
      {"US", "us", "United States", "", "", ""},
      {"p-fra", "de", "Germany · Frankfurt", "your entry", "", ""},
      {"p-zrh", "ch", "Switzerland · Zurich", "", "", ""}};
  // Returning the keys in result order lets the cases below check that a search keeps the order of
  // the options. An empty query keeps them all, and the query is trimmed and compared without
  // regard to case.
  const auto keys = [&](const QString& query) {
    std::vector<QString> out;
    for (const PickOption& o : BestLocationPageState::matching(options, query))
      out.push_back(o.key);
    return out;
  };
  EXPECT_EQ(keys(""), (std::vector<QString>{"US", "p-fra", "p-zrh"}));
  EXPECT_EQ(keys("  UNITED "), (std::vector<QString>{"US"}));
  EXPECT_EQ(keys("entry"), (std::vector<QString>{"p-fra"}));
  EXPECT_EQ(keys("p-z"), (std::vector<QString>{"p-zrh"}));
  EXPECT_EQ(keys("oslo"), (std::vector<QString>{}));
}

// --- the opening on the change-location page, against the testbed backend

Json openingPrice(const std::string& id) {
  return {{"id", id}, {"price", "5"}, {"currency", "EUR"}, {"term", "1"}, {"period", "month"}};
}
// The city string serves as both location and city id, and TableProbe looks up its round trips by
// location. A new city therefore needs a row in that table too, or its measurement comes back
// empty.
Json openingPackage(const std::string& id, const std::string& city, const std::string& name) {
  return {{"id", id},
          {"names", Json::array({{{"lang", "en"}, {"name", name}}})},
          {"location", city},
          {"city_id", city},
          {"city_names", Json::array({{{"lang", "en"}, {"name", name}}})},
          {"ready", 1},
          {"probe_url", "https://" + city + ".probe.test/ping"},
          {"pricing", Json::array({openingPrice("pr-" + id)})}};
}
// The client flag marks the country the user appears to be in. The catalogue sets it for Russia
// alone, independently of the home country stored with the split intent, which is Germany.
Json openingCountry(const std::string& id, const std::string& flag, const std::string& name,
                    Json packages, bool client = false) {
  return {{"id", id},
          {"flag", flag},
          {"mobile_price_group", "standard"},
          {"names", Json::array({{{"lang", "en"}, {"name", name}}})},
          {"packages", packages},
          {"client_country", client}};
}
// The catalogue order is fra, zrh, ams, msk, while the round trips rank them msk 5, ams 20, fra
// 40, zrh 60. A result that simply followed the catalogue would fail the expectations.
Json openingCatalogue() {
  return Json::array(
      {openingCountry("10", "de", "Germany",
                      Json::array({openingPackage("p-fra", "fra", "Frankfurt")})),
       openingCountry("20", "ch", "Switzerland",
                      Json::array({openingPackage("p-zrh", "zrh", "Zurich")})),
       openingCountry("40", "nl", "Netherlands",
                      Json::array({openingPackage("p-ams", "ams", "Amsterdam")})),
       openingCountry("30", "ru", "Russia", Json::array({openingPackage("p-msk", "msk", "Moscow")}),
                      true)});
}

// Answers from a fixed table of round trips, counting what it was asked.
class TableProbe final : public best_location::LocationProbe {
 public:
  // The request is counted before the lookup, so a location without a row counts as asked as well.
  // The coroutine never suspends, and an empty result stands for a location that did not answer.
  async::Task<std::optional<microseconds>> measure(models::VpnPackage p) override {
    ++asked;
    static const std::map<std::string, int> ms = {
        {"fra", 40}, {"zrh", 60}, {"ams", 20}, {"msk", 5}};
    const auto it = ms.find(p.location.value_or(""));
    if (it == ms.end()) co_return std::nullopt;
    co_return milliseconds(it->second);
  }
  void close() override {}
  int asked = 0;
};

// Much of what the page uses is process-wide: translator, preferences, caches, deployment,
// session. SetUp replaces it and TearDown puts it back or clears it, so a new global hook set here
// needs its counterpart there, or it leaks into tests that run later in the same process.
class BestLocationOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    LocationRttCache::resetForTest();
    best_location::PickerRttRefresher::resetForTest();
    // Each read reports the same network, so nothing suggests a change of connection between two
    // openings. The first test depends on this when it expects its round trips to be reused.
    services::RttVantage::read = [](std::optional<QString>) -> async::Task<services::RttVantage> {
      co_return services::RttVantage{QStringLiteral("net"), false, std::nullopt};
    };
    services::ActiveServicesCacheService::install(
        {[p = dir.path()] { return std::optional<QString>(p); },
         std::make_shared<sys::MemorySecureStore>()});
    // Both catalogue routes answer with the same locations. The home country is sent padded and in
    // capitals with an empty name, so the page has to normalise it before it can show the "de"
    // flag.
    backend.patchAccount(
        {{"answers",
          {{"packages/full-list", openingCatalogue()},
           {"available-locations", openingCatalogue()},
           {"split-presets", Json::array({{{"id", "country:US"}, {"name", "United States"}},
                                          {{"id", "country:gb"}, {"name", "lower"}}})}}},
         {"split_intent", {{"home_country", " DE "}, {"home_country_name", ""}}},
         {"subscription_slots", Json::object()},
         {"slot_orders", Json::array()},
         {"location_moves", Json::array()}});
    // The address is overridden before the endpoint and the API are reset, so nothing they work
    // out afterwards still comes from the previous address.
    services::ApiDeployment::current().baseOverride = {backend.base()};
    services::ApiEndpoint::resetForTesting();
    MyAPI::resetForTesting();
    MyAPI::setSessionStoreForTesting(std::make_unique<services::SessionStore>(
        std::make_shared<sys::MemorySecureStore>(),
        [d = dir.path()]() -> std::optional<QString> { return d; }));
    const Json session = backend.session();
    MyAPI::accessToken = QString::fromStdString(session["access_token"].get<std::string>());
    // The token is assigned directly instead of through a sign-in, so the revision is raised by
    // hand to tell whoever watches it that the account changed.
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
    best_location::BestLocationPlan::owner = [] { return QStringLiteral("1001"); };
  }
  void TearDown() override {
    // The page goes first, while the services it uses are still in place; the lines below pull
    // them away one by one.
    page.reset();
    best_location::BestLocationPlan::owner = nullptr;
    services::RttVantage::read = nullptr;
    services::ApiDeployment::current().baseOverride = test::ownDeployment().baseOverride;
    services::ApiEndpoint::resetForTesting();
    MyAPI::setSessionStoreForTesting(nullptr);
    MyAPI::resetForTesting();
    services::ActiveServicesCacheService::install({});
    LocationRttCache::resetForTest();
    best_location::PickerRttRefresher::resetForTest();
  }

  // The page, and what each opening of the test page does with its state.
  void open() {
    page = std::make_unique<ChangeLocationPageState>();
    page->picker()->probeFactory = nullptr;
    // Every opening receives the same probe object, so its counter runs on across openings.
    // Comparing it before and after an opening tells whether anything was measured again.
    page->bestProbeFactory = [this] { return probe; };
    // Each question is recorded and answered with yes, so a test can check both that the page
    // asked and what it said.
    page->confirm = [this](QString title, QString body, QString,
                           bool) -> async::Task<std::optional<bool>> {
      confirms.push_back({title, body});
      co_return true;
    };
    // This takes the place of real navigation. The page state lives in this coroutine's frame: it
    // is built from the inputs, handed to the onPage script, then disposed of, and the caller
    // resumes once the script ends. A script must not keep a reference to it. Routes that carry no
    // such inputs are recorded and return at once.
    page->pushPage = [this](QString route, PageSpec spec) -> async::Task<QVariant> {
      routes.push_back(route);
      auto inputs =
          spec.properties.value("inputs").value<std::shared_ptr<BestLocationPageInputs>>();
      if (!inputs) co_return QVariant();
      BestLocationPageState state;
      state.setInputs(inputs);
      QObject::connect(&state, &BestLocationPageState::closeRequested, [&] { pageClosed = true; });
      pageClosed = false;
      if (onPage) co_await onPage(state);
      state.dispose();
      co_return QVariant();
    };
    page->onClose = [this](QVariant result) { closed = result; };
    page->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->hasCountries() && !page->loading(); }, 30000));
  }
  // Runs the test on the page to its results.
  static async::Task<> runToResults(BestLocationPageState& state, const QString& view) {
    // qWaitFor runs the event loop inside this call, so the measurement proceeds although the
    // coroutine itself does not suspend. A timeout is reported without stopping the script, which
    // then continues against whatever view is showing.
    state.start();
    const bool shown = QTest::qWaitFor([&] { return state.view() == view; }, 30000);
    EXPECT_TRUE(shown) << state.view().toStdString();
    co_return;
  }
  // The wait ends when a route has been pushed and the script has cleared pageBusy. Before a
  // second opening, routes must be emptied; otherwise the entry of the first could satisfy the
  // wait before the new page has run.
  void openTest() {
    page->openBestLocation();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !routes.empty() && !bestOpenNow(); }, 60000));
  }
  bool bestOpenNow() { return pageBusy; }
  // The page also reads this path with GET, so the method is checked to keep those requests out.
  // The log holds each body as text, which is why it is parsed again.
  std::vector<Json> intents() {
    std::vector<Json> out;
    for (const auto& e : backend.log())
      if (e["path"] == "/split-tunneling/intent" && e["method"] == "POST")
        out.push_back(Json::parse(e["body"].get<std::string>()));
    return out;
  }

  tolvan::testing::TestbedBackend backend;
  QTemporaryDir dir;
  std::unique_ptr<ChangeLocationPageState> page;
  std::shared_ptr<TableProbe> probe = std::make_shared<TableProbe>();
  // The script for the next opening. It has to be set before openTest, and it should raise
  // pageBusy at its start and clear it at its end, since openTest waits on that flag.
  std::function<async::Task<>(BestLocationPageState&)> onPage;
  std::vector<QString> routes;
  std::vector<std::pair<QString, QString>> confirms;
  // The outer optional separates a page that has not closed from one that closed with an empty
  // value.
  std::optional<QVariant> closed;
  bool pageClosed = false;
  bool pageBusy = false;
};

TEST_F(BestLocationOpening, SinglePickIsSelectedAndAFinishedTestIsReusedUntilTheUserActs) {
  open();
  ASSERT_TRUE(page->canFindBest());
  ASSERT_TRUE(page->picker()->showBest());
  onPage = [this](BestLocationPageState& s) -> async::Task<> {
    pageBusy = true;
    // The mode is chosen before the run starts, because the default view is the pair.
    s.setMode("single");
    co_await runToResults(s, "single");
    EXPECT_TRUE(s.homeCard()["shown"].toBool());
    EXPECT_EQ(s.homeCard()["flag"], "de") << "\" DE \" reads as de";
    pageBusy = false;
  };
  openTest();
  const int asked = probe->asked;
  // One measurement for each of the four locations in the catalogue.
  EXPECT_EQ(asked, 4);
  ASSERT_TRUE(page->keptBest());
  // The kept best is the fastest of all, Moscow at 5 ms, even though it lies in the client
  // country. The choices offered further down leave it out and begin with Amsterdam at 20 ms.
  EXPECT_EQ(page->keptBest()->package.id, "p-msk");
  // The picker's card shows the kept result.
  EXPECT_EQ(page->picker()->bestTitle(), app::tr("best_location_show_result"));
  EXPECT_TRUE(page->picker()->bestHint().contains(QStringLiteral("Moscow")))
      << page->picker()->bestHint().toStdString();

  // Reopened with nothing done in between: the same results, no new request.
  routes.clear();
  // This script never calls start(): the results view has to appear from the kept test by itself.
  onPage = [this](BestLocationPageState& s) -> async::Task<> {
    pageBusy = true;
    const bool shown = QTest::qWaitFor([&] { return s.view() == "single"; }, 30000);
    EXPECT_TRUE(shown) << s.view().toStdString();
    EXPECT_EQ(s.choices().size(), 3);
    if (!s.choices().isEmpty()) {
      EXPECT_EQ(s.choices()[0].toMap()["key"], "best-location-choice-ams");
    }
    // The page asks to be closed during the call itself, so the flag can be checked on the next
    // line without waiting.
    s.pickChoice(0);
    EXPECT_TRUE(pageClosed);
    pageBusy = false;
    co_return;
  };
  openTest();
  EXPECT_EQ(probe->asked, asked);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->selectedCity().has_value(); }, 10000));
  EXPECT_EQ(page->selectedCity()->cityId, "ams");
  ASSERT_TRUE(page->homeDirectIntent());
  EXPECT_EQ(page->homeDirectIntent()->packageId, "p-ams");
  EXPECT_FALSE(page->keptTest()) << "a taken pick uses the test up";
  EXPECT_EQ(page->picker()->bestTitle(), app::tr("best_location_button"));

  // After a pick the next opening is a new test; its round trips are fresh in the cache, so it
  // takes them from there.
  onPage = [this](BestLocationPageState& s) -> async::Task<> {
    pageBusy = true;
    s.setMode("single");
    co_await runToResults(s, "single");
    pageBusy = false;
  };
  routes.clear();
  openTest();
  ASSERT_TRUE(page->keptTest());
  EXPECT_EQ(page->keptTest()->attempt(), 1) << "a new controller";
  // All four round trips come from the cache, so the probe's count stays where the first run left
  // it.
  EXPECT_EQ(page->keptTest()->reused(), 4);
  EXPECT_EQ(probe->asked, asked);
}

// The entry is Moscow (5 ms) and the exit Amsterdam (20 ms), the fastest location outside both the
// entry's country and the client country. Nothing is owned, so both become picks, entry first, and
// the intent names packages instead of services.
TEST_F(BestLocationOpening, PairWithLocationsToBuyBecomesThePlan) {
  open();
  onPage = [this](BestLocationPageState& s) -> async::Task<> {
    pageBusy = true;
    co_await runToResults(s, "pair");
    const QVariantMap pair = s.pairCard();
    EXPECT_EQ(pair["buttonKey"], "best-location-take-pair");
    s.takePair();
    pageBusy = false;
  };
  openTest();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->planning(); }, 10000));
  ASSERT_EQ(page->picks().size(), 2u);
  EXPECT_EQ(page->picks()[0].city.cityId, "msk");
  EXPECT_EQ(page->picks()[1].city.cityId, "ams");
  ASSERT_TRUE(page->plan());
  EXPECT_TRUE(page->plan()->homeDirect);
  const auto sent = intents();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["entry_package_id"], "p-msk");
  EXPECT_EQ(sent[0]["exit_package_id"], "p-ams");
  EXPECT_EQ(sent[0]["home_direct"], true);
}

// The pair view's custom rules: a new row takes the current exit and waits
// for its country; the country sheet offers neither another row's country
// nor the home country while home traffic goes direct; the exit sheet marks
// the entry; the complete rule travels with the pair to the backend.
TEST_F(BestLocationOpening, ACustomRuleIsEditedInItsSheetsAndTravelsWithThePair) {
  // Germany has to be among the presets here. Without it, its absence from the country sheet would
  // prove nothing about the home-country rule. The patch comes before open() so that the page
  // loads these answers.
  backend.patchAccount(
      {{"answers",
        {{"packages/full-list", openingCatalogue()},
         {"available-locations", openingCatalogue()},
         {"split-presets", Json::array({{{"id", "country:US"}, {"name", "United States"}},
                                        {{"id", "country:DE"}, {"name", "Germany"}}})}}}});
  open();
  onPage = [this](BestLocationPageState& s) -> async::Task<> {
    pageBusy = true;
    co_await runToResults(s, "pair");
    // Both helpers read the state anew on every call. A list stored once would not show the effect
    // of the edits that follow.
    const auto rows = [&] { return s.customRules()["rows"].toList(); };
    const auto options = [&] {
      std::vector<QString> keys;
      for (const QVariant& o : s.pickSheet()["options"].toList())
        keys.push_back(o.toMap()["key"].toString());
      return keys;
    };
    EXPECT_TRUE(s.customRules()["shown"].toBool());
    EXPECT_TRUE(rows().isEmpty());
    s.addRule();
    EXPECT_EQ(rows().size(), 1);
    const QVariantMap first = rows().value(0).toMap();
    EXPECT_EQ(first["id"], 1);
    EXPECT_EQ(first["key"], "best-location-rule-1");
    EXPECT_FALSE(first["countryPicked"].toBool());
    EXPECT_TRUE(first["exitPicked"].toBool()) << "a new row takes the current exit";

    // Home traffic goes direct: Germany is not offered.
    s.pickRuleCountry(1);
    EXPECT_TRUE(s.pickSheet()["open"].toBool());
    EXPECT_EQ(options(), (std::vector<QString>{"US"}));
    s.setPickQuery(" united ");
    EXPECT_EQ(options(), (std::vector<QString>{"US"}));
    s.setPickQuery("oslo");
    EXPECT_TRUE(options().empty());
    s.setPickQuery("");
    s.choosePick("US");
    EXPECT_FALSE(s.pickSheet()["open"].toBool());
    EXPECT_EQ(rows().value(0).toMap()["country"], "United States");

    // A second row is offered neither the first row's country nor the home country.
    s.addRule();
    s.pickRuleCountry(2);
    // US belongs to the first row and DE is the home country, so neither preset is left. Turning
    // direct home traffic off below brings DE back.
    EXPECT_TRUE(options().empty());
    s.closePick();
    s.setHomeDirect(false);
    s.pickRuleCountry(2);
    EXPECT_EQ(options(), (std::vector<QString>{"DE"}));
    s.choosePick("FR");  // not offered: nothing stored
    EXPECT_FALSE(rows().value(1).toMap()["countryPicked"].toBool());
    s.removeRule(2);
    s.addRule();
    EXPECT_EQ(rows().value(1).toMap()["id"], 2) << "the largest remaining id plus one";
    // The unfinished row is removed and direct home traffic restored, so the pair is taken with
    // exactly one rule and the sheet state the final checks expect.
    s.removeRule(2);
    s.setHomeDirect(true);

    // The exit sheet lists every location and marks the entry.
    s.pickRuleExit(1);
    bool entryMarked = false;
    for (const QVariant& o : s.pickSheet()["options"].toList())
      if (o.toMap()["key"] == "p-msk")
        entryMarked = o.toMap()["note"] == app::tr("best_location_custom_is_entry");
    EXPECT_TRUE(entryMarked);
    EXPECT_EQ(options().size(), 4u);
    s.choosePick("p-zrh");
    EXPECT_EQ(rows().value(0).toMap()["exit"].toString().contains("Zurich"), true);
    s.takePair();
    pageBusy = false;
  };
  openTest();
  // The plan follows the sent intent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->planning(); }, 10000));
  const auto sent = intents();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].contains("rules")) << sent[0].dump();
  // The rule travels as a country code and a package id; the names shown on the page and the row's
  // own id are not sent.
  EXPECT_EQ(sent[0]["rules"], Json::parse(R"([{"country":"US","exit_package_id":"p-zrh"}])"));
  ASSERT_TRUE(page->plan());
  ASSERT_EQ(page->plan()->customExits.size(), 1u);
}

// An owned pick with home traffic direct: the intent names its service; when
// it is refused, the page says so and stays open instead of confirming.
// A setup that outlasts its limit fails with a retry that works once the
// server answers; a home country that outlasts its own is left out.
TEST_F(BestLocationOpening, StalledSetupFailsWithARetryAndASlowHomeIsDropped) {
  // The page is opened before the faults are set, so its own first load is not held up and the
  // stalls hit the opening of the test page.
  open();
  page->bestSetupLimit = 1500ms;
  page->bestHomeLimit = 500ms;
  // The stall of 6000 ms is far beyond the setup limit of 1500 ms, and the 4000 ms one beyond the
  // home limit of 500 ms, so both limits run out well before the server answers.
  backend.fault({{"route", "GET /services/active"}, {"mode", "stall"}, {"delay_ms", 6000}});
  backend.fault({{"route", "GET /split-tunneling/intent"},
                 {"mode", "stall"},
                 {"delay_ms", 4000},
                 {"times", 2}});
  onPage = [this](BestLocationPageState& s) -> async::Task<> {
    pageBusy = true;
    const bool failed = QTest::qWaitFor([&] { return s.setupFailed(); }, 30000);
    EXPECT_TRUE(failed);
    EXPECT_EQ(s.setupStatus(), app::tr("services_invalid_response"));
    EXPECT_FALSE(s.homeCard()["shown"].toBool());
    // The faults are lifted before the retry; the services request would otherwise stall past its
    // limit again.
    backend.clearFaults();
    s.retrySetup();
    const bool loaded = QTest::qWaitFor([&] { return s.setup().has_value(); }, 30000);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(s.homeCard()["shown"].toBool()) << "the retry loads the home country again";
    pageBusy = false;
    co_return;
  };
  openTest();
}

class BestLocationOwnedPick : public BestLocationOpening,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(BestLocationOwnedPick, SendsTheIntentAndARefusalShowsTheError) {
  struct Case {
    bool refused;
  };
  for (const Case& c : {Case{GetParam()}}) {
    // The fault covers POST alone, so the page can still read the home country with GET and fails
    // just when it sends the intent. It is set before the page opens.
    if (c.refused)
      backend.fault(
          {{"route", "POST /split-tunneling/intent"}, {"mode", "status"}, {"status", 500}});
    page.reset();
    // The account's own service is in Frankfurt.
    backend.patchAccount(
        {{"services",
          Json::array({{{"id", "501"},
                        {"flag", "de"},
                        {"location", "Frankfurt"},
                        {"city_names", Json::array({{{"lang", "en"}, {"name", "Frankfurt"}}})},
                        {"label", "Mine"},
                        {"service_tier", "personal"},
                        {"protocols", Json::array()}}})}});
    open();
    onPage = [this](BestLocationPageState& s) -> async::Task<> {
      pageBusy = true;
      s.setMode("single");
      co_await runToResults(s, "single");
      const QVariantList choices = s.choices();
      EXPECT_EQ(choices.size(), 3);
      // The choices run Amsterdam 20 ms, Frankfurt 40, Zurich 60, so index 1 is the city of the
      // account's own service.
      EXPECT_EQ(choices[1].toMap()["badge"], app::tr("best_location_already_yours"));
      s.pickChoice(1);
      pageBusy = false;
    };
    openTest();
    const auto sent = [&] { return intents(); };
    const bool sentOne = QTest::qWaitFor([&] { return !sent().empty(); }, 10000);
    // When no intent arrives, each logged request is reported as a failure line, which shows how
    // far the page got.
    if (!sentOne)
      for (const auto& e : backend.log()) ADD_FAILURE() << e["method"] << " " << e["path"];
    ASSERT_TRUE(sentOne);
    // An owned location is named by its service id, "501", where one still to be bought would be
    // named by its package id.
    EXPECT_EQ(sent()[0]["entry_service_id"], "501");
    EXPECT_EQ(sent()[0]["home_direct"], true);
    if (c.refused) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !page->error().isEmpty(); }, 10000));
      EXPECT_EQ(page->error(), app::tr("unexpected_error"));
      // The refusal has to stop the flow before the confirmation: no question is asked and the
      // page has not closed.
      EXPECT_TRUE(confirms.empty());
      EXPECT_FALSE(closed);
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return closed.has_value(); }, 10000));
      EXPECT_EQ(closed->toBool(), true);
      ASSERT_EQ(confirms.size(), 1u);
      EXPECT_EQ(confirms[0].second, app::tr("best_location_owned_done_split"));
    }
  }
}

// Bool() yields false and true, so the accepted and the refused intent each run with a fixture and
// backend of their own.
INSTANTIATE_TEST_SUITE_P(AcceptedOrRefused, BestLocationOwnedPick, ::testing::Bool());

}  // namespace
}  // namespace tolvan::app
