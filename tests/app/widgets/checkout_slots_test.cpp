// The one-time order's slot list and the picker sheet of one slot's
// location, in a real offscreen window. A QML warning fails the test.

#include <QQmlContext>
#include <QQuickItem>
#include <QTest>

#include "app/localization/translations.h"
#include "app/widgets/checkout/slot_location_picker.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/wait.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

constexpr int kSlotsWait = 30'000;  // only a fault waits this long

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

class CheckoutSlotsTest : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override { async::waitFor(Translations::instance().initialize(QString("en"))); }
  void shot(const char* name) { shoot(QStringLiteral(CHECKOUT_SCREENSHOT_DIR), name); }
  QString textOf(const QString& key) { return find(key)->property("text").toString(); }
  bool visible(const QString& key) {
    QQuickItem* item = find(key);
    return item && item->isVisible();
  }
};

TEST_F(CheckoutSlotsTest, TheSlotListShowsFixedChosenAndEmptySlots) {
  show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/checkout_slots.qml")), {420, 420},
       [](QQmlEngine& engine) { installWidgets(engine); });
  auto entry = [](const char* city, const char* country, const char* flag) {
    return QVariantMap{{"city", city}, {"country", country}, {"flag", flag}};
  };
  root()->setProperty(
      "entries", QVariantList{entry("Helsinki", "Finland", "FI"), entry("Berlin", "Germany", "de"),
                              QVariant(), entry("", "Sweden", "swe")});
  QCoreApplication::processEvents();
  EXPECT_EQ(textOf("one-time-slots-title"),
            tr("one_time_slots_title", {{"picked", "3"}, {"count", "4"}}));
  EXPECT_EQ(textOf("one-time-slot-text-0"), "Finland \u00b7 Helsinki");
  EXPECT_EQ(textOf("one-time-slot-text-2"), tr("one_time_slot_choose"));
  EXPECT_EQ(textOf("one-time-slot-text-3"), "Sweden");
  EXPECT_TRUE(findIn(find("one-time-slot-0"), "round-flag-fi")) << "the code is lower-cased";
  EXPECT_FALSE(findIn(find("one-time-slot-3"), "round-flag-swe")->isVisible())
      << "a three-letter code shows no flag";
  EXPECT_FALSE(visible("one-time-slot-remove-0")) << "a fixed slot has no remove button";
  EXPECT_TRUE(visible("one-time-slot-remove-1"));
  EXPECT_FALSE(visible("one-time-slot-remove-2"));
  EXPECT_TRUE(visible("one-time-slot-add-2"));
  EXPECT_EQ(find("one-time-slot-badge-2")->property("color").value<QColor>().alpha(), 0)
      << "an empty slot's badge is hollow";
  EXPECT_NE(find("one-time-slot-badge-1")->property("color").value<QColor>().alpha(), 0);
  shot("one_time_slots");

  click("one-time-slot-0");
  click("one-time-slot-2");
  click("one-time-slot-remove-1");
  EXPECT_EQ(root()->property("taps").toStringList(), (QStringList{"pick:2", "remove:1"}));
  root()->setProperty("withCallbacks", false);
  QCoreApplication::processEvents();
  click("one-time-slot-2");
  click("one-time-slot-remove-1");
  EXPECT_EQ(root()->property("taps").toStringList().size(), 2) << "no callbacks, no taps";
}

TEST_F(CheckoutSlotsTest, ThePickerSearchesAndClosesWithTheCityOrNothing) {
  show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/host.qml")), {420, 760},
       [](QQmlEngine& engine) { installWidgets(engine); });
  const std::vector<models::VpnCountry> countries = {
      country("fi", "FI", "Finland", {{"hel", "Helsinki"}}),
      country("de", "de", "Germany", {{"ber", "Berlin"}, {"fra", "Frankfurt"}}),
  };
  auto shown = [&] {
    return QTest::qWaitFor([&] { return find("one-time-slot-picker") != nullptr; }, kSlotsWait);
  };
  auto gone = [&] {
    return QTest::qWaitFor([&] { return find("one-time-slot-picker") == nullptr; }, kSlotsWait);
  };

  auto picked = showSlotLocationPicker(root(), countries, 3, "en");
  ASSERT_TRUE(shown());
  EXPECT_EQ(textOf("one-time-slot-picker-title"), tr("one_time_slot_picker_title", {{"n", "3"}}));
  EXPECT_NEAR(find("one-time-slot-picker")->height(), 760 * 0.85, 0.5);
  EXPECT_TRUE(find("one-time-slot-picker-city-hel"));
  QQuickItem* search = find("location-picker-search");
  search->forceActiveFocus();
  for (char c : std::string("frank")) QTest::keyClick(view_.get(), c);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("one-time-slot-picker-city-hel") == nullptr; },
                              kSlotsWait));
  ASSERT_TRUE(find("one-time-slot-picker-city-fra"));
  EXPECT_FALSE(find("one-time-slot-picker-city-ber"));
  shot("slot_picker_search");
  click("one-time-slot-picker-city-fra");
  const auto got = async::waitFor(std::move(picked));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->city.cityId, "fra");
  EXPECT_EQ(got->country.id, "de");
  ASSERT_TRUE(gone());

  for (const char* how : {"close", "outside", "escape"}) {
    auto none = showSlotLocationPicker(root(), countries, 2, "en");
    ASSERT_TRUE(shown()) << how;
    if (std::string(how) == "close") {
      click("one-time-slot-picker-close");
    } else if (std::string(how) == "outside") {
      QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    } else {
      QTest::keyClick(view_.get(), Qt::Key_Escape);
    }
    EXPECT_FALSE(async::waitFor(std::move(none))) << how;
    ASSERT_TRUE(gone()) << how;
  }
}

}  // namespace
}  // namespace tolvan::app
