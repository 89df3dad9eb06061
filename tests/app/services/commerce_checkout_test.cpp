// Checkouts of an existing service, shared store quotes, slot orders and the
// gateway's trial against the testbed backend program.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <functional>

#include "app/models/checkout_failure_details.h"
#include "tests/app/services/support/commerce_fixture.h"
#include "tests/support/wait_until.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using Json = nlohmann::ordered_json;
namespace details = models::checkout_details;

// Fixture for the checkout tests. It adds a guard that always agrees and a renewal call with the
// service, payment method and pricing id held constant, so a test row varies only the total, the
// referral amount and the promo quote.
class Checkouts : public tolvan::testing::CommerceApi {
 protected:
  // The calls take a guard to ask whether their caller still wants the result. This one always
  // agrees; the store quote test passes one that returns false and gets account_superseded.
  static Guard yes() {
    return [] { return true; };
  }
  // Blocks until the renewal has finished. A non-zero referral also switches on the checkout total
  // of 9.5, so one argument drives both expected amounts; with 0 both go in as 0 and neither
  // reaches the body.
  static DataOrFailure<models::OrderResponse> renew(std::optional<http::Json> total,
                                                    double referral = 0,
                                                    std::optional<models::PromoQuote> quote = {}) {
    // The pricing id is passed on every call, yet the plain row expects a body without it. It is
    // sent only when a total, a promo quote or a referral amount comes along.
    return waitFor(MyAPI::renewServiceCheckout("102", "card", nullptr, std::move(total), yes(),
                                               "pr7", referral, referral ? 9.5 : 0,
                                               std::move(quote)));
  }
};

TEST_F(Checkouts, ARenewalSendsItsBodyInOrderAndReadsWhatCanBePaid) {
  models::PromoQuote quote;
  quote.code = "SPRING";
  quote.quoteId = "q-1";
  // Each row pairs the arguments of renew with the exact text of the body. The comparison is on
  // text, so a changed key order or number format fails as surely as a changed value.
  struct BodyCase {
    const char* name;
    std::optional<http::Json> total;
    double referral;
    // With a quote set, the total is dropped: the row passes 5 and expects promo_code and
    // promo_quote_id but no expected_total.
    std::optional<models::PromoQuote> quote;
    const char* expected;
  } bodies[] = {
      {"plain", std::nullopt, 0, std::nullopt, R"({"service_id":"102","payment_method":"card"})"},
      {"expected total", http::Json("5.00"), 0, std::nullopt,
       R"({"service_id":"102","payment_method":"card","pricing_id":"pr7","expected_total":"5.00"})"},
      {"promo quote wins over the total", http::Json(5), 0, quote,
       R"({"service_id":"102","payment_method":"card","pricing_id":"pr7","promo_code":"SPRING","promo_quote_id":"q-1"})"},
      {"referral", std::nullopt, 2, std::nullopt,
       R"({"service_id":"102","payment_method":"card","pricing_id":"pr7","use_referral_balance":true,"expected_referral_amount":2.0,"expected_checkout_total":9.5})"},
  };
  for (const auto& c : bodies) {
    const auto r = renew(c.total, c.referral, c.quote);
    EXPECT_TRUE(r.isSuccess()) << c.name;
    EXPECT_EQ(backend_->lastTo("POST", "/orders/renew")["body"], c.expected) << c.name;
  }

  // One server answer and what the caller must see. The rows separate a refusal, where nothing was
  // taken, from an unknown outcome, where the payment may have gone through and the user must not
  // be told that it failed.
  struct AnswerCase {
    const char* name;
    int status;
    Json body;
    std::optional<QString> message;  // none: success
    // Empty does not mean that the server sent no code: the refusal row answers renewal_closed and
    // still expects none here. Only the unknown outcome and gateway rows carry a code to the
    // caller.
    std::optional<QString> code;
    // An empty string means that the result has no typed details.
    std::string detailsType;
  } answers[] = {
      {"paid needs no URL", 200, {{"status", "success"}, {"data", {{"paid", true}}}}, {}, {}, ""},
      {"unpaid over plain http",
       200,
       {{"status", "success"}, {"data", {{"paid", false}, {"payment_url", "http://pay.test/1"}}}},
       "renewal_load_error",
       {},
       ""},
      {"refused in a 200",
       200,
       {{"status", "error"}, {"message", "no"}},
       "renewal_load_error",
       {},
       ""},
      {"taken, but no order in the answer",
       200,
       {{"status", "success"}},
       "renewal_payment_unknown",
       "checkout_processing",
       details::kOutcomeUnknown},
      {"bare server error", 502, Json::object(), "renewal_payment_unknown", "checkout_processing",
       details::kOutcomeUnknown},
      {"gateway unavailable",
       503,
       {{"error_code", "gateway_unavailable"}},
       "checkout_gateway_unavailable_body",
       "gateway_unavailable",
       details::kGatewayUnavailable},
      {"refusal", 400, {{"error_code", "renewal_closed"}}, "renewal_payment_error", {}, ""},
  };
  for (const auto& c : answers) {
    // The fault answers the next renewal in place of the backend's own reply. It is used up by
    // that one request, so each row has to queue its own before calling renew.
    backend_->fault({{"route", "POST /orders/renew"}, {"status", c.status}, {"body", c.body}});
    const auto r = renew(std::nullopt);
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    // A result without details becomes JSON null, whose dump is the text "null", and typeOf gives
    // an empty string for it. Parsing the dump also yields the ordered Json type used in this
    // test.
    EXPECT_EQ(details::typeOf(Json::parse(r.details.value_or(nullptr).dump())), c.detailsType)
        << c.name;
  }
}

TEST_F(Checkouts, SubscriptionsThroughTheGatewayOrAStore) {
  // No total is given here, and the body below says expected_total null outright. A renewal
  // without a total leaves the key out instead.
  const auto gateway =
      waitFor(MyAPI::subscribeServiceCheckout("102", "card", nullptr, std::nullopt, yes(), "pr7"));
  ASSERT_TRUE(gateway.isSuccess());
  EXPECT_EQ(backend_->lastTo("POST", "/services/102/subscribe")["body"],
            R"({"payment_method":"card","pricing_id":"pr7","expected_total":null})");

  // A row sets either the token the backend holds for the account or a refusal that takes the
  // place of its answer. Rows with a refusal have a null token, which must not be read as a
  // string.
  struct StoreCase {
    const char* name;
    // The token has to be 36 characters long, hyphens included. The first row has 8+4+4+4+12
    // digits and 4 hyphens, which is 36, and is accepted in upper case; the second lacks its last
    // digit and is turned down.
    Json token;
    std::optional<Json> refusal;
    std::optional<QString> message;
    std::optional<QString> code;
  } cases[] = {
      {"upper-case token", "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", {}, {}, {}},
      {"35 characters", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5", {}, "renewal_autorenew_error", {}},
      {"active elsewhere", nullptr, Json{{"error_code", "store_subscription_active"}},
       "renewal_autorenew_store_active", "store_subscription_active"},
      {"other refusal", nullptr, Json{{"error_code", "nope"}}, "renewal_autorenew_error", "nope"},
  };
  for (const auto& c : cases) {
    backend_->patchAccount({{"subscribe_store_token", c.token}});
    if (c.refusal)
      backend_->fault(
          {{"route", "POST /services/{id}/subscribe"}, {"status", 409}, {"body", *c.refusal}});
    const auto r = waitFor(MyAPI::subscribeServiceStore(
        "102", "app.tolvanvpn.sub.1m", nullptr, yes(), QStringLiteral("sq-1"), std::nullopt));
    EXPECT_EQ(r.message, c.message) << c.name;
    // Unlike a renewal, a refused store subscription passes on a code it has no special text for:
    // "nope" comes back beside the general renewal_autorenew_error.
    EXPECT_EQ(r.code, c.code) << c.name;
    // Only the success rows hold a string token; get<std::string> on the null of the others would
    // throw. The comparison also shows that the upper-case token is returned without a change of
    // case.
    if (!c.message) {
      EXPECT_EQ(r.data, QString::fromStdString(c.token.get<std::string>()));
    }
  }
  EXPECT_EQ(
      backend_->lastTo("POST", "/services/102/subscribe")["body"],
      R"({"payment_method":"applepay","store_product_id":"app.tolvanvpn.sub.1m","quote_id":"sq-1"})");

  // A service id is one path segment, whatever it holds.
  backend_->clearLog();
  // These ids would change the path if pasted in raw: the first adds segments, the second starts a
  // query, and the third could be decoded to "..".
  for (const char* id : {"1/../2", "7?x=1", "%2e%2e"}) {
    EXPECT_FALSE(
        waitFor(MyAPI::subscribeServiceCheckout(id, "card", nullptr, std::nullopt, yes(), "pr7"))
            .isSuccess());
    // Slash, question mark and percent are all escaped, so "1/../2" becomes "1%2F..%2F2" and
    // "%2e%2e" becomes "%252e%252e". The request is sent, and the backend finds no such service.
    const std::string encoded = QUrl::toPercentEncoding(id).toStdString();
    EXPECT_FALSE(backend_->lastTo("POST", "/services/" + encoded + "/subscribe").is_null()) << id;
  }
  // "/services/<id>/subscribe" has exactly three slashes. Sent raw, "1/../2" would make five. The
  // log was cleared before the loop, so nothing but these requests is counted.
  for (const auto& target : backend_->requestedTargets())
    EXPECT_EQ(std::count(target.begin(), target.end(), '/'), 3) << target;

  // The scope must be captured before the sign-in below, since it stands for the account revision
  // of that moment.
  const ScopePtr stale = MyAPI::captureAccountRequestScope();
  // Signing in with the same session still starts a new account revision, which is enough to make
  // the captured scope outdated.
  ApiBaseOverride::signIn(backend_->session());
  const auto outdated =
      waitFor(MyAPI::subscribeServiceCheckout("102", "card", stale, std::nullopt, yes(), "pr7"));
  EXPECT_EQ(outdated.message, "account_superseded");
  EXPECT_EQ(outdated.code, "account_superseded");
}

TEST_F(Checkouts, AStoreQuoteAsksInTheServersOrderAndReadsBackEqual) {
  // The offer, the store price, the quantity and the count of other locations are left unset, and
  // the expected query has no key for any of them.
  const auto one =
      waitFor(MyAPI::sharedStoreQuote(nullptr, yes(), std::nullopt, "pr 7",
                                      "app.tolvanvpn.shared.1m", "apple", std::nullopt, "DE"));
  ASSERT_TRUE(one.isSuccess());
  // The order of the query keys is part of the check, and it differs from the order of the
  // arguments. The space in "pr 7" must arrive as %20.
  EXPECT_EQ(backend_->lastTo("GET", "/shared-vpn/store-quotes")["target"],
            "/shared-vpn/store-quotes?provider=apple&territory=DE&pricing_id=pr%207&product_id="
            "app.tolvanvpn.shared.1m");
  // Writing the quote to JSON and reading it back must lose nothing, so a field added to one
  // direction only would fail here if the backend fills it.
  EXPECT_EQ(models::SharedStoreQuote::fromJson(one.data->toJson()), *one.data);

  // With everything set, the optional keys follow the four fixed ones. The ampersand in the offer
  // id becomes %26, as it would otherwise start a new key, and the euro sign becomes its three
  // UTF-8 bytes, %E2%82%AC.
  ASSERT_TRUE(waitFor(MyAPI::sharedStoreQuote(nullptr, yes(), QStringLiteral("o&1"), "pr7", "p",
                                              "google_play", QStringLiteral("4,99 €"), "FR", 3, 2))
                  .isSuccess());
  EXPECT_EQ(backend_->lastTo("GET", "/shared-vpn/store-quotes")["target"],
            "/shared-vpn/store-quotes?provider=google_play&territory=FR&pricing_id=pr7&product_id=p"
            "&offer_id=o%261&store_price=4%2C99%20%E2%82%AC&quantity=3&other_locations=2");

  backend_->fault(
      {{"route", "GET /shared-vpn/store-quotes"}, {"status", 200}, {"body", Json::array({1, 2})}});
  // A 200 whose body is an array holds no quote, so the caller gets a failure with its own code
  // instead of an empty quote.
  const auto unreadable =
      waitFor(MyAPI::sharedStoreQuote(nullptr, yes(), {}, "pr7", "p", "apple", {}, "DE"));
  EXPECT_EQ(unreadable.code, "store_quote_unavailable");
  // The guard says no, so the result is superseded. Only the code says that; the message is the
  // store's own text, where an outdated subscription uses account_superseded for both.
  const auto outdated = waitFor(MyAPI::sharedStoreQuote(
      nullptr, [] { return false; }, {}, "pr7", "p", "apple", {}, "DE"));
  EXPECT_EQ(outdated.code, "account_superseded");
  EXPECT_EQ(outdated.message, "store_offer_changed");
}

TEST_F(Checkouts, ASlotOrderKeepsItsKeySoALostAnswerTakesOneSlot) {
  // Three free slots to begin with, so the number left at the end tells how many orders the server
  // made.
  backend_->patchAccount({{"subscription_slots", {{"personal", {{"quantity", 3}, {"free", 3}}}}}});
  MyAPI::setReplacingInvoiceId(QStringLiteral("31"));
  // The client gives up after 800 ms while the backend holds its answer for 2500 ms. The order is
  // therefore taken by the server, but its answer never reaches the caller.
  MyAPI::client().options.receiveTimeout = std::chrono::milliseconds(800);
  backend_->fault({{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 2500}});
  const auto lost = waitFor(MyAPI::createSubscriptionSlotOrder(nullptr, "fra", "7", yes(), "pr7"));
  EXPECT_FALSE(lost.created());
  EXPECT_TRUE(lost.message);
  // The idempotency key has to be noted now, because lastKey follows the latest request and the
  // next order replaces it.
  const std::string key = lastKey();
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(MyAPI::replacingInvoiceId(), QStringLiteral("31")) << "nothing known was made";

  // The longer limit must be set before the second press, or that answer could be lost in the same
  // way.
  MyAPI::client().options.receiveTimeout = std::chrono::milliseconds(30'000);
  const auto again = waitFor(MyAPI::createSubscriptionSlotOrder(nullptr, "fra", "7", yes(), "pr7"));
  ASSERT_TRUE(again.created()) << again.message.value_or("").toStdString();
  // The same cart after a lost answer goes out under the same key, by which the server can tell
  // that it is one order.
  EXPECT_EQ(lastKey(), key);
  // The invoice id was set as the text "31" but travels as the number 31. It is still in the body
  // because the lost answer did not clear it.
  EXPECT_EQ(
      backend_->lastTo("POST", "/orders/create")["body"],
      R"({"pricing_id":"pr7","group_id":"7","city_id":"fra","use_subscription_slot":true,"replaces_invoice_id":31})");
  // Only an order known to be made ends the replacement; a later order must not replace the same
  // invoice again.
  EXPECT_EQ(MyAPI::replacingInvoiceId(), std::nullopt);
  // The stalled first order is answered by now at the latest: both got one order.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return backend_->account()["subscription_slots"]["personal"]["free"] != 3; },
      test::kEventDeadlineMs))
      << "the stalled first order's answer";
  // One slot was taken, 3 - 1 = 2. Had the second press used a new key, the server would have made
  // two orders and left 1.
  EXPECT_EQ(backend_->account()["subscription_slots"]["personal"]["free"], 2);

  // Running out of slots is reported by a flag alone, with neither message nor code, so a caller
  // has to test noSlots before it treats an empty message as success.
  struct Refusal {
    const char* name;
    Json body;
    bool noSlots;
    std::optional<QString> message;
    // The code is passed on for the shared refusals but not for "x", whose message is chosen from
    // the status 404.
    std::optional<QString> code;
    bool capacity;
  } refusals[] = {
      {"no slot", {{"error_code", "no_subscription_slots_available"}}, true, {}, {}, false},
      {"capacity",
       {{"error_code", "shared_capacity_limited"}, {"capacity", {{"max_available", 1}}}},
       false,
       "shared_error_capacity",
       "shared_capacity_limited",
       true},
      {"shared refusal",
       {{"error_code", "shared_guest_unavailable"}},
       false,
       "shared_error_guest",
       "shared_guest_unavailable",
       false},
      {"other",
       {{"error_code", "x"}},
       false,
       "404_not_found_requested_resource_not_found",
       {},
       false},
  };
  MyAPI::setReplacingInvoiceId(QStringLiteral("32"));
  for (const auto& c : refusals) {
    backend_->fault({{"route", "POST /orders/create"}, {"status", 404}, {"body", c.body}});
    // The protocol goes in as " Orvix " and is expected as "orvix": trimmed and in lower case. The
    // tier argument adds vpn_tier to the body.
    const auto r = waitFor(MyAPI::createSubscriptionSlotOrder(nullptr, "hel", "9", yes(), "pr9",
                                                              QStringLiteral(" Orvix "), "shared"));
    EXPECT_EQ(r.noSlots, c.noSlots) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(r.errorCode, c.code) << c.name;
    EXPECT_EQ(r.capacity.has_value(), c.capacity) << c.name;
  }
  // Four refusals in a row leave the invoice to be replaced as it was, so the user's next attempt
  // still replaces it.
  EXPECT_EQ(MyAPI::replacingInvoiceId(), QStringLiteral("32"));
  EXPECT_EQ(
      backend_->lastTo("POST", "/orders/create")["body"],
      R"({"pricing_id":"pr9","group_id":"9","city_id":"hel","use_subscription_slot":true,"vpn_tier":"shared","protocol_id":"orvix","replaces_invoice_id":32})");
}

TEST_F(Checkouts, ASlotOrderTheServerMayHaveTakenKeepsItsKey) {
  backend_->patchAccount({{"subscription_slots", {{"personal", {{"quantity", 3}, {"free", 3}}}}}});
  // Every press must send the same cart, since a different cart would get a different key whatever
  // the answer had been.
  const auto order = [] {
    return waitFor(MyAPI::createSubscriptionSlotOrder(nullptr, "fra", "7", yes(), "pr7"));
  };
  // Answers that do not settle whether an order exists. Even a 200 counts as unsettled when it
  // names no invoice, so the key has to survive all three.
  const struct {
    const char* name;
    Json fault;
  } held[] = {
      {"still processing",
       {{"status", 409},
        {"body", {{"status", "error"}, {"error_code", "checkout_processing"}}}}},
      {"success without data", {{"status", 200}, {"body", {{"status", "success"}}}}},
      {"success without an invoice",
       {{"status", 200}, {"body", {{"status", "success"}, {"data", Json::object()}}}}},
  };
  std::string key;
  for (const auto& c : held) {
    // The rows are const, so the route is added to a copy.
    Json fault = c.fault;
    fault["route"] = "POST /orders/create";
    backend_->fault(fault);
    const auto r = order();
    EXPECT_FALSE(r.created()) << c.name;
    EXPECT_TRUE(r.message) << c.name;
    // The first row supplies the key, and the later rows and the final order are measured against
    // it.
    if (key.empty()) key = lastKey();
    EXPECT_EQ(lastKey(), key) << c.name;
  }
  ASSERT_TRUE(order().created());
  EXPECT_EQ(lastKey(), key) << "the order the server may hold is the one that goes through";

  // A plain refusal frees the key: the next press is a new order.
  backend_->fault({{"route", "POST /orders/create"}, {"status", 400}, {"body", {{"error_code", "x"}}}});
  EXPECT_FALSE(order().created());
  const std::string refused = lastKey();
  // Only the key of this press matters, so its result is ignored.
  order();
  EXPECT_NE(lastKey(), refused);
}

TEST_F(Checkouts, TheGatewayTrialAsksForItsTermAndNamesTheAnalyticsOwner) {
  // The values are of mixed quality on purpose: days as a fraction and as a word, and offer_window
  // as the text "0" in one place and the number 0 in another.
  backend_->patchAccount(
      {{"trial_offers",
        {{"6", {{"eligible", true}, {"price", "1.00"}, {"days", 7.5}, {"offer_window", "0"}}},
         {"default", {{"eligible", true}, {"price", "2.00"}, {"days", "three"}}}}},
       {"trial_eligibility", {{"eligible", true}, {"offer_window", 0}, {"client_id", "owner-9"}}}});
  // A term of one month is served by the "default" offer and sends no term_months; six months does
  // send it.
  const auto standard = waitFor(MyAPI::gatewayTrialOffer(1));
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->price, "2.00");
  // The word "three" cannot be read as a number of days, and the result is 7. The patched offer
  // names no currency either, and the result says USD.
  EXPECT_EQ(standard->days, 7);
  EXPECT_EQ(standard->currency, "USD");
  EXPECT_EQ(backend_->lastTo("GET", "/subscriptions/recurring/trial")["target"],
            "/subscriptions/recurring/trial");
  const auto six = waitFor(MyAPI::gatewayTrialOffer(6));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->days, 7);
  EXPECT_FALSE(six->offerWindow);
  EXPECT_EQ(backend_->lastTo("GET", "/subscriptions/recurring/trial")["target"],
            "/subscriptions/recurring/trial?term_months=6");

  // Besides its result, this call leaves the client_id of the answer behind as the analytics
  // owner, so it has to come before the owner is read.
  const auto eligibility = waitFor(MyAPI::trialWelcomeEligibility());
  EXPECT_EQ(eligibility, (models::TrialWelcomeEligibility{true, false}));
  EXPECT_EQ(MyAPI::trialAnalyticsOwner(), "owner-9");
  ApiBaseOverride::signIn(backend_->session());
  EXPECT_NE(MyAPI::trialAnalyticsOwner(), "owner-9") << "another revision, another owner";

  backend_->fault({{"route", "GET /subscriptions/trial-eligibility"}, {"status", 500}});
  // A server error is not reported to the caller: it reads as a default eligibility.
  EXPECT_EQ(waitFor(MyAPI::trialWelcomeEligibility()), models::TrialWelcomeEligibility{});
  // This comes last because the calls after it have no session. The log is cleared next, so that
  // an empty list speaks for those two calls alone.
  MyAPI::accessToken.reset();
  backend_->clearLog();
  EXPECT_FALSE(waitFor(MyAPI::gatewayTrialOffer(3)));
  EXPECT_FALSE(waitFor(MyAPI::trialWelcomeEligible()));
  EXPECT_TRUE(backend_->requestedTargets().empty()) << "nothing is asked without a session";
}

// A 401 whose refresh then fails, on each order road: the user reads the
// refresh's words, or the road's own text where the refresh said none.
TEST_F(Checkouts, ARefreshThatFailsAfterA401IsTheUsersTextOnEveryOrderRoad) {
  backend_->patchAccount({{"subscription_slots", {{"personal", {{"quantity", 3}, {"free", 3}}}}}});
  const int revision = MyAPI::accountRevision().value();
  // One way to order or pay, with its route for the fault. The call is kept as a function so that
  // it runs only after the faults for it are queued.
  struct Road {
    const char* route;
    std::function<std::optional<QString>()> message;
    const char* unsaid;  // when the refresh says nothing
  } roads[] = {
      {"POST /orders/create", [] { return place("pr7").message; }, "unauthorized_please_try_again"},
      {"POST /orders/{id}/pay",
       [revision] {
         return waitFor(MyAPI::payPendingOrder("41", "crypto", nullptr, revision, yes())).message;
       },
       "unauthorized_please_try_again"},
      {"POST /orders/renew", [] { return renew(std::nullopt).message; }, "renewal_payment_error"},
      {"POST /services/{id}/subscribe",
       [] {
         return waitFor(MyAPI::subscribeServiceCheckout("102", "card", nullptr, std::nullopt, yes(),
                                                        "pr7"))
             .message;
       },
       "renewal_autorenew_error"},
      {"POST /orders/create",
       [] {
         return waitFor(MyAPI::createSubscriptionSlotOrder(nullptr, "fra", "7", yes(), "pr7"))
             .message;
       },
       "unauthorized_please_try_again"},
  };
  // The first pass has a refresh that gives no text and expects the road's own; the second expects
  // the refresh's words on every road.
  for (const std::string said : {"", "try again in a minute"}) {
    for (const auto& road : roads) {
      backend_->fault({{"route", road.route},
                       {"status", 401},
                       {"body", {{"status", "error"}, {"message", "expired"}}}});
      // The refresh fails in its body, not by its status: a 200 with status "error". It must be
      // queued before the road is called, as the 401 sets off the refresh within that same call.
      backend_->fault({{"route", "POST /refresh-token"},
                       {"status", 200},
                       {"body", {{"status", "error"}, {"message", said}}}});
      // The text of the 401 itself, "expired", must never reach the user. "(none)" stands in for a
      // missing message so that the mismatch can be read in the output.
      EXPECT_EQ(road.message().value_or("(none)").toStdString(), said.empty() ? road.unsaid : said)
          << road.route << " after a refresh that said \"" << said << "\"";
    }
  }
}

}  // namespace
}  // namespace tolvan::services
