// The recovery view after an unknown outcome, the gateway trial offer, the
// invitation after a payment and the notices that reopen an order.

#include "app/features/checkout/checkout_notices.h"
#include "app/features/checkout/checkout_recovery_view.h"
#include "app/features/checkout/invite_after_payment.h"
#include "app/features/checkout/trial_at_checkout.h"
#include "app/features/checkout/trial_welcome.h"
#include "app/features/notifications/checkout_breadcrumb.h"
#include "app/localization/translations.h"
#include "platform/async/wait.h"
#include "tests/app/features/checkout/checkout_fixture.h"
#include "tests/app/features/notifications/account_switch.h"
#include "tests/support/wait_until.h"

namespace tolvan::app::checkout_test {
namespace {

using async::waitFor;
using models::PendingOrder;
using Orders = std::vector<PendingOrder>;
using services::DataOrFailure;
using services::MyAPI;

// Builds recovery views on the fixture's manual clock and counts what they call back. Most tests
// feed the view through scripted(), whose reply is whatever answer holds at the moment of the
// read.
class RecoveryView : public CheckoutFixture {
 protected:
  std::unique_ptr<CheckoutRecoveryView> view(bool expectOrder,
                                             CheckoutRecoveryView::Fetch fetch = nullptr) {
    CheckoutRecoveryView::Inputs in;
    // The scope is captured when the view is built, so a sign-in that happens later no longer
    // matches it.
    in.accountScope = MyAPI::captureAccountRequestScope();
    in.onBack = [this] { ++backs; };
    in.onContinue = [this](const PendingOrder& o) { continued.push_back(o.invoiceId); };
    in.expectOrder = expectOrder;
    in.clock = clock_;
    in.fetch = std::move(fetch);
    return std::make_unique<CheckoutRecoveryView>(std::move(in));
  }
  // Counts the read before replying. An empty optional in answer gives a failed read, while an
  // empty list gives a successful read without orders; the two lead to different status keys.
  CheckoutRecoveryView::Fetch scripted() {
    return [this](int) -> async::Task<DataOrFailure<Orders>> {
      ++reads;
      if (!answer) co_return DataOrFailure<Orders>::failure(QStringLiteral("offline"));
      co_return DataOrFailure<Orders>::success(*answer);
    };
  }
  int checks() const {
    int n = 0;
    for (const auto& e : tolvan::testing::recordedEvents())
      n += e.name == "checkout_reconciliation_checked";
    return n;
  }
  // Nobody awaits a re-check started by the clock, so its result arrives only while the event loop
  // is pumped. A failed ASSERT here leaves only this helper; the calling test goes on to its next
  // line.
  void settle(CheckoutRecoveryView& v) {
    ASSERT_TRUE(test::waitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      return !v.loading();
    }));
  }
  std::optional<Orders> answer = Orders{};
  int reads = 0;
  int backs = 0;
  std::vector<std::string> continued;
};

// Traces the restarted wait: the first read at 0 s would be re-checked at 12 s, but the manual
// read at 5 s moves that to 17 s. At 5 + 11 = 16 s the count is still 2, and one second more gives
// the third read. That read is the one that ends the checking state and shows the way back.
TEST_F(RecoveryView, AnExpectedOrderIsWaitedForTwelveSecondsAndAManualReadRestartsTheWait) {
  auto v = view(true, scripted());
  waitFor(v->read());
  EXPECT_EQ(v->statusKey(), "checkout_recovery_checking");
  EXPECT_FALSE(v->backShown());
  EXPECT_TRUE(v->retryPending());

  clock_->advance(std::chrono::seconds(5));
  waitFor(v->read());  // the user reads again at 5 s
  EXPECT_EQ(v->statusKey(), "checkout_recovery_checking");
  clock_->advance(std::chrono::seconds(11));
  EXPECT_EQ(reads, 2) << "the wait started again at 5 s";
  clock_->advance(std::chrono::seconds(1));  // 17 s: the re-check fires
  // advance() only starts the re-check, so the view has to finish loading before its state is
  // compared.
  settle(*v);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(v->statusKey(), "checkout_recovery_none");
  EXPECT_TRUE(v->backShown());
  EXPECT_FALSE(v->retryPending());
  v->back();
  EXPECT_EQ(backs, 1);
  // The first read, the manual one and the automatic one are recorded alike, hence 3.
  EXPECT_EQ(checks(), 3) << "each read is recorded";
  const auto& last = tolvan::testing::recordedEvents().back();
  EXPECT_EQ(last.properties["outcome"], "unknown");
  EXPECT_EQ(last.properties["read_ok"], true);
  // A successful read without orders reports a count of 0. A failed read leaves the property out,
  // as the backend test below expects, so "none" and "not known" stay apart in the events.
  EXPECT_EQ(last.properties["pending_count"], 0);

  // An order resets the wait; a later empty read starts it from 1 again.
  answer = Orders{PendingOrder{}};
  answer->front().invoiceId = "77";
  waitFor(v->read());
  // With an order to show there is no status text at all, so the key is empty rather than a key of
  // its own.
  EXPECT_EQ(v->statusKey(), "");
  ASSERT_EQ(v->ordersModel().size(), 1);
  // The view is given only the invoice id and passes the matching order to onContinue, which
  // records it.
  v->pay(QStringLiteral("77"));
  EXPECT_EQ(continued, std::vector<std::string>{"77"});
  answer = Orders{};
  waitFor(v->read());
  EXPECT_EQ(v->emptyReads(), 1);
  EXPECT_EQ(v->statusKey(), "checkout_recovery_checking");
}

// Without an expected order one empty read is final: the status goes straight to "none" and no
// re-check is scheduled.
TEST_F(RecoveryView, WithoutAnExpectedOrderTheWayBackShowsAtOnce) {
  auto v = view(false, scripted());
  waitFor(v->read());
  EXPECT_EQ(v->statusKey(), "checkout_recovery_none");
  EXPECT_TRUE(v->backShown());
  EXPECT_FALSE(v->retryPending());
}

TEST_F(RecoveryView, FailedReadsOfTheBackendStillOfferTheWayBackAfterTheWait) {
  // The fault may answer up to five requests, so both the first read and the re-check after 12 s
  // meet the 503.
  backend_->fault({{"route", "GET /orders/pending"},
                   {"mode", "status"},
                   {"status", 503},
                   {"times", 5},
                   {"body", {{"status", "error"}, {"message", "down"}}}});
  auto v = view(true);  // MyAPI's read against the testbed
  waitFor(v->read());
  EXPECT_EQ(v->statusKey(), "checkout_recovery_read_failed");
  EXPECT_FALSE(v->backShown());
  clock_->advance(std::chrono::seconds(12));
  settle(*v);
  // The status key is the same before and after the wait. Only backShown() tells the two states
  // apart.
  EXPECT_EQ(v->statusKey(), "checkout_recovery_read_failed");
  EXPECT_TRUE(v->backShown()) << "a failed read counts toward the wait";
  // One request for the first read and one for the re-check, so a 503 is not repeated within a
  // read.
  EXPECT_EQ(requestsTo("/api/orders/pending"), 2);
  const auto& last = tolvan::testing::recordedEvents().back();
  EXPECT_EQ(last.properties["read_ok"], false);
  EXPECT_FALSE(last.properties.contains("pending_count"));
}

// The fetch signs in as another account before it answers, so a successful reply with one order
// arrives for a view whose scope is out of date. The order must not be shown to the new account:
// the list stays empty, and neither going back nor refreshing is offered.
TEST_F(RecoveryView, AnAccountSwitchDuringAReadEmptiesTheView) {
  answer = Orders{PendingOrder{}};
  auto v = view(true, [this](int) -> async::Task<DataOrFailure<Orders>> {
    app::testing::signIn("another-owner");
    co_return DataOrFailure<Orders>::success(*answer);
  });
  waitFor(v->read());
  EXPECT_EQ(v->hintKey(), "promo_account_changed");
  EXPECT_TRUE(v->orders().empty());
  EXPECT_TRUE(v->ordersModel().isEmpty());
  EXPECT_FALSE(v->backShown());
  EXPECT_FALSE(v->refreshEnabled());
}

// Sets up two trial offers, one under "default" for 1 month and one under "6" for 6 months, so a
// test can tell from the price and the months which of them the backend chose.
class TrialOfferLoad : public CheckoutFixture {
 protected:
  void SetUp() override {
    CheckoutFixture::SetUp();
    backend_->patchAccount(
        {{"trial_offers",
          {{"default",
            {{"eligible", true}, {"price", "4.99"}, {"months", 1}, {"first_charge", "2026-01-20"}}},
           {"6",
            {{"eligible", true},
             {"price", "19.99"},
             {"months", 6},
             {"first_charge", "2026-01-20"}}}}}});
  }
  void accountInfo(Json fields) {
    // Sets the backend's reply to account/info. Tests call it again midway to change the flags for
    // the loads that follow.
    backend_->patchAccount({{"answers", {{"account/info", fields}}}});
  }
};

// Covers the term, the country and the two account flags in turn. A term of 6 is sent as
// term_months=6 and picks the 19.99 offer; a term of 1 is sent without a parameter and gets the
// default offer, which is the 1-month one.
TEST_F(TrialOfferLoad, TheTermGoesToTheServerAndTheCheckoutCountryComesFromTheAccount) {
  accountInfo({{"checkout_country", " ir"}});
  const auto six = waitFor(TrialWelcome::loadOffer(6));
  ASSERT_TRUE(six);
  // The fingerprint joins the source, months, price with currency, and first charge date, so a
  // change in one of these gives a different text.
  EXPECT_EQ(six->fingerprint(), "gateway|6|19.99 USD|2026-01-20");
  // The account holds " ir": the value is trimmed and put in upper case before it is used. With
  // "IR" the offer is crypto only; with no country, as in the slow-read test below, it is not.
  EXPECT_EQ(six->checkoutCountry, "IR");
  EXPECT_TRUE(six->cryptoOnly());
  const auto one = waitFor(TrialWelcome::loadOffer(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->offer.months, 1);
  EXPECT_EQ(targetsOf("/api/subscriptions/recurring/trial"),
            (std::vector<std::string>{"/api/subscriptions/recurring/trial?term_months=6",
                                      "/api/subscriptions/recurring/trial"}));

  accountInfo({{"trial_at_checkout", false}});
  // The two loads above already asked for this path, so the log is emptied before checking that
  // none is asked for now. With trial_at_checkout false, both loaders give up before they request
  // an offer.
  backend_->clearLog();
  EXPECT_FALSE(waitFor(TrialWelcome::loadOffer(std::nullopt)));
  EXPECT_FALSE(waitFor(TrialWelcome::loadWindowOffer()));
  EXPECT_EQ(requestsTo("/api/subscriptions/recurring/trial"), 0);

  // This flag concerns the window offer alone: loadWindowOffer() gives nothing, while loadOffer()
  // finds its offer again.
  accountInfo({{"trial_offer_window", false}});
  EXPECT_FALSE(waitFor(TrialWelcome::loadWindowOffer()));
  EXPECT_TRUE(waitFor(TrialWelcome::loadOffer(std::nullopt)));
}

TEST_F(TrialOfferLoad, ASlowAccountReadStillLoadsTheOfferWithoutACountry) {
  accountInfo({{"checkout_country", "IR"}});
  // The stall runs in real time and the app's limit on the manual clock. Moving that clock by 6 s
  // lets the limit pass before the delayed reply is there.
  backend_->fault({{"route", "GET /account/info"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto load = TrialWelcome::loadOffer(std::nullopt);
  // The outer optional says whether the load has finished, the inner one whether it found an
  // offer.
  std::optional<std::optional<TrialOffer>> result;
  // The task and the result pointer go in as parameters because those are kept in the coroutine
  // frame. Captures would be gone with the temporary lambda once it suspends. The result must stay
  // alive until the detached coroutine has written to it.
  async::detach([](auto task, auto* out) -> async::Task<> { *out = co_await std::move(task); }(
                                             std::move(load), &result));
  // Waits until the load has set its timer on the manual clock. Advancing earlier would pass
  // before the timer exists, and the limit would then never be reached.
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return clock_->pending() > 0;
  }));
  clock_->advance(std::chrono::seconds(6));
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return result.has_value();
  }));
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->checkoutCountry, "");
  EXPECT_FALSE((*result)->cryptoOnly());
}

// Follows one record through three revisions. A record for r - 1 is ignored, one for r counts, and
// at r + 1 it no longer applies. Without a record that counts, the flag reads as allowed but not
// known, so known() is what separates a default from an answer.
TEST(TrialAtCheckoutFlag, ARecordCountsOnlyForTheCurrentRevision) {
  TrialAtCheckout::resetForTesting();
  const int r = MyAPI::accountRevision().value();
  const int changes = TrialAtCheckout::changes().value();
  EXPECT_TRUE(TrialAtCheckout::allowed());
  EXPECT_FALSE(TrialAtCheckout::known());
  TrialAtCheckout::record(false, r - 1);
  EXPECT_TRUE(TrialAtCheckout::allowed());
  EXPECT_FALSE(TrialAtCheckout::known());
  EXPECT_EQ(TrialAtCheckout::changes().value(), changes);
  TrialAtCheckout::record(false, r);
  // The same value recorded again must not raise the change counter, which ends at changes + 1 and
  // not + 2.
  TrialAtCheckout::record(false, r);
  EXPECT_FALSE(TrialAtCheckout::allowed());
  EXPECT_EQ(TrialAtCheckout::changes().value(), changes + 1);
  // The stored record still belongs to r, so moving the revision is enough to return to the
  // default, with no reset needed.
  MyAPI::accountRevision().setValue(r + 1);
  EXPECT_TRUE(TrialAtCheckout::allowed());
  EXPECT_FALSE(TrialAtCheckout::known());
}

TEST(InviteFrequencyRecord, EncodesAndDecodesAsStored) {
  InviteFrequency f;
  f.shows = 3;
  f.lastShown = 1700000000000;
  f.ignored = 1;
  // Inserted as shared, personal; the encoded text lists them sorted, so equal records give equal
  // text whatever the order of insertion.
  f.tiers = {"shared", "personal"};
  EXPECT_EQ(f.encode(),
            R"({"shows":3,"last_shown":1700000000000,"ignored":1,"tiers":["personal","shared"]})");
  EXPECT_EQ(InviteFrequency::decode(f.encode()), f);
  struct Case {
    std::optional<std::string> text;
    int shows;
    bool personal;
  };
  // Text that is missing, is not JSON or is not an object decodes to an empty record. A count must
  // be a whole number: 1.5 and "3" both give 0. When shows is 2 and tiers is absent, the showings
  // are taken as "personal"; an explicit empty list is kept empty.
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, 0, false},
                                                   {"not json", 0, false},
                                                   {"[1,2]", 0, false},
                                                   {R"({"shows":2})", 2, true},
                                                   {R"({"shows":1.5})", 0, false},
                                                   {R"({"shows":"3"})", 0, false},
                                                   {R"({"shows":2,"tiers":[]})", 2, false}}) {
    const InviteFrequency d = InviteFrequency::decode(c.text);
    EXPECT_EQ(d.shows, c.shows) << c.text.value_or("none");
    EXPECT_EQ(d.tiers.count("personal") == 1, c.personal) << c.text.value_or("none");
    // A missing last_shown stays unset instead of becoming 0, which would be a real point in time.
    EXPECT_FALSE(d.lastShown);
    EXPECT_EQ(d.ignored, 0);
  }
}

// Thirty days are 30 * 86,400,000 = 2,592,000,000 ms, more than a 32-bit int holds, so day is a
// qint64. The limit is inclusive: one millisecond earlier the tier is not due, at exactly 30 days
// it is. A tier not shown before skips the wait.
TEST(InviteFrequencyRecord, DueForANewTierOrAfterThirtyDaysNeverAfterThreeIgnoredClosings) {
  const qint64 t = 1'700'000'000'000;
  const qint64 day = 86'400'000;
  EXPECT_TRUE(InviteFrequency{}.due(t, "personal"));
  const InviteFrequency shown = InviteFrequency{}.shown(t, "personal");
  EXPECT_FALSE(shown.due(t + day, "personal"));
  EXPECT_TRUE(shown.due(t + day, "shared")) << "a tier never shown";
  EXPECT_FALSE(shown.due(t + 30 * day - 1, "personal"));
  EXPECT_TRUE(shown.due(t + 30 * day, "personal"));
  // Two ignored closings still allow a showing. The third blocks it for good, even for a new tier
  // after 300 days, so the ignored count is decisive over the tier and the age.
  const InviteFrequency twice = shown.closed(false).closed(false);
  EXPECT_TRUE(twice.due(t + 30 * day, "personal"));
  EXPECT_FALSE(twice.closed(false).due(t + 300 * day, "shared"));
  EXPECT_EQ(twice.closed(true).ignored, 0) << "acting resets the count";
}

// Runs the real service with the time, the waiting, the events, the sheet and the referral page
// replaced. Reading storage stays as defaults() provides it, so the tests see what the service has
// really stored. The members act, exit and now script the next showing.
class InviteAfterPaymentFlow : public CheckoutFixture {
 protected:
  void SetUp() override {
    CheckoutFixture::SetUp();
    InviteAfterPayment::Collaborators c = InviteAfterPayment::defaults();
    c.nowMs = [this] { return now; };
    c.tvMode = [] { return false; };
    // Returns at once, so a pause before the sheet takes no time in a test.
    c.wait = [](int) -> async::Task<> { co_return; };
    c.send = [this](const std::string& name, Json props) { events.push_back({name, props}); };
    c.openReferralPage = [this](NavigatorState*) -> async::Task<> {
      ++referralPages;
      co_return;
    };
    // The lambda uses service, which is assigned only after the collaborators are complete. That
    // works because it captures the fixture and runs later, from pay().
    c.showSheet = [this](NavigatorState*, const InviteOffer& offer,
                         std::shared_ptr<InviteSheetSession> session)
        -> async::Task<std::optional<InviteSheetExit>> {
      // What is stored while the sheet is open.
      storedAtOpen = co_await service->collaborators().read(
          InviteAfterPayment::storageKey(offer.accountKey));
      ++sheets;
      // Whether the user acted travels in the session, apart from the way the sheet was closed, so
      // a test can set the two independently.
      session->acted = act;
      co_return exit;
    };
    service = std::make_unique<InviteAfterPayment>(c);
  }
  // No payment is made here: the call prepares an invitation for the tier and presents it, and
  // returns once the sheet and what follows it are done.
  void pay(std::string tier = "personal") {
    waitFor(service->present(navigator, service->prepare(InviteTrigger::gateway, tier)));
  }
  InviteFrequency stored() {
    // Needs a signed-in account, since the key is dereferenced without a check.
    const auto key = MyAPI::accountKey();
    return InviteFrequency::decode(
        waitFor(service->collaborators().read(InviteAfterPayment::storageKey(*key))));
  }
  std::unique_ptr<InviteAfterPayment> service;
  qint64 now = 1'700'000'000'000;
  bool act = false;
  std::optional<InviteSheetExit> exit = InviteSheetExit::notNow;
  std::optional<std::string> storedAtOpen;
  int sheets = 0;
  int referralPages = 0;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(InviteAfterPaymentFlow, OneSheetPerAccountAndTierARunAndTheShowingCountedFirst) {
  pay();
  ASSERT_EQ(sheets, 1);
  ASSERT_TRUE(storedAtOpen);
  // Because the count is stored before the sheet opens, a run that ends while the sheet is up
  // still counts as a showing.
  EXPECT_EQ(InviteFrequency::decode(storedAtOpen).shows, 1) << "counted before the sheet opened";
  // The default script closes with notNow and act false, which is an ignored closing.
  EXPECT_EQ(stored().ignored, 1);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, "invite_friend_shown");
  EXPECT_EQ(events[0].second["trigger"], "gateway");
  EXPECT_EQ(events[0].second["show_index"], 1);
  EXPECT_EQ(events[0].second["rate_bps"], 1000);
  EXPECT_EQ(events[1].first, "invite_friend_closed");
  EXPECT_EQ(events[1].second["how"], "not_now");

  pay();  // the same run and tier: nothing
  EXPECT_EQ(sheets, 1);
  // One day is far below the 30-day limit, so the next sheet can only come from the tier being
  // new.
  now += 86'400'000;
  exit = InviteSheetExit::details;
  pay("shared");  // a tier not shown yet
  EXPECT_EQ(sheets, 2);
  EXPECT_EQ(referralPages, 1);
  EXPECT_EQ(stored().ignored, 1) << "details leave the count";
  EXPECT_EQ(stored().shows, 2);
}

// Each reply lacks one condition: the first has a link but a rate of 0, the second has a rate but
// a link of two spaces, which counts as no link. Neither may open a sheet or use up a showing.
TEST_F(InviteAfterPaymentFlow, NoProgrammeOrNoLinkInvitesNobody) {
  for (const Json& referral : {Json{{"code", "X1"}, {"link", "https://l"}, {"rate_bps", 0}},
                               Json{{"code", "X1"}, {"link", "  "}, {"rate_bps", 500}}}) {
    backend_->patchAccount({{"answers", {{"referral", referral}}}});
    pay();
  }
  EXPECT_EQ(sheets, 0);
  EXPECT_EQ(stored().shows, 0);
}

// Checks which buttons a notice gets. The list of shown notices and the presenter are
// process-wide, so the first is emptied before a test and the second restored after it.
class CheckoutNotices : public CheckoutFixture {
 protected:
  void SetUp() override {
    CheckoutFixture::SetUp();
    shownNotifications().clear();
    savedPresenter_ = noticeSheetPresenter();
    noticeSheetPresenter() = [](NavigatorState*, const ShownNotification&) -> async::Task<int> {
      // Answers as if no button was chosen, so showing a notice ends without following an action.
      co_return -1;
    };
    // With no override set, the lookup reads orders from the testbed, where the tests place their
    // orders and faults.
    PendingCheckoutResolver::fetchOrders = nullptr;
  }
  void TearDown() override {
    noticeSheetPresenter() = savedPresenter_;
    CheckoutFixture::TearDown();
  }
  std::vector<QString> labelsOf(NoticeFacts facts) {
    // Waits until the notice has been shown, so the last entry in the list is the one for these
    // facts.
    waitFor(showNotificationWithCheckout(navigator, QDateTime::currentDateTime(), "T", "B", facts));
    return shownNotifications().back().actionLabels;
  }
  NoticeSheetPresenter savedPresenter_;
};

TEST_F(CheckoutNotices, TheOrderIsLookedUpByInvoiceFirstAndAnUnknownLookupFallsBack) {
  // The amount "4.990000" appears on the button as "4.99 USD": trailing zeros are dropped and the
  // currency is added.
  backend_->patchAccount({{"pending_orders", Json::array({Json{{"invoice_id", "501"},
                                                               {"service_id", "9"},
                                                               {"amount", "4.990000"},
                                                               {"currency", "USD"}}})}});
  NoticeFacts byInvoice;
  byInvoice.category = "checkout";
  byInvoice.invoiceId = "501";
  // The service id matches nothing, so a button can only come from the invoice id.
  byInvoice.serviceId = "nothing-like-it";
  EXPECT_EQ(labelsOf(byInvoice),
            std::vector<QString>{tr(QStringLiteral("pending_order_button_price"),
                                    {{QStringLiteral("price"), "4.99 USD"}})});
  NoticeFacts byService = byInvoice;
  byService.invoiceId.clear();
  byService.serviceId = "9";
  EXPECT_EQ(labelsOf(byService).size(), 1u);

  NoticeFacts missing = byService;
  missing.serviceId = "10";
  EXPECT_TRUE(labelsOf(missing).empty()) << "known without an order: no button";

  // Not known: the saved checkout's button (the first pending order here).
  backend_->fault({{"route", "GET /orders/pending"},
                   {"mode", "status"},
                   {"status", 503},
                   {"body", {{"status", "error"}, {"message", "down"}}}});
  // Service 10 still matches no order, yet the button is back. A failed read cannot prove that
  // there is no order, whereas the successful read above could.
  EXPECT_EQ(labelsOf(missing), std::vector<QString>{tr(QStringLiteral("pending_order_button_price"),
                                                       {{QStringLiteral("price"), "4.99 USD"}})});

  // A notice with neither an invoice nor a service id: its button leads to the plans, not to an
  // order.
  NoticeFacts plans;
  plans.category = "onboarding";
  plans.local = true;
  EXPECT_EQ(labelsOf(plans), std::vector<QString>{tr(QStringLiteral("notice_action_plans"))});
}

}  // namespace
}  // namespace tolvan::app::checkout_test
