// The one-time order's slot list in a real offscreen window. A QML warning
// fails the test.

#include <QQmlContext>
#include <QQuickItem>
#include <QTest>

#include "app/localization/translations.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/wait.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

// Loads a QML page holding the slot list, feeds it four entries through the root's properties and
// reads the result back from items found by name. The fixture's helpers wrap that lookup for text
// and visibility. The test checks the drawn state first, then clicks, and reads the page's "taps"
// list to see which callbacks ran.
class CheckoutSlotsTest : public tolvan::testing::QmlViewFixture {
 protected:
  // Blocks until the English texts are loaded, since the test compares labels with what tr()
  // returns.
  void SetUp() override { async::waitFor(Translations::instance().initialize(QString("en"))); }
  void shot(const char* name) { shoot(QStringLiteral(CHECKOUT_SCREENSHOT_DIR), name); }
  QString textOf(const QString& key) { return find(key)->property("text").toString(); }
  // True only for an item that exists and whose parents are visible too; an absent item counts as
  // not visible.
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
  // The invalid QVariant is the empty slot, so the title counts 3 picked of 4. Sweden has no city,
  // so its text is the country without the dot.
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

  // Three clicks leave two taps: fixed slot 0 adds none, slot 2 gives "pick:2" and the remove
  // button "remove:1".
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

}  // namespace
}  // namespace tolvan::app
