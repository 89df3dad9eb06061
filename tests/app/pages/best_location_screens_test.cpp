// The best-location page in a real offscreen window: it loads without a QML
// warning, is driven by presses from the intro with the full check through
// the measuring and download views to the single and pair results, and each
// view is saved as a screenshot.

#include <gtest/gtest.h>

#include <QTimer>
#include <cmath>

#include "app/localization/translations.h"
#include "app/pages/best_location/best_location_page.h"
#include "app/features/best_location/location_picker.h"
#include "app/pages/pages_module.h"
#include "app/services/location_rtt_cache.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/translate.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using namespace std::chrono;
using best_location::DownloadMeasurement;
using best_location::DownloadProgress;
using best_location::DownloadStage;
using best_location::LocationLatency;

// The macro has to expand to a quoted string: it is joined to the folder name by literal
// concatenation inside QStringLiteral.
const QString kBestLocationShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/best_location");

// Answers from a fixed table, so the latency order is the same in each run: msk 6, ams 28, fra 42,
// zrh 75, waw 160. A location outside the table, such as "hel", completes with nullopt and counts
// as unanswered.
class ScreenTableProbe final : public best_location::LocationProbe {
 public:
  async::Task<std::optional<microseconds>> measure(models::VpnPackage p) override {
    static const std::map<std::string, int> ms = {
        {"fra", 42}, {"zrh", 75}, {"ams", 28}, {"msk", 6}, {"waw", 160}};
    // The answer comes from a zero timer, so measure suspends and finishes in a later turn of the
    // event loop, as a real probe would. The timer's lambda holds its own reference to the
    // completer, which keeps it alive until it fires.
    auto done = async::Completer<std::optional<microseconds>>::create();
    std::optional<microseconds> answer;
    // Dereferences the location unchecked, so each package given to this probe needs one; pkg()
    // sets it.
    if (auto it = ms.find(*p.location); it != ms.end()) answer = milliseconds(it->second);
    QTimer::singleShot(0, [done, answer] { done->complete(answer); });
    co_return co_await *done;
  }
  void close() override {}
};

// Holds the first download in its timed transfer until the test lets it go.
class HeldDownloads final : public best_location::DownloadProbe {
 public:
  // Reports one progress step before it parks, so the page has a speed to show while the transfer
  // is held: 20 MiB in 2 s is 20971520 * 8 / 2 = 83886080 bit/s, the "83.9 Mbit/s" the first test
  // reads.
  async::Task<DownloadMeasurement> measure(models::VpnPackage, DownloadProgress progress) override {
    if (progress) progress(DownloadStage::downloading, 20 * 1048576, seconds(2));
    // Once released is set, later downloads run straight through. There is one slot for a parked
    // caller, so this relies on downloads being measured one at a time until then.
    if (!released) {
      held = async::Completer<void>::create();
      co_await *held;
    }
    co_return DownloadMeasurement{62 * 1048576, seconds(5), std::nullopt};
  }
  void cancel() override {}
  // The flag is set before the parked download is completed, so a next measure started by that
  // resumption does not park again. With nothing parked, the call just opens the gate for
  // downloads to come.
  void release() {
    released = true;
    if (held) held->complete();
  }
  std::shared_ptr<async::Completer<void>> held;
  bool released = false;
};

// The id is the location with "p-" in front. The tests rely on that form both for ids ("p-ams")
// and for the object names of the sheet's rows ("best-location-pick-p-ams").
models::VpnPackage pkg(const std::string& location, const std::string& city) {
  models::VpnPackage p;
  p.id = "p-" + location;
  p.location = location;
  p.ready = 1;
  p.probeUrl = "https://" + location + ".probe.test/ping";
  p.cityNames = {{"en", city}};
  return p;
}
// The id doubles as the flag. Pass client as true for the country the user is in; the tests give
// the same id as clientCountryId.
models::VpnCountry country(const std::string& id, const std::string& name,
                           std::vector<models::VpnPackage> packages, bool client = false) {
  models::VpnCountry c;
  c.id = id;
  c.flag = id;
  c.names = {{"en", name}};
  c.packages = std::move(packages);
  c.clientCountry = client;
  return c;
}

class BestLocationScreens : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    // Each test gets a fresh in-memory store, so nothing saved by another test or by a real
    // installation decides what the page shows.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    // Blocks until the English texts are loaded, because the tests compare what is on screen with
    // app::tr.
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    services::LocationRttCache::resetForTest();
    // A fixed network description replaces the real lookup, so the result does not depend on the
    // interfaces of the machine running the test.
    services::RttVantage::read = [](std::optional<QString>) -> async::Task<services::RttVantage> {
      co_return services::RttVantage{QStringLiteral("eth0"), false, std::nullopt};
    };
  }
  // The base teardown runs while the stub is still installed. Clearing read first would leave an
  // empty function for anything still running in the page.
  void TearDown() override {
    QmlViewFixture::TearDown();
    services::RttVantage::read = nullptr;
    services::LocationRttCache::resetForTest();
  }
  // Needs show() to have loaded the page. The state is read from the root object on each call, and
  // the result is null if the property holds another type.
  BestLocationPageState* pageState() {
    return root()->property("pageState").value<BestLocationPageState*>();
  }
  // Spins the event loop while it waits, which is what lets the probe's zero timers fire. It gives
  // up after 30 seconds and returns false, so callers wrap it in ASSERT_TRUE.
  bool waitView(const QString& view) {
    return QTest::qWaitFor([&] { return pageState()->view() == view; }, 30000);
  }
};

TEST_F(BestLocationScreens, FromTheIntroThroughTheDownloadToBothResults) {
  best_location::BestLocationController::Inputs in;
  in.countries = {country("de", "Germany", {pkg("fra", "Frankfurt")}),
                  country("ch", "Switzerland", {pkg("zrh", "Zurich")}),
                  country("nl", "Netherlands", {pkg("ams", "Amsterdam")}),
                  country("pl", "Poland", {pkg("waw", "Warsaw")}),
                  country("ru", "Russia", {pkg("msk", "Moscow")}, true)};
  // The test keeps its own pointer because the inputs are moved into the controller, and it has to
  // release the download later.
  auto downloads = std::make_shared<HeldDownloads>();
  in.downloadProbe = downloads;
  in.probe = std::make_shared<ScreenTableProbe>();
  in.clientCountryId = "ru";
  auto inputs = std::make_shared<BestLocationPageInputs>();
  inputs->controller = std::make_shared<best_location::BestLocationController>(std::move(in));
  inputs->prepareSetup = []() -> async::Task<std::optional<BestLocationSetup>> {
    BestLocationSetup setup;
    setup.owned = {"p-fra"};
    setup.home = DirectCountry{"ru", "Russia"};
    co_return setup;
  };
  // Stays empty until the page reports a pick, so the closing comparison with "p-ams" also fails
  // when no pick arrives.
  std::optional<std::string> picked;
  inputs->onPick = [&](LocationLatency e, bool) { picked = e.package.id; };

  show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/BestLocationPage.qml")), {420, 860},
       [](QQmlEngine& engine) { installPages(engine); });
  // The page is loaded first and gets its inputs afterwards, so it has to come up without them.
  root()->setProperty("inputs", QVariant::fromValue(inputs));
  ASSERT_TRUE(waitView("intro"));
  // The setup arrives asynchronously, so the presses wait until it is there.
  ASSERT_TRUE(QTest::qWaitFor([&] { return pageState()->setup().has_value(); }, 10000));
  click("best-location-mode-single");
  EXPECT_EQ(pageState()->modeName(), "single");
  click("best-location-full-speed");
  EXPECT_TRUE(pageState()->fullCheck());
  EXPECT_EQ(pageState()->startLabel(), app::tr("speed_start"));
  {
    // The option's label reads against the page behind it (4.5:1 at least).
    const QImage frame = shoot(kBestLocationShots, "intro");
    QQuickItem* option = find("best-location-full-speed");
    ASSERT_NE(option, nullptr);
    auto* label = option->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(label, nullptr);
    const QRectF box = tolvan::testing::sceneRect(option);
    const qreal dpr = frame.devicePixelRatio();
    // Samples the background 2 units inside the option's right edge at half height, a spot meant
    // to lie beyond the label's glyphs. Scene units are multiplied by the pixel ratio because the
    // image is in device pixels.
    const QColor behind = frame.pixelColor(int((box.right() - 2) * dpr), int(box.center().y() * dpr));
    // Relative luminance as WCAG defines it: each channel is made linear, then weighted by the
    // eye's sensitivity. Black gives 0 and white gives 1.
    const auto luminance = [](const QColor& c) {
      const auto lin = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
      };
      return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    // The label's colour is taken from its property, not from the picture, where antialiasing
    // blends glyph edges with the background.
    const double a = luminance(label->property("color").value<QColor>());
    const double b = luminance(behind);
    // Using max and min makes the ratio independent of which colour is lighter. White on luminance
    // 0.18 gives 1.05 / 0.23 = 4.57 and passes; on 0.19 it gives 1.05 / 0.24 = 4.38 and fails.
    EXPECT_GE((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05), 4.5)
        << label->property("color").value<QColor>().name().toStdString() << " on "
        << behind.name().toStdString();
  }

  click("best-location-start");
  // The probe is still holding its first download, so this view stays put for the checks and the
  // screenshot.
  ASSERT_TRUE(waitView("download"));
  EXPECT_TRUE(find("best-location-download")->isVisible());
  EXPECT_EQ(find("best-location-speed-value")->property("text").toString(), "83.9 Mbit/s");
  shoot(kBestLocationShots, "download");
  // Lets the parked download finish; until then the run cannot move on to the result.
  downloads->release();

  ASSERT_TRUE(waitView("single"));
  EXPECT_TRUE(find("best-location-single")->isVisible());
  EXPECT_TRUE(find("best-location-speed-summary")->isVisible());
  ASSERT_NE(find("best-location-choice-ams"), nullptr);
  shoot(kBestLocationShots, "single");

  click("best-location-switch-to-pair");
  ASSERT_TRUE(waitView("pair"));
  EXPECT_TRUE(find("best-location-entry")->isVisible());
  EXPECT_TRUE(find("best-location-exit")->isVisible());
  shoot(kBestLocationShots, "pair");

  click("best-location-switch-to-single");
  ASSERT_TRUE(waitView("single"));
  click("best-location-choice-ams");
  EXPECT_EQ(picked, "p-ams");
}

// The intro's mode cards say what each mode gives; a failed setup is
// reported once and retried; the home-direct card names the home country
// and its switch turns the option off and on; in the pair result each leg's
// change pill opens the sheet of the locations that leg may take.
TEST_F(BestLocationScreens, ModesHomeDirectAndChangingALeg) {
  best_location::BestLocationController::Inputs in;
  in.countries = {country("de", "Germany", {pkg("fra", "Frankfurt")}),
                  country("ch", "Switzerland", {pkg("zrh", "Zurich")}),
                  country("nl", "Netherlands", {pkg("ams", "Amsterdam")}),
                  country("pl", "Poland", {pkg("waw", "Warsaw")}),
                  country("fi", "Finland", {pkg("hel", "Helsinki")}),
                  country("ru", "Russia", {pkg("msk", "Moscow")}, true)};
  // Nothing in this test releases the download. The full check is left off, and the run is
  // expected to reach the pair without one.
  in.downloadProbe = std::make_shared<HeldDownloads>();
  in.probe = std::make_shared<ScreenTableProbe>();
  in.clientCountryId = "ru";
  auto inputs = std::make_shared<BestLocationPageInputs>();
  inputs->controller = std::make_shared<best_location::BestLocationController>(std::move(in));
  int loads = 0;
  // The first load fails by returning nullopt and later ones succeed, which gives the retry button
  // something to recover from.
  inputs->prepareSetup = [&loads]() -> async::Task<std::optional<BestLocationSetup>> {
    if (++loads == 1) co_return std::nullopt;
    BestLocationSetup setup;
    setup.home = DirectCountry{"ru", "Russia"};
    co_return setup;
  };
  ::tolvan::testing::clearRecordedEvents();
  // Counts the reports of a failed setup and checks each one's severity and presentation on the
  // way. It also runs as a polling condition, so a wrong property can be reported several times.
  const auto setupNotices = [] {
    int n = 0;
    for (const auto& e : ::tolvan::testing::recordedEvents())
      if (e.name == "ui_notice_shown" &&
          e.properties.value("reason", "") == "best_location_setup_failed") {
        EXPECT_EQ(e.properties.value("severity", ""), "error");
        EXPECT_EQ(e.properties.value("presentation", ""), "inline");
        ++n;
      }
    return n;
  };
  const auto text = [this](const QString& name) {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QStringLiteral("<none>");
  };

  show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/BestLocationPage.qml")), {420, 1100},
       [](QQmlEngine& engine) { installPages(engine); });
  root()->setProperty("inputs", QVariant::fromValue(inputs));
  ASSERT_TRUE(waitView("intro"));
  EXPECT_EQ(text("best-location-mode-single-body"), app::tr("best_location_mode_single_body"));
  EXPECT_EQ(text("best-location-mode-pair-body"), app::tr("best_location_mode_pair_body"));

  ASSERT_TRUE(QTest::qWaitFor([&] { return setupNotices() == 1; }, 10000));
  shoot(kBestLocationShots, "setup_failed");
  click("best-location-setup-retry");
  ASSERT_TRUE(QTest::qWaitFor([&] { return pageState()->setup().has_value(); }, 10000));
  // Counted again after the successful retry: the total must still be 1, so neither the retry nor
  // the success adds a report.
  EXPECT_EQ(setupNotices(), 1) << "one failed load, one report";

  ASSERT_TRUE(QTest::qWaitFor([&] { return find("best-location-home-direct")->isVisible(); }, 5000));
  EXPECT_EQ(text("best-location-home-title"), app::tr("best_location_home_title"));
  EXPECT_EQ(text("best-location-home-badge"), app::tr("best_location_home_badge"));
  EXPECT_EQ(text("best-location-home-body"),
            app::tr("best_location_home_body", {{"country", "Russia"}}));
  QQuickItem* toggle = find("best-location-home-direct-switch");
  ASSERT_NE(toggle, nullptr);
  // The option starts switched on once the setup names a home country; the presses below turn it
  // off and on again.
  EXPECT_TRUE(toggle->property("checked").toBool());
  shoot(kBestLocationShots, "intro_home_direct");
  click("best-location-home-direct-switch");
  EXPECT_FALSE(pageState()->homeDirectOn());
  EXPECT_FALSE(find("best-location-diagram-direct")->isVisible());
  click("best-location-home-direct-switch");
  EXPECT_TRUE(pageState()->homeDirectOn());
  EXPECT_TRUE(toggle->property("checked").toBool());

  // The measuring text is read while the intro is still showing, so both modes can be checked
  // without a run. The mode goes back to pair afterwards because the rest of the test needs that
  // result.
  EXPECT_EQ(text("best-location-measuring-subtitle"), app::tr("best_location_measuring_pair"));
  pageState()->setMode("single");
  EXPECT_EQ(text("best-location-measuring-subtitle"), app::tr("best_location_measuring_single"));
  pageState()->setMode("pair");

  click("best-location-start");
  ASSERT_TRUE(waitView("pair"));
  // Both labels are read afresh from the page state on each call, so they follow every change of a
  // leg. An absent key gives an empty string, which fails the contains checks.
  const auto entry = [&] { return pageState()->pairCard()["entry"].toMap()["label"].toString(); };
  const auto exit = [&] { return pageState()->pairCard()["exit"].toMap()["label"].toString(); };
  const auto offered = [&] {
    std::vector<QString> keys;
    for (const QVariant& o : pageState()->pickSheet()["options"].toList())
      keys.push_back(o.toMap()["key"].toString());
    return keys;
  };
  // Moscow is the quickest at 6 ms and lies in the client's country, so it is the entry.
  // Amsterdam, at 28 ms, is the quickest outside that country and becomes the exit.
  EXPECT_TRUE(entry().contains("Moscow")) << entry().toStdString();
  EXPECT_TRUE(exit().contains("Amsterdam")) << exit().toStdString();
  // The pill's object name ends in the translated leg name, so it is built with the same lookup
  // the page uses.
  const QString entryPill = QStringLiteral("best-location-change-") + app::tr("best_location_entry");
  const QString exitPill = QStringLiteral("best-location-change-") + app::tr("best_location_exit");
  shoot(kBestLocationShots, "pair_legs");

  // The entry's sheet: answered locations only, the current entry chosen.
  click(entryPill);
  ASSERT_TRUE(pageState()->pickSheet()["open"].toBool());
  EXPECT_EQ(pageState()->pickSheet()["title"], app::tr("best_location_change"));
  // Ordered by latency: 6, 28, 42, 75, 160 ms. Helsinki is left out because it gave no answer,
  // while the current entry stays in the list.
  EXPECT_EQ(offered(), (std::vector<QString>{"p-msk", "p-ams", "p-fra", "p-zrh", "p-waw"}));
  shoot(kBestLocationShots, "change_entry");
  {
    // Its search field is the kit's dark one, not the default style's white box.
    QQuickItem* search = find("best-location-pick-search");
    ASSERT_TRUE(tolvan::testing::placedMiddle(search).has_value());
    const QImage picture = view_->grabWindow();
    const QPointF inside = search->mapToScene({search->width() - 8, search->height() / 2});
    // Lightness runs from 0 to 255, and a white field would read 255. The sample sits 8 units in
    // from the right edge at half height.
    EXPECT_LT(picture.pixelColor((inside * picture.devicePixelRatio()).toPoint()).lightness(), 80);
  }
  click("best-location-pick-p-ams");
  EXPECT_FALSE(pageState()->pickSheet()["open"].toBool());
  EXPECT_TRUE(entry().contains("Amsterdam")) << entry().toStdString();
  // Amsterdam was the exit and is now the entry, so another exit is needed. Moscow is faster at 6
  // ms but is in the client's country, so the choice falls on Frankfurt at 42 ms.
  EXPECT_TRUE(exit().contains("Frankfurt")) << "the first exit away from the entry's country";

  // The exit's sheet: every location, unanswered ones too, but never the entry.
  click(exitPill);
  // Amsterdam is absent because it is now the entry. Helsinki comes last, having no latency to
  // rank by.
  EXPECT_EQ(offered(), (std::vector<QString>{"p-msk", "p-fra", "p-zrh", "p-waw", "p-hel"}));
  click("best-location-pick-p-hel");
  EXPECT_TRUE(exit().contains("Helsinki")) << exit().toStdString();

  // An entry picked where the exit stands takes the exit's place: the exit falls back.
  click(exitPill);
  click("best-location-pick-p-fra");
  click(entryPill);
  click("best-location-pick-p-fra");
  EXPECT_TRUE(entry().contains("Frankfurt")) << entry().toStdString();
  EXPECT_TRUE(exit().contains("Amsterdam")) << exit().toStdString();
  // The explicit choice of Frankfurt is dropped, not just hidden, so the exit is automatic again
  // and lands on Amsterdam, the quickest one left outside the client's country.
  EXPECT_FALSE(inputs->controller->exitId.has_value());
  shoot(kBestLocationShots, "pair_changed");
}

// The picker's best-location card offers the test until one ran, then its
// kept result; the search field's clear button is named for screen readers.
TEST_F(BestLocationScreens, ThePickersCardShowsTheKeptResult) {
  LocationPickerState picker;
  // Nothing in this test presses the card, so the callback has no work to do.
  picker.onFindBest = [] {};
  picker.setCountries({country("de", "Germany", {pkg("fra", "Frankfurt")})});
  show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/LocationPicker.qml")), {420, 600},
       [&](QQmlEngine& engine) {
         installPages(engine);
         // Initial properties apply when the root object is created, so they are set in this
         // callback, before the page is loaded. The view gets a plain pointer to the local picker.
         view_->setInitialProperties({{"pickerState", QVariant::fromValue<QObject*>(&picker)}});
       });
  const auto text = [this](const QString& name) {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QStringLiteral("<none>");
  };
  EXPECT_EQ(text("find-best-location-title"), app::tr("best_location_button"));
  EXPECT_EQ(text("find-best-location-hint"), app::tr("best_location_button_hint"));
  LocationLatency best;
  best.country = country("de", "Germany", {});
  best.package = pkg("fra", "Frankfurt");
  // 42.9 ms is chosen to show that the card cuts off the fraction: it must read 42, where rounding
  // would give 43.
  best.latency = microseconds(42'900);
  picker.setBest(best);
  EXPECT_EQ(text("find-best-location-title"), app::tr("best_location_show_result"));
  EXPECT_EQ(text("find-best-location-hint"),
            QStringLiteral("Germany · Frankfurt · ") + app::tr("best_location_ms", {{"ms", 42}}));
  // A non-empty query is what brings up the clear button.
  picker.setQuery("fra");
  QQuickItem* clear = find("location-search-clear");
  ASSERT_NE(clear, nullptr);
  EXPECT_TRUE(clear->isVisible());
  // A text equal to its own key would mean that no translation was found.
  EXPECT_NE(app::tr("location_search_clear"), QStringLiteral("location_search_clear"))
      << "the clear button's name and tooltip have a text";
  shoot(kBestLocationShots, "picker_kept_result");
}

}  // namespace
}  // namespace tolvan::app
