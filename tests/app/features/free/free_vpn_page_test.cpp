// The free VPN page: the route form's editing rules and checks as tables,
// the saved route's reading and adoption, the cards' rules, and the page's
// load, connect, release, delete and offers against the testbed backend's
// stateful free tier with the connection manager over scripted engines.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <set>

#include "app/features/free/free_route_form.h"
#include "app/features/free/free_views.h"
#include "app/features/free/free_vpn_page.h"
#include "app/localization/translations.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/site_endpoint.h"
#include "app/services/trial_offer_analytics.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/analytics_tap.h"
#include "tests/app/services/support/free_tier_suite.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using models::FreeDomesticPolicy;
using models::FreeVpnCapabilities;
using models::FreeVpnLocation;
using OJson = nlohmann::ordered_json;
using PlainJson = nlohmann::json;
using services::FreeVpnConnection;

// Goes through fromJson, the parser for capabilities bodies, so the body has to stay one it
// accepts: the result is dereferenced at once. Two home profiles are listed, RU and NL, with RU
// recommended, which lets a test move the home country away from the recommendation.
FreeVpnCapabilities capabilities() {
  OJson caps = {{"available", true},
                {"limits", {{"max_clients", 50}, {"rate_mbps", 10}}},
                {"recommended_country_code", "RU"},
                {"domestic_profiles",
                 {{{"country_code", "RU"}, {"rules_version", "1"}, {"domains", {"ya.ru"}}},
                  {{"country_code", "NL"}, {"rules_version", "1"}, {"domains", {"nu.nl"}}}}}};
  return *FreeVpnCapabilities::fromJson(caps);
}

// Gives a form as it stands once loading is over. Two cities lie in RU and two abroad, so a test
// can change either end of the route and still have a valid pair: entry 3 can become 5, exit 7 can
// become 9.
FreeRouteForm readyForm() {
  FreeRouteForm f;
  f.caps = capabilities();
  f.locations = {{3, "Russia · Moscow", "RU", true},
                 {5, "Russia · Saint Petersburg", "RU", true},
                 {7, "Netherlands · Amsterdam", "NL", true},
                 {9, "Finland · Helsinki", "FI", true}};
  f.loading = false;
  // Comes after the capabilities and the locations because the choice is made from them: home RU,
  // entry 3, exit 7.
  f.applyRecommendations();
  return f;
}

TEST(FreeRouteForm, TheRecommendedRouteIsAnEntryAtHomeThenAnExitAbroad) {
  const FreeRouteForm f = readyForm();
  ASSERT_TRUE(f.domestic);
  EXPECT_EQ(f.domestic->countryCode, "RU");
  // The order carries meaning: the entry comes first and the exit last. Both are the first listed
  // city of their kind, 3 in RU and 7 outside it.
  EXPECT_EQ(f.cityIds, (std::vector<long long>{3, 7}));
  EXPECT_EQ(f.entryCityId, 3);
  EXPECT_TRUE(f.validSettings());
  EXPECT_EQ(f.savedRouteLabel(), QStringLiteral("Russia · Moscow — Netherlands · Amsterdam"));
  EXPECT_FALSE(f.saved) << "the recommendation is not a saved route";
}

// Each row applies one edit to the recommended route 3 to 7 and compares route, entry, rule count
// and split switch together, since one edit may have to change several of them.
TEST(FreeRouteForm, EditingRules) {
  struct Case {
    const char* why;
    std::function<void(FreeRouteForm&)> edit;
    std::vector<long long> route;
    // Zero stands for no entry city, that is, a direct connection to the exit; the route then
    // holds a single id.
    long long entry;
    size_t rules;
    bool split;
  } cases[] = {
      {"the entry city chosen as exit leaves one city",
       [](FreeRouteForm& f) { f.chooseExit(3); }, {3}, 0, 0, false},
      {"another exit keeps the entry", [](FreeRouteForm& f) { f.chooseExit(9); }, {3, 9}, 3, 0,
       false},
      {"the entry switch off drops entry, rules and typed domains",
       [](FreeRouteForm& f) {
         // Split and preset are set up first so that the switch has something to drop: the rule
         // count goes from 1 back to 0 and the route from {3, 7} to {7}.
         f.setSplit(true);
         f.addPreset("country:DE");
         f.domains = "a.com";
         f.setEntrySwitch(false);
       },
       {7}, 0, 0, false},
      {"the switch on again picks an entry at home",
       [](FreeRouteForm& f) {
         // Switching off leaves {7}; switching on puts city 3 back in front of it, so the exit
         // survives the round trip.
         f.setEntrySwitch(false);
         f.setEntrySwitch(true);
       },
       {3, 7}, 3, 0, false},
      {"a new entry moves the rules of the old one",
       [](FreeRouteForm& f) {
         // The preset is bound to the entry of that moment, city 3. Choosing 5 has to rebind it,
         // or the rule would point at a city that is no longer on the route.
         f.setSplit(true);
         f.addPreset("country:DE");
         f.chooseEntry(5);
       },
       {5, 7}, 5, 1, true},
      {"entry direct drops its rules and the split",
       [](FreeRouteForm& f) {
         // Passing 0 to chooseEntry has the same result as the entry switch turned off: without an
         // entry there is no city for a rule to send traffic to.
         f.setSplit(true);
         f.addPreset("country:DE");
         f.chooseEntry(0);
       },
       {7}, 0, 0, false},
      {"the split off clears the rules",
       [](FreeRouteForm& f) {
         // Only the rules go here. The entry is a separate choice, so the route stays {3, 7}.
         f.setSplit(true);
         f.addPreset("country:DE");
         f.setSplit(false);
       },
       {3, 7}, 3, 0, false},
      {"a home country holding the exit re-applies the recommendations",
       [](FreeRouteForm& f) { f.chooseHome(*f.caps->policyFor(std::string("NL"))); }, {3, 7}, 3,
       0, false},
  };
  for (const auto& c : cases) {
    // A fresh form for each row keeps one edit from leaking into the next.
    FreeRouteForm f = readyForm();
    c.edit(f);
    EXPECT_EQ(f.cityIds, c.route) << c.why;
    EXPECT_EQ(f.entryCityId, c.entry) << c.why;
    EXPECT_EQ(f.rules.size(), c.rules) << c.why;
    EXPECT_EQ(f.splitEnabled, c.split) << c.why;
    // A surviving rule must name the first city of the route, its entry. After the move from 3 to
    // 5 the rule has to say 5; a count of 1 alone would not show that.
    if (c.rules) {
      EXPECT_EQ(f.rules[0]["destination_city_id"], f.cityIds.front()) << c.why;
    }
  }
  // The exit, city 7, lies in NL, so with NL as home the route would no longer lead abroad. The
  // form falls back to the whole recommendation, which also overrides the country just chosen.
  FreeRouteForm f = readyForm();
  f.chooseHome(*f.caps->policyFor(std::string("NL")));
  EXPECT_EQ(f.domestic->countryCode, "RU") << "the recommendations set the home country again";

  FreeRouteForm g = readyForm();
  for (const auto& l : g.entryChoices()) EXPECT_NE(l.cityId, 7) << "the exit is never an entry";
}

// Typed domains and presets end up in one rule list. rulesOrNull returns that list only if all of
// it is valid, and otherwise nothing, so a connect cannot send a partly accepted set.
TEST(FreeRouteForm, TypedDomainsAndTheRulesAConnectSends) {
  FreeRouteForm f = readyForm();
  // Comma, space, semicolon and newline each separate names. Letters are lowered, and the trailing
  // newline adds no empty name.
  f.domains = "A.com, b.org;c.net\n";
  EXPECT_EQ(f.domainList(), (std::vector<std::string>{"a.com", "b.org", "c.net"}));
  // No preset was added, so the single rule comes from the typed text. It carries all three names
  // and is bound to the entry, city 3.
  const auto rules = f.rulesOrNull();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0], (PlainJson{{"domains", {"a.com", "b.org", "c.net"}},
                                    {"destination_city_id", 3}}));

  // Three ways to be refused: a name of 254 characters, one more than DNS permits, a name without
  // a dot, and a list of 2001 names that are each well formed. The list is refused as a whole, not
  // shortened.
  std::string many;
  for (int i = 0; i < 2001; ++i) many += "n" + std::to_string(i) + ".com ";
  for (const std::string& bad : {std::string(250, 'a') + ".com", std::string("nodot"), many}) {
    f.domains = QString::fromStdString(bad);
    // The message is cut to 20 characters because the long list would otherwise fill the log.
    EXPECT_FALSE(f.rulesOrNull()) << bad.substr(0, 20);
  }
  f.domains = "a.com";
  // City 3 is the entry, so choosing it as the exit leaves the route {3}, with no entry for the
  // domains rule to name.
  f.chooseExit(3);
  EXPECT_FALSE(f.rulesOrNull()) << "typed domains need a pair";
  FreeRouteForm g = readyForm();
  // Written straight into the list, past addPreset, which would have bound it to the entry. City 5
  // exists but is not on the route 3 to 7.
  g.rules.push_back({{"preset_id", "country:DE"}, {"destination_city_id", 5}});
  EXPECT_FALSE(g.rulesOrNull()) << "a rule pointing off the route";
}

// applySaved fills the form from a stored configuration; adoptServerConfig later decides whether a
// newer one may replace what the user sees.
TEST(FreeRouteForm, ASavedConfigurationIsReadBackAndAdoptedOnlyWhenNewer) {
  // The ids are what the server stored, the route is what the form accepts from them. An empty
  // route means the stored list was refused as a whole: {3, 42} does not shrink to {3}.
  struct Case {
    const char* why;
    PlainJson ids;
    std::vector<long long> route;
  } cases[] = {
      {"three ids", {3, 7, 9}, {}},
      {"an unknown id", {3, 42}, {}},
      {"a pair", {5, 9}, {5, 9}},
  };
  for (const auto& c : cases) {
    FreeRouteForm f = readyForm();
    // The recommended route is removed first, so an empty result shows a refusal and cannot be
    // confused with a leftover {3, 7}.
    f.cityIds.clear();
    f.entryCityId = 0;
    f.applySaved({{"config_revision", "r1"}, {"city_ids", c.ids}, {"domestic_country_code", "RU"}});
    EXPECT_EQ(f.cityIds, c.route) << c.why;
    EXPECT_TRUE(f.saved) << c.why;
    // The stored list is remembered even when it is refused: three ids give an empty route but
    // three loaded ids.
    EXPECT_EQ(f.loadedCityIds.size(), c.ids.size()) << c.why;
    // Reading a configuration is not an edit, so the form counts as saved even where its route
    // came out empty.
    EXPECT_TRUE(f.settingsSaved()) << c.why;
  }
  FreeRouteForm f = readyForm();
  f.cityIds.clear();
  // The two kinds of rules part ways here. The domains rule turns into text with one name per
  // line, while the preset stays in the rule list. Having rules at all turns the split on.
  f.applySaved({{"config_revision", "r1"},
                {"city_ids", {3, 7}},
                {"split_rules",
                 {{{"destination_city_id", 3}, {"domains", {"a.com", "b.org"}}},
                  {{"preset_id", "country:DE"}, {"destination_city_id", 3}}}}});
  EXPECT_EQ(f.domains, "a.com\nb.org");
  EXPECT_EQ(f.rules.size(), 1u) << "the domains rule became typed text";
  EXPECT_TRUE(f.splitEnabled);
  EXPECT_EQ(*f.configRevision, "r1");

  const std::string before = f.fingerprint();
  // The same two names in another order change the fingerprint, so the form now holds an unsaved
  // edit. The adoption checks below depend on that.
  f.domains = "b.org\na.com";
  EXPECT_NE(f.fingerprint(), before) << "order counts";
  EXPECT_FALSE(f.settingsSaved());
  // The revision is the one already held, so the call returns false although the cities differ:
  // the revision decides, not the content.
  EXPECT_FALSE(f.adoptServerConfig({{"config_revision", "r1"}, {"city_ids", {5, 9}}}, false));
  // A new revision replaces the route even while typed domains are unsaved; the text itself stays
  // as typed.
  EXPECT_TRUE(f.adoptServerConfig({{"config_revision", "r2"}, {"city_ids", {5, 9}}}, false));
  EXPECT_EQ(f.cityIds, (std::vector<long long>{5, 9}));
  EXPECT_EQ(f.domains, "b.org\na.com") << "unsaved typing is kept";
  // With the last argument true only the revision moves on, to r3. The route {3} from the server
  // is ignored and {5, 9} stays.
  EXPECT_TRUE(f.adoptServerConfig({{"config_revision", "r3"}, {"city_ids", {3}}}, true));
  EXPECT_EQ(f.cityIds, (std::vector<long long>{5, 9})) << "revision only";
  EXPECT_EQ(*f.configRevision, "r3");
}

// The cards' texts compared as keys: no language, whatever an earlier suite loaded.
class FreeCards : public ::testing::Test {
 protected:
  // Translations is one instance for the whole process, so it is reset before each test, not once
  // per suite.
  void SetUp() override { Translations::instance().resetForTesting(); }
};

// The reason selects which actions make sense, and the list passed in limits them to what the
// caller can carry out. The result keeps the order of that list.
TEST_F(FreeCards, TheProblemCardOffersTheActionsItsReasonCallsFor) {
  const QStringList all{"takeover", "sign_in", "shared", "compare", "retry"};
  struct Case {
    std::optional<QString> reason;
    QStringList actions;
  } cases[] = {
      {QStringLiteral("free_session_other_device"), {"takeover", "compare"}},
      {QStringLiteral("free_sign_in_required"), {"sign_in"}},
      {QStringLiteral("free_no_seats"), {"shared", "compare", "retry"}},
      {QStringLiteral("free_period_expired"), {"shared", "compare", "retry"}},
      {QStringLiteral("free_validation"), {"retry"}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(freeProblemActions(c.reason, all), c.actions)
        << c.reason.value_or("none").toStdString();
  // The reason calls for shared, compare and retry, but only the offered one comes back.
  EXPECT_EQ(freeProblemActions(QStringLiteral("free_no_seats"), {"shared"}), QStringList{"shared"});
}

// Passing no limits and no upsell checks the fallbacks: chips, badge and table must still be
// complete when the server sent nothing.
TEST_F(FreeCards, FactsUpsellComparisonAndOffer) {
  EXPECT_EQ(freeFactChips(std::nullopt),
            (QStringList{"shared_vpn_orvix_only", "free_chip_speed", "free_chip_traffic",
                         "free_chip_one_device", "free_chip_shared_ip", "free_chip_period"}));
  // Without an upsell the badge still shows a discount and a code, so these come from built-in
  // defaults. With the three flags off no action is listed.
  const QVariantMap card = freeUpsellCardView(std::nullopt, 400, false, false, false);
  EXPECT_EQ(card["badge"].toString(), QStringLiteral("free_upsell_speed_short • −25% YEAR25"));
  EXPECT_TRUE(card["actions"].toList().isEmpty());

  // The price given is the shared plan's. Its cell in the last row therefore shows a price per
  // month, while the personal plan, with no price at hand, only says that it is paid.
  const QVariantList rows = freeComparisonRows(std::nullopt, QStringLiteral("$3"));
  ASSERT_EQ(rows.size(), 6);
  EXPECT_EQ(rows[3].toMap()["free"], "ORVIX");
  EXPECT_EQ(rows[3].toMap()["shared"], "ORVIX");
  EXPECT_EQ(rows[5].toMap()["shared"], "free_compare_price_month");
  EXPECT_EQ(rows[5].toMap()["personal"], "free_compare_paid");
  // The limit is inclusive: 440 is wide, 439 is not.
  EXPECT_TRUE(freeComparisonWide(440));
  EXPECT_FALSE(freeComparisonWide(439));
}

TEST_F(FreeCards, ThePeriodCardAndTheHomeStrip) {
  // Progress is the used share of the period: 5 days left of 30 gives 25/30, and 3 of 5 gives 2/5.
  // An unknown number of days, or 40 left of 30, which would be negative, gives the floor of 0.08.
  // Expiring starts at 5 days left, so 6 is not yet expiring. A paid unlock outranks both: 2 days
  // left still gives full progress and no warning.
  struct Case {
    std::optional<long long> left;
    long long period;
    bool unlocked;
    bool expiring;
    double progress;
  } cases[] = {
      {5, 30, false, true, 25.0 / 30}, {6, 30, false, false, 24.0 / 30}, {std::nullopt, 30, false, false, 0.08},
      {40, 30, false, false, 0.08},    {3, 5, false, true, 0.4},          {2, 30, true, false, 1.0},
  };
  for (const auto& c : cases) {
    models::FreeVpnLimits l;
    l.freeDaysLeft = c.left;
    l.periodDays = c.period;
    l.freeUnlockedByPaid = c.unlocked;
    const FreePeriodState s = freePeriodState(l);
    EXPECT_EQ(s.expiring, c.expiring) << c.left.value_or(-1);
    EXPECT_DOUBLE_EQ(s.progress, c.progress) << c.left.value_or(-1);
  }
  models::FreeVpnLimits l;
  l.rateMbps = 10;
  l.freeDaysLeft = 12;
  // The period length was not set, so 30 is the default of the limits, and 400 is the fallback
  // speed without an upsell. The words appear in English even with no translations loaded, because
  // the language argument picks them.
  EXPECT_EQ(freeHomeStripText(l, std::nullopt, false, "en"),
            QStringLiteral("12 of 30d FREE left · FREE cap: 10 Mbps · Unlock up to 400 Mbps →"));
  // An unlocked tier has no countdown, so the days part disappears and the strip begins with the
  // cap.
  l.freeUnlockedByPaid = true;
  EXPECT_TRUE(freeHomeStripText(l, std::nullopt, false, "en").startsWith("FREE cap: 10"));
  models::FreeUpsell priced;
  priced.sharedMonth = "$3";
  // The trial ending does go through the translations, so it appears as a key here, unlike the
  // rest of the strip.
  EXPECT_TRUE(freeHomeStripText(l, priced, true, "en").endsWith("(free_upsell_trial_short) →"));
  // Without limits the cap falls back to 10.
  EXPECT_TRUE(freeHomeStripText(std::nullopt, std::nullopt, false, "ru").startsWith("Лимит FREE: 10"));
  // The site's path for Chinese is cn, not the language code zh, and English has no language
  // segment.
  EXPECT_TRUE(freeTermsAddress("zh").endsWith("/cn/terms-of-use"));
  EXPECT_FALSE(freeTermsAddress("en").contains("/en/"));
}

// One set of limits is changed step by step, so each block keeps the values set before it and
// shows what the newest one overrides.
TEST_F(FreeCards, PeriodCardLinesAndTheUnavailablePanel) {
  models::FreeVpnLimits l;
  l.periodDays = 30;
  l.freeDaysLeft = 20;
  QVariantMap card = freePeriodCardView(l, std::nullopt, QString());
  EXPECT_EQ(card["state"], "active");
  EXPECT_EQ(card["referral"], "free_referral_bonus_hint");
  EXPECT_EQ(card["route"], "") << "no saved route";
  EXPECT_TRUE(card["actions"].toBool());
  // Bonus days turn the referral line from an invitation into a status.
  l.freeReferralBonusDays = 7;
  l.freeReferralsCount = 2;
  card = freePeriodCardView(l, std::nullopt, QStringLiteral("Amsterdam"));
  EXPECT_EQ(card["referral"], "free_referral_bonus_active");
  EXPECT_EQ(card["route"], "free_period_route_saved");
  // The bonus days are still set, yet the referral line and the actions are gone: the unlocked
  // state takes precedence over them.
  l.freeUnlockedByPaid = true;
  card = freePeriodCardView(l, std::nullopt, QString());
  EXPECT_EQ(card["state"], "unlocked");
  EXPECT_EQ(card["body"], "free_period_unlocked_text");
  EXPECT_EQ(card["referral"], "");
  EXPECT_FALSE(card["actions"].toBool());

  models::FreeVpnCapabilities caps;
  // A blocked reason other than expiry gives the general panel: a hint, no shared plan button and
  // no route, although a route name is passed in.
  caps.blockedReason = "free_paused";
  QVariantMap panel = freeUnavailablePanelView(&caps, std::nullopt, QStringLiteral("Amsterdam"));
  EXPECT_FALSE(panel["expired"].toBool());
  EXPECT_EQ(panel["title"], "free_unavailable_title");
  EXPECT_EQ(panel["hint"], "free_unavailable_hint");
  EXPECT_EQ(panel["route"], "") << "no route line unless expired";
  EXPECT_EQ(panel["sharedLabel"], "");
  EXPECT_EQ(panel["seePaidLabel"], "free_action_see_paid");
  // Expiry swaps the parts over: the saved route and the shared plan button appear, and the hint
  // goes.
  caps.blockedReason = "free_period_expired";
  panel = freeUnavailablePanelView(&caps, std::nullopt, QStringLiteral("Amsterdam"));
  EXPECT_TRUE(panel["expired"].toBool());
  EXPECT_EQ(panel["title"], "free_period_expired_title");
  EXPECT_EQ(panel["reason"], "free_period_expired_hint") << "the server has no message";
  EXPECT_EQ(panel["route"], "free_period_route_saved");
  EXPECT_EQ(panel["hint"], "");
  EXPECT_NE(panel["sharedLabel"], "");
}

// --- The page against the testbed backend.

class FreePage : public tolvan::testing::FreeTierSuite {
 public:
  // The base suite sets up first. The analytics tap comes last, so events holds only what is sent
  // from here on.
  void SetUp() override {
    FreeTierSuite::SetUp();
    // The notices are compared as keys: no language, whatever an earlier suite loaded.
    Translations::instance().resetForTesting();
    tap.emplace([this](const std::string& name, const OJson& props) {
      events.emplace_back(name, props);
    });
  }
  // Reverse order of the set-up: the tap stops recording first, then the page goes while the suite
  // it talks to still stands.
  void TearDown() override {
    tap.reset();
    page.reset();
    FreeTierSuite::TearDown();
  }
  // Reads the answers already set and sends them back with the new one, so a test can override
  // several actions one after another.
  void answer(const char* action, OJson data) {
    OJson answers = backend().account().value("answers", OJson::object());
    answers[action] = std::move(data);
    backend().patchAccount({{"answers", answers}});
  }

  // Opens a page with ports that record what it asks of the rest of the app.
  FreeVpnPageState& open(const QString& placement = QStringLiteral("deeplink")) {
    // Replaces the page of an earlier call, so a test can load twice. The placement is set before
    // start because the events sent while loading already carry it.
    page = std::make_unique<FreeVpnPageState>();
    page->setPlacement(placement);
    FreeVpnPageState::Ports ports;
    // The ports read the answer fields when they are called, not when the page opens, so a test
    // can change an answer between two calls.
    ports.signIn = [this]() -> async::Task<bool> { co_return signInAnswer; };
    ports.preOffer = [this](QVariantMap) -> async::Task<QString> {
      ++offers;
      co_return offerAnswer;
    };
    ports.confirmDelete = [this]() -> async::Task<bool> { co_return confirmAnswer; };
    ports.canPop = [] { return true; };
    ports.pop = [this](QVariant result) { popped = result; };
    ports.replaceWithFreshPage = [this] { ++replaced; };
    ports.openPurchase = [this](PurchaseEntry entry, QString source) -> async::Task<> {
      purchases.emplace_back(std::move(entry), std::move(source));
      co_return;
    };
    ports.openChangeLocation = [this] { ++changeLocation; };
    ports.upsellForRoute = [](models::FreeUpsell u) -> async::Task<std::optional<models::FreeUpsell>> {
      co_return u;
    };
    // Loading goes on after start returns; wait with loaded() before checking the page.
    page->start(std::move(ports));
    return *page;
  }
  // Runs the Qt event loop while waiting, which the page needs to make progress. After 15 seconds
  // it returns false, so the result has to be asserted.
  bool settle(const std::function<bool()>& done) { return QTest::qWaitFor(done, 15'000); }
  bool loaded() { return settle([this] { return !page->loading(); }); }
  bool idle() { return settle([this] { return !page->busy(); }); }

  std::unique_ptr<FreeVpnPageState> page;
  bool signInAnswer = false;
  // The value "continue" lets the connect go on; "shared" leaves for the purchase page.
  QString offerAnswer = QStringLiteral("continue");
  int offers = 0;
  bool confirmAnswer = true;
  QVariant popped;
  int replaced = 0;
  int changeLocation = 0;
  std::vector<std::pair<PurchaseEntry, QString>> purchases;
  std::vector<std::pair<std::string, OJson>> events;
  // Declared after events, which its callback appends to, so it is also destroyed before it.
  std::optional<tolvan::testing::ScopedAnalyticsTap> tap;
};

TEST_F(FreePage, SignedOutShowsOnlyTheSignInAndRequestsNothing) {
  // The token must be gone before the page opens, and the log is cleared so that the check below
  // sees only the page's own requests.
  services::MyAPI::accessToken.reset();
  backend().clearLog();
  open();
  ASSERT_TRUE(loaded());
  EXPECT_EQ(page->screen(), "signed_out");
  EXPECT_TRUE(sent("GET", "/free-vpn/capabilities").empty());
  // signInAnswer is false by default, which plays a cancelled sign-in.
  waitFor(page->signIn_());
  EXPECT_EQ(replaced, 0) << "a cancelled sign-in leaves the signed-out view";
  EXPECT_EQ(page->screen(), "signed_out");
}

TEST_F(FreePage, CapabilitiesNotReadyAskForNothingElse) {
  // The backend now reports an expired period, so the page stops after the capabilities and asks
  // for no locations, configuration or presets.
  backend().patchAccount({{"free_vpn", {{"switches", {{"period_expired", true}}}}}});
  open();
  ASSERT_TRUE(loaded());
  EXPECT_EQ(page->screen(), "unavailable");
  EXPECT_TRUE(sent("GET", "/free-vpn/locations").empty());
  EXPECT_TRUE(sent("GET", "/free-vpn/config").empty());
  EXPECT_TRUE(sent("GET", "/split-tunneling/presets").empty());
  EXPECT_TRUE(page->unavailableView()["expired"].toBool());
  // The purchase source is the given place with free_page_ in front of it.
  page->upsell(QStringLiteral("unavailable"));
  ASSERT_EQ(purchases.size(), 1u) << "an expired period offers the personal plan";
  EXPECT_EQ(purchases[0].first.tab, PurchaseTab::personal);
  EXPECT_EQ(purchases[0].second, "free_page_unavailable");
}

TEST_F(FreePage, ALoadErrorOffersRetry) {
  // The fault applies once, so the first load fails with 503 and the retry meets a working
  // backend.
  backend().fault({{"route", "GET /free-vpn/capabilities"}, {"mode", "status"}, {"status", 503},
                   {"times", 1}});
  open();
  ASSERT_TRUE(loaded());
  EXPECT_EQ(page->screen(), "load_error");
  EXPECT_EQ(page->loadErrorView()["actions"].toStringList(), QStringList{"retry"});
  page->retryLoad();
  ASSERT_TRUE(loaded());
  EXPECT_EQ(page->screen(), "form");
}

TEST_F(FreePage, AnEmptyConfigurationGivesTheRecommendedRouteUnsavedAndOnlyCountryPresets) {
  // Of three well-formed presets only the one with the country prefix and a code in capitals is
  // kept; the others are dropped one by one.
  answer("split-presets", OJson::array({{{"id", "country:DE"}, {"name", "Germany"}},
                                        {{"id", "country:de"}, {"name", "lower"}},
                                        {{"id", "streaming"}, {"name", "Video"}}}));
  open();
  ASSERT_TRUE(loaded());
  ASSERT_EQ(page->screen(), "form");
  EXPECT_FALSE(page->form().saved);
  EXPECT_FALSE(page->form().cityIds.empty());
  ASSERT_EQ(page->form().presets.size(), 1u);
  EXPECT_EQ(page->form().presets[0].id, "country:DE");

  // An id that is a number breaks the format, and then the valid entry beside it is lost too.
  answer("split-presets", OJson::array({{{"id", "country:DE"}, {"name", "Germany"}},
                                        {{"id", 7}, {"name", "Broken"}}}));
  open();
  ASSERT_TRUE(loaded());
  EXPECT_TRUE(page->form().presets.empty()) << "one malformed entry gives no presets";
}

TEST_F(FreePage, ConnectSavesOffersOnceDisconnectsAndDeleteCloses) {
  // Replaces the capabilities answer to turn on the offer before connecting, which is what the
  // first half of this test exercises.
  answer("free-vpn/capabilities", [] {
    OJson caps = {{"available", true},
                  {"limits", {{"max_clients", 50}, {"rate_mbps", 10}}},
                  {"recommended_country_code", "RU"},
                  {"domestic_profiles", {{{"country_code", "RU"}, {"rules_version", "1"}, {"domains", {"ya.ru"}}}}},
                  {"ui_policy", {{"pre_connect_offer_enabled", true}}}};
    return caps;
  }());
  open(QStringLiteral("free_page"));
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(page->bottomView()["enabled"].toBool());
  offerAnswer = QStringLiteral("shared");
  waitFor(page->connect_());
  EXPECT_EQ(offers, 1);
  ASSERT_EQ(purchases.size(), 1u) << "the paid choice leaves without connecting";
  EXPECT_EQ(purchases[0].second, "free_page_pre_offer_shared");
  EXPECT_TRUE(sent("PUT", "/free-vpn/config").empty());

  // Nothing has been saved yet, so the offer is shown a second time; this time the page goes on to
  // save and connect.
  offerAnswer = QStringLiteral("continue");
  waitFor(page->connect_());
  EXPECT_EQ(offers, 2);
  ASSERT_TRUE(page->notice()) << (page->problem() ? page->problem()->reason.toStdString() : "-");
  EXPECT_EQ(*page->notice(), "free_connected_title");
  EXPECT_TRUE(page->form().settingsSaved());
  EXPECT_TRUE(page->freeActive());
  EXPECT_EQ(page->bottomView()["label"], "free_action_disconnect");
  ASSERT_TRUE(page->form().configRevision) << "the page took its own save's revision";

  // A second connect sends the page's revision as its base.
  ASSERT_TRUE(waitFor(MyVPN::disconnect()));
  // Drops the PUT of the first connect, so the count of one below belongs to the second.
  backend().clearLog();
  waitFor(page->connect_());
  EXPECT_EQ(offers, 2) << "never again once saved";
  const auto put = sent("PUT", "/free-vpn/config");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_NE(put[0]["target"].get<std::string>().find("base_revision="), std::string::npos);

  waitFor(page->release_());
  EXPECT_EQ(*page->notice(), "free_disconnected_ok");
  EXPECT_FALSE(page->freeActive());

  // confirmAnswer is true by default, so the deletion goes through: the backend's configuration
  // becomes null and the page closes with true as its result.
  waitFor(page->confirmDeleteVpn_());
  EXPECT_EQ(popped, QVariant(true));
  EXPECT_TRUE(backend().account()["free_vpn"]["config"].is_null());

  std::set<std::string> names;
  for (const auto& [name, props] : events) {
    // Events from other parts, such as the connection itself, carry no such prefix and are left
    // out. Each remaining one must name the placement given to open; a missing one reads as empty
    // and fails.
    if (name.rfind("free_", 0) != 0) continue;
    names.insert(name);
    EXPECT_EQ(props.value("placement", ""), "free_page") << name;
  }
  for (const char* name : {"free_page_view", "free_pre_offer_shown", "free_upsell_click",
                           "free_connect_attempt", "free_config_saved", "free_released",
                           "free_deleted"})
    EXPECT_TRUE(names.count(name)) << name;
}

TEST_F(FreePage, AnInvalidRouteDisablesTheButtonAndFailuresKeepTheirSavedState) {
  open();
  ASSERT_TRUE(loaded());
  // Empties the route directly, a state the editing methods would not easily reach.
  page->formForTesting().cityIds.clear();
  EXPECT_FALSE(page->bottomView()["enabled"].toBool());
  // Called despite the disabled button: connect_ checks the route itself and reports
  // free_validation.
  waitFor(page->connect_());
  ASSERT_TRUE(page->problem());
  EXPECT_EQ(page->problem()->reason, "free_validation");
  EXPECT_EQ(page->bottomView()["actions"].toStringList(), QStringList{});

  page->formForTesting().applyRecommendations();
  // Scripts the next result of the engine: the configuration is sent but the connection is not
  // confirmed, so the route must not count as saved.
  engine(testing::T::tolvanOrvix)
      ->results.push_back(vpn::ConnectResult(vpn::ConnectResultReason::unknown, "carrier_timeout"));
  waitFor(page->connect_());
  EXPECT_EQ(page->problem()->reason, "free_connect_unconfirmed");
  EXPECT_EQ(page->bottomView()["actions"].toStringList(), QStringList{"retry"});
  ASSERT_TRUE(page->problem());
  EXPECT_FALSE(page->form().saved) << page->problem()->reason.toStdString();

  // Here the session belongs to another device. Unlike the unconfirmed case, the form is then
  // marked saved.
  backend().patchAccount({{"free_vpn", {{"switches", {{"other_device", true}}}}}});
  waitFor(page->connect_());
  ASSERT_TRUE(page->problem());
  EXPECT_EQ(page->problem()->reason, "free_session_other_device");
  EXPECT_TRUE(page->form().saved) << "another reason marks the route saved";
  EXPECT_EQ(page->bottomView()["actions"].toStringList(), QStringList{"takeover"});
}

TEST_F(FreePage, AConfigurationChangedElsewhereIsFollowedOnceThenShown) {
  // Seeds a stored configuration before the page opens, so the form starts out saved with r1 as
  // its base revision.
  backend().patchAccount({{"free_vpn",
                           {{"config",
                             {{"city_ids", {3, 7}},
                              {"domestic_country_code", "RU"},
                              {"split_rules", OJson::array()},
                              {"config_revision", "r1"}}}}}});
  open();
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(page->form().saved);
  EXPECT_EQ(*page->form().configRevision, "r1");
  // Another device saves r2: the page's base revision is stale.
  backend().patchAccount({{"free_vpn",
                           {{"config",
                             {{"city_ids", {5, 9}},
                              {"domestic_country_code", "RU"},
                              {"split_rules", OJson::array()},
                              {"config_revision", "r2"}}}}}});
  waitFor(page->connect_());
  // The page may still be following the newer configuration when connect_ returns, so the test
  // waits for the active state and for the page to be idle.
  ASSERT_TRUE(settle([&] { return page->freeActive() && !page->busy(); }))
      << (page->problem() ? page->problem()->reason.toStdString() : "-");
  EXPECT_EQ(page->form().cityIds, (std::vector<long long>{5, 9})) << "the server's route replaced the form";
  // The first PUT is based on the stale r1, the second follows after r2 was taken over. A third
  // would mean the page kept retrying.
  EXPECT_EQ(sent("PUT", "/free-vpn/config").size(), 2u);
}

}  // namespace
}  // namespace tolvan::app
