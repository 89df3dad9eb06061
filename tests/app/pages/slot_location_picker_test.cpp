// The sheet that picks one extra slot's location, in a real offscreen
// window: the change-location page's country rows with their badges and its
// search, no best-location card, and a close with the city or with nothing.
// A QML warning fails the test.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include "app/localization/translations.h"
#include "app/pages/locations/slot_location_picker.h"
#include "app/pages/pages_module.h"
#include "platform/async/wait.h"
#include "tests/app/support/placed_click.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

// Opens the slot location picker over a small host window and checks what it draws and what it
// returns. `showSlotLocationPicker()` hands back a pending result at once; the test then acts on
// the sheet with clicks or keys, and `async::waitFor` yields the chosen country and city, or
// nothing if the sheet was dismissed. The sheet's presence is tracked through its object name, so
// `shown()` must succeed before any item in it is used, and `gone()` before another sheet is
// opened.
constexpr int kWait = 30'000;  // only a fault waits this long

// Joins the ids into the package id: country `de` with city `ber` gives package `de-ber` at
// `de-ber.example`. Each package gets one default price entry, so its price list is not empty.
models::VpnCountry country(const std::string& id, const std::string& flag, const std::string& en,
                           std::vector<std::pair<std::string, std::string>> cities) {
  models::VpnCountry c;
  c.id = id;
  c.flag = flag;
  c.names = {{"en", en}};
  for (const auto& [cityId, name] : cities) {
    models::VpnPackage p;
    p.id = id + "-" + cityId;
    p.location = p.id + ".example";
    p.rawCityId = cityId;
    p.cityNames = {{"en", name}};
    p.pricing.push_back(models::Pricing{});
    c.packages.push_back(std::move(p));
  }
  return c;
}

// Finland works from Russia, Germany is recommended, Austria carries the warning.
std::vector<models::VpnCountry> countries() {
  auto fi = country("fi", "FI", "Finland", {{"hel", "Helsinki"}});
  fi.ruReach = "ok";
  auto de = country("de", "de", "Germany", {{"ber", "Berlin"}, {"fra", "Frankfurt"}});
  de.recommended = true;
  auto at = country("at", "at", "Austria", {{"vie", "Vienna"}});
  at.ruWarning = true;
  // This order differs from the expected one on screen (de, at, fi), so the order check cannot
  // pass unless the picker sorts.
  return {fi, de, at};
}

class SlotLocationPickerTest : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    // The translations are loaded before the window, since the sheet's title is compared with an
    // English `tr()` text.
    async::waitFor(Translations::instance().initialize(QString("en")));
    // The window's height of 760 is the basis for the sheet height checked below.
    show(QUrl::fromLocalFile(QStringLiteral(PAGES_TEST_QML_DIR "/dialog_host.qml")), {420, 760},
         [](QQmlEngine& engine) { installPages(engine); });
  }
  bool shown() {
    return QTest::qWaitFor([&] { return find("one-time-slot-picker") != nullptr; }, kWait);
  }
  bool gone() {
    return QTest::qWaitFor([&] { return find("one-time-slot-picker") == nullptr; }, kWait);
  }
  // Looks inside one row, because the same badge names are checked in each country's row.
  bool visibleIn(const QString& row, const QString& name) {
    QQuickItem* item = findIn(find(row), name);
    return item && item->isVisible();
  }
  // A failed ASSERT in a helper leaves only the helper; the test itself carries on after the
  // failure is recorded.
  void click(const QString& name) {
    QQuickItem* item = find(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    ASSERT_TRUE(tolvan::testing::clickPlaced(item)) << name.toStdString();
  }
};

TEST_F(SlotLocationPickerTest, CountryRowsCarryTheirBadgesAndATapPicksTheDefaultCity) {
  auto picked = showSlotLocationPicker(root(), countries(), 3);
  ASSERT_TRUE(shown());
  EXPECT_EQ(find("one-time-slot-picker-title")->property("text").toString(),
            tr("one_time_slot_picker_title", {{"n", "3"}}));
  // The sheet takes 85 percent of the window: 760 * 0.85 = 646, give or take half a pixel.
  EXPECT_NEAR(find("one-time-slot-picker")->height(), 760 * 0.85, 0.5);
  EXPECT_FALSE(find("find-best-location")->isVisible()) << "the sheet has no best-location card";

  // The recommended country first, then by name.
  ASSERT_TRUE(find("country-de") && find("country-at") && find("country-fi"));
  // Positions are meaningless until the layout has run. The Finland row is expected last, so once
  // its `y` is above 0 the rows have been placed and can be compared.
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("country-fi")->y() > 0; }, kWait))
      << "the rows are laid out";
  EXPECT_LT(find("country-de")->y(), find("country-at")->y());
  EXPECT_LT(find("country-at")->y(), find("country-fi")->y());
  struct Badges {
    const char* row;
    bool recommended, warning, ok;
  };
  for (const Badges& b :
       {Badges{"country-de", true, false, false}, Badges{"country-at", false, true, false},
        Badges{"country-fi", false, false, true}}) {
    EXPECT_EQ(visibleIn(b.row, "location-recommended"), b.recommended) << b.row;
    EXPECT_EQ(visibleIn(b.row, "location-ru-warning"), b.warning) << b.row;
    EXPECT_EQ(visibleIn(b.row, "location-ru-ok"), b.ok) << b.row;
  }
  shoot(QStringLiteral(TOLVAN_SCREENSHOT_DIR), "slot_picker_countries");

  click("country-de");
  const auto got = async::waitFor(std::move(picked));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->country.id, "de");
  // `ber` is the first of Germany's two cities in the test data.
  EXPECT_EQ(got->city.cityId, "ber") << "a country row gives its default city";
  ASSERT_TRUE(gone());
}

TEST_F(SlotLocationPickerTest, TheSearchFindsCitiesAndEveryWayOutGivesNothing) {
  auto picked = showSlotLocationPicker(root(), countries(), 2);
  ASSERT_TRUE(shown());
  // Key events go to the item with active focus, so without this the typed letters would miss the
  // search field.
  find("location-search")->forceActiveFocus();
  for (char c : std::string("frank")) QTest::keyClick(view_.get(), c);
  // Finland's row disappearing is the sign that the filter has been applied; checking results
  // earlier would race with it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("country-fi") == nullptr; }, kWait));
  ASSERT_TRUE(find("location-result-de-fra"));
  // The search matches cities, not whole countries: "frank" finds Frankfurt and leaves out Berlin,
  // though both are in Germany.
  EXPECT_FALSE(find("location-result-de-ber"));
  EXPECT_TRUE(find("location-search-count")->isVisible());
  click("location-result-de-fra");
  const auto got = async::waitFor(std::move(picked));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->city.cityId, "fra");
  EXPECT_EQ(got->country.id, "de");
  ASSERT_TRUE(gone());

  for (const char* how : {"close", "outside", "escape"}) {
    auto none = showSlotLocationPicker(root(), countries(), 2);
    ASSERT_TRUE(shown()) << how;
    if (std::string(how) == "close") {
      click("one-time-slot-picker-close");
    } else if (std::string(how) == "outside") {
      // A point in the window's top left corner, which the sheet, 646 high in a window of 760,
      // leaves free.
      QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    } else {
      QTest::keyClick(view_.get(), Qt::Key_Escape);
    }
    EXPECT_FALSE(async::waitFor(std::move(none))) << how;
    // The old sheet must be gone before the next pass, or `shown()` would find it at once instead
    // of the new one.
    ASSERT_TRUE(gone()) << how;
  }
}

}  // namespace
}  // namespace tolvan::app
