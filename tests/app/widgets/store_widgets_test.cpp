// The store's components in a real offscreen window: the unavailable sheet
// in both modes, the trial notice, the store buttons and the store promo
// field in their states, with screenshots. A QML warning fails the test.

#include <QQmlContext>
#include <QQuickItem>
#include <QTest>

#include "app/localization/translations.h"
#include "app/services/my_purch.h"
#include "app/widgets/store/store_promo_field_state.h"
#include "app/widgets/store/store_trial_notice_state.h"
#include "app/widgets/store/store_unavailable_sheet_state.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/completer.h"
#include "tests/app/support/accessible_walk.h"
#include "platform/async/wait.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using Json = nlohmann::ordered_json;
using services::StoreOffer;
// In milliseconds. QTest::qWaitFor returns as soon as its condition holds, so a passing case does
// not pay for the length.
constexpr int kStoreEventWait = 30'000;  // only a fault waits this long

// The product id stays the monthly one whatever `period` says, so a case that needs another
// product sets the id itself, as the promo fixture's promoOffer port does.
StoreOffer offer(const QString& period, bool trial, std::optional<QString> next = std::nullopt) {
  StoreOffer o;
  o.details.id = "app.tolvanvpn.subscription.month";
  o.price = "4.99 USD";
  o.period = period;
  o.trial = trial;
  o.nextPrice = std::move(next);
  return o;
}

// Shows one part of the store test page in a window and replaces the app's outward calls with
// recorders: purchase events go to `events` and opened addresses to `opened`. A case builds the
// state its part needs, calls open(), then acts through clicks, keys or the state itself and
// checks both the items and the recorders. The replaced hooks are static and their lambdas capture
// the fixture, so TearDown has to put them back before the fixture is gone.
class StoreWidgetsTest : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::MyPurch::recordPurchase = [this](const services::StorePurchaseEvent& e) {
      events.push_back(e);
    };
    // The policy is static and the trial notice case replaces its `allowed` check, so each case
    // starts from a default one.
    services::MyPurch::trialPolicy = {};
    // The fake reports success without opening a browser, which lets the sheet carry on as if the
    // site had been opened.
    StoreUnavailableSheetState::openExternal = [this](QString url) -> async::Task<bool> {
      opened << url;
      co_return true;
    };
  }
  void TearDown() override {
    QmlViewFixture::TearDown();
    // The states are released after the base class's teardown, because the QML context was given
    // raw pointers to them and does not own them.
    promo_.reset();
    notice_.reset();
    services::MyPurch::recordPurchase = &services::recordStorePurchaseEvent;
    StoreUnavailableSheetState::openExternal = nullptr;
  }
  // `notice_` or `promo_` must be set before this call: their pointers are handed to the QML
  // context here, and a state made later would not reach the page. `only` names the part of the
  // page to show, and the cases for the sheet pass an empty name.
  void open(const char* only) {
    show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/store_widgets.qml")), {420, 760},
         [&](QQmlEngine& engine) {
           installWidgets(engine);
           engine.rootContext()->setContextProperty("storeNotice", notice_.get());
           engine.rootContext()->setContextProperty("storePromo", promo_.get());
         });
    root()->setProperty("only", only);
    settle();
  }
  // Delivers queued events, then renders a frame whose picture is thrown away. Grabbing the window
  // forces layout and drawing, so items read afterwards reflect the latest state.
  void settle() {
    QCoreApplication::processEvents();
    (void)view_->grabWindow();
  }
  void shot(const char* name) {
    settle();
    shoot(QStringLiteral(STORE_SCREENSHOT_DIR), name);
  }
  // The item is used without a null check, so call this only for a key known to be on the page;
  // visible() and enabled() accept a missing one.
  QString textOf(const QString& key) { return find(key)->property("text").toString(); }
  bool visible(const QString& key) {
    QQuickItem* item = find(key);
    return item && item->isVisible();
  }
  // The key may name a wrapper around the real button, so the search goes depth first from the
  // item itself to the first Qt Quick abstract button. A missing item, or one with no button
  // inside, also reads as false; where that difference matters, check visible() as well.
  bool enabled(const QString& key) {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (item->inherits("QQuickAbstractButton")) return item;
      for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = walk(child)) return found;
      return nullptr;
    };
    QQuickItem* item = find(key);
    QQuickItem* button = item ? walk(item) : nullptr;
    return button && button->isEnabled();
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  std::vector<services::StorePurchaseEvent> events;
  QStringList opened;
  std::unique_ptr<StoreTrialNoticeState> notice_;
  std::unique_ptr<StorePromoFieldState> promo_;
};

TEST_F(StoreWidgetsTest, TheUnavailableSheetInSiteMode) {
  open("");
  const QString site = storeSignInUrl("de");
  EXPECT_TRUE(site.endsWith("/de/sign-in")) << site.toStdString();
  // With a null pay-here callback the sheet shows the steps and the site button. The returned task
  // stays open while the sheet is up, so it is kept in `showing` and awaited only after the click;
  // waiting for it here would block the case.
  auto showing = showStoreUnavailableSheet(root(), {"Card", "SBP"}, nullptr, {}, "", site);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("store-unavailable-sheet") != nullptr; }, kStoreEventWait));
  settle();
  EXPECT_EQ(textOf("store-unavailable-title"), tr("store_unavailable_title", {{"store", "Google Play"}}));
  EXPECT_TRUE(visible("store-unavailable-step-3"));
  EXPECT_EQ(textOf("store-unavailable-caption"), tr("store_unavailable_methods"));
  EXPECT_TRUE(visible("store-unavailable-method-1"));
  EXPECT_TRUE(visible("store-unavailable-open-site"));
  EXPECT_FALSE(find("store-unavailable-pay-in-app"));
  shot("unavailable_sheet_site");
  click("store-unavailable-open-site");
  async::waitFor(std::move(showing));
  EXPECT_EQ(opened, QStringList{site});
  EXPECT_EQ(eventNames(),
            (std::vector<std::string>{"store_unavailable_shown", "store_unavailable_site_opened"}));
  EXPECT_EQ(events[0].reason, "open_site");
  EXPECT_EQ(events[0].productId, "") << "an empty product id is still recorded";
  EXPECT_EQ(events[1].detail, "Google Play");
}

// Two rounds on a fresh sheet: the card chip pays with the method "card", the general button pays
// with no method. Each round records a shown event and then a payment event, so the payments sit
// at indexes 1 and 3 of `events`.
TEST_F(StoreWidgetsTest, TheUnavailableSheetPaysHereWithAMethodOrWithout) {
  open("");
  std::vector<std::optional<QString>> paid;
  auto payHere = [&](std::optional<QString> method) -> async::Task<> {
    paid.push_back(method);
    co_return;
  };
  for (const char* key : {"store-unavailable-pay-card", "store-unavailable-pay-in-app"}) {
    auto showing = showStoreUnavailableSheet(root(), {}, payHere,
                                             {{"card", "Card"}, {"sbp", "SBP"}},
                                             "app.tolvanvpn.subscription.month", "https://x/");
    ASSERT_TRUE(QTest::qWaitFor([&] { return visible(key); }, kStoreEventWait)) << key;
    settle();
    EXPECT_FALSE(find("store-unavailable-step-1")) << "no steps in pay-here mode";
    EXPECT_EQ(textOf("store-unavailable-title"),
              tr("store_unavailable_inapp_title", {{"store", "Google Play"}}));
    // `paid` is still empty only in the first round, so the picture is taken once.
    if (paid.empty()) shot("unavailable_sheet_pay_here");
    click(key);
    async::waitFor(std::move(showing));
    // The end of the task does not by itself mean the item has left the window. Without this wait
    // the second round could find the first round's sheet and click on it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !find("store-unavailable-sheet"); }, kStoreEventWait));
  }
  EXPECT_EQ(paid, (std::vector<std::optional<QString>>{QString("card"), std::nullopt}));
  EXPECT_EQ(eventNames(),
            (std::vector<std::string>{"store_unavailable_shown", "store_unavailable_pay_in_app",
                                      "store_unavailable_shown", "store_unavailable_pay_in_app"}));
  EXPECT_EQ(events[0].reason, "pay_in_app");
  EXPECT_EQ(events[1].reason, "card");
  // A payment without a chosen method carries no reason at all, unlike the site sheet's product
  // id, which is recorded even when empty.
  EXPECT_FALSE(events[3].reason);
  EXPECT_TRUE(opened.isEmpty());
}

// The sheet paying here, from the keyboard alone: each method chip and
// button is a named Tab stop in reading order that wears the focus ring,
// and Esc closes the sheet with no payment.
TEST_F(StoreWidgetsTest, TheUnavailableSheetIsWalkedByTabAndClosedByEscape) {
  open("");
  int paid = 0;
  auto payHere = [&](std::optional<QString>) -> async::Task<> {
    ++paid;
    co_return;
  };
  auto showing = showStoreUnavailableSheet(root(), {}, payHere, {{"card", "Card"}, {"sbp", "SBP"}},
                                           "app.tolvanvpn.subscription.month", "https://x/");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return visible("store-unavailable-pay-card"); }, kStoreEventWait));
  settle();
  for (const std::string& unnamed : tolvan::testing::unnamedFocusableControls(*view_))
    ADD_FAILURE() << "unnamed: " << unnamed;
  const auto walk = tolvan::testing::keyboardWalk(*view_);
  // Two chips, the pay button and the close button.
  EXPECT_EQ(walk.stops.size(), 4u);
  for (const auto& stop : walk.stops) EXPECT_TRUE(stop.ring) << stop.name;
  for (const std::string& part : walk.unreached) ADD_FAILURE() << "Tab never reaches " << part;
  for (const std::string& step : tolvan::testing::readingOrderBreaks(walk.stops))
    ADD_FAILURE() << "out of reading order: " << step;
  EXPECT_TRUE(walk.stuck.empty() && walk.backwards.empty());
  // The sheet's task has to end on Esc too, or the wait on the next line would not return; `paid`
  // then shows that closing did not run the callback.
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  async::waitFor(std::move(showing));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !find("store-unavailable-sheet"); }, kStoreEventWait));
  EXPECT_EQ(paid, 0);
}

TEST_F(StoreWidgetsTest, TheTrialNoticeAndItsPeriodNames) {
  // P12M and P1Y share one label. A period with no name of its own, such as P2M, comes back as its
  // code, so the notice still has something to show.
  const std::pair<const char*, QString> labels[] = {
      {"P1M", tr("store_period_month")},  {"P3M", tr("store_period_3months")},
      {"P6M", tr("store_period_6months")}, {"P1Y", tr("store_period_year")},
      {"P12M", tr("store_period_year")},  {"P2M", "P2M"}};
  for (const auto& [period, label] : labels)
    EXPECT_EQ(StoreTrialNoticeState::periodLabel(period), label) << period;

  // Built before open(), which passes the pointer on to the page.
  notice_ = std::make_unique<StoreTrialNoticeState>(offer("P1M", true));
  open("notice");
  EXPECT_TRUE(visible("store-trial-title"));
  EXPECT_EQ(textOf("store-trial-price"),
            tr("store_trial_then", {{"price", "4.99 USD"}, {"period", tr("store_period_month")}}));
  EXPECT_EQ(textOf("store-trial-disclosure"), tr("store_renewal_disclosure"));
  shot("trial_notice_trial");

  // A trial the account may not start reads as a paid subscription.
  services::MyPurch::trialPolicy.allowed = [] { return false; };
  // The offer still says it has a trial; only the policy set above differs from the first half.
  // The title, price line and disclosure must therefore all follow the policy as well as the
  // offer.
  notice_ = std::make_unique<StoreTrialNoticeState>(offer("P1Y", true));
  open("notice");
  EXPECT_FALSE(visible("store-trial-title"));
  EXPECT_EQ(textOf("store-trial-price"),
            tr("store_recurring_price", {{"price", "4.99 USD"}, {"period", tr("store_period_year")}}));
  EXPECT_EQ(textOf("store-trial-disclosure"), tr("store_paid_renewal_disclosure"));
  shot("trial_notice_paid");
}

// Covers the minimum heights of 64 and 56, that each button reports its own tap, and that clearing
// `buttonsEnabled` on the test page disables both and draws the primary one at half opacity.
TEST_F(StoreWidgetsTest, TheStoreButtonsAreDisabledWithoutACallback) {
  open("buttons");
  EXPECT_GE(find("store-subscribe")->height(), 64);
  EXPECT_GE(find("store-subscribe-secondary")->height(), 56);
  shot("store_buttons");
  click("store-subscribe");
  click("store-subscribe-secondary");
  EXPECT_EQ(root()->property("taps").toStringList(), (QStringList{"primary", "secondary"}));
  root()->setProperty("buttonsEnabled", false);
  settle();
  EXPECT_FALSE(enabled("store-subscribe"));
  EXPECT_FALSE(enabled("store-subscribe-secondary"));
  EXPECT_DOUBLE_EQ(find("store-subscribe")->opacity(), 0.5);
  shot("store_buttons_disabled");
}

// Adds a promo field whose ports are all faked. What the field reports lands in `codes`, `offers`,
// `pending` and `picked`, and what it asks for in `asked` and `planAsks`. A case shapes the
// replies through `answer`, `plansAnswer`, `gate` and `revision`, which are read when a port is
// called and so can change between two applies.
class StorePromoFieldTest : public StoreWidgetsTest {
 protected:
  void make(std::optional<QString> note = std::nullopt, QString pricing = "7") {
    StorePromoFieldState::Props props;
    props.productId = "app.tolvanvpn.subscription.6months";
    props.pricingId = pricing;
    props.refusalNote = std::move(note);
    props.onCodeChanged = [this](const QString& c) { codes << c; };
    // An applied offer is logged by its fingerprint and a dropped one as an empty string, so the
    // last entry tells whether an offer stands.
    props.onOfferChanged = [this](const std::optional<StoreOffer>& o) {
      offers.push_back(o ? o->fingerprint() : QString());
    };
    props.onPendingChanged = [this](bool p) { pending.push_back(p); };
    props.onPlanPicked = [this](const Json& plan) { picked.push_back(plan); };
    StorePromoFieldState::Ports ports;
    ports.storePromo = [this](QString code, QString productId) {
      asked << code + "@" + productId;
      return promoAnswer();
    };
    ports.promoPlans = [this](QString code) -> async::Task<services::DataOrFailure<std::vector<Json>>> {
      planAsks << code;
      co_return services::DataOrFailure<std::vector<Json>>::success(plansAnswer);
    };
    ports.reloadCatalogue = []() -> async::Task<> { co_return; };
    // Plays a store that knows a single offer, "intro" on the plan "base", at 4.99 USD first and
    // 24.99 USD after. Any other pair gives none, which is how a case gets an offer the store
    // lacks.
    ports.promoOffer = [this](QString id, QString base, QString offerId) -> std::optional<StoreOffer> {
      if (base != "base" || offerId != "intro") return std::nullopt;
      auto o = offer("P6M", false, QString("24.99 USD"));
      o.details.id = id;
      o.offerId = offerId;
      return o;
    };
    // Reads the member at each call, so a case can change the account while a request is in
    // flight.
    ports.accountRevision = [this] { return revision; };
    promo_ = std::make_unique<StorePromoFieldState>(std::move(props), std::move(ports));
  }
  // With a gate set, the reply waits until the test completes it, and `answer` is read only after
  // that. A completed gate may stay in place, as later calls pass straight through it.
  async::Task<services::DataOrFailure<Json>> promoAnswer() {
    if (gate) co_await *gate;
    co_return answer;
  }
  void type(const QString& text) { promo_->edit(text); }

  // Names the one offer that the promoOffer port knows, so an apply succeeds unless a case changes
  // the reply.
  services::DataOrFailure<Json> answer =
      services::DataOrFailure<Json>::success(Json{{"base_plan_id", "base"}, {"offer_id", "intro"}});
  // The order matters: the items are numbered from zero, so "promo-plan-1" is the one-month,
  // one-time entry.
  std::vector<Json> plansAnswer{{{"months", 12}, {"mode", "subscription"}},
                                {{"months", 1}, {"mode", "one_time"}}};
  std::shared_ptr<async::Completer<>> gate;
  int revision = 1;
  QStringList codes, asked, planAsks;
  QStringList offers;
  std::vector<bool> pending;
  std::vector<Json> picked;
};

TEST_F(StorePromoFieldTest, ACodeUnlocksAStoreOffer) {
  make();
  open("promo");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !pending.empty(); }, kStoreEventWait)) << "the first frame";
  EXPECT_EQ(pending, std::vector<bool>{false});
  // The field trims the text and puts it in capitals before reporting or sending it, so " year25 "
  // becomes "YEAR25" in `codes` and in the request.
  type(" year25 ");
  EXPECT_EQ(codes, QStringList{"YEAR25"});
  EXPECT_TRUE(enabled("promo-apply"));
  // Set before the click, since promoAnswer() looks for the gate when it is called. The request
  // then hangs, which gives time to check the busy label and the disabled remove button.
  gate = async::Completer<>::create();
  click("promo-apply");
  settle();
  EXPECT_EQ(find("promo-apply")->property("label").toString(), tr("promo_checking"));
  EXPECT_TRUE(promo_->busy());
  EXPECT_FALSE(enabled("promo-remove"));
  shot("promo_busy");
  gate->complete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !promo_->busy(); }, kStoreEventWait));
  EXPECT_EQ(asked, QStringList{"YEAR25@app.tolvanvpn.subscription.6months"});
  ASSERT_TRUE(promo_->appliedOffer());
  EXPECT_EQ(promo_->appliedText(),
            tr("promo_store_price",
               {{"first", "4.99 USD"}, {"next", "24.99 USD"}, {"period", tr("store_period_6months")}}));
  EXPECT_FALSE(offers.back().isEmpty());
  EXPECT_EQ(pending.back(), false);
  shot("promo_applied");

  // Typing drops the applied offer.
  type("OTHER");
  EXPECT_FALSE(promo_->appliedOffer());
  EXPECT_TRUE(offers.back().isEmpty());

  // An answer without the offer's texts, or an offer the store lacks.
  answer = services::DataOrFailure<Json>::success(Json{{"base_plan_id", "base"}});
  // The reply has a plan but no offer id, so the field reports the code as unavailable. The next
  // reply is complete but names the offer "gone", which the store port does not return, and gives
  // the other message: the offer has changed. The code typed above stays in the field for both.
  promo_->apply();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !promo_->busy(); }, kStoreEventWait));
  EXPECT_EQ(promo_->error(), tr("promo_unavailable"));
  answer = services::DataOrFailure<Json>::success(
      Json{{"base_plan_id", "base"}, {"offer_id", "gone"}, {"product_id", "app.tolvanvpn.subscription.month"}});
  promo_->apply();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !promo_->busy(); }, kStoreEventWait));
  EXPECT_EQ(promo_->error(), tr("store_offer_changed"));
}

TEST_F(StorePromoFieldTest, ARefusalListsTheFittingPlansAndAPickHandsThePlanOver) {
  make();
  open("promo");
  type("year25");
  // The second argument is the refusal's code, and it is this code, not the text, that makes the
  // field look for fitting plans. The text is shown to the user as it came.
  answer = services::DataOrFailure<Json>::expected("This code is for another plan",
                                                   QString("promo_tariff_ineligible"));
  promo_->apply();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !promo_->busy(); }, kStoreEventWait));
  settle();
  EXPECT_EQ(planAsks, QStringList{"YEAR25"});
  EXPECT_EQ(textOf("promo-error"), "This code is for another plan");
  ASSERT_TRUE(visible("promo-plan-1"));
  shot("promo_plans");
  click("promo-plan-1");
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0], plansAnswer[1]);

  // Another refusal lists no plans.
  answer = services::DataOrFailure<Json>::expected("Expired", QString("promo_expired"));
  promo_->apply();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !promo_->busy(); }, kStoreEventWait));
  // Still the single search from the first refusal; the new one has also cleared the plans listed
  // before.
  EXPECT_EQ(planAsks.size(), 1);
  EXPECT_TRUE(promo_->plans().isEmpty());

  // A result after an account change is dropped.
  gate = async::Completer<>::create();
  answer = services::DataOrFailure<Json>::success(Json{{"base_plan_id", "base"}, {"offer_id", "intro"}});
  promo_->apply();
  // The change has to fall between apply() and the gate's completion: the request starts under
  // revision 1 and its reply arrives under revision 2. That reply would otherwise unlock the
  // offer, so a missing offer can only come from the revision check.
  revision = 2;
  gate->complete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !promo_->busy(); }, kStoreEventWait));
  EXPECT_FALSE(promo_->appliedOffer());
}

// The plan search is shown only when there is a note, a typed code and a pricing id; the case
// takes away the code first and the pricing id at the end. Apply stays disabled even with a code,
// and the search fills the plans without asking for the promo itself.
TEST_F(StorePromoFieldTest, ARefusalNoteDisablesApplyAndOffersThePlanSearch) {
  make(QString("Promo codes cannot be used for this purchase"));
  open("promo");
  EXPECT_FALSE(enabled("promo-apply"));
  EXPECT_FALSE(visible("promo-find-plan")) << "no code yet";
  type("year25");
  settle();
  EXPECT_FALSE(enabled("promo-apply"));
  ASSERT_TRUE(visible("promo-find-plan"));
  EXPECT_TRUE(visible("promo-refusal-note"));
  shot("promo_refusal_note");
  click("promo-find-plan");
  ASSERT_TRUE(QTest::qWaitFor([&] { return promo_->plans().size() == 2; }, kStoreEventWait));
  // The label joins the length, with "month" in the singular for 1, and the kind of payment: a
  // subscription reads as renewing, a one-time plan as a single purchase.
  EXPECT_EQ(promo_->plans()[0].toMap()["label"], "12 months · " + tr("auto_renewal"));
  EXPECT_EQ(promo_->plans()[1].toMap()["label"], "1 month · " + tr("one_time_purchase"));
  EXPECT_TRUE(asked.isEmpty()) << "apply is never offered";
  // Removing the code reports an empty one to the page and clears the found plans with it.
  promo_->remove();
  EXPECT_EQ(codes.back(), "");
  EXPECT_TRUE(promo_->plans().isEmpty());

  make(QString("note"), "");
  EXPECT_FALSE(promo_->findPlanShown()) << "no pricing id, no plan search";
  // An unknown period gives an empty name here, whereas the trial notice's periodLabel() falls
  // back to the code.
  EXPECT_EQ(StorePromoFieldState::periodName("P2W"), "");
  EXPECT_EQ(StorePromoFieldState::periodName("P12M"), tr("store_period_year"));
}

}  // namespace
}  // namespace tolvan::app
