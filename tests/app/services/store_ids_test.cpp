// Store product ids built and read back, store price texts, and whether a
// shared-tier quote still fits the store offer or the reserved order.

#include <gtest/gtest.h>

#include <functional>

#include "app/models/store_quote_match.h"
#include "app/services/my_purch.h"
#include "app/utils/store_product_mapping.h"

namespace tolvan::utils {
namespace {

// Spelled out here instead of taken from the code under test, so that a changed prefix makes these
// tests fail.
const QString P = QStringLiteral("app.tolvanvpn.");

// The personal builders correct what they are given: quantity 25 becomes 20, a term of 7 or 2
// months becomes one month, and a quantity of 0 or 1 adds no quantity part. The one-time form uses
// its quantity only when the flag is set, so 5 is dropped without it and gives "qty5" with it. The
// shared builders are given valid values only; the next test covers the others.
TEST(StoreIds, BuiltFromTermQuantityAndKind) {
  const std::pair<QString, QString> cases[] = {
      {storeProductIdForQuantity(12, 25), P + "subscription.qty20.12months"},
      {storeProductIdForQuantity(7, 1), P + "subscription.month"},
      {storeProductIdForQuantity(3, 0), P + "subscription.3months"},
      {storeOneTimeProductId(3, 5), P + "purchase.3months"},
      {storeOneTimeProductId(3, 5, true), P + "purchase.qty5.3months"},
      {storeOneTimeProductId(2, 1, true), P + "purchase.month"},
      {sharedSubscriptionProductId(6), P + "shared.sub.6months"},
      {sharedSubscriptionProductId(1, 20), P + "shared.sub.q20.month"},
      {sharedTrialProductId(12), P + "shared.sub.trial.12months"},
      {sharedOneTimeProductId(6, false, 1), P + "shared.purchase.6months"},
      {sharedOneTimeProductId(6, true, 3), P + "shared.p.q3.6months"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Unlike the personal builders, the shared ones throw instead of correcting a value. A quantity of
// 21 is refused, not lowered to 20, and the exception carries the argument's name and value so
// that the caller can tell which one was wrong.
TEST(StoreIds, SharedFormsRejectIdsThatCannotExist) {
  struct Case {
    // Held as a function so that the throwing call happens inside the try below and not while the
    // table is being built.
    std::function<QString()> build;
    const char* argument;
    int value;
    const char* message;
  } cases[] = {
      {[] { return sharedSubscriptionProductId(2); }, "months", 2, "Unsupported Shared period"},
      {[] { return sharedSubscriptionProductId(1, 21); }, "quantity", 21,
       "Shared quantity must be 1..20"},
      {[] { return sharedSubscriptionProductId(1, 0); }, "quantity", 0,
       "Shared quantity must be 1..20"},
      {[] { return sharedVpnStoreProductId(24); }, "months", 24, "Unsupported Shared period"},
      {[] { return sharedOneTimeProductId(6, false, 3); }, "quantity", 3,
       "Apple Shared consumable packages have no approved SKU"},
      {[] { return sharedOneTimeProductId(6, true, 30); }, "quantity", 30,
       "Shared quantity must be 1..20"},
  };
  for (const auto& c : cases) {
    try {
      const QString id = c.build();
      // Reached only if nothing was thrown; the id that was built is printed to show what slipped
      // through.
      ADD_FAILURE() << "built " << id.toStdString();
    } catch (const StoreIdArgumentError& e) {
      // Compares the characters; comparing the two pointers would say nothing about the text.
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_STREQ(e.argument(), c.argument);
      EXPECT_EQ(e.value(), c.value);
    }
  }
}

// Reads ids back by their parts. Numbers of a quantity must not be taken for months, and an id
// outside the known forms must give a harmless value instead of an error.
TEST(StoreIds, MonthsQuantityAndKindAreReadBack) {
  // "q5.3months" gives 3 and not 5, "month" without a number gives 1, the short form "12m" is
  // understood, and an id without a term gives 0.
  const std::pair<QString, int> months[] = {
      {P + "shared.sub.q5.3months", 3},      {P + "subscription.qty7.month", 1},
      {P + "subscription.12m", 12},          {P + "gift.sub.12months", 12},
      {P + "gift.1month.q1", 1},             {P + "shared.p.q4.6months", 6},
      {P + "shared.sub.trial.month", 1},     {P + "purchase.qty3.12months", 12},
      {P + "subscription", 0},
  };
  for (const auto& [id, n] : months) EXPECT_EQ(storeProductDurationMonths(id), n) << id.toStdString();
  // Here a quantity that is too large is not lowered: qty25 reads as 1, although the builder turns
  // 25 into qty20. The personal one-time form also reads as 1, even with qty5 in its id.
  const std::pair<QString, int> quantities[] = {
      {P + "shared.p.q7.month", 7},
      {P + "subscription.qty25.month", 1},
      {P + "purchase.qty5.month", 1},
      {P + "shared.sub.q12.3months", 12},
      {P + "subscription.qty1.month", 1},
  };
  for (const auto& [id, n] : quantities) EXPECT_EQ(storeProductQuantity(id), n) << id.toStdString();
  // A shared quantity part runs from 2 to 20. q1 is refused because a single unit is written
  // without that part, and q21 is out of range. The match covers the whole id and its case: a
  // trailing ".x" or a capital A is enough to fail.
  const std::pair<QString, bool> shared[] = {
      {P + "shared.sub.q1.month", false},      {P + "shared.sub.q21.month", false},
      {P + "shared.sub.q20.12months", true},   {P + "shared.purchase.month", true},
      {P + "shared.sub.trial.6months", true},  {P + "shared.sub.6months.x", false},
      {P + "shared.p.q9.3months", true},       {"App.tolvanvpn.shared.sub.month", false},
  };
  for (const auto& [id, want] : shared) EXPECT_EQ(isSharedStoreProductId(id), want) << id.toStdString();
  EXPECT_TRUE(isSharedVpnStoreProductId(P + "shared.purchase.12months"));
  // The narrower question accepts the plain shared purchase but not the form with a quantity,
  // while the general one above accepts q9 of that same form.
  EXPECT_FALSE(isSharedVpnStoreProductId(P + "shared.p.q2.12months"));
  EXPECT_TRUE(isStoreTrialProductId(P + "subscription.trial.month"));
  EXPECT_TRUE(isStoreSubscriptionTierId(P + "shared.sub.q3.month"));
  EXPECT_TRUE(isGiftStoreProduct(P + "gift.3months.q1"));
  EXPECT_TRUE(isGiftSubscriptionStoreProduct(P + "gift.sub.1month"));
  // Both are gifts, but only the "gift.sub" form is a subscription; the one that ends in q1 is
  // not.
  EXPECT_FALSE(isGiftSubscriptionStoreProduct(P + "gift.1month.q1"));
}

// Fixes the size and the order of the id lists at a few chosen places, then asks which kind of
// purchase an id belongs to.
TEST(StoreIds, TheIdSetsAndTheKindQuestions) {
  using services::MyPurch;
  EXPECT_EQ(MyPurch::personalOneTimeIds().size(), 4u);
  EXPECT_EQ(MyPurch::personalSubscriptionIds().size(), 8u);
  // Index 4 is the first trial, so the four plain terms come first and the four trials after them.
  EXPECT_EQ(MyPurch::personalSubscriptionIds()[4], P + "subscription.trial.month");
  // 19 quantities, 2 to 20, for each of 4 terms make 76. The list runs through the quantities of
  // one term before the next, so index 19 is the first entry of the second term.
  EXPECT_EQ(MyPurch::productIdsQuantityTiers().size(), 76u);
  EXPECT_EQ(MyPurch::productIdsQuantityTiers()[19], P + "subscription.qty2.3months");
  // In the shared list a trial follows its plain product directly, unlike the personal list, where
  // the trials come after all plain terms.
  EXPECT_EQ(MyPurch::productIdsSharedSubscription()[1], P + "shared.sub.trial.month");
  EXPECT_EQ(MyPurch::productIdsSharedOneTimeTiers().back(), P + "shared.p.q20.12months");
  EXPECT_EQ(MyPurch::allSubscriptionProductIds().size(), 168u);

  EXPECT_TRUE(MyPurch::isSubscriptionProduct(P + "shared.sub.q4.month"));
  EXPECT_FALSE(MyPurch::isSubscriptionProduct(P + "purchase.month"));
  EXPECT_TRUE(MyPurch::isSharedConsumable(P + "shared.p.q4.month"));
  // The second argument asks for a subscription when true and a one-time purchase when false. A
  // missing id fits neither question, and a gift is refused as a one-time purchase although it is
  // no subscription.
  EXPECT_FALSE(MyPurch::matchesPurchaseMode(std::nullopt, true));
  EXPECT_TRUE(MyPurch::matchesPurchaseMode(P + "purchase.qty3.month", false));
  EXPECT_TRUE(MyPurch::matchesPurchaseMode(P + "shared.purchase.month", false));
  EXPECT_FALSE(MyPurch::matchesPurchaseMode(P + "subscription.month", false));
  EXPECT_FALSE(MyPurch::matchesPurchaseMode(P + "gift.1month.q1", false));
}

// The first function writes a number as the shortest plain decimal, the second decides which price
// text a shared quote may be compared with.
TEST(StorePriceText, ShortestFixedPointAndThePlainSharedForm) {
  // The sum 0.1 + 0.2 is stored as slightly more than 0.3, and that excess must not show. 1.23456
  // proves that the rounding is not simply to two places.
  const std::pair<double, QString> texts[] = {
      {100.0, "100"}, {4.99, "4.99"}, {0.1 + 0.2, "0.3"}, {1.23456, "1.23456"}, {0.0, "0"},
      {2.5, "2.5"},   {-1.25, "-1.25"}};
  for (const auto& [price, text] : texts) EXPECT_EQ(storePriceDecimalText(price), text) << price;
  // The raw price is used only when there is no text at all. A text that is present but not a
  // plain decimal, such as "4,99" or "1e3", gives an empty result and does not fall back to the
  // number beside it. A valid text wins even over a raw price of 0.
  EXPECT_EQ(sharedStorePriceText(std::nullopt, 4.99), "4.99");
  EXPECT_EQ(sharedStorePriceText(QStringLiteral("4,99"), 4.99), "");
  EXPECT_EQ(sharedStorePriceText(QStringLiteral("1e3"), 1000), "");
  EXPECT_EQ(sharedStorePriceText(QStringLiteral("12.50"), 0), "12.50");
  // A negative price is refused here, although storePriceDecimalText writes one.
  EXPECT_EQ(sharedStorePriceText(std::nullopt, -2), "");
}

// Compares the dumped text and not the parsed values, so the order of the keys is checked as well.
// The tier is not part of the event: it follows from the product id, "shared" for the first event
// and "personal" for the second.
TEST(StorePurchaseEvents, PropsInTheirOrder) {
  using services::StorePurchaseEvent;
  StorePurchaseEvent failed{"store_purchase_failed", P + "shared.sub.month", QString(),
                            QStringLiteral("timeout"), std::nullopt, 300000};
  EXPECT_EQ(services::storePurchaseEventProps(failed).dump(),
            R"({"placement":"checkout","product_id":"app.tolvanvpn.shared.sub.month",)"
            R"("vpn_tier":"shared","reason":"timeout","elapsed_ms":300000})")
      << "an empty detail is left out";
  // Here ok is set to false and must appear, while the first event left it unset and has no such
  // key. The unset elapsed time and the empty field of the observation are left out too, and ok
  // comes after the verification keys.
  StorePurchaseEvent verified{"purchase_verified", P + "subscription.month", QStringLiteral("d"),
                              std::nullopt, false, std::nullopt, "recovery",
                              services::StoreVerificationObservation{409, "taken", std::nullopt, "http"}};
  EXPECT_EQ(services::storePurchaseEventProps(verified).dump(),
            R"({"placement":"checkout","product_id":"app.tolvanvpn.subscription.month",)"
            R"("vpn_tier":"personal","detail":"d","verification_stage":"recovery",)"
            R"("verification_http_status":409,"verification_response":"taken",)"
            R"("verification_transport":"http","ok":false})");
}

}  // namespace
}  // namespace tolvan::utils

namespace tolvan::models {
namespace {

// The number comes from the term, or from the period if the term is empty: "2" with "years" gives
// 24, and an empty term with "6 months" gives 6. Without a unit, as in " 12 ", or without a usable
// number, the result is 0. Capitals and the plural make no difference.
TEST(PricingMonths, FromTermAndPeriod) {
  struct Case {
    const char* term;
    const char* period;
    int months;
  } cases[] = {{"1", "Year", 12}, {"2", "years", 24},  {"", "6 months", 6}, {"abc", "", 0},
               {"3", "Month", 3}, {" 12 ", "", 0},   {"", "1 year", 12},  {"0", "month", 0}};
  for (const auto& c : cases) {
    Pricing p;
    p.term = c.term;
    p.period = c.period;
    EXPECT_EQ(pricingDurationMonths(p), c.months) << c.term << "/" << c.period;
  }
}

// Starts from one offer that fits its quote in every respect. Each test changes as little as
// possible in a copy, so a different result can be traced to that change.
class SharedQuoteMatch : public ::testing::Test {
 protected:
  // An Apple shared subscription of 3 months at 4.99 EUR, quoted exactly.
  NativePlanOffer matching() {
    NativePlanOffer o;
    o.pricing.term = "3";
    o.pricing.period = "months";
    o.pricing.pricingId = "42";
    // Lower case on purpose: the quote below says "EUR", and the pair must still match.
    o.currencyCode = "eur";
    o.provider = "apple";
    o.productId = "app.tolvanvpn.shared.sub.3months";
    o.quantity = 1;
    o.rawPrice = 4.99;
    o.territory = "DEU";
    SharedStoreQuote q;
    q.provider = "apple";
    q.territory = "DEU";
    q.pricingId = "42";
    q.productId = o.productId.toStdString();
    q.price = "4.99";
    q.currency = "EUR";
    q.basisCurrency = "EUR";
    q.quoteId = "q-1";
    q.pricePolicy = "store_floor";
    q.available = true;
    q.purchaseKind = "subscription";
    q.quantity = 1;
    // Measured from the fixture's fixed time, not from the system clock, so the result does not
    // depend on when the test runs.
    q.expiresAt = now + std::chrono::minutes(10);
    // The price in the smallest unit: 4.99 with 2 minor digits is 499.
    q.amountMinor = 499;
    q.currencyMinorDigits = 2;
    o.quote = q;
    return o;
  }
  DateTime now = DateTime::fromUtc(2026, 5, 1, 12);
};

TEST_F(SharedQuoteMatch, EveryTestMustPass) {
  // Has to hold first. If the unchanged offer did not match, each broken copy below would be
  // rejected too and the table would prove nothing.
  ASSERT_TRUE(sharedVpnNativePlanMatches(matching(), now));
  const std::pair<const char*, std::function<void(NativePlanOffer&)>> breaks[] = {
      {"google quantity 2",
       [](NativePlanOffer& o) {
         // Moves the offer and its quote to the other store, with its two-letter territory and its
         // own price policy, so that the quantity is the one value left at odds: 2 in the offer
         // against 1 in the quote.
         o.provider = "google_play";
         o.territory = "DE";
         o.quote->provider = "google_play";
         o.quote->territory = "DE";
         o.quote->pricePolicy = "exact_third";
         o.quantity = 2;
       }},
      {"apple with two letters", [](NativePlanOffer& o) { o.territory = "DE"; }},
      {"minor amount one off", [](NativePlanOffer& o) { o.quote->amountMinor = 500; }},
      {"expired", [this](NativePlanOffer& o) { o.quote->expiresAt = now + std::chrono::seconds(-1); }},
      {"no quote id", [](NativePlanOffer& o) { o.quote->quoteId.clear(); }},
      {"policy of the other store", [](NativePlanOffer& o) { o.quote->pricePolicy = "exact_third"; }},
      {"other product", [](NativePlanOffer& o) { o.quote->productId = "app.tolvanvpn.shared.sub.month"; }},
      {"months differ", [](NativePlanOffer& o) { o.pricing.term = "6"; }},
      {"kind differs", [](NativePlanOffer& o) { o.quote->purchaseKind = "one_time"; }},
      {"trial wanted, not quoted", [](NativePlanOffer& o) { o.trial = true; }},
      {"offer id differs", [](NativePlanOffer& o) { o.offerId = "intro"; }},
      {"basis currency differs", [](NativePlanOffer& o) { o.quote->basisCurrency = "USD"; }},
      {"zero price", [](NativePlanOffer& o) {
         o.rawPrice = 0;
         o.quote->amountMinor = 0;
       }},
      {"unknown provider", [](NativePlanOffer& o) { o.provider = "other"; }},
  };
  for (const auto& [name, mutate] : breaks) {
    // A new offer for each row, so that no change carries over into the next.
    auto o = matching();
    mutate(o);
    EXPECT_FALSE(sharedVpnNativePlanMatches(o, now)) << name;
  }
  // Apple packs of a shared one-time product count each pack.
  auto pack = matching();
  pack.productId = "app.tolvanvpn.shared.purchase.3months";
  pack.quantity = 3;
  pack.quote->productId = pack.productId.toStdString();
  pack.quote->purchaseKind = "one_time";
  pack.quote->quantity = 3;
  pack.quote->price = "14.97";
  pack.quote->amountMinor = 1497;
  EXPECT_TRUE(sharedVpnNativePlanMatches(pack, now));
  // A recurring price text wins over the raw price.
  auto recurring = matching();
  // By the raw price this offer would come to 100 minor units and miss the quoted 499. The
  // recurring text gives 499, and its extra zeros do no harm.
  recurring.rawPrice = 1.0;
  recurring.recurringPrice = "4.990000";
  EXPECT_TRUE(sharedVpnNativePlanMatches(recurring, now));
}

// A reservation holds only if the order repeats the quote that was shown and carries an account
// token in UUID form. The token is tested first with equal quotes, then the quotes with a valid
// token.
TEST_F(SharedQuoteMatch, AReservationNeedsTheSameQuoteAndAUuidToken) {
  // Must be a copy: matching() returns a temporary, and a reference into it would be left dangling
  // after this statement.
  const SharedStoreQuote quote = *matching().quote;
  OrderResponse order;
  order.storeQuote = quote;
  // Written in capitals here and in small letters further down, as both have to pass the check of
  // the form.
  order.storeAccountToken = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  EXPECT_TRUE(sharedNativeReservationMatches(order, quote));
  order.storeAccountToken = "not-a-uuid";
  EXPECT_FALSE(sharedNativeReservationMatches(order, quote));
  order.storeAccountToken.reset();
  EXPECT_FALSE(sharedNativeReservationMatches(order, quote));
  // A valid token again, so that the refusals below can come only from the quotes.
  order.storeAccountToken = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  auto other = quote;
  other.quoteId = "q-2";
  EXPECT_FALSE(sharedNativeReservationMatches(order, other));
  // Undoes the changed quote id, which leaves the price as the only difference.
  other = quote;
  other.price = "5.99";
  EXPECT_FALSE(sharedNativeReservationMatches(order, other));
  // Changes the order's own copy only; the quote passed in still says that it is available.
  order.storeQuote->available = false;
  EXPECT_FALSE(sharedNativeReservationMatches(order, quote));
}

}  // namespace
}  // namespace tolvan::models
