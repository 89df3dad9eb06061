// Promo codes, the catalogue cache, recurring subscriptions and service
// cancellation against the testbed backend program.

#include <gtest/gtest.h>

#include "app/models/checkout_failure_details.h"
#include "tests/app/services/support/commerce_fixture.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using Json = nlohmann::ordered_json;

// Each test prepares the backend program, calls MyAPI and then reads the request log.
// patchAccount() changes the data that the real routes answer from, while fault() puts a canned
// reply in front of a route, for one request unless "times" says more.
class Commerce : public tolvan::testing::CommerceApi {
 protected:
  // Guards tell MyAPI whether the account that began a call is still the current one. This one
  // agrees each time; tests of a changed account pass one that returns false.
  static Guard yes() {
    return [] { return true; };
  }
  // Counts the logged requests that match both method and path. The count runs from the last
  // clearLog(), so tests clear the log before relying on it.
  static int heard(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& e : backend_->log()) n += e["method"] == method && e["path"] == path;
    return n;
  }
};

TEST_F(Commerce, APromoQuoteAndItsRefusals) {
  PromoQuoteCart cart;
  cart.groupId = QStringLiteral("7");
  cart.promoMode = QStringLiteral("renewal");
  cart.promoServiceId = 102;
  cart.quantity = 2;
  cart.vpnTier = QStringLiteral("shared");
  const auto quote =
      waitFor(MyAPI::quotePromo(nullptr, "cart-1", "SPRING", yes(), "card", "pr7", cart));
  ASSERT_TRUE(quote.isSuccess()) << quote.message.value_or("").toStdString();
  EXPECT_EQ(quote.data->cartKey, "cart-1");
  EXPECT_EQ(quote.data->totalMinor, 800);
  // The body is compared as text, so the order of the fields counts too. The cart's values stand
  // next to ones the test didn't set, such as "subscribe" and "purchase_intent".
  EXPECT_EQ(
      backend_->lastTo("POST", "/orders/quote")["body"],
      R"({"promo_code":"SPRING","purchase_intent":"paid","vpn_tier":"shared","subscribe":false,"quantity":2,"promo_mode":"renewal","promo_service_id":102,"pricing_id":"pr7","payment_method":"card","group_id":"7"})");

  // `message` is the text key shown to the user and `code` the refusal itself. `block` tells
  // whether the details describe an order that holds the promo code.
  struct Case {
    const char* name;
    int status;
    Json body;
    QString message;
    QString code;
    // A known code serves as message and code alike. An unknown one keeps its code but shows the
    // general "promo_unavailable", and a reply without a code gets that for both. The last case
    // shows that a complete data object makes a quote even when the status isn't "success"; its
    // empty strings stand for no message and no code.
    bool block;
  } cases[] = {
      {"known refusal",
       400,
       {{"error_code", "promo_expired"}},
       "promo_expired",
       "promo_expired",
       false},
      {"unknown refusal",
       400,
       {{"error_code", "promo_period_ineligible"}},
       "promo_unavailable",
       "promo_period_ineligible",
       false},
      {"held by an order",
       409,
       {{"error_code", "promo_checkout_pending"}, {"pending_order_id", "5"}},
       "promo_checkout_pending",
       "promo_checkout_pending",
       true},
      {"no code", 400, Json::object(), "promo_unavailable", "promo_unavailable", false},
      {"a 200 without a data object is no quote",
       200,
       {{"status", "success"}, {"data", 1}},
       "promo_unavailable",
       "promo_unavailable",
       false},
      {"a 200 quote even without success",
       200,
       {{"status", "pending"},
        {"data",
         {{"quote_id", "q"},
          {"code", "X"},
          {"currency", "EUR"},
          {"original_minor", 1},
          {"discount_minor", 0},
          {"total_minor", 1},
          {"expires_at", "2030-01-01T00:00:00Z"}}}},
       "",
       "",
       false},
  };
  for (const auto& c : cases) {
    // Each fault covers the one request that follows it, so no case can leak into the next.
    backend_->fault({{"route", "POST /orders/quote"}, {"status", c.status}, {"body", c.body}});
    const auto r = waitFor(MyAPI::quotePromo(nullptr, "cart", "X", yes(), "card", "pr7"));
    EXPECT_EQ(r.message.value_or(""), c.message) << c.name;
    EXPECT_EQ(r.code.value_or(""), c.code) << c.name;
    // The details are dumped and parsed again to turn them into the JSON type used here. Missing
    // details become null, in which no blocking order is found.
    EXPECT_EQ(models::checkout_details::promoBlock(Json::parse(r.details.value_or(nullptr).dump()))
                  .has_value(),
              c.block)
        << c.name;
  }
  // The guard says that the account has changed, so the call ends with "account_superseded"
  // whatever the backend would answer.
  const auto stale = waitFor(MyAPI::quotePromo(
      nullptr, "c", "X", [] { return false; }, "card", "p"));
  EXPECT_EQ(stale.code, "account_superseded");
  EXPECT_EQ(stale.message, "account_superseded");

  // Plans and store offers ask with the live token; a pricing id with a letter sends nothing.
  backend_->clearLog();
  EXPECT_EQ(waitFor(MyAPI::promoPlans("SPRING", "windows", "7a")).message, "promo_unavailable");
  // The refusal of "7a" was made locally: no request went out.
  EXPECT_EQ(heard("POST", "/promocodes/plans"), 0);
  backend_->patchAccount({{"promo_plans", {{{"pricing_id", 7}}, 3}}});
  const auto plans = waitFor(MyAPI::promoPlans("SPRING", "windows", "7"));
  ASSERT_TRUE(plans.isSuccess());
  EXPECT_EQ(plans.data->size(), 1u) << "only objects";
  // The pricing id is given as the string "7" but sent as a number, which is why an id with a
  // letter can't be sent.
  EXPECT_EQ(backend_->lastTo("POST", "/promocodes/plans")["body"],
            R"({"code":"SPRING","pricing_id":7,"platform":"windows","method":""})");

  // Both 401 replies carry a refusal code. The first leads to a token refresh and a second try;
  // the second is taken as the answer, so the caller sees its code. That makes two posts and one
  // refresh, with no endless loop.
  backend_->fault({{"route", "POST /promocodes/store-offer"},
                   {"status", 401},
                   {"times", 2},
                   {"body", {{"error_code", "promo_not_started"}}}});
  const auto store = waitFor(MyAPI::storePromo("SPRING", "production", "ios", "7", "p1"));
  EXPECT_EQ(store.message, "promo_not_started");
  EXPECT_EQ(store.code, "promo_not_started");
  EXPECT_EQ(heard("POST", "/promocodes/store-offer"), 2);
  EXPECT_EQ(heard("POST", "/refresh-token"), 1);
}

TEST_F(Commerce, TheCataloguePeekLastsTwoMinutesForItsAccount) {
  // The clock is a replaceable hook. The test's version reads the local `now` by reference, so
  // assigning `now` moves time for MyAPI.
  const auto savedNow = MyAPI::nowUtc;
  QDateTime now = QDateTime::fromSecsSinceEpoch(1'900'000'000, Qt::UTC);
  MyAPI::nowUtc = [&now] { return now; };
  ASSERT_TRUE(waitFor(MyAPI::getFullPackageList()).isSuccess());
  const QDateTime stored = now;
  // The limit itself still counts as fresh: at 120000 ms the list is there, one millisecond later
  // it isn't.
  now = stored.addMSecs(120'000);
  ASSERT_TRUE(MyAPI::peekCachedFullPackageList());
  EXPECT_EQ(MyAPI::peekCachedFullPackageList()->size(), 2u);
  now = stored.addMSecs(120'001);
  EXPECT_FALSE(MyAPI::peekCachedFullPackageList());

  // The clock goes back to the moment of storing, so age can't be why the list is missing; signing
  // in again is.
  now = stored;
  ApiBaseOverride::signIn(backend_->session());
  EXPECT_FALSE(MyAPI::peekCachedFullPackageList()) << "another account revision";

  // A guest's catalogue goes without credentials and a 401 ends it at once.
  MyAPI::accessToken.reset();
  backend_->clearLog();
  ASSERT_TRUE(waitFor(MyAPI::getFullPackageList()).isSuccess());
  // With the access token gone, the request must not carry an authorization header.
  EXPECT_FALSE(backend_->lastTo("GET", "/packages/full-list")["headers"].contains("authorization"));
  EXPECT_TRUE(MyAPI::peekCachedFullPackageList()) << "the guest's own catalogue";
  backend_->fault({{"route", "GET /packages/full-list"}, {"status", 401}});
  const auto refused = waitFor(MyAPI::getFullPackageList());
  EXPECT_EQ(refused.message, "unauthorized_please_try_again");
  // Without a token there is nothing to refresh, so the 401 is final, unlike the store offer's
  // above.
  EXPECT_EQ(heard("POST", "/refresh-token"), 0);
  // The replacement clock refers to a local variable, so the saved one has to be back before the
  // test returns.
  MyAPI::nowUtc = savedNow;
}

TEST_F(Commerce, RecurringSubscriptionsAndTheirActions) {
  // Three elements of which one is an object. Its managed_by is null and it has no currency, so
  // the checks below see the defaults "gateway" and "USD".
  backend_->patchAccount({{"recurring",
                           {{{"id", 7},
                             {"quantity", 2},
                             {"managed_by", nullptr},
                             {"can_resume", true},
                             {"can_change_quantity", true},
                             {"can_cancel", true},
                             {"resubscribe_required", true}},
                            "x",
                            4}}});
  const auto list = waitFor(MyAPI::getRecurringSubscriptions(nullptr, yes()));
  ASSERT_EQ(list.size(), 1u) << "elements that are no objects are skipped";
  EXPECT_EQ(list[0].id, 7);
  EXPECT_EQ(list[0].managedBy, "gateway");
  EXPECT_EQ(list[0].currency, "USD");
  // "target" includes the query string, while lastTo() finds the request by its path alone.
  EXPECT_EQ(backend_->lastTo("GET", "/subscriptions/recurring")["target"],
            "/subscriptions/recurring?include=store");

  const auto resumed = waitFor(MyAPI::resumeRecurringSubscription(7, nullptr, yes()));
  EXPECT_EQ(resumed.status, "resumed");
  // The pattern covers each action of each subscription. The two replies without a status go to
  // the resume and to the first quantity change below.
  backend_->fault({{"route", "POST /subscriptions/recurring/{id}/{action}"},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", Json::object()}}},
                   {"times", 2}});
  // With no status in the reply, a resume falls back to "resumed", while the quantity change
  // leaves its status empty.
  EXPECT_EQ(waitFor(MyAPI::resumeRecurringSubscription(7, nullptr, yes())).status, "resumed");
  const auto quantity = waitFor(MyAPI::setRecurringQuantity(7, 3, nullptr, yes()));
  EXPECT_TRUE(quantity.isSuccess());
  EXPECT_EQ(quantity.status, "");
  // The faults are used up, so this reply comes from the backend's own route, which asks for
  // approval at a payment page.
  const auto approved = waitFor(MyAPI::setRecurringQuantity(7, 3, nullptr, yes()));
  EXPECT_EQ(approved.approveUrl, "https://pay.tolvanvpn.test/approve/7");
  EXPECT_EQ(backend_->lastTo("POST", "/subscriptions/recurring/7/quantity")["body"],
            R"({"quantity":3})");

  EXPECT_EQ(waitFor(MyAPI::reopenRecurringCheckout(7, nullptr, yes())).message, "Nothing to pay")
      << "only an unpaid one is paid again";
  // Replaces the list with an unpaid subscription, so the same call that was just refused now
  // returns a payment address.
  backend_->patchAccount({{"recurring",
                           {{{"id", 7},
                             {"status", "pending"},
                             {"can_cancel", true},
                             {"resubscribe_required", true}}}}});
  EXPECT_EQ(*waitFor(MyAPI::reopenRecurringCheckout(7, nullptr, yes())).data,
            "https://pay.tolvanvpn.test/recurring/7");
  // A success with an empty address would leave the user nowhere to go, so it is reported as an
  // error.
  backend_->fault({{"route", "POST /subscriptions/recurring/{id}/{action}"},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", {{"redirect_url", ""}}}}}});
  EXPECT_EQ(waitFor(MyAPI::resubscribeRecurringSubscription(7, nullptr, yes())).message,
            "unexpected_error");
  EXPECT_EQ(backend_->lastTo("POST", "/subscriptions/recurring/7/resubscribe")["body"], "{}");

  backend_->patchAccount(
      {{"recurring", {{{"id", 7}, {"status", "active"}, {"can_cancel", true}}}}});
  // Both a reason of spaces and an empty comment count as not given.
  const auto cancelled = waitFor(MyAPI::cancelRecurringSubscription(7, nullptr, yes(), "  ", ""));
  ASSERT_TRUE(cancelled.isSuccess());
  EXPECT_TRUE(cancelled.data->cancelAtPeriodEnd);
  EXPECT_EQ(backend_->lastTo("POST", "/subscriptions/recurring/7/cancel")["body"], "")
      << "a blank reason sends no body";
  // This code becomes the message unchanged, whereas the next one, "shared_quantity_locked", is
  // translated to another text key and kept only as the code.
  backend_->fault({{"route", "POST /subscriptions/recurring/{id}/{action}"},
                   {"status", 400},
                   {"body", {{"error_code", "trial_quantity_limit"}}}});
  EXPECT_EQ(waitFor(MyAPI::cancelRecurringSubscription(7, nullptr, yes(), "price")).message,
            "trial_quantity_limit");
  backend_->fault({{"route", "POST /subscriptions/recurring/{id}/{action}"},
                   {"status", 409},
                   {"body", {{"error_code", "shared_quantity_locked"}}}});
  const auto locked = waitFor(MyAPI::reopenRecurringCheckout(7, nullptr, yes()));
  EXPECT_EQ(locked.message, "shared_error_option");
  EXPECT_EQ(locked.code, "shared_quantity_locked");
  // No subscription has the id 99, so the text of the backend's own refusal is passed on.
  EXPECT_EQ(waitFor(MyAPI::resumeRecurringSubscription(99, nullptr, yes())).message,
            "subscription not found");
  // A changed account gives a different key here than in the promo quote, which answers
  // "account_superseded".
  EXPECT_EQ(waitFor(MyAPI::setRecurringQuantity(7, 1, nullptr, [] { return false; })).message,
            "promo_account_changed");
}

TEST_F(Commerce, CancellingAServiceOrItsUnpaidOrder) {
  // The final true picks the route that deletes an unpaid order instead of cancelling the service.
  // Only the comment is in the body, as no reason was given.
  const auto pending = waitFor(
      MyAPI::cancelSubscriptionService(102, nullptr, {}, std::nullopt, std::string("later"), true));
  ASSERT_TRUE(pending.isSuccess());
  EXPECT_EQ(*pending.data, "Pending order deleted");
  EXPECT_EQ(backend_->lastTo("POST", "/services/102/delete-pending")["body"],
            R"({"comment":"later"})");
  // Three codes have a text of their own. For a code without one, the message sent by the server
  // is shown.
  struct Case {
    const char* code;
    QString message;
  } cases[] = {{"payment_in_progress", "pending_order_delete_processing"},
               {"store_founder", "recurring_store_founder_cancel"},
               {"gateway_stop_failed", "pending_order_delete_gateway_failed"},
               {"other", "server words"}};
  for (const auto& c : cases) {
    backend_->fault({{"route", "POST /services/{id}/cancel"},
                     {"status", 409},
                     {"body", {{"error_code", c.code}, {"message", "server words"}}}});
    // Called with the id alone, it takes the cancel route, which is where the fault waits.
    EXPECT_EQ(waitFor(MyAPI::cancelSubscriptionService(102)).message, c.message) << c.code;
  }
  // Without a code there is no text either, which leaves the choice of a fallback to the caller.
  EXPECT_EQ(MyAPI::cancelServiceErrorText(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tolvan::services
