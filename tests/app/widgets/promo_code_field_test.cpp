// The promo code field in a real offscreen window, against a page that keeps
// the code and quote and rebuilds the field after each change, and a quote
// function the test answers by hand. A QML warning fails the test.

#include <QCoreApplication>
#include <QQmlContext>
#include <QQuickItem>
#include <QTest>

#include "app/localization/translations.h"
#include "app/widgets/checkout/promo_code_field_state.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/support/qml_view_fixture.h"
#include "tests/app/widgets/manual_checkout_clock.h"

namespace tolvan::app {
namespace {

using Json = nlohmann::ordered_json;
using Ms = CheckoutClock::Ms;
using Quote = models::PromoQuote;
using Answer = services::DataOrFailure<Quote>;

// The instant at which each test starts; now() and the expiry of the quotes are counted from it.
const models::DateTime kStart = models::DateTime::fromUtc(2026, 5, 1, 10, 0, 0);

// Builds a quote as if parsed from an answer, then replaces its expiry with kStart plus validFor,
// 10 minutes by default. The amounts are in cents: 1999 off 4999 leaves 3000.
Quote quoteOf(const std::string& code, const std::string& cartKey, Ms validFor = Ms(600'000)) {
  Quote q = Quote::fromJson({{"quote_id", "q-" + code},
                             {"code", code},
                             {"currency", "USD"},
                             {"original_minor", 4999},
                             {"discount_minor", 1999},
                             {"total_minor", 3000},
                             {"next_minor", 4999},
                             {"term_months", 12},
                             {"expires_at", "2026-05-01T10:00:00Z"}},
                            cartKey);
  q.expiresAt = models::DateTime(
      kStart.sinceEpoch() + std::chrono::duration_cast<std::chrono::microseconds>(validFor), true);
  return q;
}

// The page: it owns the cart, the code and the quote, and hands them to the
// field again after the frame in which they changed.
struct Page {
  // One quote request, held open until the test answers it. The completer is shared with the
  // waiting coroutine, so an answer can come late, out of order or after the field is gone.
  struct Ask {
    std::string code, cartKey;
    std::shared_ptr<async::Completer<Answer>> answer;
  };
  std::string code;
  std::string cartKey = "cart-1";
  std::optional<Quote> quote;
  bool busy = false;
  bool fromLink = false;
  std::optional<std::string> appliedCode, appliedKind;
  std::function<bool(const std::string&)> hiddenForTerm;
  // The controllers are locals of the tests and die before the page does; the guarded pointer then
  // reads as null.
  QPointer<PromoCodeFieldController> controller;
  std::vector<Ask> asks;
  std::vector<PromoApplyEvent> events;
  int drops = 0;
  std::optional<std::vector<Json>> offers;  // none: no offers loader
  bool hideOffers = false;
  std::vector<std::string> offerLoads;  // the cart of each load
  std::vector<std::vector<Json>> offered;
  // Not owned. It is null while no field exists, and rebuild() relies on that.
  PromoCodeFieldState* field = nullptr;

  // Copies the page's present values, while the callbacks keep its address. Assigning a fresh Page
  // to the same object is therefore fine, but moving the page elsewhere would leave them dangling.
  PromoCodeFieldState::Props props() {
    PromoCodeFieldState::Props p;
    p.code = code;
    p.cartKey = cartKey;
    p.quote = quote;
    p.onChanged = [this](const std::string& c) {
      code = c;
      // The rebuild is only posted, so the field is not updated from inside its own callback.
      rebuild();
    };
    p.onQuote = [this](const std::optional<Quote>& q) {
      quote = q;
      rebuild();
    };
    p.requestQuote = [this](std::string c) -> async::Task<Answer> {
      auto answer = async::Completer<Answer>::create();
      // The cart is noted as it was when the request went out; a later change of cart does not
      // alter the ask.
      asks.push_back({c, cartKey, answer});
      co_return co_await *answer;
    };
    // Without offers the loader stays unset, which differs from a loader that returns an empty
    // list.
    if (offers) {
      p.loadOffers = [this]() -> async::Task<std::optional<std::vector<Json>>> {
        offerLoads.push_back(cartKey);
        co_return offers;
      };
      p.onOffers = [this](const std::vector<Json>& list) { offered.push_back(list); };
    }
    p.hideOffers = hideOffers;
    p.busy = busy;
    p.fromLink = fromLink;
    p.controller = controller;
    p.onApplied = [this](const PromoApplyEvent& e) { events.push_back(e); };
    p.appliedCode = appliedCode;
    p.appliedKind = appliedKind;
    p.hiddenForTerm = hiddenForTerm;
    // The page clears the code itself when the field drops it, and counts the drop.
    p.onDropped = [this] {
      ++drops;
      code.clear();
      rebuild();
    };
    return p;
  }
  // Queues an update for a later pass of the event loop. Both the pointer and the props are read
  // then, so several changes in a row arrive with their final values and a field that has gone
  // meanwhile is skipped.
  void rebuild() {
    QMetaObject::invokeMethod(
        qApp,
        [this] {
          if (field) field->update(props());
        },
        Qt::QueuedConnection);
  }
  // Answers the last ask with its quote.
  void accept() {
    asks.back().answer->complete(Answer::success(quoteOf(asks.back().code, asks.back().cartKey)));
  }
  // Answers the last ask with an expected failure. The details go through text because the answer
  // takes the unordered JSON type.
  void refuse(const QString& message, const QString& failure, std::optional<Json> details = {}) {
    asks.back().answer->complete(Answer::expected(
        message, failure,
        details ? std::optional<nlohmann::json>(nlohmann::json::parse(details->dump()))
                : std::nullopt));
  }
};

class PromoCodeFieldTest : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    // The expected texts come from tr(), so the language has to be loaded and fixed first.
    async::waitFor(Translations::instance().initialize(QString("en")));
    clock_ = std::make_shared<tolvan::testing::ManualClock>();
  }
  void TearDown() override {
    // The view goes first because its QML uses the state. The page's pointer is cleared before the
    // state is freed, so a rebuild still in the queue finds null.
    QmlViewFixture::TearDown();
    page_.field = nullptr;
    state_.reset();
  }
  models::DateTime now() const {
    return models::DateTime(
        kStart.sinceEpoch() + std::chrono::duration_cast<std::chrono::microseconds>(elapsed_),
        true);
  }
  // The wall time moves before the timers run, so a callback fired by advance() already sees the
  // new now().
  void tick(Ms by) {
    elapsed_ += by;
    clock_->advance(by);
  }
  // Builds a field from the page as it stands, after taking down an earlier one in the same order
  // as TearDown. Page values meant for the first build must be set before this call.
  void open() {
    view_.reset();
    page_.field = nullptr;
    state_.reset();
    state_ = std::make_unique<PromoCodeFieldState>(
        page_.props(), PromoCodeFieldState::Ports{clock_, [this] { return now(); }});
    page_.field = state_.get();
    show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/checkout_promo_field.qml")), {420, 360},
         [&](QQmlEngine& engine) {
           installWidgets(engine);
           engine.rootContext()->setContextProperty("promoFieldState", state_.get());
         });
    settle();
  }
  // Runs what the field and the page left for after the frame.
  static void settle() {
    // One change can post a rebuild whose update posts more work, so several passes are needed to
    // reach the end of the chain.
    for (int i = 0; i < 8; ++i) QCoreApplication::processEvents();
  }
  // Goes straight to the state's handler and does not send key events to the input.
  void type(const QString& text) {
    state_->typed(text);
    settle();
  }
  bool visible(const char* key) {
    QQuickItem* item = find(key);
    // A missing item counts as not visible, so a false result does not tell the two apart. Tests
    // that need the difference use find().
    return item && item->isVisible();
  }
  QString textOf(const char* key) { return find(key)->property("text").toString(); }
  // The enabled state of the button inside the control of that key.
  bool enabledControl(const char* key) {
    // Searches depth first from the item itself. The item of that key must exist; if there is no
    // button within it, the result is false.
    std::function<QQuickItem*(QQuickItem*)> button = [&](QQuickItem* item) -> QQuickItem* {
      if (item->inherits("QQuickAbstractButton")) return item;
      for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = button(child)) return found;
      }
      return nullptr;
    };
    QQuickItem* found = button(find(key));
    return found && found->isEnabled();
  }
  void shot(const char* name) { shoot(QStringLiteral(CHECKOUT_SCREENSHOT_DIR), name); }

  Page page_;
  std::shared_ptr<tolvan::testing::ManualClock> clock_;
  Ms elapsed_{0};
  std::unique_ptr<PromoCodeFieldState> state_;
};

TEST_F(PromoCodeFieldTest, TypingWhileAQuoteRunsDropsItsAnswerAndATapAppliesTheCode) {
  PromoCodeFieldController controller;
  page_.controller = &controller;
  open();
  EXPECT_FALSE(enabledControl("promo-apply")) << "no code, no apply";
  // Calls the handler past the disabled button: without a code it must not send a request either.
  state_->tapApply();
  EXPECT_TRUE(page_.asks.empty());

  type(" save20 ");
  EXPECT_EQ(page_.code, "SAVE20") << "the page gets the code trimmed and upper-cased";
  click("promo-apply");
  ASSERT_EQ(page_.asks.size(), 1u);
  EXPECT_EQ(page_.asks[0].code, "SAVE20");
  settle();
  EXPECT_TRUE(visible("promo-apply-spinner"));
  EXPECT_TRUE(controller.busy.value());

  // Editing the code abandons the running request. The answer given next is for SAVE20 and must
  // leave no quote, no event and no busy state.
  type("SAVE2");
  EXPECT_FALSE(state_->busy()) << "the spinner stops at once";
  EXPECT_FALSE(visible("promo-apply-spinner"));
  page_.accept();
  settle();
  EXPECT_FALSE(page_.quote) << "an answer for an old attempt is dropped";
  EXPECT_TRUE(page_.events.empty());
  EXPECT_FALSE(controller.busy.value());

  click("promo-apply");
  ASSERT_EQ(page_.asks.size(), 2u);
  page_.accept();
  settle();
  ASSERT_TRUE(page_.quote);
  EXPECT_TRUE(visible("promo-applied"));
  EXPECT_FALSE(visible("promo-code"));
  EXPECT_EQ(textOf("promo-applied-code"), "SAVE2");
  // 1999 of 4999 is 39.99 %, shown rounded as 40 with a true minus sign, U+2212.
  EXPECT_EQ(find("promo-applied-badge")->childItems().at(0)->property("text").toString(),
            QString(QChar(0x2212)) + "40%");
  EXPECT_TRUE(QTest::qWaitFor([&] { return find("promo-applied")->height() >= 48; }, 30'000));
  EXPECT_EQ(textOf("promo-next-payment"),
            tr("promo_next_payment", {{"amount", "49.99"}, {"currency", "USD"}, {"months", "12"}}));
  // In order: code, cart, kind of code, what set off the request, success, reason of a refusal.
  // The single entry also shows that the abandoned request reported nothing.
  EXPECT_EQ(
      page_.events,
      (std::vector<PromoApplyEvent>{{"SAVE2", "cart-1", "manual", "button", true, std::nullopt}}));
  shot("promo_field_applied");
  // The theme around the field gives its text the light colour.
  EXPECT_EQ(find("promo-next-payment")->property("color").value<QColor>(), QColor("#e8ecf7"));

  page_.rebuild();
  settle();
  EXPECT_EQ(page_.asks.size(), 2u) << "a held valid quote is not asked again";

  click("promo-remove");
  settle();
  EXPECT_EQ(page_.code, "");
  EXPECT_FALSE(page_.quote);
  EXPECT_TRUE(visible("promo-code"));
}

TEST_F(PromoCodeFieldTest, ALinkCodeIsTriedOncePerCartAndCode) {
  // Set before open(), so the very first build finds a link code.
  page_.code = "LINK10";
  page_.fromLink = true;
  open();
  ASSERT_EQ(page_.asks.size(), 1u) << "a link code applies without a tap";
  page_.refuse("No such code", "promo_not_found");
  settle();
  EXPECT_EQ(textOf("promo-error"), "No such code");
  EXPECT_FALSE(visible("promo-requote-retry"));
  EXPECT_EQ(page_.events, (std::vector<PromoApplyEvent>{{"LINK10", "cart-1", "link", "link", false,
                                                         std::string("promo_not_found")}}));
  shot("promo_field_refused");

  page_.rebuild();
  settle();
  EXPECT_EQ(page_.asks.size(), 1u) << "not again for the same cart and code";
  // An attempt is remembered by cart and code together, so the same code is tried again for the
  // new cart.
  page_.cartKey = "cart-2";
  page_.rebuild();
  settle();
  ASSERT_EQ(page_.asks.size(), 2u);
  EXPECT_EQ(page_.asks[1].cartKey, "cart-2");
  EXPECT_TRUE(textOf("promo-error").isEmpty()) << "a cart change clears the refusal";
}

TEST_F(PromoCodeFieldTest, ACartChangeDuringATappedQuoteRequotesWithTheTapsKind) {
  PromoCodeFieldController controller;
  page_.controller = &controller;
  open();
  // The chip's code is normalised like typed text: " chip5 " is asked for as CHIP5.
  EXPECT_TRUE(controller.applyChip(" chip5 "));
  ASSERT_EQ(page_.asks.size(), 1u);
  EXPECT_FALSE(controller.applyChip("OTHER")) << "no chip while a quote runs";
  settle();
  page_.cartKey = "cart-2";
  page_.rebuild();
  settle();
  ASSERT_EQ(page_.asks.size(), 2u) << "quoted again for the new cart after the frame";
  EXPECT_EQ(page_.asks[1].cartKey, "cart-2");
  // Answers the first ask, for cart-1, while the one for cart-2 is still open.
  page_.asks[0].answer->complete(Answer::success(quoteOf("CHIP5", "cart-1")));
  settle();
  EXPECT_TRUE(page_.events.empty()) << "the old cart's answer is dropped";
  page_.accept();
  settle();
  // The kind still says where the code came from, a chip, while the source says that the change of
  // cart set off this request.
  EXPECT_EQ(
      page_.events,
      (std::vector<PromoApplyEvent>{{"CHIP5", "cart-2", "chip", "requote", true, std::nullopt}}));
  EXPECT_TRUE(visible("promo-applied"));
}

TEST_F(PromoCodeFieldTest, ARefusedRequoteKeepsDropsOrShowsTheBlockByTheRefusal) {
  // Three ways out for a code that was already applied. A passing refusal or an exception keeps
  // the code and offers a retry, a final refusal drops it, and one with details keeps it behind a
  // block. The "term" case is dropped before any request.
  struct Case {
    const char* name;
    QString failure;  // empty: the quote throws
    std::optional<Json> details;
    bool hidden;
    bool kept;  // else dropped (or blocked when details)
  } cases[] = {
      {"passing", "promo_price_changed", std::nullopt, false, true},
      {"thrown", "", std::nullopt, false, true},
      {"final", "promo_expired", std::nullopt, false, false},
      {"block", "promo_already_used",
       Json{{"error_code", "promo_already_used"}, {"pending_order_id", "inv-7"}}, false, false},
      {"term", "", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    page_ = Page{};
    page_.code = "SAVE20";
    // An applied code equal to the page's code, with no quote held, makes the field ask on its own
    // when it opens.
    page_.appliedCode = "SAVE20";  // applied before the page rebuilt the field
    page_.appliedKind = "chip";
    if (c.hidden) page_.hiddenForTerm = [](const std::string& code) { return code == "SAVE20"; };
    open();
    if (c.hidden) {
      EXPECT_TRUE(page_.asks.empty()) << c.name;
      EXPECT_EQ(page_.drops, 1) << c.name;
      EXPECT_EQ(textOf("promo-error"), tr("promo_removed_for_term", {{"code", "SAVE20"}}));
      // No request went out, so there is no ask to answer and no event to check.
      continue;
    }
    ASSERT_EQ(page_.asks.size(), 1u) << c.name;
    if (c.failure.isEmpty()) {
      // An exception reaches the field by another way than a refusal, but is reported as an event
      // too, with the reason promo_unavailable.
      page_.asks.back().answer->fail(std::make_exception_ptr(std::runtime_error("down")));
    } else {
      page_.refuse("Refused " + c.failure, c.failure, c.details);
    }
    settle();
    ASSERT_EQ(page_.events.size(), 1u) << c.name;
    EXPECT_EQ(page_.events[0].source, "requote");
    EXPECT_EQ(page_.events[0].kind, "chip");
    EXPECT_FALSE(page_.events[0].ok);
    EXPECT_EQ(page_.events[0].reason,
              c.failure.isEmpty() ? "promo_unavailable" : c.failure.toStdString());
    if (c.kept) {
      EXPECT_EQ(page_.code, "SAVE20") << c.name;
      EXPECT_EQ(textOf("promo-error"), tr("promo_requote_failed")) << c.name;
      EXPECT_TRUE(visible("promo-requote-retry")) << c.name;
      if (std::string(c.name) == "passing") shot("promo_field_retry");
      // The retry sends a second request at once. Its event has the source "retry" and still the
      // kind "chip".
      click("promo-requote-retry");
      ASSERT_EQ(page_.asks.size(), 2u) << c.name;
      page_.accept();
      settle();
      EXPECT_EQ(page_.events.back(),
                (PromoApplyEvent{"SAVE20", "cart-1", "chip", "retry", true, std::nullopt}));
    } else if (c.details) {
      // The details name a pending order, and the block takes the place of both the error text and
      // the retry.
      EXPECT_EQ(page_.code, "SAVE20") << "a block keeps the code";
      EXPECT_TRUE(visible("promo-block"));
      EXPECT_FALSE(visible("promo-error"));
      EXPECT_FALSE(visible("promo-requote-retry"));
      shot("promo_field_block");
    } else {
      // The code is cleared through onDropped, once, and the error text carries the message of the
      // refusal as its reason.
      EXPECT_EQ(page_.drops, 1) << c.name;
      EXPECT_EQ(page_.code, "");
      EXPECT_EQ(
          textOf("promo-error"),
          tr("promo_removed_for_order", {{"code", "SAVE20"}, {"reason", "Refused promo_expired"}}));
      EXPECT_FALSE(visible("promo-requote-retry"));
    }
  }
}

TEST_F(PromoCodeFieldTest, AManualCodeThatThrowsShowsUnavailable) {
  // Neither a link nor an applied code, so opening the field asks for nothing.
  page_.code = "X1";
  open();
  EXPECT_TRUE(page_.asks.empty()) << "a code that was never applied waits for a tap";
  state_->done();
  ASSERT_EQ(page_.asks.size(), 1u);
  page_.asks.back().answer->fail(std::make_exception_ptr(std::runtime_error("down")));
  settle();
  // A first attempt that throws gets its own text and no retry button, unlike the requote of an
  // applied code.
  EXPECT_EQ(textOf("promo-error"), tr("promo_unavailable"));
  EXPECT_FALSE(visible("promo-requote-retry"));
  EXPECT_EQ(page_.events.at(0).source, "done");
}

TEST_F(PromoCodeFieldTest, AQuoteIsClearedAtItsExpiryInstant) {
  open();
  type("SAVE20");
  click("promo-apply");
  // Valid for 60,000 ms from kStart, which is also the present time, as the clock has not moved.
  page_.asks.back().answer->complete(Answer::success(quoteOf("SAVE20", "cart-1", Ms(60'000))));
  settle();
  ASSERT_TRUE(page_.quote);
  // At 59,999 ms the quote is still held; at 60,000, the expiry itself, it is gone.
  tick(Ms(59'999));
  settle();
  EXPECT_TRUE(page_.quote);
  tick(Ms(1));
  settle();
  EXPECT_FALSE(page_.quote);
  EXPECT_EQ(textOf("promo-error"), tr("promo_quote_expired"));
  EXPECT_TRUE(visible("promo-code"));
  // The expiry timer has fired and no other was left behind.
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(PromoCodeFieldTest, OfferChipsApplyTheirCodeUnlessTheFieldIsBusyOrApplied) {
  // The first name equals its code but for case, so the label shows the code once, with the
  // percentage. The second has a name of its own and no percentage, so the label joins name and
  // code.
  page_.offers = std::vector<Json>{{{"code", "SAVE10"}, {"name", "save10"}, {"percent", 10}},
                                   {{"code", "WINTER"}, {"name", "Winter sale"}}};
  open();
  ASSERT_EQ(page_.offered.size(), 1u);
  // The suggestions are loaded once on opening, for the cart of that moment.
  EXPECT_EQ(page_.offerLoads, std::vector<std::string>{"cart-1"});
  ASSERT_TRUE(visible("promo-offer-SAVE10"));
  EXPECT_EQ(findIn(find("promo-offer-SAVE10"), "promo-offer-label")->property("text").toString(),
            QString("SAVE10 \u00b7 \u221210%"));
  EXPECT_EQ(findIn(find("promo-offer-WINTER"), "promo-offer-label")->property("text").toString(),
            QString("Winter sale \u00b7 WINTER"));
  shot("promo_field_offers");
  click("promo-offer-SAVE10");
  ASSERT_EQ(page_.asks.size(), 1u);
  EXPECT_EQ(page_.asks[0].code, "SAVE10");
  settle();
  EXPECT_EQ(page_.code, "SAVE10");
  EXPECT_FALSE(enabledControl("promo-offer-WINTER")) << "no chip while a quote runs";
  page_.accept();
  settle();
  EXPECT_EQ(page_.events.back().kind, "chip");
  EXPECT_EQ(page_.events.back().source, "chip");
  // The chip is gone from the item tree and not merely hidden, as find() returns null.
  EXPECT_FALSE(find("promo-offer-WINTER")) << "an applied code hides the suggestions";

  page_.cartKey = "cart-2";
  page_.rebuild();
  settle();
  EXPECT_EQ(page_.offerLoads, (std::vector<std::string>{"cart-1", "cart-2"}))
      << "a new cart loads its own suggestions";

  page_ = Page{};
  page_.offers = std::vector<Json>{{{"code", "SAVE10"}}};
  // Turns off the chips alone: the list is still loaded and handed to the page.
  page_.hideOffers = true;
  open();
  EXPECT_EQ(page_.offered.size(), 1u) << "loaded for the page";
  EXPECT_FALSE(find("promo-offer-SAVE10")) << "but shown by the page itself";
}

TEST_F(PromoCodeFieldTest, TheControllersBusyEndsFalseWhenTheFieldGoes) {
  PromoCodeFieldController controller;
  page_.controller = &controller;
  open();
  type("SAVE20");
  click("promo-apply");
  settle();
  ASSERT_TRUE(controller.busy.value());
  // Takes the field down by hand while its request is open, in the same order as TearDown.
  view_.reset();
  page_.field = nullptr;
  state_.reset();
  // The controller outlives the field and would otherwise stay busy, since the answer no longer
  // has a field to end it.
  EXPECT_FALSE(controller.busy.value());
  EXPECT_FALSE(controller.applyChip("SAVE20")) << "no field attached";
  // The page still holds the open ask. Answering it now must not reach the freed state or report
  // an event.
  page_.accept();
  settle();
  EXPECT_TRUE(page_.events.empty());
}

}  // namespace
}  // namespace tolvan::app
