// The checkout card of a tested location and the page after its purchase, in
// a real offscreen window over an engine whose view each test sets, with a
// screenshot of each case.

#include <QQuickItem>
#include <QTest>

#include "app/features/nopay/checkout/nopay_after_payment.h"
#include "app/features/nopay/checkout/nopay_checkout_card.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/utils/qml_urls.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::nopay {
namespace {

constexpr int kCardWait = 30'000;  // only a fault waits this long
const QString kCardShots = QStringLiteral(NOPAY_ARTEFACT_DIR);

// Builds the plan both pages are tested with. Its place, Germany and Frankfurt, differs on purpose
// from the Netherlands and Amsterdam that SetUp puts in the engine's view, so a title tells which
// of the two it came from. The entry city is set for a pair alone, and direct stays empty unless a
// test passes one.
NopayOrderPlan checkoutPlanOf(bool pair, std::optional<CarryoverDirect> direct = std::nullopt) {
  NopayOrderPlan plan;
  plan.pair = pair;
  plan.countryCode = "DE";
  plan.countryName = "Germany";
  plan.cityName = "Frankfurt";
  if (pair) plan.entryCityName = "Moscow";
  plan.direct = std::move(direct);
  return plan;
}

// A test sets engine.v and builds a plan, opens a page from them, then finds items by objectName
// and reads their properties. What the page does in return comes back through pops, the engine's
// recorded events and the checkout context.
class NopayCheckoutPages : public tolvan::testing::QmlViewFixture {
 protected:
  // Expected texts contain English names such as "Russia", hence the fixed locale. The QML base
  // and NopayRoutes::pop are process-wide, so the base is saved here and TearDown puts both back.
  // The replaced pop just counts: a page that asks to leave stays open and can still be inspected.
  void SetUp() override {
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
    savedBase_ = app::appQmlBase();
    app::appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    NopayRoutes::pop = [this](QQuickItem*, QVariant) { ++pops; };
    NopayHomeView v = NopayHomeView::hidden();
    v.flow = NopayFlow::a;
    v.entryAtHome = true;
    v.exitPlace = {"NL", "Netherlands", "Amsterdam"};
    // Must hold a value, as the billing check dereferences it; the row then shows 14:35 in the
    // form npClock gives it.
    v.localEnd = QDateTime(QDate(2026, 5, 1), QTime(14, 35));
    engine.v = v;
  }
  // The pop handler captures this fixture, so it must not outlive the test. The base class tears
  // down first, while the test's own QML base and handler are still in place.
  void TearDown() override {
    QmlViewFixture::TearDown();
    app::appQmlBase() = savedBase_;
    NopayRoutes::pop = nopayPopOwnRoute;
  }
  // The properties go in through the callback because a QQuickView applies initial properties when
  // it loads its source; set after loading they would not reach the root item.
  void open(const QString& file, const QVariantMap& properties) {
    show(QUrl::fromLocalFile(file), {420, 760}, [&](QQmlEngine& e) {
      app::installPages(e);
      view_->setInitialProperties(properties);
    });
    settle();
  }
  // Takes the shared pointer because card() returns an empty map for a context without a shared
  // owner, which would leave the host file without its properties.
  void openCard(app::NopayCheckoutContextPtr checkout, bool currencyNote) {
    open(QStringLiteral(TOLVAN_SOURCE_DIR
                        "/tests/app/features/nopay/qml/nopay_checkout_card_host.qml"),
         checkout->card(currencyNote));
    ASSERT_TRUE(waitShown("nopay-checkout-card"));
  }
  // Grabbing the window renders a frame at once, which brings pending layout up to date before a
  // test reads or clicks items. The image itself is dropped.
  void settle() {
    QCoreApplication::processEvents();
    (void)view_->grabWindow();
  }
  // Walks the visual tree depth first and returns the first match, or null. An invisible item ends
  // the walk for its whole subtree, so a visible child of a hidden parent is not found. With
  // duplicate names the earliest in child order wins.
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
  bool shown(const QString& name) const { return findShown(name) != nullptr; }
  // Settles even after a timeout, so the caller looks at a rendered frame either way; the result
  // tells whether the item appeared.
  bool waitShown(const QString& name) {
    const bool ok = QTest::qWaitFor([&] { return shown(name); }, kCardWait);
    settle();
    return ok;
  }
  // An item that was never there counts as gone too, so a test of something closing should first
  // see it shown. There is no settle here, which is why callers process events themselves before
  // checking what followed.
  bool waitGone(const QString& name) {
    return QTest::qWaitFor([&] { return !shown(name); }, kCardWait);
  }
  // A missing item and an empty text both give an empty string. Comparing with "" therefore also
  // passes when the part is absent; use shown() where the difference matters.
  QString textOf(const QString& name) const {
    QQuickItem* item = findShown(name);
    return item ? item->property("text").toString() : QString();
  }
  QString propertyOf(const QString& name, const char* property) const {
    QQuickItem* item = findShown(name);
    return item ? item->property(property).toString() : QString();
  }
  // Copies the properties of the events with this name, in the order they were recorded.
  std::vector<Json> events(const char* name) const {
    std::vector<Json> out;
    for (const auto& [n, props] : engine.recorded.events)
      if (n == name) out.push_back(props);
    return out;
  }

  fakes::ViewEngine engine;
  int pops = 0;
  QString savedBase_;
};

// ---- Checkout card -----------------------------------------------------------

TEST_F(NopayCheckoutPages, TheCardShowsWhatItsPlanAndViewHold) {
  // The flag is the switch's starting position: true opens the card with direct on.
  const CarryoverDirect ru{"RU", true};
  struct Case {
    const char* shot;
    bool pair;
    std::optional<CarryoverDirect> direct;
    bool entryAtHome;
    bool currencyNote;
    QString pairText;  // empty: no pair part
  } cases[] = {
      {"checkout_card_single", false, std::nullopt, true, false, ""},
      {"checkout_card_pair", true, std::nullopt, true, false, NopayCheckoutCard::tr4("pair_two")},
      {"checkout_card_pair_near", true, std::nullopt, false, false,
       NopayCheckoutCard::tr4("pair_two_near")},
      {"checkout_card_direct_note", false, ru, true, false, ""},
      {"checkout_card_currency_note", false, std::nullopt, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    // Set before the context and the card are made, so both start from this case's view. For a
    // pair it picks the wording: true expects pair_two, false expects pair_two_near.
    engine.v.entryAtHome = c.entryAtHome;
    auto checkout = app::makeNopayCheckoutContext(checkoutPlanOf(c.pair, c.direct), &engine, false,
                                                  false, false);
    openCard(checkout, c.currencyNote);
    // The plan's names win over the view's exit, which is the Netherlands here.
    EXPECT_EQ(propertyOf("nopay-checkout-row", "title"), "Germany");
    EXPECT_EQ(propertyOf("nopay-checkout-row", "city"), "Frankfurt");
    EXPECT_EQ(propertyOf("nopay-checkout-row", "billing"),
              npTr("row_until", {{"time", npClock(*engine.v.localEnd)}}));
    EXPECT_EQ(propertyOf("nopay-checkout-row", "serviceLabel"),
              c.pair ? npTr("row_entry", {{"city", "Moscow"}}) : QString());
    EXPECT_EQ(shown("nopay-checkout-exit-only"), c.pair) << "a single plan has no exit-only link";
    EXPECT_EQ(textOf("nopay-checkout-pair"), c.pairText);
    EXPECT_EQ(shown("nopay-checkout-direct"), c.direct.has_value());
    EXPECT_EQ(shown("split-tunneling-chip"), c.direct.has_value());
    if (c.direct) {
      EXPECT_EQ(textOf("nopay-checkout-direct-text"),
                app::tr("best_location_home_note", {{"country", "Russia"}}));
    }
    EXPECT_EQ(shown("nopay-checkout-rub-note"), c.currencyNote);
    if (c.currencyNote) {
      EXPECT_EQ(textOf("nopay-checkout-rub-note"), app::tr("nopay.a1.price_currency_note"));
    }
    shoot(kCardShots, c.shot);
    // Closes the window while this case's context is still alive, and lets the next case open with
    // none left over.
    view_.reset();
  }
}

// The fallback depends on the name, not the code: the plan still says DE, yet the title becomes
// the view's Netherlands. The city has no such fallback, so it stays empty and does not turn into
// Amsterdam, which would mix two sources.
TEST_F(NopayCheckoutPages, APlanWithoutItsCountryNameTakesTheTestsExit) {
  NopayOrderPlan plan = checkoutPlanOf(false);
  plan.countryName.clear();
  plan.cityName.clear();
  // A direct whose country has no name and no code shows no note.
  plan.direct = CarryoverDirect{"", true};
  openCard(app::makeNopayCheckoutContext(plan, &engine, false, false, false), false);
  EXPECT_EQ(propertyOf("nopay-checkout-row", "title"), "Netherlands");
  EXPECT_EQ(propertyOf("nopay-checkout-row", "city"), "");
  EXPECT_FALSE(shown("nopay-checkout-direct"));
}

TEST_F(NopayCheckoutPages, FlippingTheDirectSwitchLogsAndTellsEachChange) {
  auto checkout = app::makeNopayCheckoutContext(checkoutPlanOf(false, CarryoverDirect{"RU", true}),
                                                &engine, false, false, false);
  std::vector<bool> told;
  // Set before the card opens, so a call made while loading would be recorded as well. The final
  // list of false, true shows that the starting value is not reported, just the two flips.
  checkout->onHomeDirect = [&](bool on) { told.push_back(on); };
  openCard(checkout, false);
  click("nopay-checkout-direct-switch");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !checkout->homeDirect.value(); }, kCardWait));
  EXPECT_TRUE(waitGone("split-tunneling-chip"));
  EXPECT_EQ(textOf("nopay-checkout-direct-text"),
            app::tr("best_location_home_note_off", {{"country", "Russia"}}));
  shoot(kCardShots, "checkout_card_direct_off");
  // Tapping the note itself flips it back.
  click("nopay-checkout-direct-text");
  ASSERT_TRUE(QTest::qWaitFor([&] { return checkout->homeDirect.value(); }, kCardWait));
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
  const auto toggles = events("nopay_ru_direct_toggled");
  ASSERT_EQ(toggles.size(), 2u);
  EXPECT_EQ(toggles[0].value("place", ""), "checkout");
  // Searches the serialised event for the quoted code, so the check does not depend on which key
  // holds it.
  EXPECT_EQ(toggles[0].dump().find("\"RU\"") != std::string::npos, true) << toggles[0].dump();
  EXPECT_TRUE(waitShown("split-tunneling-chip"));
}

// The card leaves by setting the action and asking for a pop. Whoever opened it reads the action
// afterwards, so it has to be set by the time the pop has been counted.
TEST_F(NopayCheckoutPages, TheChangeLinkLeavesForAnotherLocation) {
  auto checkout =
      app::makeNopayCheckoutContext(checkoutPlanOf(false), &engine, false, false, false);
  openCard(checkout, false);
  click("nopay-checkout-change");
  ASSERT_TRUE(QTest::qWaitFor([&] { return pops == 1; }, kCardWait));
  EXPECT_EQ(checkout->action, app::NopayCheckoutAction::change);
}

TEST_F(NopayCheckoutPages, TheExitOnlyDialogOrdersTheExitOnlyWhenConfirmed) {
  auto checkout = app::makeNopayCheckoutContext(checkoutPlanOf(true), &engine, false, false, false);
  openCard(checkout, false);
  click("nopay-checkout-exit-only");
  // The visible confirm button stands for the open dialog: the same name is waited for here and
  // clicked at the end.
  ASSERT_TRUE(waitShown("nopay-checkout-exit-only-confirm"));
  EXPECT_EQ(textOf("nopay-dialog-title"), NopayCheckoutCard::tr4("only_one"));
  shoot(kCardShots, "checkout_card_exit_only_dialog");
  // Keeping both leaves the page open and the action unset.
  click("nopay-checkout-exit-only-keep");
  ASSERT_TRUE(waitGone("nopay-checkout-exit-only-confirm"));
  // Gives a late pop the chance to run; without this the two checks below could pass too early.
  QCoreApplication::processEvents();
  EXPECT_EQ(checkout->action, app::NopayCheckoutAction::none);
  EXPECT_EQ(pops, 0);
  // Dismissing counts as keeping both too.
  click("nopay-checkout-exit-only");
  ASSERT_TRUE(waitShown("nopay-checkout-exit-only-confirm"));
  // A point in the window's corner, outside the dialog, so the press dismisses it without touching
  // either button.
  QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, {4, 4});
  ASSERT_TRUE(waitGone("nopay-checkout-exit-only-confirm"));
  QCoreApplication::processEvents();
  EXPECT_EQ(checkout->action, app::NopayCheckoutAction::none);
  click("nopay-checkout-exit-only");
  ASSERT_TRUE(waitShown("nopay-checkout-exit-only-confirm"));
  click("nopay-checkout-exit-only-confirm");
  ASSERT_TRUE(QTest::qWaitFor([&] { return pops == 1; }, kCardWait));
  EXPECT_EQ(checkout->action, app::NopayCheckoutAction::exitOnly);
}

// Needs no window, as the choice is made when the context is built: on for a direct that is on,
// off for one that is off, and off when the plan has no direct at all.
TEST(NopayCheckoutContext, StartsWithThePlansDirectChoice) {
  fakes::ViewEngine engine;
  EXPECT_TRUE(app::makeNopayCheckoutContext(checkoutPlanOf(false, CarryoverDirect{"RU", true}),
                                            &engine, false, false, false)
                  ->homeDirect.value());
  EXPECT_FALSE(app::makeNopayCheckoutContext(checkoutPlanOf(false, CarryoverDirect{"RU", false}),
                                             &engine, false, false, false)
                   ->homeDirect.value());
  auto pair = app::makeNopayCheckoutContext(checkoutPlanOf(true), &engine, true, true, true);
  EXPECT_FALSE(pair->homeDirect.value());
  EXPECT_TRUE(pair->pair);
  EXPECT_TRUE(pair->hidePromo());
  EXPECT_FALSE(pair->subscribe());
  EXPECT_EQ(pair->action, app::NopayCheckoutAction::none);
  // Only a shared owner hands the card its context.
  app::NopayCheckoutContext loose;
  EXPECT_TRUE(loose.card(true).isEmpty());
}

// ---- After-payment page ------------------------------------------------------

TEST_F(NopayCheckoutPages, TheAfterPaymentPageSaysWhetherTheNewVpnIsConnected) {
  struct Case {
    const char* shot;
    bool switched;
    bool pair;
    bool direct;
    const char* state;
    QString text;
  } cases[] = {
      {"after_payment_switched", true, false, false, "switched",
       NopayCheckoutCard::tr4("yours_text")},
      {"after_payment_ready", false, true, true, "ready",
       NopayCheckoutCard::tr4("yours_text_ready") + " " +
           NopayCheckoutCard::tr4("yours_text_direct")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    // The cases share one engine and one counter. Without the reset the second case would find two
    // screen events where it expects one, and its wait for pops == 1 would succeed before the
    // button was pressed.
    engine.recorded.events.clear();
    pops = 0;
    const app::PageSpec spec = nopayYoursPage(engine, checkoutPlanOf(c.pair), c.switched, c.direct);
    open(spec.url.toLocalFile(), spec.properties);
    ASSERT_TRUE(waitShown("nopay-yours-page"));
    EXPECT_EQ(textOf("nopay-yours-title"), NopayCheckoutCard::tr4("yours_title"));
    EXPECT_EQ(textOf("nopay-yours-text"), c.text);
    EXPECT_EQ(propertyOf("nopay-yours-row", "title"), "Germany");
    EXPECT_EQ(propertyOf("nopay-yours-row", "serviceLabel"),
              c.pair ? npTr("row_entry", {{"city", "Moscow"}}) : QString());
    EXPECT_EQ(shown("split-tunneling-chip"), c.direct);
    const auto screens = events("nopay_screen_shown");
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].value("screen", ""), "A8");
    EXPECT_EQ(screens[0].value("state", ""), c.state);
    shoot(kCardShots, c.shot);
    click("nopay-yours-go", 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pops == 1; }, kCardWait));
    // The wait above ends at the first pop. Running the remaining events lets a second one arrive,
    // which would make the count 2 and fail the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(pops, 1) << "one press, one pop";
    view_.reset();
  }
}

// Unlike the card, this model is given no engine, so it has no tested exit to fall back on and
// leaves the title empty. The flag still works because it comes from the country code, lowercased
// from DE to de.
TEST(NopayYoursModel, APlanWithoutACountryNameShowsAnEmptyTitle) {
  NopayOrderPlan plan = checkoutPlanOf(true);
  plan.countryName.clear();
  plan.entryCityName.clear();
  const QVariantMap row = nopayYoursModel(plan, true, false).value("row").toMap();
  EXPECT_EQ(row.value("title").toString(), "");
  EXPECT_EQ(row.value("entry").toString(), "") << "a pair without an entry city has no detail line";
  EXPECT_EQ(row.value("flag").toString(), "de");
}

}  // namespace
}  // namespace tolvan::nopay
