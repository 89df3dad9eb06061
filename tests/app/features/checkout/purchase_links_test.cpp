// Purchase and promo links, the router that turns an entry into a page, and
// the payment page handed to the browser.

#include "app/features/checkout/purchase_links.h"
#include "app/features/checkout/checkout_route.h"
#include "app/features/checkout/checkout_window.h"
#include "app/features/checkout/pending_order_lookup.h"
#include "app/features/checkout/promo_links.h"
#include "app/features/renewal/queued_actions.h"
#include "app/services/page_values.h"
#include "platform/async/wait.h"
#include "tests/app/features/checkout/checkout_fixture.h"
#include "tests/app/features/notifications/account_switch.h"
#include "tests/support/wait_until.h"

namespace tolvan::app::checkout_test {
namespace {

using async::waitFor;

// One row of the link table. The entry is compared in its full text form, so a field that changes
// unexpectedly fails the row as surely as the one it is about.
struct LinkCase {
  const char* link;
  // Expected entry as its text form; "" for none.
  const char* entry;
};

// Two kinds of bad link are told apart. A wrong scheme, host, user part or page gives no entry at
// all, while a bad value on the order page usually drops only itself and leaves the plain personal
// entry. An active-services link keeps renew even when its service id is dropped for length, but
// the presence of change_ip, even empty, cancels the entry.
TEST(PurchaseLinkGrammar, EachLinkGivesTheEntryItsRulesSay) {
  // What an order link gives when none of its parameters has an effect.
  const char* personalOrder =
      "PurchaseEntry(tab: personal, trial: false, term: null, promo: null, invoice: null, "
      "renew: false, service: null, exit: null/null, freeRoute: false)";
  // Some rows show precedence. With term_months=12&period=3 the term is 12; period=3 alone gives
  // 3. An empty order_id is passed over and invoice_id=7 is used. The free tier drops trial=1, and
  // alt=trial sets freeRoute with the shared plan but not with the personal one. In promo=+spring+
  // the plus signs are spaces, so trimming and upper case give SPRING.
  for (const LinkCase& c : std::initializer_list<LinkCase>{
           {"https://tolvanvpn.com/de/account-page?resume_invoice=42",
            "PurchaseEntry(tab: personal, trial: false, term: null, promo: null, invoice: 42, "
            "renew: false, service: null, exit: null/null, freeRoute: false)"},
           {"https://tolvanvpn.com/xx/account-page?resume_invoice=0042", ""},
           {"https://tolvanvpn.com/account-page", ""},
           {"https://tolvanvpn.com/account-page/active-services?change_ip", ""},
           {"https://tolvanvpn.com/account-page/active-services?change_ip=&service_id=5", ""},
           {"https://www.tolvanvpn.net/x/account-page/active-services?service_id=123",
            "PurchaseEntry(tab: personal, trial: false, term: null, promo: null, invoice: null, "
            "renew: true, service: 123, exit: null/null, freeRoute: false)"},
           {"https://tolvanvpn.com/account-page/active-services?service_id=12345678901234567890",
            "PurchaseEntry(tab: personal, trial: false, term: null, promo: null, invoice: null, "
            "renew: true, service: null, exit: null/null, freeRoute: false)"},
           {"https://tolvanvpn.com/account-page/order?term_months=2", personalOrder},
           {"https://tolvanvpn.com/account-page/order?term_months=12&period=3",
            "PurchaseEntry(tab: personal, trial: false, term: 12, promo: null, invoice: null, "
            "renew: false, service: null, exit: null/null, freeRoute: false)"},
           {"https://tolvanvpn.com/account-page/order?period=3",
            "PurchaseEntry(tab: personal, trial: false, term: 3, promo: null, invoice: null, "
            "renew: false, service: null, exit: null/null, freeRoute: false)"},
           {"https://tolvanvpn.com/account-page/order?vpn_tier=free&trial=1",
            "PurchaseEntry(tab: free, trial: false, term: null, promo: null, invoice: null, "
            "renew: false, service: null, exit: null/null, freeRoute: false)"},
           {"https://tolvanvpn.com/account-page/order?free_activate=TRUE", personalOrder},
           {"https://tolvanvpn.com/account-page/order?plan=shared&alt=trial",
            "PurchaseEntry(tab: shared, trial: false, term: null, promo: null, invoice: null, "
            "renew: false, service: null, exit: null/null, freeRoute: true)"},
           {"https://tolvanvpn.com/account-page/order?plan=personal&alt=trial", personalOrder},
           // An invoice of 65 characters is dropped.
           {"https://tolvanvpn.com/account-page/order?invoice_id="
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
            personalOrder},
           {"https://tolvanvpn.com/account-page/order?order_id=&invoice_id=7",
            "PurchaseEntry(tab: personal, trial: false, term: null, promo: null, invoice: 7, "
            "renew: false, service: null, exit: null/null, freeRoute: false)"},
           {"https://tolvanvpn.com/account-page/order?promo=ab", personalOrder},
           {"https://tolvanvpn.com/account-page/order?promo=+spring+&trial=Yes",
            "PurchaseEntry(tab: personal, trial: true, term: null, promo: SPRING, invoice: null, "
            "renew: false, service: null, exit: null/null, freeRoute: false)"},
           {"tolvanvpn://buy?promo=Spring-26&plan=shared",
            "PurchaseEntry(tab: shared, trial: false, term: null, promo: SPRING-26, invoice: "
            "null, renew: false, service: null, exit: null/null, freeRoute: false)"},
           {"tolvanvpn://gift?promo=SPRING", ""},
           {"https://example.com/account-page/order", ""},
           {"https://user@tolvanvpn.com/account-page/order", ""},
           {"http://tolvanvpn.com/account-page/order", ""},
           {"https://tolvanvpn.com/account-page/history", ""},
       }) {
    const auto entry = purchaseEntryFromUri(QUrl(QString::fromUtf8(c.link)));
    EXPECT_EQ(entry ? entry->toString().toStdString() : std::string(), c.entry) << c.link;
  }
  // 64 characters of invoice are kept, 65 dropped.
  const QString invoice64(64, 'b');
  // pending_order_id is a third name for the invoice, besides order_id and invoice_id in the
  // table, and the same length limit applies to it.
  const auto kept = purchaseEntryFromUri(
      QUrl("https://tolvanvpn.com/account-page/order?pending_order_id=" + invoice64));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->invoice, invoice64);
  // No link at all is valid input and gives no entry.
  EXPECT_FALSE(purchaseEntryFromUri(std::nullopt));
}

// Text may be a bare promo=... or a whole link. Codes come out in upper case; "abc" is long enough
// and "ab" is not. The link with 2030 letters is 29 + 2030 = 2059 characters long, already above
// the limit of 2048 tested below.
TEST(PurchaseLinkGrammar, PromoCodesComeOnlyFromOwnHostsAndTheOrderHost) {
  struct Case {
    QString text;
    std::optional<QString> code;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"promo=abc", QString("ABC")},
           {"promo=ab", std::nullopt},
           {"  https://www.tolvanvpn.com/x?promo=spring  ", QString("SPRING")},
           {"tolvanvpn://order?promo=spring", QString("SPRING")},
           {"tolvanvpn://buy?promo=spring", std::nullopt},
           {"https://example.com/?promo=spring", std::nullopt},
           {"https://tolvanvpn.com/?promo=" + QString(2030, 'A'), std::nullopt},
       }) {
    EXPECT_EQ(PromoLinks::fromText(c.text), c.code) << c.text.left(60).toStdString();
  }
  // The length rule counts before trimming: 2049 characters give none.
  QString padded = QStringLiteral("promo=spring");
  // The 12 characters of promo=spring get 2037 spaces to make 2049. Trimmed first, the text would
  // be short enough, so a result of none shows that the raw length is what counts. Cut to 2048,
  // the same text gives SPRING.
  padded += QString(2049 - padded.size(), ' ');
  EXPECT_EQ(PromoLinks::fromText(padded), std::nullopt);
  EXPECT_EQ(PromoLinks::fromText(padded.left(2048)), QString("SPRING"));
  // The custom "buy" host is a purchase link with its promo all the same.
  EXPECT_EQ(purchaseEntryFromUri(QUrl("tolvanvpn://buy?promo=spring"))->promo, QString("SPRING"));
}

// The rows fix the order of the rules by making several of them true at once. The developer build
// has a failed catalogue and an unresponsive store, yet its reason is storeless. With both store
// faults on an app store build, the unresponsive store decides and there is no fallback; with the
// failed catalogue alone, the fallback stays.
TEST(CheckoutRoute, TheFirstMatchingRowDecides) {
  using services::InstallChannel;
  using services::StorePlatform;
  // Each row lists the inputs in the order resolveCheckoutRoute() takes them, then the expected
  // route, whether the store remains as a fallback, and the reason.
  const struct {
    const char* name;
    InstallChannel channel;
    bool allowed;
    StorePlatform platform;
    bool catalogueFailed, unresponsive;
    CheckoutDecision decision;
  } cases[] = {
      {"a developer build pays at the gateway even when the server says no",
       InstallChannel::developerId, false, StorePlatform::play, true, true,
       {CheckoutRoute::gateway, false, CheckoutReason::storeless}},
      {"a sideloaded build on the play platform", InstallChannel::sideload, false,
       StorePlatform::play, false, false, {CheckoutRoute::gateway, true, CheckoutReason::sideload}},
      {"a sideloaded build elsewhere follows the server's no", InstallChannel::sideload, false,
       StorePlatform::other, false, false, {CheckoutRoute::store, false, CheckoutReason::store}},
      {"an unresponsive store wins over a failed catalogue and drops the fallback",
       InstallChannel::appStore, true, StorePlatform::play, true, true,
       {CheckoutRoute::gateway, false, CheckoutReason::storeUnresponsive}},
      {"a failed catalogue on the play platform keeps the fallback", InstallChannel::appStore, true,
       StorePlatform::play, true, false,
       {CheckoutRoute::gateway, true, CheckoutReason::storeCatalogFailed}},
      {"the server's yes elsewhere, no flags", InstallChannel::unknown, true, StorePlatform::other,
       false, false, {CheckoutRoute::gateway, false, CheckoutReason::serverFlag}},
  };
  for (const auto& c : cases) {
    const CheckoutDecision got =
        resolveCheckoutRoute(c.channel, c.allowed, c.platform, c.catalogueFailed, c.unresponsive);
    EXPECT_EQ(got.route, c.decision.route) << c.name;
    EXPECT_EQ(got.storeFallback, c.decision.storeFallback) << c.name;
    EXPECT_EQ(checkoutReasonText(got.reason), checkoutReasonText(c.decision.reason)) << c.name;
  }
}

// Sends entries through the router and reads the result from two sides: the pages pushed and the
// route names reported. Both lists grow over a test, so tests that route more than once clear
// pushed or look at the last event.
class PurchaseRouting : public CheckoutFixture {
 protected:
  // Waits for the whole routing. It does not hang on a pushed page, because the fixture's pusher
  // answers immediately.
  void route(PurchaseEntry entry, std::optional<QString> promoLink = std::nullopt) {
    waitFor(openPurchaseEntry(navigator, std::move(entry), QStringLiteral("test"),
                              std::move(promoLink)));
  }
  // A plain order entry for a tab with the other fields at their defaults. By default an entry
  // looks for an unpaid order to resume; tests that do not want this turn resumeUnpaid off.
  static PurchaseEntry order(PurchaseTab tab = PurchaseTab::personal) {
    PurchaseEntry e;
    e.tab = tab;
    return e;
  }
};

TEST_F(PurchaseRouting, SignedOutAsksForSignInAndStopsWhenDeclined) {
  // Without a token the router asks for sign-in. loginAnswer is left empty, so the sign-in counts
  // as declined and no further page follows.
  services::MyAPI::accessToken.reset();
  PurchaseEntry entry = order();
  entry.promo = QStringLiteral(" spring ");
  route(entry);
  EXPECT_EQ(routesReported(), (std::vector<std::string>{"login_required", "login_declined"}));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].route, "Login Page");
  // The code is stored trimmed and in upper case, and it survives the declined sign-in, so it is
  // still there for a later purchase.
  EXPECT_EQ(waitFor(PromoLinks::pending()), QString("SPRING")) << "saved before anything else";
}

// Three rounds with different accounts. First, suspended services go before active ones, and among
// them the earliest restore_until wins: 33 with December 20, not 31 with December 30 or 32 without
// a date. Next, with none suspended, the earliest paid_until wins, but 42 has no date and 43 is a
// guest access, so 44 is taken before 41. Last, with no services at all, the list opens instead.
TEST_F(PurchaseRouting, RenewalTakesTheFirstSuspendedServiceElseTheSoonestPaidUntil) {
  std::vector<QString> renewed;
  // The base fixture does not save this hook. The replacement captures a local by reference, so it
  // must be undone before the test ends.
  auto saved = ServiceRenewalAction::pageOpener();
  ServiceRenewalAction::pageOpener() = [&](NavigatorState*,
                                           RenewalPageArgs args) -> async::Task<> {
    renewed.push_back(args.serviceId);
    co_return;
  };
  PurchaseEntry renew;
  renew.renew = true;
  // Turned off here, so the final check of zero pending-order requests covers a renewal with
  // resuming off.
  renew.resumeUnpaid = false;
  backend_->patchAccount(
      {{"suspended",
        Json::array({Json{{"id", "31"}, {"restore_until", "2026-12-30"}}, Json{{"id", "32"}},
                     Json{{"id", "33"}, {"restore_until", "2026-12-20"}}})},
       {"services", Json::array({Json{{"id", "41"}, {"paid_until", "2027-02-01"}}})}});
  route(renew);
  backend_->patchAccount(
      {{"suspended", Json::array()},
       {"services",
        Json::array({Json{{"id", "41"}, {"paid_until", "2027-02-01"}},
                     Json{{"id", "42"}, {"paid_until", ""}},
                     Json{{"id", "43"}, {"paid_until", "2027-01-05"}, {"access", "guest"}},
                     Json{{"id", "44"}, {"paid_until", "2027-01-09"}}})}});
  route(renew);
  backend_->patchAccount({{"services", Json::array()}});
  route(renew);
  ServiceRenewalAction::pageOpener() = saved;
  // Two entries for three rounds: the last one goes to the list and does not call the page opener.
  EXPECT_EQ(renewed, (std::vector<QString>{"33", "44"}));
  EXPECT_EQ(routesReported(), (std::vector<std::string>{"renewal", "renewal", "renewal_list"}));
  EXPECT_EQ(requestsTo("/api/orders/pending"), 0) << "a renewal looks for no unpaid order";
}

// One unpaid shared order of 12 months is offered to three entries: a matching one that opens it,
// a personal one that must not, and the matching one again with a slow backend.
TEST_F(PurchaseRouting, AnUnpaidOrderReadInTimeOpensThatOrderASlowReadCountsAsNone) {
  backend_->patchAccount({{"pending_orders", Json::array({Json{{"invoice_id", "9001"},
                                                               {"vpn_tier", "shared"},
                                                               {"term_months", 12},
                                                               {"amount", "30"},
                                                               {"currency", "USD"}}})}});
  PurchaseEntry shared = order(PurchaseTab::shared);
  shared.term = 12;
  route(shared);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].route, "Pending order form");
  // The whole order travels in the page's properties, so the form is opened with the very order
  // that was found.
  EXPECT_EQ(pushed[0].properties["pendingOrder"].value<models::PendingOrder>().invoiceId, "9001");
  EXPECT_EQ(routesReported(), std::vector<std::string>{"pending"});

  // A personal entry does not take the shared order.
  pushed.clear();
  route(order());
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].route, "Purchase entry order");

  // A read that answers after the 6 s limit counts as none.
  pushed.clear();
  // The reply is held for 1500 ms of real time, while the 6 s limit runs on the manual clock and
  // is passed by hand below.
  backend_->fault({{"route", "GET /orders/pending"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto routing = openPurchaseEntry(navigator, shared, QStringLiteral("test"));
  bool done = false;
  // The flag is set once the routing has ended. The task is a parameter, so it lives in the
  // coroutine frame and not in the temporary lambda.
  async::detach([](auto task, bool* flag) -> async::Task<> {
    co_await std::move(task);
    *flag = true;
  }(std::move(routing), &done));
  // The limit must be on the clock before it is advanced, or the 6 s would pass without effect.
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return clock_->pending() > 0;
  }));
  clock_->advance(std::chrono::seconds(6));
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done;
  }));
  ASSERT_EQ(pushed.size(), 1u);
  // Giving up on the read does not lose the entry: the ordinary form opens with the shared tab and
  // the 12 months asked for.
  EXPECT_EQ(pushed[0].route, "Purchase entry shared");
  EXPECT_EQ(pushed[0].properties["initialSharedTab"], true);
  EXPECT_EQ(pushed[0].properties["initialTermMonths"], 12);
}

// The order form of an unpaid order lives only while its opener does: the
// navigator, the account and the opener's own test.
TEST_F(PurchaseRouting, AnUnpaidOrdersFormIsCurrentOnlyWhileItsOpenerIs) {
  models::PendingOrder order;
  order.invoiceId = "9001";
  bool openerLive = true;
  // The opener's test captures openerLive by reference, so the changes below are seen by the copy
  // of the test handed to the form.
  waitFor(openPendingOrder(navigator, order, nullptr, [&] { return openerLive; }));
  ASSERT_EQ(pushed.size(), 1u);
  ASSERT_EQ(pushed[0].route, "Pending order form");
  const PageLiveness live = pushed[0].properties["isCurrent"].value<PageLiveness>();
  ASSERT_TRUE(live.test) << "the form is handed a test of its own";
  EXPECT_TRUE(live.holds());
  openerLive = false;
  // The test is run anew on each call and nothing is remembered: it turns false with the opener
  // and true again when the opener is live once more.
  EXPECT_FALSE(live.holds());
  openerLive = true;
  EXPECT_TRUE(live.holds());
  // openerLive is still true here, so only the loss of the navigator can make the test fail. The
  // navigator pointer dangles from now on, and TearDown's own reset finds the host already empty.
  host_.reset();  // the navigator goes with its host
  EXPECT_FALSE(live.holds());
}

// Both orders are of the shared tier and differ only in invoice and term, 3 and 12 months, so the
// invoice that comes back shows whether the term was taken into account.
TEST_F(PurchaseRouting, AnEntryWithATermResumesOnlyAnUnpaidOrderOfThatTerm) {
  const auto unpaid = [](const char* invoice, int term) {
    return Json{{"invoice_id", invoice}, {"vpn_tier", "shared"}, {"term_months", term},
                {"amount", "10"},        {"currency", "USD"}};
  };
  backend_->patchAccount(
      {{"pending_orders", Json::array({unpaid("9001", 3), unpaid("9002", 12)})}});
  // Gives the invoice of the order that was resumed, or "none" if another page or a number of
  // pages other than one was pushed.
  const auto resumed = [&](std::optional<int> term) -> std::string {
    pushed.clear();
    PurchaseEntry entry = order(PurchaseTab::shared);
    entry.term = term;
    route(entry);
    if (pushed.size() != 1 || pushed[0].route != "Pending order form") return "none";
    return pushed[0].properties["pendingOrder"].value<models::PendingOrder>().invoiceId;
  };
  EXPECT_EQ(resumed(12), "9002");
  EXPECT_EQ(resumed(3), "9001");
  EXPECT_EQ(resumed(6), "none") << "no unpaid order of that term: the form";
  EXPECT_EQ(resumed(std::nullopt), "9001") << "without a term, the first shared one";
}

// SetUp leaves the account without trial offers, so the first routing reports trial_unavailable
// and then goes on to the order form instead of stopping. After an offer is added, the same entry
// leads to the trial's location page.
TEST_F(PurchaseRouting, ATrialWithoutAnOfferFallsBackToTheOrderForm) {
  PurchaseEntry trial = order();
  trial.trial = true;
  route(trial);
  EXPECT_EQ(routesReported(), (std::vector<std::string>{"trial_unavailable", "order"}));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].route, "Purchase entry order");
  EXPECT_EQ(requestsTo("/api/orders/pending"), 0) << "a trial entry resumes no unpaid order";

  backend_->patchAccount(
      {{"trial_offers",
        {{"default", {{"eligible", true}, {"price", "4.99"}, {"months", 1}, {"days", 7}}}}}});
  // Only the pages are cleared. The events of the first routing are still recorded, so the last
  // one is read below.
  pushed.clear();
  route(trial);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].route, "Trial location");
  // The type is checked first because QVariant::value() gives a default-constructed object for a
  // type it cannot convert, which would hide what was really passed.
  ASSERT_EQ(pushed[0].properties["trialOffer"].metaType(), QMetaType::fromType<TrialOffer>())
      << "the page gets the offer loaded here, not a wish to load one";
  EXPECT_EQ(pushed[0].properties["trialOffer"].value<TrialOffer>().offer.price, "4.99");
  const auto& last = tolvan::testing::recordedActions().back();
  EXPECT_EQ(last.properties["route"], "trial");
  EXPECT_EQ(last.properties["trial"], true);
  // The event says only whether there was a promo code, here false.
  EXPECT_EQ(last.properties["promo"], false);
}

// A free-tier entry takes its exit and its upsell from the capabilities; the
// upsell goes on to the change-location page, which hands it to the plans.
TEST_F(PurchaseRouting, TheFreeTiersUpsellGoesOnToTheLocationPage) {
  // The currency and the exit country are given in lower case; the page must receive them as "RUB"
  // and "FI".
  backend_->patchAccount(
      {{"answers",
        {{"free-vpn/capabilities",
          {{"available", true},
           {"upsell", {{"currency", "rub"}, {"usd_rub_rate", 92.5}, {"exit_country", "fi"}}}}}}}});
  PurchaseEntry shared = order(PurchaseTab::shared);
  shared.freeRoute = true;
  // Keeps the search for unpaid orders out of this route.
  shared.resumeUnpaid = false;
  route(shared);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].route, "Purchase entry shared");
  EXPECT_EQ(pushed[0].properties["exitCountry"], "FI");
  const QVariant upsell = pushed[0].properties["upsell"];
  ASSERT_EQ(upsell.metaType(), QMetaType::fromType<models::FreeUpsell>());
  EXPECT_EQ(upsell.value<models::FreeUpsell>().currency, "RUB");
  EXPECT_EQ(upsell.value<models::FreeUpsell>().usdRubRate, 92.5);
}

// The entry itself has no promo, so the code can only come from the link passed beside it. It is
// stored in upper case, is still pending once the routing has ended, and stays until clear() is
// called.
TEST_F(PurchaseRouting, ThePromoOfTheLinkIsKeptAcrossTheRoute) {
  route(order(), QStringLiteral("tolvanvpn://order?plan=shared&promo=autumn"));
  EXPECT_EQ(waitFor(PromoLinks::pending()), QString("AUTUMN"));
  waitFor(PromoLinks::clear());
  EXPECT_EQ(waitFor(PromoLinks::pending()), std::nullopt);
}

// Adds nothing to the fixture. A class of its own makes these tests a suite of their own, with its
// own backend object.
class PaymentPage : public CheckoutFixture {};

// The accepted link carries %2B, an encoded plus sign. It must reach the browser still encoded,
// because a bare + in a query is often read as a space and would change the value. The others fail
// on their scheme, a missing host and text that is not a valid URL.
TEST_F(PaymentPage, OnlyHttpsLinksWithAHostReachTheBrowserUnchanged) {
  struct Case {
    QString url;
    CheckoutOutcome outcome;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://pay.example.test/checkout?id=5&sig=a%2Bb", CheckoutOutcome::external},
           {"http://pay.example.test/checkout", CheckoutOutcome::failed},
           {"https:///checkout", CheckoutOutcome::failed},
           {"https://pay example/%%", CheckoutOutcome::failed},
       }) {
    opened.clear();
    EXPECT_EQ(waitFor(CheckoutWindow::openPayment(c.url, QStringLiteral("purchase"))), c.outcome)
        << c.url.toStdString();
    // The outcome and the opener must agree: a failed link may not have reached the browser first.
    if (c.outcome == CheckoutOutcome::external)
      EXPECT_EQ(opened, std::vector<QString>{c.url});
    else
      EXPECT_TRUE(opened.empty()) << c.url.toStdString();
  }
}

// A link to the own site keeps its path and query, /pay/7?x=1, and takes the scheme, host and port
// of the resolved base. Resolving is asynchronous, so the account can change in the meantime, and
// the second half covers that.
TEST_F(PaymentPage, OwnSiteLinksMoveToTheReachableHostAndAnAccountSwitchOpensNothing) {
  // The resolver is not among the hooks the fixture restores, so the test puts it back itself at
  // the end.
  auto saved = siteBaseResolver();
  siteBaseResolver() = []() -> async::Task<QString> {
    co_return QStringLiteral("https://mirror.tolvanvpn.net:8443");
  };
  EXPECT_EQ(waitFor(CheckoutWindow::openPayment("https://tolvanvpn.com/pay/7?x=1", "purchase")),
            CheckoutOutcome::external);
  EXPECT_EQ(opened, std::vector<QString>{"https://mirror.tolvanvpn.net:8443/pay/7?x=1"});

  opened.clear();
  siteBaseResolver() = []() -> async::Task<QString> {
    // The switch falls between the start of the payment and the hand-over to the browser. The base
    // returned is the link's own host, so the failure can only come from the changed account.
    app::testing::signIn("someone-else");
    co_return QStringLiteral("https://tolvanvpn.com");
  };
  EXPECT_EQ(waitFor(CheckoutWindow::openPayment("https://tolvanvpn.com/pay/7", "purchase")),
            CheckoutOutcome::failed);
  EXPECT_TRUE(opened.empty());
  siteBaseResolver() = saved;
}

}  // namespace
}  // namespace tolvan::app::checkout_test
