// The checkout's screens in an offscreen window, each state saved as a
// screenshot: the recovery view over the testbed's unpaid orders, the
// trial's welcome (also where only crypto pays), the trial-activated page,
// the invitation sheet, the invitation banner, the invitation's plan picker
// and a notice sheet.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QJSEngine>
#include <QQmlComponent>
#include <QTemporaryDir>

#include "app/features/checkout/checkout_window.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/services/outbound_links.h"
#include "app/widgets/notice_impression.h"
#include "app/widgets/referral/invite_friend_sheet_state.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using Json = nlohmann::ordered_json;
// Loads the checkout's QML pages one at a time against a testbed backend, brings each into a
// state, checks what its named items show and saves a screenshot. A test usually patches the
// backend's account first, opens the page through the fixture, then sets root properties or
// clicks, and waits where the page has to hear from the backend or lay itself out. Checks read
// items by object name, so a renamed item in QML breaks them. Expected texts mostly come from the
// same translation call the app uses, so rewording a translation doesn't fail a test. The patched
// account, the signed-in session and the current view are shared by the steps of a test, which
// makes their order matter.
const QString kCheckoutShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/checkout");

// Ties the view fixture to a signed-in app session on the testbed. Tests reach the page through
// `root()` and find items by name, and a second `open` in the same test moves `root()` on to the
// new page, so item pointers shouldn't be kept across it.
class CheckoutScreens : public tolvan::testing::QmlViewFixture {
 protected:
  // Translations are awaited first, because the tests compare page texts with `tr()` and need
  // English loaded before a page is built. The override is created before the sign-in, so the
  // session is signed in with the testbed's address already in force.
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    api_.emplace(QStringList{backend_.base() + "/api"},
                 tolvan::testing::ApiBaseOverride::memorySessions(dir_.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_.session());
  }
  // Reverse order of the setup: the base class finishes with the view while the API override still
  // stands, and only then is the override dropped.
  void TearDown() override {
    QmlViewFixture::TearDown();
    api_.reset();
  }
  // `navigator`: with a navigator that counts the pages popped.
  void open(const QString& page, const QVariantMap& properties = {}, bool navigator = false) {
    // The name becomes a resource path, so "NoticeSheet" loads qrc:/Tolvan/Pages/NoticeSheet.qml.
    // The callback prepares the engine: the pages' module is installed, and the navigator is added
    // as a context property when asked for.
    show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/") + page + ".qml"), {400, 720},
         [this, navigator](QQmlEngine& engine) {
           installPages(engine);
           if (!navigator) return;
           // The stub is compiled from inline QML with an empty URL, as it has no file. `create()`
           // hands ownership to the caller and a context property doesn't take it, so `navigator_`
           // must keep the object alive while the page can call `pop()`.
           QQmlComponent stub(&engine);
           stub.setData("import QtQml\nQtObject { property int pops: 0; function pop() { pops++ } }",
                        QUrl());
           navigator_.reset(stub.create());
           engine.rootContext()->setContextProperty("navigator", navigator_.get());
         });
    // Properties are set on the finished root, so the page first exists with its defaults and its
    // bindings then follow. The map iterates in key order, not in the order a test lists them; a
    // property that must come last is set by the test after `open`, as with `packageId`.
    for (auto it = properties.begin(); it != properties.end(); ++it)
      root()->setProperty(it.key().toUtf8(), it.value());
  }
  // A missing item and an item with an empty text both give an empty string. Where the difference
  // matters, check the item with `find` or `visible` as well.
  QString text(const QString& name) {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QString();
  }
  // Whether any item of that name shows: the page's hidden trial checkout
  // repeats the method tiles' names.
  bool visible(const QString& name) {
    // The quick path takes the one item `find` returns; if that one is hidden, the whole visual
    // tree is searched for another of the same name. `isVisible()` also takes hidden parents into
    // account. An absent item counts as not visible, so a negative check holds for both cases.
    QQuickItem* item = find(name);
    if (item && item->isVisible()) return true;
    std::function<bool(QQuickItem*)> shows = [&](QQuickItem* at) {
      if (at->objectName() == name && at->isVisible()) return true;
      const auto children = at->childItems();
      return std::any_of(children.begin(), children.end(), shows);
    };
    return shows(root());
  }

  tolvan::testing::TestbedBackend backend_;
  // Null unless the page was opened with a navigator; `pops` on it tells how often the page went
  // back.
  std::unique_ptr<QObject> navigator_;
  QTemporaryDir dir_;
  // Optional because it can only be built in `SetUp`, from the backend's address and the temporary
  // directory. Declared last, it would also be destroyed before both of them.
  std::optional<tolvan::testing::ApiBaseOverride> api_;
};

TEST_F(CheckoutScreens, TheRecoveryViewListsTheUnpaidOrdersToPay) {
  // The invoice id becomes part of the pay button's name: "4711" is awaited as
  // checkout-recovery-pay-4711.
  backend_.patchAccount({{"pending_orders", Json::array({Json{{"invoice_id", "4711"},
                                                              {"location", "Oslo"},
                                                              {"amount", "9.99"},
                                                              {"currency", "EUR"}}})}});
  open("CheckoutRecoveryView");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return find("checkout-recovery-pay-4711") != nullptr; }, 10000));
  EXPECT_EQ(text("checkout-recovery-hint"), tr("checkout_recovery_hint"));
  shoot(kCheckoutShots, "recovery_orders");

  // The account is emptied and the property changed before the click, so the refresh already meets
  // the new state and the view ends on its empty text with the way back.
  backend_.patchAccount({{"pending_orders", Json::array()}});
  root()->setProperty("expectOrder", false);
  click("checkout-recovery-refresh");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("checkout-recovery-back"); }, 10000));
  EXPECT_EQ(text("checkout-recovery-empty"), tr("checkout_recovery_none"));
  shoot(kCheckoutShots, "recovery_none");
}

TEST_F(CheckoutScreens, TheTrialWelcomeAndItsCryptoOnlyForm) {
  // The terms and the cancel text are passed as finished sentences; the banner gets them already
  // translated, with price, period and date filled in.
  const QVariantMap offer{
      {"days", 7},
      {"price", "4.99 USD"},
      {"firstCharge", "2027-01-20"},
      {"months", 1},
      {"cryptoOnly", false},
      {"terms",
       tr("trial_terms_then_gateway",
          {{"price", "4.99 USD"}, {"period", tr("store_period_month")}, {"date", "2027-01-20"}})},
      {"cancelText", tr("trial_welcome_cancel_gateway", {{"date", "2027-01-20"}})}};
  open("TrialWelcomeBanner", {{"offer", offer}});
  EXPECT_TRUE(visible("trial-offer-buy-once"));
  EXPECT_EQ(find("trial-offer-primary")->property("label").toString(), tr("store_try_free"));
  shoot(kCheckoutShots, "trial_welcome");
  // The changed copy is set as a whole, since QML only notices a new value of `offer`, not a
  // change inside a map held in C++. The bindings update within `setProperty`, so the checks
  // follow without waiting.
  QVariantMap crypto = offer;
  crypto["cryptoOnly"] = true;
  root()->setProperty("offer", crypto);
  EXPECT_FALSE(visible("trial-offer-buy-once"));
  EXPECT_TRUE(visible("crypto-only-note"));
  EXPECT_EQ(find("trial-offer-primary")->property("label").toString(), tr("crypto_only_pay_once"));
  shoot(kCheckoutShots, "trial_welcome_crypto_only");
}

TEST_F(CheckoutScreens, TheTrialActivatedPageManagesTheSubscriptionInTheBrowser) {
  std::vector<QString> opened;
  // `auto` copies the current opener, which is put back at the end. The replacement records the
  // address and reports success, so no browser starts; it refers to the local `opened` and must
  // not outlive this test.
  auto saved = urlOpener();
  urlOpener() = [&](const QUrl& url) {
    opened.push_back(url.toString());
    return true;
  };
  auto savedBase = siteBaseResolver();
  // A fixed base replaces the lookup of the site's address. The lambda captures nothing, so the
  // coroutine holds no reference that could dangle after the call.
  siteBaseResolver() = []() -> async::Task<QString> {
    co_return QStringLiteral("https://tolvanvpn.com");
  };
  open("TrialActivatedPage",
       {{"offer", QVariantMap{{"months", 1}, {"price", "4.99"}, {"firstCharge", "2027-01-20"}}}},
       true);
  EXPECT_EQ(text("trialActivatedCancel"),
            tr("trial_welcome_cancel_gateway", {{"date", "2027-01-20"}}));
  shoot(kCheckoutShots, "trial_activated");
  // The trial has started: the main button offers none and leads back.
  const QString start = find("trial-activated-start")->property("label").toString();
  EXPECT_FALSE(start.contains("trial", Qt::CaseInsensitive)) << start.toStdString();
  click("trial-activated-start");
  EXPECT_EQ(navigator_->property("pops").toInt(), 1);
  click("trial-activated-manage");
  // The address is resolved in a coroutine before the opener is called, so the click's effect may
  // come later. The size check then makes sure one tap opened one page, and only the end of the
  // address is compared, leaving the base and what follows it free.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 5000));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].endsWith("/account-page/active-services")) << opened[0].toStdString();
  urlOpener() = saved;
  siteBaseResolver() = savedBase;
}

// The picker's plans: personal chosen with a promo price, shared on offer,
// the choice not available, free soon but available.
QVariantList pickerOptions() {
  // Keys are left out on purpose: shared has no promo price and free has no price at all. The
  // choice carries both prices while unavailable, which lets the tests tell the tile's price
  // ($2.99) from the summary's ($2.39).
  return {
      QVariantMap{{"tariff", "personal"},
                  {"price", "$4.99"},
                  {"promoPrice", "$3.99"},
                  {"available", true},
                  {"soon", false}},
      QVariantMap{{"tariff", "shared"}, {"price", "$2.99"}, {"available", true}, {"soon", false}},
      QVariantMap{{"tariff", "choice"},
                  {"price", "$2.99"},
                  {"promoPrice", "$2.39"},
                  {"available", false},
                  {"soon", false}},
      QVariantMap{{"tariff", "free"}, {"available", true}, {"soon", true}}};
}

TEST_F(CheckoutScreens, TheInvitePlanPickerLaysOutItsTilesAndSelectsOnlyWhatCanBeHad) {
  struct Layout {
    int width;
    double tileWidth;
    double sharedX, sharedY;  // the second tile
  };
  // The two widths sit on either side of the switch from two columns to four, with gaps of 8. At
  // 599 there is one gap: (599 - 8) / 2 = 295.5 wide, the second tile at 303.5. At 600 there are
  // three: (600 - 24) / 4 = 144 wide, the second tile at 152.
  for (const Layout& c : {Layout{599, (599 - 8) / 2.0, (599 - 8) / 2.0 + 8, 0},
                          Layout{600, (600 - 24) / 4.0, (600 - 24) / 4.0 + 8, 0}}) {
    // Calls `show` directly because `open` fixes the width at 400. Each round builds a new view,
    // so the tiles are looked up again.
    show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/InviteTariffPicker.qml")), {c.width, 720},
         [](QQmlEngine& engine) { installPages(engine); });
    root()->setProperty("options", pickerOptions());
    QQuickItem* personal = find("invite-tariff-personal");
    QQuickItem* shared = find("invite-tariff-shared");
    QQuickItem* free = find("invite-tariff-free");
    ASSERT_TRUE(personal && shared && free) << c.width;
    // The row is laid out on the next frame.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shared->x() > personal->x(); }, 5000)) << c.width;
    EXPECT_DOUBLE_EQ(personal->width(), c.tileWidth) << c.width;
    // The height also sets the second row's place: 118 plus the gap of 8 gives the offset of 126
    // expected below for the fourth tile.
    EXPECT_DOUBLE_EQ(personal->height(), 118);
    EXPECT_DOUBLE_EQ(shared->x() - personal->x(), c.sharedX) << c.width;
    // Two a row puts the fourth tile on the second row; four a row, beside the rest.
    EXPECT_DOUBLE_EQ(free->y() - personal->y(), c.width < 600 ? 126 : 0) << c.width;
    shoot(kCheckoutShots, QString("invite_tariff_picker_%1").arg(c.width));
  }

  // Each tap the picker passes on is recorded.
  QJSEngine& js = *view_->engine();
  // The function keeps its calls in a property of its own, so the C++ side can read them back from
  // the same value it handed to the page. It is made in the engine of the view shown last, the 600
  // wide one, because a JS value belongs to its engine.
  QJSValue recorder = js.evaluate(
      "(function() { const f = function(tariff) { f.calls.push(tariff) };"
      " f.calls = []; return f })()");
  root()->setProperty("onSelect", QVariant::fromValue(recorder));
  struct Tap {
    const char* tariff;
    bool busy;
  };
  // The chosen one, an available one, one not available, one while a save runs, one after.
  for (const Tap& tap : {Tap{"personal", false}, Tap{"shared", false}, Tap{"choice", false},
                         Tap{"free", true}, Tap{"free", false}}) {
    // `busy` is set anew before each tap. Of the five taps, the chosen plan, the unavailable one
    // and the one during a save are swallowed, which leaves shared and then free.
    root()->setProperty("busy", tap.busy);
    click(QString("invite-tariff-") + tap.tariff);
  }
  // Gives a late call time to arrive before the list is read; without it an unwanted call could go
  // unnoticed.
  QTest::qWait(50);
  const QJSValue calls = recorder.property("calls");
  QStringList got;
  for (quint32 i = 0; i < calls.property("length").toUInt(); ++i)
    got << calls.property(i).toString();
  EXPECT_EQ(got, QStringList({"shared", "free"}));
}

TEST_F(CheckoutScreens, TheInvitePlanPickerShowsPricesBadgesAndTheSummaryOfTheChosenPlan) {
  open("InviteTariffPicker", {{"options", pickerOptions()}, {"percent", 20}});
  // Prices: the promo price only where the plan can be had; the choice "from".
  EXPECT_EQ(text("invite-tariff-price-personal"), "$3.99");
  EXPECT_EQ(text("invite-tariff-price-shared"), "$2.99");
  EXPECT_EQ(text("invite-tariff-price-choice"), tr("invite_tariff_from") + " $2.99");
  EXPECT_EQ(text("invite-free-no-payment"), tr("free_no_payment"));
  EXPECT_EQ(text("invite-tariff-badge-personal"), QString::fromUtf8("\u2713"));
  EXPECT_EQ(text("invite-tariff-badge-shared"), "");
  EXPECT_EQ(text("invite-tariff-badge-choice"), tr("invite_tariff_unavailable"));
  EXPECT_EQ(text("invite-tariff-badge-free"), tr("invite_tariff_soon"));
  shoot(kCheckoutShots, "invite_tariff_picker");

  struct Summary {
    const char* selected;
    QVariantMap option;  // replaces the options when not empty
    const char* key;
    QString tariff, price;
  };
  // These single options lack a promo price, and free lacks a price too, which is what leads the
  // summary to its plain and its priceless wording.
  const QVariantMap choiceOnly{{"tariff", "choice"}, {"price", "$2.99"}, {"available", true}};
  const QVariantMap freeOnly{{"tariff", "free"}, {"available", true}};
  for (const Summary& c :
       {Summary{"personal", {}, "invite_tariff_sum_promo", "PERSONAL", "$3.99"},
        Summary{"shared", {}, "invite_tariff_sum", "SHARED", "$2.99"},
        // Not available, yet summed up with its promo price.
        Summary{"choice", {}, "invite_tariff_sum_choice_promo", "PERSONAL / SHARED", "$2.39"},
        Summary{"choice", choiceOnly, "invite_tariff_sum_choice", "PERSONAL / SHARED", "$2.99"},
        Summary{"free", freeOnly, "invite_tariff_sum_noprice", "FREE", ""}}) {
    // Options are set before the selection, so the selected plan can be found in the new list. The
    // last case leaves only free among the options, and the final check for a missing plan relies
    // on that.
    root()->setProperty("options", c.option.isEmpty() ? pickerOptions() : QVariantList{c.option});
    root()->setProperty("selected", c.selected);
    EXPECT_TRUE(visible("invite-tariff-summary")) << c.key;
    EXPECT_EQ(text("invite-tariff-summary"),
              tr(c.key, {{"tariff", c.tariff}, {"price", c.price}, {"percent", "20"}}))
        << c.key;
  }
  // A chosen plan that is not among the options sums up nothing.
  root()->setProperty("selected", "shared");
  EXPECT_FALSE(visible("invite-tariff-summary"));
}

TEST_F(CheckoutScreens, TheInviteSheetBannerAndANoticeSheet) {
  // Rates are in basis points: 1000 is the 10 percent expected in the body text. The 15 percent
  // there comes from the invitee's promo, a separate figure.
  const nlohmann::json friendSummary = {
      {"code", "FRIEND1"}, {"link", "https://tolvanvpn.com/r/FRIEND1"}, {"rate_bps", 1000},
      {"tiers", {{{"level", 1}, {"min_count", 0}, {"rate_bps", 1000}}, {{"level", 2}, {"min_count", 5}, {"rate_bps", 1500}}}},
      {"invitee_promo", {{"enabled", true}, {"code", "FRIEND1"}, {"percent", 15}, {"available", true}}}};
  // The sheet only gets a pointer to this local object, so it has to live as long as the page that
  // shows it. The parsed summary is dereferenced straight away, so the JSON must stay valid for
  // the parser.
  InviteFriendSheetState invite(*models::ReferralSummary::fromJson(friendSummary), {});
  // The explicit `QObject*` type lets the value reach QML as an object rather than as an unknown
  // pointer type.
  open("InviteFriendSheet", {{"model", QVariant::fromValue<QObject*>(&invite)}});
  EXPECT_EQ(text("invite-friend-link"), "tolvanvpn.com/r/FRIEND1");
  EXPECT_EQ(text("invite-friend-body"),
            tr("invite_after_payment_body_promo", {{"percent", "15"}, {"rate", "10"}}));
  EXPECT_TRUE(visible("invite-friend-tiers"));
  shoot(kCheckoutShots, "invite_sheet");
  open("InviteOfferBanner",
       {{"offer", QVariantMap{{"plan", "choice"}, {"code", "FRIEND1"}, {"percent", 15}}}});
  EXPECT_EQ(text("invite-offer-plan"), "PERSONAL / SHARED");
  EXPECT_EQ(text("inviteOfferDetail"), tr("invite_offer_discount", {{"percent", 15}}));
  // The impression is a helper object inside the banner, not a named item, so it is found by its
  // type. It reports after the banner has been on screen, hence the wait.
  auto* impression = root()->findChild<NoticeImpression*>();
  ASSERT_NE(impression, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return impression->reported(); }, 5000))
      << "the banner on screen counts as seen";
  shoot(kCheckoutShots, "invite_banner");
  open("NoticeSheet",
       {{"title", "Your order is waiting"},
        {"body", "Finish paying your order to get your server."},
        {"kind", "reminder"},
        {"actions", QVariantList{QVariantMap{
                        {"label", tr("pending_order_button_price", {{"price", "4.99 USD"}})},
                        {"key", "notice-action-order"}}}}});
  EXPECT_TRUE(QTest::qWaitFor([&] { return visible("notice-action-order"); }, 5000));
  shoot(kCheckoutShots, "notice_sheet");
}

TEST_F(CheckoutScreens, TheSubscriptionPageShowsTheLocationsPlansAndMethods) {
  backend_.patchAccount({{"shop", Json::object()}});
  open("SubscriptionPage",
       {{"groupId", "7"}, {"cityId", "fra"}, {"selectedLocationLabel", "Germany · Frankfurt"}});
  root()->setProperty("packageId", "p7");  // the page starts once it knows its package
  // Waits for a plan and a payment method together, so the screenshot doesn't catch a half-filled
  // form; the other plans are then checked without waiting.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return visible("web-plan-de-12m") && visible("web-method-payssion_sbp_ru"); }, 30000));
  for (const char* plan : {"web-plan-de-1m", "web-plan-de-3m", "web-plan-de-6m"})
    EXPECT_TRUE(visible(plan)) << plan;
  EXPECT_TRUE(visible("web-pay"));
  shoot(kCheckoutShots, "subscription_plans");
  backend_.patchAccount({{"shop", nullptr}});
}

// An unpaid order continued from the change-location page: its card stands
// on top of the form with its places and split lines.
TEST_F(CheckoutScreens, TheSubscriptionPageShowsTheContinuedOrdersCard) {
  backend_.patchAccount({{"shop", Json::object()}});
  // The order's data comes in as page properties, not from the backend's account, which is patched
  // here for the shop alone.
  open("SubscriptionPage",
       {{"groupId", "7"},
        {"cityId", "fra"},
        {"selectedLocationLabel", "Germany · Frankfurt"},
        {"pendingInvoiceId", "INV-42"},
        {"pendingSplitLines", QStringList{"Russia goes direct"}},
        {"pendingLocations",
         QVariantList{QVariantMap{{"flag", "de"}, {"label", "Germany · Frankfurt"}}}}});
  root()->setProperty("packageId", "p7");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return visible("web-plan-de-12m") && visible("pending-order-card"); }, 30000));
  EXPECT_TRUE(visible("pending-order-change"));
  EXPECT_FALSE(visible("pending-payment-recovery-note"));
  shoot(kCheckoutShots, "subscription_pending_order");
  backend_.patchAccount({{"shop", nullptr}});
}

// A package the catalogue does not hold: the order goes to the website.
TEST_F(CheckoutScreens, TheSubscriptionPageHandsAnUnknownPackageToTheWebsite) {
  backend_.patchAccount({{"shop", Json::object()}});
  open("SubscriptionPage",
       {{"groupId", "7"}, {"cityId", "fra"}, {"selectedLocationLabel", "Germany · Frankfurt"}});
  // Group and city are the same as in the plan tests; only the package id differs, so it alone
  // decides between the form and the website button.
  root()->setProperty("packageId", "p404");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("open-website"); }, 30000));
  EXPECT_TRUE(visible("website-privacy"));
  EXPECT_FALSE(visible("web-pay"));
  shoot(kCheckoutShots, "subscription_website");
  backend_.patchAccount({{"shop", nullptr}});
}

// A paid order's moment of success, and an order refused for a code another
// unpaid order holds, as the page shows them.
TEST_F(CheckoutScreens, TheSubscriptionPagesSuccessAndItsHeldCodeNotice) {
  // A fatal assertion inside a lambda only leaves the lambda. The callers wrap it in
  // `ASSERT_NO_FATAL_FAILURE` so that the test stops too, instead of clicking on a page that never
  // loaded.
  const auto openGermany = [&] {
    open("SubscriptionPage",
         {{"groupId", "7"}, {"cityId", "fra"}, {"selectedLocationLabel", "Germany · Frankfurt"}});
    root()->setProperty("packageId", "p7");
    ASSERT_TRUE(QTest::qWaitFor([&] { return visible("web-pay"); }, 30000));
  };
  backend_.patchAccount({{"shop", Json::object()}, {"orders_paid", true}});
  ASSERT_NO_FATAL_FAILURE(openGermany());
  click("web-pay");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("purchase-success"); }, 30000));
  shoot(kCheckoutShots, "subscription_success");
  click("purchase-success");
  EXPECT_FALSE(visible("purchase-success")) << "a tap closes it";

  // Both keys change in one patch before the page is opened again, so the next order is neither
  // paid nor accepted.
  backend_.patchAccount({{"orders_paid", false}, {"order_refusals", Json::array({"promo_block"})}});
  ASSERT_NO_FATAL_FAILURE(openGermany());
  click("web-plan-de-3m");  // another cart: the paid one's key would answer the paid order
  click("web-pay");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("web-promo-block"); }, 30000));
  EXPECT_FALSE(visible("web-message")) << "the block notice stands in for the message";
  shoot(kCheckoutShots, "subscription_held_code");
  // Clears the refusal along with the shop; `orders_paid` was already set back to false for the
  // second half.
  backend_.patchAccount({{"shop", nullptr}, {"order_refusals", Json::array()}});
}

}  // namespace
}  // namespace tolvan::app
