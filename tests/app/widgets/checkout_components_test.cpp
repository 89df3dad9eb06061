// The checkout's components in a real offscreen window against the testbed
// backend: the shared-capacity sheet in each phase, polled on a clock the
// test moves, and the capacity hint. A QML warning fails the test.

#include <QQmlContext>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <map>

#include "tests/app/services/support/recorded_events.h"
#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/models/promo_block_text.h"
#include "app/services/app_action_events.h"
#include "app/widgets/checkout/checkout_recovery_dialogs.h"
#include "app/widgets/checkout/checkout_total_rows.h"
#include "app/widgets/checkout/promo_block_notice_state.h"
#include "app/widgets/checkout/shared_capacity_sheet_state.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"
#include "tests/app/widgets/manual_checkout_clock.h"

namespace tolvan::app {
namespace {

using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;
using Ms = CheckoutClock::Ms;
using tolvan::testing::ManualClock;
constexpr int kEventWait = 30'000;  // only a fault waits this long

// One testbed backend serves the whole suite, while the API override, the clock and the sheet
// state belong to a single test. The QML page reaches the state through a raw pointer, so a state
// has to outlive the view that shows it; open() and TearDown() are both ordered around that.
class CheckoutComponentsTest : public tolvan::testing::QmlViewFixture {
 protected:
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // The translations come first because the expected strings are built with tr and trPlural. The
  // log and the faults live in the shared backend and are emptied here, so heard() does not count
  // the requests of an earlier test. The new clock starts without timers left by another test.
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    api_.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir_.path()));
    backend_->clearLog();
    backend_->clearFaults();
    ApiBaseOverride::signIn(backend_->session());
    clock_ = std::make_shared<ManualClock>();
  }
  void TearDown() override {
    // The base class goes first, since its view still refers to state_. The state is dropped next,
    // while the API override it ran under is still in place.
    QmlViewFixture::TearDown();
    state_.reset();
    api_.reset();
  }

  // Opens the sheet of `answer` (an order's refusal body) over the host page.
  void open(const Json& refusal, bool canTakeFewer = true, const QString& hintPricing = {}) {
    // An ASSERT_ in a helper returns from the helper alone, and the test body goes on after it.
    auto answer = models::SharedCapacityAnswer::fromResponse(refusal);
    ASSERT_TRUE(answer);
    // The new state waits in a local variable because the current view may still be showing the
    // one in state_. The first two ports stay empty; only the clock is replaced, by the one the
    // test moves.
    auto next = std::make_unique<SharedCapacitySheetState>(
        *answer, canTakeFewer, SharedCapacitySheetState::Ports{{}, {}, clock_});
    show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/checkout_capacity.qml")), {420, 760},
         [&](QQmlEngine& engine) {
           installWidgets(engine);
           // A context property does not take ownership of the object. The page reads the state
           // under this name, so renaming it here means renaming it in the QML too.
           engine.rootContext()->setContextProperty("capacityState", next.get());
           engine.rootContext()->setContextProperty("hintPricing", hintPricing);
         });
    state_ = std::move(next);  // the old view, which showed the old state, is gone
  }
  // A refusal that starts the sheet in its waiting phase with no seat free now, three at most and
  // ten minutes to wait. The id ends up in the path that is polled, as in
  // /shared-vpn/capacity-requests/31; an id of 0 counts as no request at all.
  static Json preparing(int id) {
    return {{"error_code", "shared_capacity_preparing"},
            {"capacity", {{"available_now", 0}, {"max_available", 3}, {"eta_minutes", 10}}},
            {"capacity_request", {{"id", id}, {"state", "waiting"}, {"eta_minutes", 10}}}};
  }
  // Counts exact matches in the backend's log. The log holds real paths with the id filled in,
  // whereas fault() is given the route with {id} as a pattern, so the two spellings must not be
  // swapped.
  static int heard(const std::string& method, const std::string& path) {
    int n = 0;
    // The comparison adds 1 for an entry that matches both fields and 0 for the others.
    for (const auto& e : backend_->log()) n += e["method"] == method && e["path"] == path;
    return n;
  }
  void shot(const char* name) { shoot(QStringLiteral(CHECKOUT_SCREENSHOT_DIR), name); }
  // Each phase has its own object name, so "ready" is looked up as shared-capacity-ready. The wait
  // lets real events and network answers through but leaves the manual clock where it is, so no
  // poll or closing timer comes due during it.
  bool sheetShown(const char* phase) {
    return QTest::qWaitFor([&] { return find(QString("shared-capacity-") + phase) != nullptr; },
                           kEventWait);
  }
  // Tries both ways to dismiss a sheet: a click in the window's corner, outside the surface, and
  // then Escape. A sheet that waits has to survive both; for a dismissible one either is enough.
  void tapOutside() {
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QTest::keyClick(view_.get(), Qt::Key_Escape);
  }

  // Declared before api_, which is given its path, so the directory is removed only after the
  // override is gone.
  QTemporaryDir dir_;
  // Optional because it needs the backend's address and can be built only in SetUp().
  std::optional<ApiBaseOverride> api_;
  // The same clock is handed to the state through its ports, so advancing it here fires the
  // state's timers without real waiting.
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<SharedCapacitySheetState> state_;
  // Static because gtest creates a new fixture object for each test, while the backend is started
  // once in SetUpTestSuite().
  static inline TestbedBackend* backend_ = nullptr;
};

// Follows one request on the manual clock: the first poll is due at 15,000 ms, the ticks at 30,000
// and 45,000 ms find it unanswered and are skipped, and the tick at 60,000 ms sends the second,
// which reports ready. The sheet then closes itself after 1,600 ms.
TEST_F(CheckoutComponentsTest, APreparingRequestIsPolledOneAtATimeUntilReadyThenRetries) {
  // The first poll still finds the request waiting and the second finds it ready. The 25 minutes
  // differ from the 10 in the refusal, so a change of eta() proves that a poll's answer has
  // arrived.
  backend_->patchAccount(
      {{"shared_capacity_requests",
        {{"31", {{"waiting_polls", 1}, {"outcome", "ready"}, {"eta_minutes", 25}}}}}});
  open(preparing(31));
  ASSERT_TRUE(sheetShown("preparing"));
  // Before any poll the text uses the 10 minutes of the refusal.
  EXPECT_EQ(find("shared-capacity-body")->property("text").toString(),
            trPlural("shared_capacity_preparing_text_n", 10));
  shot("capacity_sheet_preparing");
  tapOutside();
  EXPECT_TRUE(find("shared-capacity-preparing")) << "a waiting sheet stays";
  EXPECT_FALSE(state_->finished());

  // The first poll answers late: the ticks meanwhile send nothing.
  backend_->fault(
      {{"route", "GET /shared-vpn/capacity-requests/{id}"}, {"mode", "stall"}, {"delay_ms", 3000}});
  // Stops one millisecond short of the interval: opening the sheet must not poll at once, and the
  // first poll must not come early.
  clock_->advance(Ms(14'999));
  EXPECT_EQ(heard("GET", "/shared-vpn/capacity-requests/31"), 0);
  clock_->advance(Ms(1));
  // The request has to be in the log before the clock moves on. The next two ticks take no real
  // time, so they fall inside the 3,000 ms the answer is held back.
  ASSERT_TRUE(QTest::qWaitFor([] { return heard("GET", "/shared-vpn/capacity-requests/31") == 1; },
                              kEventWait));
  // Two more intervals pass while the first poll is still open. Were they not skipped, the count
  // checked below would be 3 instead of 1.
  clock_->advance(Ms(15'000));
  clock_->advance(Ms(15'000));
  // The estimate moving from 10 to 25 marks the arrival of the late answer; only then does the
  // count of requests mean anything.
  ASSERT_TRUE(QTest::qWaitFor([&] { return state_->eta() == 25; }, kEventWait));
  EXPECT_EQ(heard("GET", "/shared-vpn/capacity-requests/31"), 1) << "one poll at a time";
  EXPECT_EQ(state_->phase(), "preparing");

  // With the first poll answered, the next tick may send again, and this answer is the ready one.
  clock_->advance(Ms(15'000));
  ASSERT_TRUE(sheetShown("ready"));
  shot("capacity_sheet_ready");
  // The clock stood still while the test waited for the ready phase, so its time on screen can be
  // measured exactly: open at 1,599 ms, finished at 1,600 ms.
  clock_->advance(Ms(1'599));
  EXPECT_FALSE(state_->finished());
  clock_->advance(Ms(1));
  ASSERT_TRUE(state_->finished());
  // No seat count comes with this retry, so the order goes out again as it was. In the expired
  // case below the count is 2.
  EXPECT_EQ(*state_->result(), (SharedCapacityResult{SharedCapacityChoice::retry, std::nullopt}));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return find("shared-capacity-ready") == nullptr; }, kEventWait));
}

TEST_F(CheckoutComponentsTest, AnExpiredRequestShowsItsSeatsAndStopsPolling) {
  // With no waiting polls set, the first poll already answers expired. Its two seats differ from
  // the 0 in the refusal, which shows that the sheet takes the number from the poll.
  backend_->patchAccount(
      {{"shared_capacity_requests", {{"32", {{"outcome", "expired"}, {"available_now", 2}}}}}});
  open(preparing(32));
  ASSERT_TRUE(sheetShown("preparing"));
  clock_->advance(Ms(15'000));
  ASSERT_TRUE(sheetShown("failed"));
  EXPECT_EQ(state_->available(), 2);
  // Checked before time moves on: an ended request must leave no poll timer behind on the clock.
  EXPECT_EQ(clock_->pending(), 0u) << "no timer left";
  // Long enough for four more polls at one every 15,000 ms; the count has to stay at 1.
  clock_->advance(Ms(60'000));
  EXPECT_EQ(heard("GET", "/shared-vpn/capacity-requests/32"), 1);
  EXPECT_TRUE(find("shared-capacity-take"));
  EXPECT_TRUE(find("shared-capacity-other-city"));
  EXPECT_FALSE(find("shared-capacity-close")) << "taking fewer replaces the close button";
  shot("capacity_sheet_failed");
  click("shared-capacity-take");
  ASSERT_TRUE(state_->finished());
  // Taking fewer is a retry too, but it carries the number of seats left, here 2.
  EXPECT_EQ(*state_->result(), (SharedCapacityResult{SharedCapacityChoice::retry, 2}));
}

// Two sheets in a row. The first asks about a request the account does not have and closes on the
// poll's answer; the second is canceled by the user while the server fails the cancellation.
TEST_F(CheckoutComponentsTest,
       AGoneRequestClosesAndCancelWaitAnswersCanceledWhateverTheServerSays) {
  // 404 is used as an id here, and no patch in this test creates a request under it.
  open(preparing(404));
  ASSERT_TRUE(sheetShown("preparing"));
  clock_->advance(Ms(15'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return state_->finished(); }, kEventWait));
  EXPECT_EQ(state_->result()->choice, SharedCapacityChoice::close);

  // With 99 waiting polls the request cannot become ready during the test, so only the cancel
  // button can finish the sheet.
  backend_->patchAccount({{"shared_capacity_requests", {{"34", {{"waiting_polls", 99}}}}}});
  backend_->fault({{"route", "DELETE /shared-vpn/capacity-requests/{id}"}, {"status", 500}});
  open(preparing(34));
  ASSERT_TRUE(sheetShown("preparing"));
  click("shared-capacity-cancel");
  // Checked straight after the click, without waiting: the result must not depend on the DELETE,
  // which is set to answer 500.
  ASSERT_TRUE(state_->finished());
  EXPECT_EQ(state_->result()->choice, SharedCapacityChoice::canceled);
  // A second press on a finished sheet. The count of DELETE requests at the end has to be 1 all
  // the same.
  state_->press("cancel_wait");
  ASSERT_TRUE(QTest::qWaitFor(
      [] { return heard("DELETE", "/shared-vpn/capacity-requests/34") == 1; }, kEventWait));
  // Four poll intervals pass. The sheet was canceled before its first one, so no GET may have been
  // sent at all.
  clock_->advance(Ms(60'000));
  EXPECT_EQ(heard("GET", "/shared-vpn/capacity-requests/34"), 0)
      << "a finished sheet polls no more";
  EXPECT_EQ(heard("DELETE", "/shared-vpn/capacity-requests/34"), 1);
}

TEST_F(CheckoutComponentsTest, ALimitedAnswerOffersAnotherCityAndIsDismissible) {
  // The keys are compared as a list, so their order counts. "Take" needs both a free seat and
  // canTakeFewer: the first row allows fewer but has 0 seats, the second has a seat but does not
  // allow it, and only the third shows the button. The other-city button is filled when no seat is
  // free.
  struct Case {
    Json capacity;
    bool canTakeFewer;
    std::vector<std::string> keys;
    bool otherCityFilled;
  } cases[] = {
      {{{"available_now", 0}}, true, {"shared-capacity-other-city", "shared-capacity-close"}, true},
      {{{"available_now", 1}, {"max_available", 2}},
       false,
       {"shared-capacity-other-city", "shared-capacity-close"},
       false},
      {{{"available_now", 1}, {"max_available", 2}},
       true,
       {"shared-capacity-take", "shared-capacity-other-city"},
       false},
  };
  for (const auto& c : cases) {
    // Each pass opens a new window with a new state, so no button of the previous case can be
    // found.
    open({{"error_code", "shared_capacity_limited"}, {"capacity", c.capacity}}, c.canTakeFewer);
    ASSERT_TRUE(sheetShown("limited"));
    std::vector<std::string> keys;
    for (const QVariant& b : state_->buttons()) {
      // The key in the state's list is also the button's object name in the window. That lets one
      // loop check the list and what is drawn from it.
      keys.push_back(b.toMap()["key"].toString().toStdString());
      if (keys.back() == "shared-capacity-other-city") {
        EXPECT_EQ(b.toMap()["filled"].toBool(), c.otherCityFilled) << c.capacity.dump();
      }
      EXPECT_TRUE(find(QString::fromStdString(keys.back()))) << keys.back();
    }
    EXPECT_EQ(keys, c.keys) << c.capacity.dump();
  }
  // The window still shows the last case, with 1 seat now and 2 at most. The title counts the 2.
  EXPECT_EQ(find("shared-capacity-title")->property("text").toString(),
            trPlural("shared_capacity_available_n", 2));
  shot("capacity_sheet_limited");
  // Unlike the waiting sheet in the first test, a limited one goes away on a tap outside and
  // answers close.
  tapOutside();
  ASSERT_TRUE(state_->finished());
  EXPECT_EQ(state_->result()->choice, SharedCapacityChoice::close);

  // A preparing answer without a request id opens limited, and may be dismissed.
  Json idless = preparing(0);
  // An id of 0 gives the sheet nothing to poll, so it must not stay in the waiting phase, where it
  // could not be dismissed.
  open(idless);
  ASSERT_TRUE(sheetShown("limited"));
  EXPECT_TRUE(state_->dismissible());
}

TEST_F(CheckoutComponentsTest, TheHintWarnsWhenNoSeatIsLeftNow) {
  // The three entries differ in what the hint depends on: "grow" has no seat now but can reach 3,
  // "full" has none and cannot get any, and "free" has 4 at once.
  backend_->patchAccount(
      {{"shared_capacity",
        {{"grow",
          {{"available_now", 0}, {"max_available", 3}, {"can_grow", true}, {"eta_minutes", 0}}},
         {"full", {{"available_now", 0}, {"max_available", 0}}},
         {"free", {{"available_now", 4}, {"max_available", 4}}}}}});
  // The estimate for "grow" is 0 minutes in the data, yet the text is expected to say 40, so a
  // zero is not shown as it stands. Free seats and a pricing the account does not know both leave
  // the hint empty.
  struct Case {
    const char* pricing;
    QString text;
  } cases[] = {
      {"grow", tr("shared_capacity_hint_partial", {{"available", "0"}, {"eta", "40"}})},
      {"full", trPlural("shared_capacity_hint_max_n", 0)},
      {"free", ""},
      {"unknown", ""},
  };
  for (const auto& c : cases) {
    // The log grows over the whole loop, so each case compares with the count taken before its own
    // page opened.
    const int before = heard("GET", "/shared-vpn/capacity");
    // The sheet and the hint share one page. The sheet is of no interest here and is closed at
    // once.
    open({{"error_code", "shared_capacity_limited"}}, true, c.pricing);
    state_->press("close");
    // An empty hint looks the same before and after its request, so for those cases the request
    // itself is awaited. Where a text is expected this returns at once, and the wait for the text
    // below does the work.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return heard("GET", "/shared-vpn/capacity") == before + 1 || !c.text.isEmpty(); },
        kEventWait));
    QQuickItem* hint = find("shared-capacity-hint");
    ASSERT_TRUE(hint);
    if (!c.text.isEmpty()) {
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return hint->property("text").toString() == c.text; }, kEventWait))
          << c.pricing << ": " << hint->property("text").toString().toStdString();
      EXPECT_TRUE(hint->isVisible());
      if (std::string(c.pricing) == "grow") shot("capacity_hint_partial");
    } else {
      EXPECT_TRUE(hint->property("text").toString().isEmpty()) << c.pricing;
      // An empty hint must be hidden as well, not merely blank.
      EXPECT_FALSE(hint->isVisible());
    }
  }
}

TEST_F(CheckoutComponentsTest, AStepperAtItsBoundDisablesThatStep) {
  show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/checkout_quantity.qml")), {420, 400},
       [](QQmlEngine& engine) { installWidgets(engine); });
  // The three steppers use the same object names inside, so a button has to be searched for within
  // its own stepper and not in the whole window.
  auto step = [&](int stepper, const char* which) {
    QQuickItem* item =
        findIn(find(QString("stepper-%1").arg(stepper)), QString("subscription-quantity-") + which);
    return item;
  };
  // The enabled flag sits on the control inside the ring, not on the ring that carries the name.
  // Without a control the answer is false.
  auto enabled = [&](int stepper, const char* which) {
    QQuickItem* ring = step(stepper, which);
    QQuickItem* control = findIn(ring, "stepControl");
    return control && control->isEnabled();
  };
  // Stepper 0 stands at its minimum, stepper 1 between its bounds, and stepper 2 has only one
  // possible value.
  EXPECT_FALSE(enabled(0, "minus"));
  EXPECT_TRUE(enabled(0, "plus"));
  EXPECT_TRUE(enabled(1, "minus"));
  EXPECT_TRUE(enabled(1, "plus"));
  EXPECT_FALSE(enabled(2, "minus")) << "minimum equal to maximum";
  EXPECT_FALSE(enabled(2, "plus"));
  shot("quantity_selector");

  // The expectation here is only that the click could be delivered. Whether the stepper reacted
  // shows in the page's "picked" list.
  auto tap = [&](int stepper, const char* which) {
    EXPECT_TRUE(tolvan::testing::clickPlaced(step(stepper, which))) << stepper << which;
  };
  tap(0, "minus");
  tap(0, "plus");
  tap(1, "minus");
  tap(2, "plus");
  // Four taps leave two entries, written as stepper and new value: plus on stepper 0 gives 2 and
  // minus on stepper 1 gives 4. The taps on the two disabled steps leave nothing.
  EXPECT_EQ(root()->property("picked").toStringList(), (QStringList{"0:2", "1:4"}));
}

// Paying once, when offered, comes before the alternatives, and whichever choice is first is the
// only filled one. All cases run on the same host page, so each sheet has to be gone before the
// next opens.
TEST_F(CheckoutComponentsTest, TheGatewaySheetFillsOnlyItsFirstChoiceAndHandsItBack) {
  show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/host.qml")), {420, 760},
       [](QQmlEngine& engine) { installWidgets(engine); });
  const std::vector<GatewayMethodOption> two{{"paypal", "PayPal"}, {"cryptomus", "Crypto"}};
  using Buttons = std::vector<std::pair<QString, bool>>;  // key, filled
  // An empty result stands for a sheet closed without a choice. The last field of a result is true
  // only for paying once, and its method id is the failed method's own id for a retry and for
  // paying once, but the chosen one for an alternative.
  struct Case {
    const char* name;
    std::vector<GatewayMethodOption> alternatives;
    std::optional<GatewayMethodOption> oneTime;
    std::optional<QString> price;
    QString body;
    Buttons buttons;
    QString firstText;
    const char* tap;  // nullptr: a tap outside
    std::optional<GatewaySheetResult> result;
  } cases[] = {
      {"all_down",
       {},
       std::nullopt,
       std::nullopt,
       tr("checkout_gateway_all_down"),
       {},
       {},
       "gateway-retry",
       GatewaySheetResult{"retry_same_method", "stripe_card", false}},
      {"pay_once", two, GatewayMethodOption{"stripe_card", "Card"}, QString("9.99 USD"),
       tr("checkout_gateway_unavailable_body"),
       Buttons{{"gateway-pay-once", true},
               {"gateway-alternative-paypal", false},
               {"gateway-alternative-cryptomus", false}},
       tr("checkout_gateway_pay_once_price", {{"method", "Card"}, {"price", "9.99 USD"}}),
       "gateway-pay-once", GatewaySheetResult{"one_time_same_method", "stripe_card", true}},
      {"alternatives", two, std::nullopt, std::nullopt, tr("checkout_gateway_unavailable_body"),
       Buttons{{"gateway-alternative-paypal", true}, {"gateway-alternative-cryptomus", false}},
       tr("checkout_gateway_pay_with", {{"method", "PayPal"}}), "gateway-alternative-cryptomus",
       GatewaySheetResult{"other_method", "cryptomus", false}},
      {"closed", two, std::nullopt, std::nullopt, tr("checkout_gateway_unavailable_body"),
       Buttons{{"gateway-alternative-paypal", true}, {"gateway-alternative-cryptomus", false}},
       tr("checkout_gateway_pay_with", {{"method", "PayPal"}}), "gateway-sheet-close",
       std::nullopt},
      {"outside",
       {},
       GatewayMethodOption{"stripe_card", "Card"},
       std::nullopt,
       tr("checkout_gateway_unavailable_body"),
       Buttons{{"gateway-pay-once", true}},
       tr("checkout_gateway_pay_once", {{"method", "Card"}}),
       nullptr,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The sheet opens from the call itself, before anything waits for the task. The task stays
    // unfinished until a button or a dismissal decides it, so it is kept in a variable while the
    // window is checked.
    auto sheet = showGatewayUnavailableSheet(root(), c.alternatives, "stripe_card", "Card",
                                             c.oneTime, c.price);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("gateway-unavailable") != nullptr; }, kEventWait))
        << c.name;
    EXPECT_EQ(find("gateway-sheet-title")->property("text").toString(),
              tr("checkout_gateway_unavailable_title", {{"method", "Card"}}));
    EXPECT_EQ(find("gateway-sheet-body")->property("text").toString(), c.body) << c.name;
    for (const auto& [key, filled] : c.buttons) {
      QQuickItem* button = find(key);
      ASSERT_TRUE(button) << c.name << ": " << key.toStdString();
      EXPECT_EQ(button->property("filled").toBool(), filled) << c.name << ": " << key.toStdString();
    }
    // The case with everything down lists no choices, and front() on an empty list is undefined.
    if (!c.buttons.empty()) {
      EXPECT_EQ(find(c.buttons.front().first)->property("label").toString(), c.firstText);
    }
    // Without a one-time option the pay-once button must not exist, even when there are
    // alternatives.
    EXPECT_FALSE(find("gateway-pay-once") && !c.oneTime) << c.name;
    EXPECT_EQ(find("gateway-retry")->property("label").toString(),
              tr("checkout_gateway_retry", {{"method", "Card"}}));
    QQuickItem* surface = find("gateway-unavailable");
    EXPECT_LE(surface->width(), 420);
    // The sheet may take two thirds of the window at most: 760 * 2 / 3 is about 506.7, with half a
    // pixel allowed for rounding.
    EXPECT_LE(surface->height(), 760.0 * 2 / 3 + 0.5);
    shot((std::string("gateway_sheet_") + c.name).c_str());
    if (c.tap) {
      click(c.tap);
    } else {
      QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    }
    // Waiting for the task uses it up, hence the move. The click has already decided the answer.
    EXPECT_EQ(async::waitFor(std::move(sheet)), c.result) << c.name;
    // The surface can outlast its answer. If it were still there, the next case could find the old
    // sheet by the same name.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return find("gateway-unavailable") == nullptr; }, kEventWait));
  }
}

TEST_F(CheckoutComponentsTest, TheGatewayHintNamesTheMethodAndReopens) {
  show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/checkout_gateway_hint.qml")), {420, 200},
       [](QQmlEngine& engine) { installWidgets(engine); });
  const QString text = find("gateway-unavailable-hint-text")->property("text").toString();
  // The hint is rich text, because its tail is underlined with a tag. The method's label therefore
  // has to be escaped, or its own <b> would be read as formatting.
  EXPECT_EQ(text, tr("checkout_gateway_hint", {{"method", "A &lt;b&gt; card"}}) + " \u00B7 <u>" +
                      tr("checkout_gateway_hint_more") + "</u>")
      << "the label is escaped, the tail underlined";
  shot("gateway_hint");
  // Two taps give two reports: the hint does not merge quick taps, unlike the open button of the
  // block notice.
  click("gateway-unavailable-hint", 2);
  EXPECT_EQ(root()->property("taps").toInt(), 2);
}

// A request that counts what it is sent and refuses with `refusal` until the
// closed location is accepted.
struct CountingRequest {
  // Without a refusal even the first request succeeds.
  explicit CountingRequest(std::optional<Json> r) : refusal(std::move(r)) {}
  std::optional<Json> refusal;
  std::vector<bool> sent;
  // Runs inside the first request, before its answer, so a test can change the page while the
  // request is under way.
  std::function<void()> onFirst;
  // The closure points back to this object, and a coroutine lambda reads its captures from the
  // closure, not from its own frame. So the request object and the function made here both have to
  // outlive the tasks started through it.
  std::function<async::Task<services::DataOrFailure<int>>(bool)> fn() {
    return [this](bool accept) -> async::Task<services::DataOrFailure<int>> {
      // The record shows both the number of requests and their flags: {false} is a single plain
      // one, {false, true} is one repeated with acceptance.
      sent.push_back(accept);
      if (onFirst && sent.size() == 1) onFirst();
      if (!accept && refusal) {
        // The whole body travels with the failure, because the dialog takes its alternatives from
        // it and not just the code.
        co_return services::DataOrFailure<int>::expected(
            "closed", QString::fromStdString((*refusal)["error_code"].get<std::string>()),
            *refusal);
      }
      // The value tells which request was answered: 1 for a plain one, 2 for one that accepts the
      // closed location.
      co_return services::DataOrFailure<int>::success(accept ? 2 : 1);
    };
  }
};

// Takes the same refusal through each way out of the dialog. The list of sent flags is the main
// check: only the "anyway" button may add a second request.
TEST_F(CheckoutComponentsTest, AClosedLocationAsksOnceAndSendsAgainOnlyForAnyway) {
  show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/host.qml")), {420, 760},
       [](QQmlEngine& engine) { installWidgets(engine); });
  // Rows are found by package id, as in ru-closed-alt-fi-1. The second alternative has no city, so
  // both shapes are read.
  const Json alternatives = Json::parse(R"([
    {"group_id": "g1", "package_id": "fi-1", "flag": "fi",
     "names": [{"lang": "en", "name": "Finland"}], "city_names": [{"lang": "en", "name": "Helsinki"}]},
    {"group_id": "g2", "package_id": "de-2", "flag": "de", "names": [{"lang": "en", "name": "Germany"}]}])");
  const Json closed = {{"error_code", "location_not_open_from_russia"},
                       {"alternatives", alternatives}};
  const Json closedNone = {{"error_code", "location_not_open_from_russia"},
                           {"alternatives", Json::array()}};
  auto dialogShown = [&] {
    return QTest::qWaitFor([&] { return find("ru-closed-dialog") != nullptr; }, kEventWait);
  };
  auto dialogGone = [&] {
    return QTest::qWaitFor([&] { return find("ru-closed-dialog") == nullptr; }, kEventWait);
  };

  // A success, or another failure, goes back as it came; no dialog.
  for (const Json& other : {Json(), Json{{"error_code", "order_failed"}}}) {
    // A null Json stands for no refusal, so that round succeeds. The other carries a code the
    // dialog is not meant for.
    CountingRequest req{other.is_null() ? std::nullopt : std::optional<Json>(other)};
    auto outcome = async::waitFor(requestAskingRuClosed<int>(root(), req.fn()));
    ASSERT_TRUE(outcome.result) << other.dump();
    EXPECT_EQ(outcome.result->code,
              other.is_null() ? std::nullopt : std::optional<QString>("order_failed"));
    EXPECT_FALSE(outcome.alternative);
    EXPECT_EQ(req.sent, std::vector<bool>{false});
    EXPECT_FALSE(find("ru-closed-dialog"));
  }

  // Anyway: sent a second time with the accept flag; its answer is the outcome.
  {
    CountingRequest req{closed};
    // The task hangs on the dialog, so it is waited for only after the click. The request object
    // is declared before it and thus lives longer.
    auto outcome = requestAskingRuClosed<int>(root(), req.fn());
    ASSERT_TRUE(dialogShown());
    EXPECT_EQ(find("ru-closed-text")->property("text").toString(), tr("ru_closed_text"));
    EXPECT_TRUE(find("ru-closed-alt-fi-1-chevron")->isVisible());
    EXPECT_FALSE(find("ru-closed-anyway")->property("fontSize").isValid())
        << "with alternatives, anyway is the underlined text button";
    shot("ru_closed_alternatives");
    click("ru-closed-anyway");
    const auto got = async::waitFor(std::move(outcome));
    ASSERT_TRUE(got.result);
    // 2 is the answer to the accepted request, so the outcome comes from the second one and the
    // first refusal is dropped.
    EXPECT_EQ(got.result->data, 2);
    EXPECT_FALSE(got.alternative);
    EXPECT_EQ(req.sent, (std::vector<bool>{false, true}));
    ASSERT_TRUE(dialogGone());
  }

  // A row: its alternative, nothing sent again.
  {
    CountingRequest req{closed};
    auto outcome = requestAskingRuClosed<int>(root(), req.fn());
    ASSERT_TRUE(dialogShown());
    click("ru-closed-alt-de-2");
    const auto got = async::waitFor(std::move(outcome));
    // Choosing a row leaves the result empty. The caller gets the alternative and decides itself
    // whether to order it.
    EXPECT_FALSE(got.result);
    ASSERT_TRUE(got.alternative);
    EXPECT_EQ(got.alternative->packageId, "de-2");
    EXPECT_EQ(req.sent, std::vector<bool>{false});
    ASSERT_TRUE(dialogGone());
  }

  // Rows that may not be chosen: no chevron, a tap does nothing; cancel is empty.
  {
    CountingRequest req{closed};
    // The last argument makes the rows plain information that cannot be chosen.
    auto outcome = requestAskingRuClosed<int>(root(), req.fn(), false);
    ASSERT_TRUE(dialogShown());
    EXPECT_FALSE(find("ru-closed-alt-fi-1-chevron")->isVisible());
    click("ru-closed-alt-fi-1");
    // The dialog still being there shows that the tap on the row did not end the task.
    EXPECT_TRUE(find("ru-closed-dialog"));
    click("ru-closed-cancel");
    const auto got = async::waitFor(std::move(outcome));
    EXPECT_FALSE(got.result);
    EXPECT_FALSE(got.alternative);
    EXPECT_EQ(req.sent, std::vector<bool>{false});
    ASSERT_TRUE(dialogGone());
  }

  // No alternatives: the other text and the primary anyway button.
  {
    CountingRequest req{closedNone};
    auto outcome = requestAskingRuClosed<int>(root(), req.fn());
    ASSERT_TRUE(dialogShown());
    EXPECT_EQ(find("ru-closed-text")->property("text").toString(), tr("ru_closed_text_none"));
    QQuickItem* anyway = find("ru-closed-anyway");
    ASSERT_TRUE(anyway);
    // This height and the font size property mark the primary button. The text button used with
    // alternatives has no such property.
    EXPECT_EQ(anyway->height(), 48);
    EXPECT_EQ(anyway->property("fontSize").toReal(), 15);
    shot("ru_closed_none");
    QTest::keyClick(view_.get(), Qt::Key_Escape);
    const auto got = async::waitFor(std::move(outcome));
    EXPECT_FALSE(got.result || got.alternative) << "Escape cancels";
    ASSERT_TRUE(dialogGone());
  }

  // The page went while the request ran: empty, nothing shown or sent again.
  {
    // The page is deleted from inside its own request, so when the refusal arrives there is no
    // item left to hang a dialog on. The flow has to notice this and end with an empty outcome
    // instead of touching the deleted page.
    auto* page = new QQuickItem(root());
    CountingRequest req{closed};
    req.onFirst = [page] { delete page; };
    const auto got = async::waitFor(requestAskingRuClosed<int>(page, req.fn()));
    EXPECT_FALSE(got.result || got.alternative);
    EXPECT_EQ(req.sent, std::vector<bool>{false});
    EXPECT_FALSE(find("ru-closed-dialog"));
  }
}

// Records the app's action events while it lives.
struct EventLog {
  // Member initializers run before this body, so wasEnabled already holds the earlier setting when
  // recording is switched on here. The store is shared, hence the clearing.
  EventLog() {
    services::AppActionEvents::enabled() = true;
    ::tolvan::testing::clearRecordedEvents();
  }
  // The switch is global to the process. Without this, later tests would run with recording on.
  ~EventLog() { services::AppActionEvents::enabled() = wasEnabled; }
  bool wasEnabled = services::AppActionEvents::enabled();
  // A reference to the shared store and not a copy, so events recorded later appear here and
  // clear() empties the store itself.
  std::deque<::tolvan::testing::RecordedEvent>& events = ::tolvan::testing::recordedEventStore();
};

// The notice gets its timers from the manual clock and the time of day from now(). Both have to
// move together, which is what tick() is for.
TEST_F(CheckoutComponentsTest, TheBlockNoticeCountsTheReservationDownAndOpensTheOrderOnce) {
  EventLog log;
  const models::DateTime start = models::DateTime::fromUtc(2026, 5, 1, 10, 0, 0);
  Ms elapsed{0};
  auto now = [&] {
    return models::DateTime(
        start.sinceEpoch() + std::chrono::duration_cast<std::chrono::microseconds>(elapsed), true);
  };
  auto tick = [&](Ms by) {
    // The time moves before the timers fire, so a refresh run by advance() already reads the new
    // time. The other way round it would redraw the old text.
    elapsed += by;
    clock_->advance(by);
  };
  // One completer for each call of the opener, so the size of the list is the number of orders
  // really opened.
  std::vector<std::shared_ptr<async::Completer<std::optional<QString>>>> opens;
  // Every opening hangs until the test completes or fails its completer, which keeps the spinner
  // phase open for checking. A string as the answer is a failure text to show.
  auto openOrder = [&](models::PromoBlock block) -> async::Task<std::optional<QString>> {
    EXPECT_EQ(block.pendingOrderId, "inv-7");
    auto done = async::Completer<std::optional<QString>>::create();
    opens.push_back(done);
    co_return co_await *done;
  };
  std::unique_ptr<PromoBlockNoticeState> state;
  auto showNotice = [&](models::PromoBlock block, PromoBlockNoticeState::OpenOrder open) {
    // As with the capacity sheet, the old state is kept until show() has replaced the view that
    // uses it.
    auto next =
        std::make_unique<PromoBlockNoticeState>(std::move(block), "promo_field", std::move(open),
                                                PromoBlockNoticeState::Ports{clock_, now});
    show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/checkout_promo_block.qml")), {420, 300},
         [&](QQmlEngine& engine) {
           installWidgets(engine);
           engine.rootContext()->setContextProperty("blockNoticeState", next.get());
         });
    state = std::move(next);
  };
  auto text = [&] { return find("promo-pending-text")->property("text").toString(); };
  auto openEnabled = [&] { return find("promo-open-pending-order")->isEnabled(); };

  // The reservation ends 61 seconds after the start: 41 seconds are left at the first refresh, and
  // after 80 seconds it has passed.
  const models::PromoBlock block{
      std::string("inv-7"), models::DateTime(start.sinceEpoch() + std::chrono::seconds(61), true)};
  showNotice(block, openOrder);
  // Showing the notice records one event. Its flags say only whether there is an order and a time,
  // not which.
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].name, "promo_pending_notice_shown");
  EXPECT_EQ(log.events[0].properties,
            (Json{{"placement", "promo_field"}, {"has_order", true}, {"has_time", true}}));
  // Uses the same function as the app at the test's current time, so the expected text moves along
  // with tick().
  auto reserved = [&] {
    return tr("promo_pending_reserved", {{"time", *models::promoBlockRemainingText(block, now())}});
  };
  EXPECT_EQ(text(), reserved());
  const QString atStart = text();
  // One millisecond short of the refresh the old text has to stand, although less time is left by
  // now.
  tick(Ms(19'999));
  EXPECT_EQ(text(), atStart) << "refreshed every 20 s, not before";
  tick(Ms(1));
  EXPECT_EQ(text(), reserved());
  EXPECT_NE(text(), atStart) << "the minutes move down";
  // Now 80 seconds after the start, with the reservation 19 seconds in the past. The text falls
  // back to the one without a time.
  tick(Ms(60'000));
  EXPECT_EQ(text(), tr("promo_pending_reserved_notime")) << "a reservation that passed";
  shot("promo_block_notice");

  // Two quick taps open once; the spinner shows meanwhile.
  click("promo-open-pending-order", 2);
  // A third attempt, past the button and directly on the state, so the state itself has to refuse
  // to open twice and cannot rely on the disabled button.
  state->open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return opens.size() == 1; }, kEventWait));
  EXPECT_TRUE(state->opening());
  EXPECT_TRUE(find("promo-open-pending-spinner")->isVisible());
  EXPECT_FALSE(openEnabled());
  shot("promo_block_notice_opening");
  opens[0]->complete(tr("promo_pending_open_failed"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->opening(); }, kEventWait));
  EXPECT_EQ(opens.size(), 1u);
  EXPECT_EQ(find("promo-pending-open-failure")->property("text").toString(),
            tr("promo_pending_open_failed"));
  EXPECT_TRUE(find("promo-pending-open-failure")->isVisible());
  // The event is recorded per real opening: three attempts, one event.
  int openEvents = 0;
  for (const auto& e : log.events) openEvents += e.name == "promo_pending_order_open";
  EXPECT_EQ(openEvents, 1);

  // A second open clears the failure; an open that throws shows the generic text.
  state->open();
  // The failure goes as soon as the new attempt starts, not when it is answered.
  EXPECT_TRUE(state->failure().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return opens.size() == 2; }, kEventWait));
  // The text of the exception must not reach the user; the notice shows the general message
  // instead.
  opens[1]->fail(std::make_exception_ptr(std::runtime_error("list unreadable")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->opening(); }, kEventWait));
  EXPECT_EQ(state->failure(), tr("promo_pending_open_failed"));
  // Nothing is being opened at this point, so the button is disabled by this flag alone.
  state->setDisabled(true);
  EXPECT_FALSE(openEnabled());

  // No order and no reservation time: no button, no timer.
  log.events.clear();
  showNotice(models::PromoBlock{std::nullopt, std::nullopt}, openOrder);
  EXPECT_EQ(log.events.at(0).properties,
            (Json{{"placement", "promo_field"}, {"has_order", false}, {"has_time", false}}));
  EXPECT_EQ(text(), tr("promo_pending_reserved_notime"));
  EXPECT_FALSE(find("promo-open-pending-order")->isVisible());
  // With no time to count down there is nothing to refresh, so no timer may be left on the clock.
  EXPECT_FALSE(state->refreshing());
  EXPECT_EQ(clock_->pending(), 0u);
  // An order but no opener: no button either.
  showNotice(block, {});
  EXPECT_FALSE(find("promo-open-pending-order")->isVisible());
}

TEST(PromoBreakdown, RowsOnlyForADiscountedNonGiftQuoteOfOneCurrency) {
  async::waitFor(Translations::instance().initialize(QString("en")));
  // Amounts are in minor units: 6000 less 1500 leaves 4500, shown as 60.00, 15.00 and 45.00 USD.
  const models::PromoQuote base =
      models::PromoQuote::fromJson({{"quote_id", "q"},
                                    {"code", "YEAR25"},
                                    {"currency", "USD"},
                                    {"original_minor", 6000},
                                    {"discount_minor", 1500},
                                    {"total_minor", 4500},
                                    {"expires_at", "2026-05-01T10:00:00Z"}},
                                   "cart");
  const auto rows = promoBreakdownRows(base);
  ASSERT_TRUE(rows);
  // The order of the rows is part of the check. The discount carries a real minus sign, U+2212,
  // and not a hyphen.
  EXPECT_EQ(*rows, (std::vector<CheckoutTotalRow>{
                       {tr("checkout_total_before"), "60.00 USD", CheckoutTotalKind::before},
                       {tr("checkout_total_promo", {{"code", "YEAR25"}}),
                        QString(QChar(0x2212)) + "15.00 USD", CheckoutTotalKind::discount},
                       {tr("checkout_total_due"), "45.00 USD", CheckoutTotalKind::due}}));
  EXPECT_EQ(toString(CheckoutTotalKind::due), "CheckoutTotalKind.due");

  // Each change turns the good quote into one that must give no rows, except the last. There "usd"
  // matches USD whatever the case, and the checkout's own total of 4400 wins over the quote's
  // 4500.
  struct Case {
    const char* why;
    std::function<void(models::PromoQuote&)> change;
    std::optional<QString> due;  // none: no breakdown
  } cases[] = {
      {"no discount", [](auto& q) { q.discountMinor = 0; }, std::nullopt},
      {"a gift", [](auto& q) { q.gift = true; }, std::nullopt},
      {"another checkout currency", [](auto& q) { q.checkoutCurrency = "RUB"; }, std::nullopt},
      {"the same currency in lower case",
       [](auto& q) {
         q.checkoutCurrency = "usd";
         q.checkoutTotalMinor = 4400;
       },
       "44.00 USD"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so one case's change does not leak into the next.
    models::PromoQuote q = base;
    c.change(q);
    const auto got = promoBreakdownRows(q);
    // Fatal, because the due value is read below and exists only if both sides agree that there is
    // a breakdown.
    ASSERT_EQ(got.has_value(), c.due.has_value()) << c.why;
    if (got) {
      EXPECT_EQ(got->back().value, *c.due) << c.why;
    }
  }
  EXPECT_FALSE(promoBreakdownRows(std::nullopt));
}

}  // namespace
}  // namespace tolvan::app
