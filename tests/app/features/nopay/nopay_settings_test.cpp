// The running test's location source, its server settings page and its
// best-location page: the source and the settings model as tables, the pages
// in an offscreen window on a real navigator over an engine the test drives,
// the best-location test against real HTTPS servers, with screenshots.

#include <QQuickItem>
#include <QTest>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/best/nopay_best_location_page.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/settings/nopay_location_source.h"
#include "app/features/nopay/settings/nopay_server_settings_view.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/services/location_rtt_cache.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/snack_bars.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/test_server.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::nopay {
namespace {

// Milliseconds. QTest::qWaitFor returns as soon as its condition holds, so the high ceiling costs
// a passing run nothing.
constexpr int kSwitchWait = 30'000;  // only a fault waits this long
const QString kSettingsShots = QStringLiteral(NOPAY_SCREENSHOT_DIR);

// An engine whose view and options the test sets, and whose switches wait
// for the test's answer.
class SwitchEngine : public NopayEngine {
 public:
  // Writing v directly is silent; set() also emits changed(). A test may write it before a page
  // exists, but has to use set() once a page should react.
  NopayHomeView v = running();
  std::vector<NopayLocationOption> options;
  fakes::RecordingSink recorded;
  // The switches asked for, in order, as "exit:s-ams" or "direct:on". An entry is added before the
  // wait, so a test can check it while the switch still hangs.
  std::vector<QString> calls;
  // Non-null while a switch waits for its answer, which is what the tests poll for. There is one
  // slot: a second switch started before finish() would take it over, and finish() could no longer
  // reach the first.
  std::shared_ptr<async::Completer<bool>> answer;

  // The base view of most tests: exit in Frankfurt, two switches left, and no direct country, pair
  // entry or IPv6 state, so a test adds just the cards it needs.
  static NopayHomeView running() {
    NopayHomeView v;
    v.stage = NopayHomeStage::running;
    v.exitPlace = {"DE", "Germany", "Frankfurt"};
    v.switchesLeft = 2;
    return v;
  }
  NopayHomeView view() override { return v; }
  NopayEventSink& sink() override { return recorded; }
  async::Task<NopayStartResult> start(QString, bool) override {
    co_return NopayStartResult::of(NopayStartResultKind::busy);
  }
  async::Task<> refresh(bool) override { co_return; }
  async::Task<bool> turnOn() override { co_return false; }
  async::Task<> turnOff() override { co_return; }
  std::vector<NopayLocationOption> locationOptions() override { return options; }
  async::Task<bool> switchTo(NopayLocationOption o) override {
    co_return co_await wait("exit:" + o.id);
  }
  async::Task<bool> setLocalDirect(bool on) override {
    co_return co_await wait(on ? "direct:on" : "direct:off");
  }
  async::Task<bool> setIpv6(bool on) override {
    co_return co_await wait(on ? "ipv6:on" : "ipv6:off");
  }
  async::Task<bool> setPairEntry(bool p) override {
    co_return co_await wait(p ? "pair:on" : "pair:off");
  }
  // The view is stored before the signal, because directly connected slots run inside the emit and
  // read view() from there.
  void set(NopayHomeView view) {
    v = std::move(view);
    Q_EMIT changed();
  }
  // Answers the switch that runs.
  void finish(bool ok) {
    // A failed ASSERT leaves this helper but not the test that called it; here it keeps a null
    // completer from being used.
    ASSERT_TRUE(answer);
    // The slot is emptied before completing, since completing may resume the waiting code, which
    // may start another switch that puts its own completer there.
    std::exchange(answer, nullptr)->complete(ok);
  }

 private:
  async::Task<bool> wait(QString what) {
    calls.push_back(what);
    answer = async::Completer<bool>::create();
    // The coroutine's own reference keeps the completer alive after finish() has emptied the
    // member.
    auto waiting = answer;
    co_return co_await *waiting;
  }
};

// By default an option has no region, no probe address and is not the current exit. Tests rely on
// these gaps: finding the best place, for example, needs both a probe and a region.
NopayLocationOption optionOf(const char* id, const char* code, const char* country,
                             const char* city, const char* region = "",
                             std::optional<QString> probe = std::nullopt, bool current = false) {
  NopayLocationOption o;
  o.id = id;
  o.countryCode = code;
  o.countryName = country;
  o.cityName = city;
  o.region = region;
  o.probeUrl = std::move(probe);
  o.current = current;
  return o;
}

class SettingsTexts : public ::testing::Test {
 protected:
  // Texts are loaded before each test because the expected values come from npTr too.
  void SetUp() override {
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
  }
};

using NopayLocationSourceTest = SettingsTexts;

TEST_F(NopayLocationSourceTest, OptionsBecomeOneCountryPerCodeWithPackagesInOptionOrder) {
  SwitchEngine engine;
  // "de" and "DE" have to meet in one country: the id takes the code in upper case (np-DE) and the
  // flag in lower case (de). The three options thus give two countries.
  engine.options = {optionOf("s-fra", "de", "Germany", "Frankfurt", "eu-central", "https://a/"),
                    optionOf("s-ber", "DE", "Germany", "", ""),
                    optionOf("s-ams", "nl", "Netherlands", "Amsterdam", "eu-west")};
  // The flag is set on the Dutch option alone, so ruReach must be "ok" for the Netherlands and
  // have no value for Germany.
  engine.options[2].ruOpen = true;
  engine.options[0].firstChoice = true;
  NopayLocationSource source(engine);
  const auto countries = source.countries();
  ASSERT_EQ(countries.size(), 2u);
  const models::VpnCountry& de = countries[0];
  EXPECT_EQ(de.id, "np-DE");
  EXPECT_EQ(de.flag, "de");
  EXPECT_TRUE(de.recommended);
  EXPECT_FALSE(de.ruReach.has_value());
  EXPECT_EQ(de.defaultPackageId, std::optional<std::string>("s-fra"));
  ASSERT_EQ(de.packages.size(), 2u);
  // The ready values count down over the whole option list, not within a country: s-fra 3, s-ber
  // 2, s-ams 1.
  EXPECT_EQ(de.packages[0].ready, 3);
  EXPECT_EQ(de.packages[1].ready, 2);
  EXPECT_EQ(de.packages[0].rawCityId, std::optional<std::string>("np-DE-frankfurt"));
  // No city: named after its country; no region: no location, still a city.
  EXPECT_EQ(de.packages[1].rawCityId, std::optional<std::string>("np-DE-germany"));
  EXPECT_EQ(de.packages[1].names.at(0).name, "Germany");
  EXPECT_FALSE(de.packages[1].location.has_value());
  // The package without a city name still counts as a city of its own, apart from Frankfurt.
  EXPECT_EQ(de.cities().size(), 2u);
  ASSERT_EQ(de.packages[0].pricing.size(), 1u);
  EXPECT_EQ(de.packages[0].pricing[0].price, "0");
  EXPECT_EQ(countries[1].ruReach, std::optional<std::string>("ok"));
  EXPECT_EQ(countries[1].packages[0].ready, 1);
}

TEST_F(NopayLocationSourceTest, ExitOfKeepsTheCurrentPlaceOfItsCity) {
  SwitchEngine engine;
  // The two Frankfurt options differ in region but share a city id, so they become two packages of
  // one city, and the second is the current exit.
  engine.options = {optionOf("s-fra1", "de", "Germany", "Frankfurt", "eu-central"),
                    optionOf("s-fra2", "de", "Germany", "Frankfurt", "eu-central2", {}, true),
                    optionOf("s-ams", "nl", "Netherlands", "Amsterdam", "eu-west")};
  NopayLocationSource source(engine);
  const auto countries = source.countries();
  // locate answers a pair with the city in first and the country in second, while exitOf takes the
  // country before the city.
  const auto at = NopayLocationSource::locate(countries, source.currentId());
  ASSERT_TRUE(at);
  EXPECT_EQ(at->first.cityId, "np-DE-frankfurt");
  // The city's default is its first option; the current one is kept.
  EXPECT_EQ(at->first.defaultPackage()->id, "s-fra1");
  // Answering the city's default, s-fra1, would turn keeping the current city into a switch away
  // from s-fra2.
  EXPECT_EQ(source.exitOf(&at->second, &at->first), std::optional<QString>("s-fra2"));
  const auto nl = NopayLocationSource::locate(countries, QString("s-ams"));
  EXPECT_EQ(source.exitOf(&nl->second, &nl->first), std::optional<QString>("s-ams"));
  // Without a city the country alone decides; the Netherlands has a single package, so that is the
  // exit.
  EXPECT_EQ(source.exitOf(&countries[1], nullptr), std::optional<QString>("s-ams"));
  EXPECT_FALSE(source.exitOf(nullptr, nullptr));
  EXPECT_FALSE(NopayLocationSource::locate(countries, std::nullopt));
}

TEST_F(NopayLocationSourceTest, ApplyAsksTheEngineOnlyForAnotherKnownPlace) {
  SwitchEngine engine;
  engine.options = {optionOf("s-fra", "de", "Germany", "Frankfurt", "", {}, true),
                    optionOf("s-ams", "nl", "Netherlands", "Amsterdam")};
  NopayLocationSource source(engine);
  // The current place counts as success and an unknown id as failure, and both are settled without
  // asking the engine, as the empty calls list shows.
  EXPECT_TRUE(async::waitFor(source.apply("s-fra", nullptr)));
  EXPECT_FALSE(async::waitFor(source.apply("nowhere", nullptr)));
  EXPECT_TRUE(engine.calls.empty());
  // The task is kept rather than awaited here: it can end only after finish() answers the engine's
  // switch, so waiting at once would block the test.
  auto switching = source.apply("s-ams", nullptr, NpTarget::bestApply);
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine.answer != nullptr; }, kSwitchWait));
  engine.finish(true);
  EXPECT_TRUE(async::waitFor(std::move(switching)));
  EXPECT_EQ(engine.calls, std::vector<QString>{"exit:s-ams"});
  // Every apply records its tap, refused ones too.
  EXPECT_EQ(engine.recorded.count("nopay_tap"), 3);
}

TEST_F(NopayLocationSourceTest, HintsAndWaitsFollowTheSwitchesLeft) {
  struct Case {
    std::int64_t left;
    bool unlimited;
    std::optional<std::int64_t> wait;
    std::optional<QString> hint;
    QString failure;
    bool canSwitch;
  };
  // The wait of 42 s changes the failure text but leaves switching allowed. In the last row
  // unlimited wins over zero switches left: no hint is shown and switching stays allowed.
  const std::vector<Case> cases = {
      {0, false, std::nullopt, npTr("switches_none"), npTr("apply_failed"), false},
      {1, false, std::nullopt, npTr("switches_one"), npTr("apply_failed"), true},
      {5, false, 42, npTr("switches_many", {{"n", "5"}}), npTr("switch_wait", {{"n", "42"}}), true},
      {0, true, std::nullopt, std::nullopt, npTr("apply_failed"), true},
  };
  SwitchEngine engine;
  NopayLocationSource source(engine);
  // One source serves all rows, and the view is changed without a signal, so this also holds the
  // source to reading the engine's view at the time of the call.
  for (const Case& c : cases) {
    engine.v.switchesLeft = c.left;
    engine.v.switchesUnlimited = c.unlimited;
    engine.v.switchWaitS = c.wait;
    EXPECT_EQ(source.hint(), c.hint) << c.left;
    EXPECT_EQ(source.failureMessage(), c.failure) << c.left;
    EXPECT_EQ(source.waitMessage().has_value(), c.wait.has_value()) << c.left;
    EXPECT_EQ(source.canSwitch(), c.canSwitch) << c.left;
  }
  // If the texts were not loaded, both sides of the comparisons above could be the same bare key
  // and still match. This line rules that out.
  EXPECT_NE(npTr("switches_many", {{"n", "5"}}), QString("nopay.a.switches_many"));
}

TEST_F(NopayLocationSourceTest, BestNeedsAPlaceWithBothProbeAndRegion) {
  SwitchEngine engine;
  // Place a has a probe but no region, and b a region but no probe. Neither qualifies, and
  // together they do not make up for each other; c has both.
  engine.options = {optionOf("a", "de", "Germany", "Frankfurt", "", "https://a/"),
                    optionOf("b", "nl", "Netherlands", "Amsterdam", "eu-west")};
  NopayLocationSource source(engine);
  EXPECT_FALSE(source.canFindBest());
  engine.options.push_back(optionOf("c", "fi", "Finland", "Helsinki", "eu-north", "https://c/"));
  EXPECT_TRUE(source.canFindBest());
  // A place that qualifies is not enough: with no switch left, the result of a test could not be
  // applied.
  engine.v.switchesLeft = 0;
  EXPECT_FALSE(source.canFindBest());
  // The inert engine offers nothing and switches nothing.
  NopayEngineOff off;
  NopayLocationSource none(off);
  EXPECT_TRUE(none.countries().empty());
  EXPECT_FALSE(none.currentId());
  // The inert engine's view still reports two switches left, so there is a hint even though it has
  // no places.
  EXPECT_EQ(none.hint(), npTr("switches_many", {{"n", "2"}}));
  EXPECT_FALSE(none.canFindBest());
  EXPECT_FALSE(async::waitFor(none.apply("a", nullptr)));
}

TEST_F(NopayLocationSourceTest, RttOfAPlaceIsTheBestFreshRowOfItsRegions) {
  // The cache is shared by the whole process, so rows left by another test could otherwise win
  // over the ones recorded here.
  services::LocationRttCache::resetForTest();
  SwitchEngine engine;
  engine.options = {optionOf("a", "de", "Germany", "Frankfurt", "fra.test"),
                    optionOf("b", "de", "Germany", "Frankfurt", "fra2.test"),
                    optionOf("c", "nl", "Netherlands", "Amsterdam", "ams.test")};
  ASSERT_TRUE(services::LocationRttCache::record("fra.test", 80, "nopay_best"));
  ASSERT_TRUE(services::LocationRttCache::record("fra2.test", 40, "nopay_best"));
  ASSERT_TRUE(services::LocationRttCache::record("ams.test", 20, "nopay_best"));
  NopayLocationSource source(engine);
  const auto countries = source.countries();
  const auto fra = NopayLocationSource::locate(countries, QString("a"));
  const auto row = source.rttFor(fra->second, &fra->first);
  ASSERT_TRUE(row);
  // Options a and b are both Frankfurt, so the city covers fra.test at 80 ms and fra2.test at 40
  // ms, and the lower one is taken.
  EXPECT_EQ(row->ms, 40);
  // With no city given, the regions of the whole country are looked at; here that is just
  // ams.test.
  EXPECT_EQ(source.rttFor(countries[1], nullptr)->ms, 20);
  services::LocationRttCache::resetForTest();
}

// --- the settings page's model

using NopaySettingsModel = SettingsTexts;

TEST_F(NopaySettingsModel, EachRunningSwitchDisablesTheOthersAndTheChangeOfExit) {
  // The view offers every card with its switch usable, so whatever is disabled below comes from
  // the running switch and not from a missing feature.
  NopayHomeView v = SwitchEngine::running();
  v.directCountryName = "Russia";
  v.pairSwitch = NopayPairSwitchView{"RU", "Russia", true};
  // The first flag says IPv6 is available, the second that it is on: here it is available but off.
  v.ipv6 = NopayIpv6State{true, false};
  struct Case {
    const char* name;
    NopaySettingsBusy busy;
    bool switching;
    // These are the expected enabled states. The model itself says "disabled" for direct and pair,
    // "actionable" for IPv6 and "enabled" for the change of exit, hence the negations in the
    // checks below.
    bool direct, pair, ipv6, change;  // enabled
  };
  // The rows are not symmetrical. A running local-direct switch disables its own control too,
  // while the IPv6 and pair rows keep their own control enabled and block the others. An exit
  // switch blocks all four.
  const std::vector<Case> cases = {
      {"idle", {}, false, true, true, true, true},
      {"local direct",
       {true, false, true, std::nullopt, std::nullopt},
       false,
       false,
       false,
       false,
       false},
      {"ipv6",
       {false, true, std::nullopt, std::nullopt, std::nullopt},
       false,
       false,
       false,
       true,
       false},
      {"pair", {false, false, std::nullopt, std::nullopt, true}, false, false, true, false, false},
      {"exit switching", {}, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    NopayHomeView at = v;
    // An exit switch is known from the engine's view, not from the page's busy state, so this row
    // leaves busy empty.
    if (c.switching) at.switchingTo = NopayPlace{"NL", "Netherlands", "Amsterdam"};
    const QVariantMap m = nopayServerSettingsModel(at, c.busy);
    EXPECT_EQ(!m["direct"].toMap()["disabled"].toBool(), c.direct) << c.name;
    EXPECT_EQ(!m["pair"].toMap()["disabled"].toBool(), c.pair) << c.name;
    EXPECT_EQ(m["ipv6"].toMap()["actionable"].toBool(), c.ipv6) << c.name;
    EXPECT_EQ(m["change"].toMap()["enabled"].toBool(), c.change) << c.name;
  }
  // The third busy value is the position being switched to. The model shows it as on, marked as
  // applying, while the switch still runs.
  const QVariantMap applying =
      nopayServerSettingsModel(v, {true, false, true, std::nullopt, std::nullopt});
  EXPECT_TRUE(applying["direct"].toMap()["on"].toBool());
  EXPECT_TRUE(applying["direct"].toMap()["applying"].toBool());
}

TEST_F(NopaySettingsModel, CardsShowWhatTheViewOffers) {
  NopayHomeView v = SwitchEngine::running();
  QVariantMap m = nopayServerSettingsModel(v, {});
  EXPECT_FALSE(m["direct"].toMap()["shown"].toBool());
  EXPECT_FALSE(m["pair"].toMap()["shown"].toBool());
  // The exit is named by its city, not by its country.
  EXPECT_EQ(m["exitName"].toString(), "Frankfurt");
  struct Ipv6Case {
    const char* name;
    std::optional<NopayIpv6State> state;
    bool pending;
    bool value, actionable, hint;
  };
  // Unavailable and unknown both show an unusable switch, but just the unavailable one explains
  // itself with a hint. A pending change shows the opposite of the known state: IPv6 is on, yet
  // the value is false, and the switch stays usable.
  const std::vector<Ipv6Case> ipv6 = {
      {"unknown", std::nullopt, false, false, false, false},
      {"unavailable", NopayIpv6State{false, true}, false, false, false, true},
      {"on", NopayIpv6State{true, true}, false, true, true, false},
      {"pending", NopayIpv6State{true, true}, true, false, true, false},
  };
  for (const auto& c : ipv6) {
    v.ipv6 = c.state;
    v.ipv6Pending = c.pending;
    const QVariantMap f = nopayServerSettingsModel(v, {}).value("ipv6").toMap();
    EXPECT_EQ(f["value"].toBool(), c.value) << c.name;
    EXPECT_EQ(f["actionable"].toBool(), c.actionable) << c.name;
    EXPECT_EQ(!f["hint"].toString().isEmpty(), c.hint) << c.name;
  }
  v.switchesLeft = 0;
  EXPECT_FALSE(nopayServerSettingsModel(v, {})["change"].toMap()["enabled"].toBool());
  // switchesLeft is still 0 here, so the change of exit is enabled again by the unlimited flag
  // alone.
  v.switchesUnlimited = true;
  EXPECT_TRUE(nopayServerSettingsModel(v, {})["change"].toMap()["enabled"].toBool());
  // With an empty country name the title has to be the plain text, as there is no name to put into
  // it.
  v.pairSwitch = NopayPairSwitchView{"KZ", "", false};
  EXPECT_EQ(nopayServerSettingsModel(v, {})["pair"].toMap()["title"].toString(),
            npTr("pair_toggle_title_near_plain"));
}

// --- the pages on a navigator

class NopaySettingsPages : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
    // The best-location tests probe local HTTPS servers, whose certificates are accepted only
    // after the test authority is trusted.
    tolvan::testing::TestPki::instance().trustInDefaultConfiguration();
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    services::LocationRttCache::resetForTest();
    // A fixed network description keeps the cached round trips independent of the network of the
    // machine that runs the tests.
    services::RttVantage::read = [](std::optional<QString> c) -> async::Task<services::RttVantage> {
      co_return services::RttVantage{QStringLiteral("eth0=192.168.1.2"), true, c};
    };
    savedBase_ = app::appQmlBase();
    // The base is redirected before the window is shown, so pages load their QML from the given
    // local directory. TearDown puts the saved value back.
    app::appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    show(QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_nav_host.qml")), {420, 900},
         [](QQmlEngine& engine) { app::installPages(engine); });
    // The navigator starts with a bare first page, so depth 1 means that no page under test is
    // open and the first pushed page makes it 2.
    app::qelNavigatorKey().attach(
        find("routesHost"),
        QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_bare.qml")), {});
    // The lambda captures this without a context object, so Qt will not drop the connection by
    // itself. The handle is kept for TearDown, or a later snack bar would call into a destroyed
    // fixture.
    snacks_ = QObject::connect(&app::SnackBars::instance(), &app::SnackBars::shown,
                               [this](const QString& text) { snackbars.push_back(text); });
  }
  void TearDown() override {
    QObject::disconnect(snacks_);
    // The pages leave before the window is torn down, and the pending events run in between, while
    // the engine they use still exists.
    if (auto* nav = navigator()) nav->popToFirst();
    QCoreApplication::processEvents();
    QmlViewFixture::TearDown();
    app::appQmlBase() = savedBase_;
    // The hook is static and a test's lambda may hold references to its locals, so it must not
    // outlive that test.
    NopayServerSettingsState::openChangeLocation = nullptr;
    services::LocationRttCache::resetForTest();
    services::RttVantage::read = nullptr;
  }
  app::NavigatorState* navigator() const { return app::qelNavigatorKey().currentState(); }
  // Depth-first search for the first item of that name. Hidden items are skipped with all their
  // children, so a control inside a hidden parent counts as absent and the answer is null.
  QQuickItem* findShown(const QString& name) const {
    QQuickItem* found = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (found || !item || !item->isVisible()) return;
      if (item->objectName() == name) found = item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(view_->contentItem());
    return found;
  }
  bool waitShown(const QString& name) {
    return QTest::qWaitFor([&] { return findShown(name) != nullptr; }, kSwitchWait);
  }
  // Waits for the control first, so a test can tap something that a previous step is still
  // bringing up. The item is looked up again for the click instead of keeping a pointer across the
  // wait.
  void tap(const QString& name) {
    ASSERT_TRUE(waitShown(name)) << name.toStdString();
    ASSERT_TRUE(tolvan::testing::clickPlaced(findShown(name))) << name.toStdString();
  }
  // False for a control that is absent as well as for a disabled one. isEnabled also takes the
  // parents into account, so a disabled container counts.
  bool enabled(const QString& name) const {
    QQuickItem* item = findShown(name);
    return item && item->isEnabled();
  }
  void shot(const QString& name) { shoot(kSettingsShots, name); }

  SwitchEngine engine;
  std::vector<QString> snackbars;
  QMetaObject::Connection snacks_;
  QString savedBase_;
};

TEST_F(NopaySettingsPages, SwitchesDisableEachOtherAndARefusedSwitchNamesTheWait) {
  NopayHomeView v = SwitchEngine::running();
  v.directCountryName = "Russia";
  v.directCountryCode = "RU";
  v.pairSwitch = NopayPairSwitchView{"RU", "Russia", true};
  v.ipv6 = NopayIpv6State{true, false};
  v.localEnd = QDateTime::currentDateTime().addSecs(600);
  engine.v = v;
  async::detach(
      navigator()->push(app::routes::kNopayServerSettings, nopayServerSettingsPage(engine)));
  ASSERT_TRUE(waitShown("nopay-settings-page"));
  EXPECT_EQ(engine.recorded.count("nopay_screen_shown"), 1);
  shot("settings_cards");

  // A local-direct switch holds every other route switch, the exit's too.
  tap("nopay-local-direct-switch");
  ASSERT_TRUE(waitShown("nopay-local-direct-spinner"));
  EXPECT_EQ(engine.calls, std::vector<QString>{"direct:on"});
  EXPECT_FALSE(enabled("nopay-pair-entry-switch"));
  EXPECT_FALSE(enabled("nopay-ipv6-tile-switch"));
  EXPECT_FALSE(enabled("nopay-change-location"));
  shot("settings_applying");
  engine.finish(true);
  // The change of exit becoming usable again shows that the page has cleared its busy state, so
  // the next switch can be tapped.
  ASSERT_TRUE(QTest::qWaitFor([&] { return enabled("nopay-change-location"); }, kSwitchWait));
  EXPECT_EQ(engine.recorded.count("nopay_ru_direct_toggled"), 1);
  EXPECT_TRUE(snackbars.empty());

  // The server asks to wait 42 s: the IPv6 switch fails with that wait.
  tap("nopay-ipv6-tile-switch");
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine.answer != nullptr; }, kSwitchWait));
  EXPECT_FALSE(enabled("nopay-local-direct-switch"));
  v.switchWaitS = 42;
  // The wait has to be in the view before the refusal arrives, because the failure text is made
  // from the view: with 42 set it is the switch_wait text, otherwise the general apply_failed.
  engine.set(v);
  engine.finish(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !snackbars.empty(); }, kSwitchWait));
  EXPECT_EQ(snackbars.back(), npTr("switch_wait", {{"n", "42"}}));
  EXPECT_TRUE(snackbars.back().contains("42"));
  EXPECT_EQ(findShown("nopay-ipv6-applied"), nullptr);

  // No switches left: the change of exit does nothing.
  v.switchesLeft = 0;
  v.ipv6 = NopayIpv6State{false, false};
  engine.set(v);
  int opened = 0;
  // Replacing the opener with a counter shows whether a click got through, without opening the
  // real page.
  NopayServerSettingsState::openChangeLocation = [&](QQuickItem*, NopayEngine&) -> async::Task<> {
    ++opened;
    co_return;
  };
  // The hint appears only with the new view, so waiting for it makes sure the click below meets
  // the page after the update and not a button that is still enabled.
  ASSERT_TRUE(waitShown("nopay-ipv6-tile-hint"));
  ASSERT_TRUE(tolvan::testing::clickPlaced(findShown("nopay-change-location")));
  // Gives a handler started by the click the chance to run before the counter is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(opened, 0);
  shot("settings_ipv6_unavailable");
}

TEST_F(NopaySettingsPages, TheTestEndingRemovesOnlyThisPage) {
  async::detach(
      navigator()->push(app::routes::kNopayServerSettings, nopayServerSettingsPage(engine)));
  ASSERT_TRUE(waitShown("nopay-settings-page"));
  // A page above it, as the change-location page would be.
  async::detach(navigator()->push(
      "Above", {QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_bare.qml")), {}}));
  // The bare first page, the settings page and the one above it.
  ASSERT_EQ(navigator()->depth(), 3);
  NopayHomeView ended = engine.v;
  ended.stage = NopayHomeStage::hidden;
  // Two notices in one frame schedule one removal.
  engine.set(ended);
  // If the second notice scheduled a removal of its own, it could take away the page above or the
  // first page.
  engine.set(ended);
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator()->depth() == 2; }, kSwitchWait));
  // Depth 2 is reached by the first removal already. A few more rounds of events let a second one
  // show itself before the routes are compared.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(navigator()->routeNames(), (QStringList{"/", "Above"}));
}

// Despite its name this returns the properties, one JSON string for each event of that name, in
// the order recorded. The text is compact, so tests can search for pieces such as "via":"bypass"
// without spaces.
std::vector<QString> namesOf(const fakes::RecordingSink& sink, const char* name) {
  std::vector<QString> out;
  for (const auto& [n, props] : sink.events)
    if (n == name) out.push_back(QString::fromStdString(props.dump()));
  return out;
}

// Places on real HTTPS servers: Frankfurt (current) slowest, two packages in
// Amsterdam (the second slower), Helsinki silent.
class NopayBestPages : public NopaySettingsPages {
 protected:
  void SetUp() override {
    NopaySettingsPages::SetUp();
    // Makes a handler that answers after the given delay. The delays of 0, 450 and 900 ms lie far
    // enough apart that the ordinary jitter of local requests should not change the ranking.
    const auto after = [](int ms) {
      return [ms](const auto&) {
        auto r = tolvan::testing::ServerReply::text(200, "ok");
        r.delayMs = ms;
        return r;
      };
    };
    fra.handler = after(900);
    ams.handler = after(0);
    ams2.handler = after(450);
    // Helsinki gives no answer, so the run has to finish without it and still list it.
    hel.handler = [](const auto&) { return tolvan::testing::ServerReply::stall(); };
    // Each option has its own region and its own server, so the cached round trips can be told
    // apart, and each has the probe and region that the best-location test requires.
    engine.options = {
        optionOf("s-fra", "de", "Germany", "Frankfurt", "fra.test", fra.base() + "/p", true),
        optionOf("s-ams", "nl", "Netherlands", "Amsterdam", "ams.test", ams.base() + "/p"),
        optionOf("s-ams2", "nl", "Netherlands", "Amsterdam", "ams2.test", ams2.base() + "/p"),
        optionOf("s-hel", "fi", "Finland", "Helsinki", "hel.test", hel.base() + "/p")};
    source = std::make_unique<NopayLocationSource>(engine);
  }
  void TearDown() override {
    source.reset();
    NopaySettingsPages::TearDown();
  }
  tolvan::testing::TestServer fra, ams, ams2, hel;
  std::unique_ptr<NopayLocationSource> source;
};

// The settings page's change of exit opens the change-location page over the
// test's places; keeping the current place closes it without a switch.
TEST_F(NopayBestPages, TheChangeLocationPageListsTheTestsPlacesWithTheSwitchesHint) {
  async::detach(
      navigator()->push(app::routes::kNopayServerSettings, nopayServerSettingsPage(engine)));
  // No opener is set in this test, so the tap goes through to the real change-location page.
  tap("nopay-change-location");
  ASSERT_TRUE(waitShown("nopay-switches-hint"));
  EXPECT_EQ(findShown("nopay-switches-hint")->property("text").toString(),
            npTr("switches_many", {{"n", "2"}}));
  EXPECT_EQ(navigator()->currentRoute(), app::routes::kNopayChangeLocation);
  // One event for the settings page and one for the change-location page.
  EXPECT_EQ(engine.recorded.count("nopay_screen_shown"), 2);
  shot("change_location_hint");
  // Nothing else was chosen, so the main button confirms s-fra, the current exit, and the source
  // accepts that without asking the engine.
  tap("change-location-main");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return navigator()->currentRoute() == app::routes::kNopayServerSettings; },
      kSwitchWait));
  EXPECT_TRUE(engine.calls.empty());
}

TEST_F(NopayBestPages, BackDuringMeasuringLogsOneCancelledEndAndAnswersFalse) {
  // The task ends when the page closes and tells whether the exit was switched, so it is held
  // while the test works on the page.
  auto opened = NopayBestLocationPage::open(nullptr, *source);
  ASSERT_TRUE(waitShown("nopay-best-start"));
  EXPECT_TRUE(findShown("nopay-best-switches"));
  shot("best_intro");
  tap("nopay-best-start");
  ASSERT_TRUE(waitShown("nopay-best-measuring"));
  shot("best_measuring");
  // Frankfurt needs 900 ms and Helsinki stays silent, which keeps the measuring view up long
  // enough to go back from it.
  tap("nopay-best-back");
  EXPECT_FALSE(async::waitFor(std::move(opened)));
  const auto started = namesOf(engine.recorded, "nopay_best_location_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].contains("\"via\":\"bypass\"")) << started[0].toStdString();
  const auto ended = namesOf(engine.recorded, "nopay_best_location_finished");
  // Leaving ends the run exactly once; probes that finish or are dropped afterwards must not log a
  // second end.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].contains("\"result\":\"cancelled\"")) << ended[0].toStdString();
  EXPECT_EQ(navigator()->depth(), 1);
}

TEST_F(NopayBestPages, AFasterPlaceIsOneRowPerCityAndApplyingItSwitchesTheExit) {
  auto opened = NopayBestLocationPage::open(nullptr, *source);
  tap("nopay-best-start");
  ASSERT_TRUE(waitShown("nopay-best-results"));
  // Amsterdam answers first and once; the silent city has its own row.
  EXPECT_TRUE(findShown("nopay-best-row-s-ams"));
  // A city is shown by its fastest package: s-ams answers at once and s-ams2 after 450 ms, so the
  // latter gets no row.
  EXPECT_FALSE(findShown("nopay-best-row-s-ams2"));
  EXPECT_TRUE(findShown("nopay-best-row-s-fra"));
  EXPECT_TRUE(findShown("nopay-best-row-s-hel"));
  EXPECT_TRUE(findShown("nopay-best-row-s-fra-current"));
  EXPECT_TRUE(findShown("nopay-best-row-s-ams-fastest"));
  EXPECT_TRUE(findShown("nopay-best-via"));
  shot("best_done");
  ASSERT_EQ(namesOf(engine.recorded, "nopay_best_location_finished").size(), 1u);

  // A refusal while the server makes the user wait.
  tap("nopay-best-apply");
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine.answer != nullptr; }, kSwitchWait));
  NopayHomeView waiting = engine.v;
  waiting.switchWaitS = 17;
  // As with the settings page, the wait is published before the refusal, so the error can name the
  // 17 seconds.
  engine.set(waiting);
  engine.finish(false);
  ASSERT_TRUE(waitShown("nopay-best-error"));
  EXPECT_EQ(findShown("nopay-best-error")->property("text").toString(),
            npTr("switch_wait", {{"n", "17"}}));
  auto chosen = namesOf(engine.recorded, "nopay_best_location_chosen");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_TRUE(chosen[0].contains("\"err_code\":\"switch_wait\"")) << chosen[0].toStdString();
  shot("best_refused");

  // Then it goes: both the page and its opener's answer say so.
  engine.set(SwitchEngine::running());
  tap("nopay-best-apply");
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine.answer != nullptr; }, kSwitchWait));
  engine.finish(true);
  EXPECT_TRUE(async::waitFor(std::move(opened)));
  // The same place is asked for twice: the refused attempt is not remembered as applied, and the
  // retry reaches the engine again.
  EXPECT_EQ(engine.calls, (std::vector<QString>{"exit:s-ams", "exit:s-ams"}));
  chosen = namesOf(engine.recorded, "nopay_best_location_chosen");
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_TRUE(chosen[1].contains("\"ok\":true"));
  // Applying logs a choice, not another end of the measurement, so the count stays at one after
  // two attempts.
  EXPECT_EQ(namesOf(engine.recorded, "nopay_best_location_finished").size(), 1u);
  // The run's times are the test's own rows of the cache.
  const auto row = services::LocationRttCache::bestOf({"ams.test"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->source, "nopay_best");
}

// No place answers: the failed view, whose retry runs again and logs again.
TEST_F(NopayBestPages, ARunWithoutAnswersFailsAndItsRetryMeasuresAgain) {
  // The handlers are replaced before the page opens, so no place can answer any part of the run.
  for (auto* server : {&fra, &ams, &ams2, &hel})
    server->handler = [](const auto&) { return tolvan::testing::ServerReply::drop(); };
  auto opened = NopayBestLocationPage::open(nullptr, *source);
  tap("nopay-best-start");
  ASSERT_TRUE(waitShown("nopay-best-failed"));
  shot("best_failed");
  const auto ended = namesOf(engine.recorded, "nopay_best_location_finished");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].contains("\"result\":\"failed\"")) << ended[0].toStdString();
  EXPECT_TRUE(ended[0].contains("\"reachable\":0")) << ended[0].toStdString();
  tap("nopay-best-retry");
  // The failed view of the first run may still be showing right after the tap, so its name would
  // prove nothing. The second logged end does.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return namesOf(engine.recorded, "nopay_best_location_finished").size() == 2; },
      kSwitchWait));
  const auto started = namesOf(engine.recorded, "nopay_best_location_started");
  ASSERT_EQ(started.size(), 2u);
  // No bypass path answered the first run, so the page's probes go through the tunnel now.
  EXPECT_TRUE(started[0].contains("\"via\":\"bypass\"")) << started[0].toStdString();
  EXPECT_TRUE(started[1].contains("\"via\":\"tunnel\"")) << started[1].toStdString();
  tap("nopay-best-back");
  // The page closes without a switch, so its opener gets false even after two complete runs.
  EXPECT_FALSE(async::waitFor(std::move(opened)));
  EXPECT_TRUE(engine.calls.empty());
}


// The full check: after the round trips, the places are downloaded from the
// testbed backend's two measurement points, leased to the signed-in device.
class NopayFullSpeed : public NopayBestPages {
 protected:
  using Json = nlohmann::ordered_json;
  // One backend serves the whole suite, and SetUp clears its log and sets its speed points again
  // for each test.
  static void SetUpTestSuite() {
    tolvan::testing::TestbedBackend::Options options;
    options.speedPoints = {"auto", "auto"};
    backend_ = new tolvan::testing::TestbedBackend(options);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    NopayBestPages::SetUp();
    // The override needs the address of the running backend, so it is built here and not with the
    // fixture. Sessions are kept in memory.
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    // A fixed device id gives the leases of a run the same owner, independent of the machine.
    services::MyAPI::deviceIdForLoginApproval = []() -> async::Task<QString> {
      co_return QStringLiteral("6b1f0c2d-8e4a-4f3b-9c7d-2a5e8f1b3c4d");
    };
    // A fresh memory store keeps lease recovery data out of the system's secure store and away
    // from the next test.
    services::MyAPI::setSpeedRecoveryStoreForTesting(std::make_shared<sys::MemorySecureStore>());
    backend_->clearLog();
    // Both points get the same rate, so the speeds do not decide beforehand which place wins.
    for (int point : {0, 1})
      backend_->call("POST", "/_testbed/speed-points",
                     {{"point", point}, {"switches", {{"rate_mbps", 400}}}});
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
  }
  void TearDown() override {
    // The pages go first, while the account, device id and store they may still use are in place.
    NopayBestPages::TearDown();
    services::MyAPI::setSpeedRecoveryStoreForTesting(nullptr);
    services::MyAPI::deviceIdForLoginApproval = nullptr;
    api.reset();
  }
  // Counts the lease requests since SetUp cleared the log. The method is checked too, so other
  // calls to the same path do not count.
  static size_t leaseRequests() {
    size_t n = 0;
    for (const auto& e : backend_->log())
      if (e["path"] == "/speed-check/recoverable-lease-v1" && e["method"] == "POST") ++n;
    return n;
  }

  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
};

TEST_F(NopayFullSpeed, TheDownloadStageMeasuresTheAnsweringPlacesAndRanksThemBySpeed) {
  auto opened = NopayBestLocationPage::open(nullptr, *source);
  ASSERT_TRUE(waitShown("nopay-best-start"));
  // The label is remembered before the toggle, so the wait below can tell that the option took
  // effect without relying on its wording.
  const QString plainStart = findShown("nopay-best-start")->property("label").toString();
  tap("nopay-best-full-speed");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return findShown("nopay-best-start")->property("label").toString() != plainStart; },
      kSwitchWait));
  shot("best_full_intro");
  tap("nopay-best-start");
  ASSERT_TRUE(waitShown("nopay-best-download"));
  // The choice of the full check is locked while a download runs.
  EXPECT_FALSE(enabled("nopay-best-full-speed"));
  shot("best_download");
  ASSERT_TRUE(waitShown("nopay-best-results"));
  shot("best_full_done");

  // Every answering place has its figure, and the fastest mark goes to the
  // higher one, whatever the round trips said.
  std::map<QString, double> mbps;
  // These are the rows of the two answering cities. Helsinki does not answer its probe, so no
  // speed is expected of it.
  for (const QString row : {"nopay-best-row-s-ams", "nopay-best-row-s-fra"}) {
    ASSERT_TRUE(findShown(row)) << row.toStdString();
    const QVariantMap r = findShown(row)->property("r").toMap();
    EXPECT_TRUE(r["speedValid"].toBool()) << row.toStdString();
    // The figure is the part before the first space: a text like "12.5 x" gives 12.5. Text that is
    // no number converts to 0 and fails the next check.
    mbps[row] = r["speed"].toString().section(u' ', 0, 0).toDouble();
    EXPECT_GT(mbps[row], 0.0) << r["speed"].toString().toStdString();
  }
  // Either city may win, so the marked row is looked up. If Amsterdam has no mark, the check below
  // demands that Frankfurt has it.
  const QString fastest = findShown("nopay-best-row-s-ams-fastest") ? "nopay-best-row-s-ams"
                                                                     : "nopay-best-row-s-fra";
  EXPECT_TRUE(findShown(fastest + "-fastest"));
  // Equal figures are allowed, as both points serve at the same rate; no row may exceed the marked
  // one.
  for (const auto& [row, figure] : mbps) EXPECT_GE(mbps[fastest], figure) << row.toStdString();
  EXPECT_FALSE(findShown("nopay-best-fallback"));
  EXPECT_GE(leaseRequests(), 2u);
  // The run has to give its leases back by the time the results show, not just when the page
  // closes.
  EXPECT_TRUE(backend_->account()["speed_leases"].empty()) << "a lease stayed open";
  const auto ended = namesOf(engine.recorded, "nopay_best_location_finished");
  ASSERT_EQ(ended.size(), 1u);
  const Json finished = Json::parse(ended[0].toStdString());
  // The defaults make a missing field fail: speed_measured would be 0 instead of at least 2, and
  // speed_failed would be -1 instead of 0.
  EXPECT_GE(finished.value("speed_measured", 0), 2) << finished.dump();
  EXPECT_EQ(finished.value("speed_failed", -1), 0) << finished.dump();
  EXPECT_GT(finished.value("best_mbps", 0), 0) << finished.dump();
  tap("nopay-best-back");
  // Measuring alone switches nothing, so closing the results without applying answers false.
  EXPECT_FALSE(async::waitFor(std::move(opened)));
}

}  // namespace
}  // namespace tolvan::nopay
