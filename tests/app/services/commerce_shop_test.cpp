// The shop account of the testbed backend, through the app's own client: the
// plan catalogue and checkout fields the subscription page reads, and the
// order book that says how many payable orders each cart has.

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "app/models/checkout_failure_details.h"
#include "app/services/my_api.h"
#include "tests/app/services/support/commerce_fixture.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using Json = nlohmann::ordered_json;

// Walks an order from the catalogue to its end: order() creates it through the app's client, and
// book() and entry() read back the state the backend gave it. An order is payable, paid or
// replaced, and a testbed route plays the browser's payment. The backend's account and the invoice
// to be replaced outlast a single test, so SetUp clears both first. Helpers are static because
// they keep nothing of their own.
class Shop : public tolvan::testing::CommerceApi {
 protected:
  void SetUp() override {
    CommerceApi::SetUp();
    // Static state of the client: an id left by an earlier test would make the next order replace
    // that invoice.
    MyAPI::setReplacingInvoiceId(std::nullopt);
    // Empties what orders leave behind and the switches that steer them. Keys not listed here keep
    // their value, so a test that patches another one has to reset it.
    backend_->patchAccount({{"shop", Json::object()},
                            {"order_book", Json::array()},
                            {"pending_orders", Json::array()},
                            {"services", Json::array()},
                            {"order_refusals", Json::array()},
                            {"orders_paid", false}});
  }
  // Keeps currency and the other arguments fixed, so that tests vary just plan, method and
  // options. It waits for the answer and hands back a refusal as a value, not as a failed test.
  static DataOrFailure<models::OrderResponse> order(const QString& pricingId,
                                                    const QString& method = "stripe_card",
                                                    OrderOptions o = {}) {
    return waitFor(MyAPI::createOrder(pricingId, QStringLiteral("USD"), method, QStringLiteral("7"),
                                      QStringLiteral("fra"), std::nullopt, std::move(o)));
  }
  static Json book() { return backend_->call("GET", "/_testbed/orders")["orders"]; }
  // An unknown invoice gives null. Callers index that temporary, which yields null again, so a
  // missing order shows up as a failed comparison.
  static Json entry(const std::string& invoice) {
    for (const auto& e : book())
      if (e["invoice_id"] == invoice) return e;
    return nullptr;
  }
  static std::size_t services() { return backend_->account()["services"].size(); }
};

TEST_F(Shop, SellsFourTermsInDollarsAndRoublesWithSharedQuotesAndACheckoutCountry) {
  const auto list = waitFor(MyAPI::getFullPackageList());
  ASSERT_TRUE(list.data) << list.message.value_or("").toStdString();
  // Maps a country id to the terms and currencies found there. Sets fold repeats together, so the
  // comparisons below demand exactly these values, with no extra term or second currency.
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> seen;
  for (const auto& country : *list.data)
    for (const auto& p : country.packages)
      for (const auto& plan : p.pricing) {
        seen[country.id].first.insert(plan.term + " " + plan.period);
        seen[country.id].second.insert(plan.currency);
        // Stops the test when there is no shared quote, because the next line reads through it.
        ASSERT_TRUE(plan.sharedVpn && plan.sharedVpn->available) << plan.pricingId;
        EXPECT_EQ(plan.sharedVpn->currency, plan.currency);
      }
  // Term and period are joined as they come, so twelve months must appear as "1 year" and not as
  // "12 month".
  const std::set<std::string> terms{"1 month", "3 month", "6 month", "1 year"};
  EXPECT_EQ(seen["7"].first, terms);
  EXPECT_EQ(seen["7"].second, std::set<std::string>{"USD"});
  EXPECT_EQ(seen["12"].first, terms);
  EXPECT_EQ(seen["12"].second, std::set<std::string>{"RUB"});

  const auto info = waitFor(MyAPI::getAccountInfo(nullptr, true));
  ASSERT_TRUE(info.data);
  EXPECT_EQ(info.data->checkoutCountry, "DE");
  EXPECT_TRUE(info.data->allowsGatewayCheckout());
  // The patch changes the country on the server; the second read must show it and not the "DE"
  // read before.
  backend_->patchAccount({{"shop", {{"account_info", {{"checkout_country", "IR"}}}}}});
  EXPECT_EQ(waitFor(MyAPI::getAccountInfo(nullptr, true)).data->checkoutCountry, "IR");

  backend_->patchAccount({{"referral", {{"balance", "12.50"}, {"can_spend", true}}}});
  const auto referral = waitFor(MyAPI::getReferralSummary());
  ASSERT_TRUE(referral.data);
  // The balance arrives as the text "12.50" and is read as a number.
  EXPECT_DOUBLE_EQ(referral.data->balance, 12.5);
  EXPECT_TRUE(referral.data->canSpend);
  // SetUp doesn't clear this key, so it is put back here for the tests that follow.
  backend_->patchAccount({{"referral", Json::object()}});
}

TEST_F(Shop, AnUnpaidOrderIsPayableUntilTheBrowserPaysItAndOnlyThenItsServiceAppears) {
  const auto made = order("de-3m");
  ASSERT_TRUE(made.data) << made.message.value_or("").toStdString();
  const std::string invoice = made.data->invoiceId;
  EXPECT_FALSE(invoice.empty());
  // The invoice must consist of digits alone; it is also pasted into the testbed's path below.
  EXPECT_EQ(invoice.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(QString::fromStdString(made.data->paymentUrl.value_or("")).left(8), "https://");
  EXPECT_FALSE(made.data->paid);
  EXPECT_EQ(entry(invoice)["state"], "payable");
  // Ordering by itself creates no service. The count starts from the empty list set in SetUp, so
  // it can be compared with 0 and then 1.
  EXPECT_EQ(services(), 0u);

  // Stands in for the browser completing the payment, the step that makes the service appear.
  EXPECT_EQ(backend_->call("POST", "/_testbed/orders/" + invoice + "/paid")["state"], "paid");
  EXPECT_EQ(services(), 1u);
  EXPECT_TRUE(backend_->account()["pending_orders"].empty());
  // Paying twice is a conflict, so one order can't add a second service; an invoice that isn't in
  // the book is not found.
  EXPECT_EQ(backend_->request("POST", "/_testbed/orders/" + invoice + "/paid").status, 409);
  EXPECT_EQ(backend_->request("POST", "/_testbed/orders/1/paid").status, 404);
}

TEST_F(Shop, AReplacingOrderDropsTheUnpaidOneAndIsRefusedForAPaidOne) {
  const auto first = order("de-12m");
  ASSERT_TRUE(first.data);
  // Later, with another method, for the same cart: the first invoice is named as replaced.
  MyAPI::setReplacingInvoiceId(QString::fromStdString(first.data->invoiceId));
  const auto second = order("de-12m", "paypal");
  ASSERT_TRUE(second.data) << second.message.value_or("").toStdString();
  EXPECT_EQ(entry(first.data->invoiceId)["state"], "replaced");
  EXPECT_EQ(entry(second.data->invoiceId)["state"], "payable");
  // The payment method is not part of the cart: card and PayPal orders for the same plan share
  // one.
  EXPECT_EQ(entry(first.data->invoiceId)["cart"], entry(second.data->invoiceId)["cart"]);
  // Adds 1 per payable order and 0 for others. Here the replaced and the new order share a cart,
  // so its sum is 0 + 1 = 1.
  std::map<std::string, int> payable;
  for (const auto& e : book()) payable[e["cart"]] += e["state"] == "payable";
  for (const auto& [cart, n] : payable) EXPECT_LE(n, 1) << cart;

  backend_->call("POST", "/_testbed/orders/" + second.data->invoiceId + "/paid");
  // The second order is now paid. Naming it as replaced must be refused, or the user could pay for
  // the same cart again.
  MyAPI::setReplacingInvoiceId(QString::fromStdString(second.data->invoiceId));
  const auto refused = order("de-12m", "cryptomus");
  EXPECT_FALSE(refused.data);
  EXPECT_EQ(refused.code, "replaced_invoice_paid");
  EXPECT_EQ(refused.message, "The order being replaced is already paid");
}

TEST_F(Shop, RefusalSwitchesAnswerAsTheServiceDoes) {
  OrderOptions trial;
  trial.subscribe = true;
  trial.trial = true;
  OrderOptions ruCheck;
  ruCheck.ruOpenCheck = true;
  OrderOptions promo;
  promo.promoCode = QStringLiteral("SPRING");
  struct Case {
    const char* refusal;
    OrderOptions options;
    const char* code;
    bool details;  // what the page acts on beyond the text: alternatives, a promo block
  };
  const Case cases[] = {
      {"gateway", {}, "gateway_unavailable", true},
      {"closed_location", ruCheck, "location_not_open_from_russia", true},
      {"trial", trial, "trial_not_available", false},
      {"promo_block", promo, "promo_checkout_pending", true},
  };
  // Picks the plan: case 0 orders "de-1m", case 1 "de-3m", then "de-6m" and "de-12m". The array
  // has four entries, so a fifth case needs a fifth term.
  int n = 0;
  for (const auto& c : cases) {
    // The patch replaces the whole list, so one refusal is switched on at a time.
    backend_->patchAccount({{"order_refusals", Json::array({c.refusal})}});
    // Each case is its own cart, so that no key of an earlier one answers.
    const auto r = order(QStringLiteral("de-%1m").arg(std::array{1, 3, 6, 12}[n++]),
                         QStringLiteral("stripe_card"), c.options);
    EXPECT_FALSE(r.data) << c.refusal;
    EXPECT_EQ(r.code, c.code) << c.refusal;
    // The page can offer a way out just where details come along; the refused trial has the code
    // and text alone.
    EXPECT_EQ(r.details.has_value(), c.details) << c.refusal;
  }
  EXPECT_TRUE(book().empty()) << "no refusal made an order";

  // "Anyway": the same cart accepting the closed location is made.
  backend_->patchAccount({{"order_refusals", Json::array({"closed_location"})}});
  // Keeps the check switched on and adds the user's consent, so the order passes because of the
  // consent and not because the check was skipped.
  OrderOptions anyway = ruCheck;
  anyway.acceptClosed = true;
  EXPECT_TRUE(order("de-1m", "stripe_card", anyway).data);
}

TEST_F(Shop, AGiftCodeOrAReferralThatCoversTheTotalIsPaidWithoutAPaymentPage) {
  backend_->patchAccount({{"gift_promo_codes", Json::array({"GIFT1"})}});
  OrderOptions gift;
  gift.promoCode = QStringLiteral("GIFT1");
  // 7.99 of 7.99 leaves nothing to pay, so the order is paid at once. The partial case below takes
  // 2 off the same total, leaves 5.99 and needs a payment page.
  OrderOptions whole;
  whole.referralAmount = 7.99;
  whole.referralTotal = 7.99;
  OrderOptions part;
  part.referralAmount = 2;
  part.referralTotal = 7.99;
  const struct {
    const char* name;
    OrderOptions options;
    bool paid;
  } cases[] = {{"gift", gift, true}, {"whole referral", whole, true}, {"part", part, false}};
  for (const auto& c : cases) {
    const auto r = order("de-1m", "stripe_card", c.options);
    ASSERT_TRUE(r.data) << c.name;
    EXPECT_EQ(r.data->paid, c.paid) << c.name;
    // Paid and having a payment address exclude each other: a paid order must not send the user to
    // a page.
    EXPECT_EQ(r.data->paymentUrl.has_value(), !c.paid) << c.name;
    EXPECT_EQ(entry(r.data->invoiceId)["state"], c.paid ? "paid" : "payable") << c.name;
  }
}

}  // namespace
}  // namespace tolvan::services
