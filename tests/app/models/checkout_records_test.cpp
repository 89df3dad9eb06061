// The checkout's records read from the shapes the server sends and the
// mistakes it may make: pending orders, prices and shared quotes, order and
// promo answers, gateway failures, slots and shared capacity.

#include <gtest/gtest.h>

#include "app/models/gateway_unavailable.h"
#include "app/models/order_response.h"
#include "app/models/pending_order.h"
#include "app/models/pricing.h"
#include "app/models/promo_quote.h"
#include "app/models/shared_capacity.h"
#include "app/models/subscription_slots.h"
#include "app/models/transaction.h"

namespace tolvan::models {
namespace {

using std::chrono::seconds;

TEST(PendingOrderRecord, ReadsNumbersDatesAndNestedRecordsByTheirRules) {
  // Whole numbers count both as JSON integers and as text. The real 12.0 does not, and like other
  // unreadable values it gives 0 instead of failing the order.
  struct Case {
    Json termMonths;
    std::int64_t expected;
  } terms[] = {{"12", 12}, {12, 12}, {12.0, 0}, {"x", 0}, {nullptr, 0}, {true, 0}};
  for (const auto& c : terms) {
    EXPECT_EQ(PendingOrder::fromJson({{"term_months", c.termMonths}})->termMonths, c.expected)
        << c.termMonths.dump();
  }

  // A time without a zone is local and one with Z is UTC. "2025-03-01xyz" still gives its date, at
  // local midnight, because the first ten characters are a full date, while "2025-3-1" lacks the
  // padding and gives nothing.
  struct DateCase {
    std::optional<std::string> in;
    std::optional<DateTime> expected;
  } dates[] = {
      {"2025-03-01 10:00:00", DateTime::fromLocal(2025, 3, 1, 10)},
      {" 2025-03-01T10:00:00Z ", DateTime::fromUtc(2025, 3, 1, 10)},
      {"2025-03-01xyz", DateTime::fromLocal(2025, 3, 1)},
      {"2025-3-1", std::nullopt},
      {"not a date at all", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : dates) {
    const auto got = PendingOrder::parseClockDate(c.in);
    EXPECT_EQ(got, c.expected) << c.in.value_or("null");
    // The kind of clock is checked apart from the moment, since on a machine whose local zone is
    // UTC both readings name the same moment.
    if (got && c.in && c.in->find('Z') == std::string::npos) {
      EXPECT_FALSE(got->isUtc());
    }
  }

  // One order with good and bad parts side by side. A bad part is dropped or defaulted by itself
  // and must not cost the order or its neighbours.
  const Json full = Json::parse(R"({
      "vpn_tier": " shared ", "invoice_id": 77, "amount": 12.0, "currency": "USD",
      "date_billed": "2025-03-01 10:00:00", "subscription": "true", "quantity": "3",
      "billing_mode": "x", "date_due": "y",
      "last_failure": {"reason": "method_unavailable", "detail_reason": "confirmation_expired"},
      "locations": [{"group_id": "g1", "city_id": "c1"}, {"city_id": "c2"},
                    {"group_id": "g3"}, {"group_id": "g4", "city_id": ""}, 5],
      "split": {"home_direct": true, "home_country_name": "Russia",
                "rules": [{"country": "DE", "country_name": "Germany", "exit_package_id": 9},
                          {"country": ""}, "x", {"country_name": "none"}]}})");
  const auto order = *PendingOrder::fromJson(full);
  EXPECT_EQ(order.vpnTier, "shared");
  EXPECT_EQ(order.invoiceId, "77");
  EXPECT_EQ(order.amount, "12.0") << "a whole real keeps its .0";
  EXPECT_FALSE(order.subscription) << "only JSON true";
  EXPECT_EQ(order.quantity, 3);
  EXPECT_EQ(order.dateBilled, DateTime::fromLocal(2025, 3, 1, 10));
  ASSERT_TRUE(order.lastFailure);
  EXPECT_EQ(order.lastFailure->recoveryMessageKey(), "pending_payment_method_unavailable")
      << "reason decides whatever detail_reason says";
  // A location needs its group_id, so "c2" alone is dropped along with the bare 5. The city is
  // optional, and the empty one of "g4" reads as absent.
  EXPECT_EQ(order.locations, (std::vector<PendingOrderLocation>{
                                 {"c1", "g1"}, {std::nullopt, "g3"}, {std::nullopt, "g4"}}));
  ASSERT_TRUE(order.split);
  EXPECT_TRUE(order.split->homeDirect);
  // A rule needs its country. The one that has just a country_name is dropped like the empty one,
  // and the package id 9 becomes text.
  EXPECT_EQ(order.split->rules, (std::vector<PendingOrderSplitRule>{{"DE", "Germany", "9", ""}}));

  // Nested records of the wrong type read as absent, and a blank tier means "personal".
  const auto bare = *PendingOrder::fromJson(
      {{"vpn_tier", " "}, {"last_failure", "x"}, {"split", 1}, {"locations", "g1"}});
  EXPECT_EQ(bare.vpnTier, "personal");
  EXPECT_FALSE(bare.lastFailure);
  EXPECT_FALSE(bare.split);
  EXPECT_TRUE(bare.locations.empty());
  EXPECT_FALSE(PendingOrder::fromJson(Json::array()));

  // When the reason itself gives no message, the trimmed detail_reason is tried. If neither is
  // known there is no key, and the caller has to cope with that.
  struct FailureCase {
    Json in;
    std::optional<std::string> key;
  } failures[] = {
      {{{"reason", "declined"}, {"detail_reason", " method_unavailable "}},
       "pending_payment_method_unavailable"},
      {{{"reason", "declined"}, {"detail_reason", "confirmation_expired"}},
       "pending_payment_confirmation_expired"},
      {{{"reason", 3}, {"detail_reason", "other"}}, std::nullopt},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(PendingPaymentFailure::fromJson(c.in)->recoveryMessageKey(), c.key) << c.in.dump();
  }
}

TEST(PricingRecord, SharedQuoteReadsByItsRulesAndRoundTripsInOrder) {
  // The quantity is held between 1 and 20, so "25" gives 20 and "-3" gives 1. What cannot be read
  // gives 1 as well, and that includes the real 3.0, while a leading blank as in " 7" does no
  // harm.
  struct Case {
    Json maxQuantity;
    std::int64_t expected;
  } quantities[] = {{"25", 20}, {0, 1}, {"-3", 1}, {"abc", 1}, {3.0, 1}, {" 7", 7}, {nullptr, 1}};
  for (const auto& c : quantities) {
    EXPECT_EQ(SharedVpnQuote::fromJson({{"max_quantity", c.maxQuantity}}).maxQuantity, c.expected)
        << c.maxQuantity.dump();
  }
  EXPECT_EQ(SharedVpnQuote::fromJson(Json::object()).maxQuantity, 1);
  EXPECT_EQ(SharedVpnQuote::fromJson({{"max_clients", "5"}}).maxClients, 5);
  // A sent 0 is kept. The 10 below is for an absent key, so the two cases must not be merged.
  EXPECT_EQ(SharedVpnQuote::fromJson({{"max_clients", 0}}).maxClients, 0);
  EXPECT_EQ(SharedVpnQuote::fromJson(Json::object()).maxClients, 10);
  EXPECT_FALSE(SharedVpnQuote::fromJson({{"available", "true"}}).available);
  EXPECT_TRUE(SharedVpnQuote::fromJson({{"store_subscription_available_by_platform", "x"}})
                  .storeSubscriptionAvailableByPlatform.empty());
  // The platform maps differ in strictness. A wrong type in the subscription map above gives an
  // empty map, but in this one and in the product ids it throws.
  EXPECT_THROW(SharedVpnQuote::fromJson({{"store_available_by_platform", "x"}}), JsonFormatError);
  EXPECT_THROW(SharedVpnQuote::fromJson({{"store_product_ids", {1}}}), JsonFormatError);

  // The quote stands before the id here and carries a "reason", which does not come back when the
  // price is written.
  const Json sent = Json::parse(R"({"shared_vpn": {"price": 4.99, "currency": "USD",
      "available": true, "auto_renew_available": true, "max_clients": "8",
      "store_product_ids": {"google_play": "app.x.shared", "apple": 5},
      "store_available_by_platform": {"google_play": true, "apple": "yes"},
      "trial_available": true, "max_quantity": 12,
      "store_subscription_available_by_platform": {"google_play": true},
      "store_quantity_available_by_platform": {"google_play": false}, "reason": "x"},
      "id": "1", "price": "9.99", "currency": "USD", "term": "1", "period": "month",
      "pricing_id": "p1"})");
  const Pricing price = Pricing::fromJson(sent);
  ASSERT_TRUE(price.sharedVpn);
  EXPECT_EQ(price.sharedVpn->price, "4.99") << "a number becomes its text inside the quote";
  EXPECT_EQ(price.sharedVpn->storeProductIds.at("apple"), "5");
  // "yes" is not the boolean true, so the store counts as unavailable instead of failing the map.
  EXPECT_FALSE(price.sharedVpn->storeAvailableByPlatform.at("apple"));
  const Json written = price.toJson();
  std::vector<std::string> keys, quoteKeys;
  // The keys are collected in the order written, so the comparisons below fail on a changed order
  // as well as on a missing key.
  for (const auto& item : written.items()) keys.push_back(item.key());
  for (const auto& item : written["shared_vpn"].items()) quoteKeys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"shared_vpn", "id", "price", "currency", "term",
                                            "period", "pricing_id"}));
  EXPECT_EQ(quoteKeys, (std::vector<std::string>{
                           "price", "currency", "available", "auto_renew_available", "max_clients",
                           "store_product_ids", "store_available_by_platform", "trial_available",
                           "max_quantity", "store_subscription_available_by_platform",
                           "store_quantity_available_by_platform"}));
  EXPECT_EQ(Pricing::fromJson(written), price);
  // This round trip goes through text, where the one above passes the Json value directly, so
  // values must also survive being printed and parsed.
  EXPECT_EQ(Pricing::fromJson(Json::parse(written.dump())), price);

  // The quote's price takes the place of the personal one, 4.99 for 9.99, while the pricing id and
  // the quote itself are carried along.
  const Pricing shared = price.forSharedVpn();
  EXPECT_EQ(shared.price, "4.99");
  EXPECT_EQ(shared.pricingId, "p1");
  EXPECT_EQ(shared.sharedVpn, price.sharedVpn);

  // Null, a list and a text all count as no quote, and the key is then left out on writing instead
  // of being written as null.
  for (const Json& none : {Json(), Json::array(), Json("x")}) {
    const Pricing p = Pricing::fromJson({{"shared_vpn", none}, {"id", "1"}});
    EXPECT_FALSE(p.sharedVpn);
    EXPECT_FALSE(p.toJson().contains("shared_vpn"));
  }
  // Outside the quote a price must be text, so the same 4.99 that the quote accepts as a number
  // throws here.
  EXPECT_THROW(Pricing::fromJson({{"price", 4.99}}), JsonFormatError);
  // Asking for the shared price without a quote is a caller's error, so sharedVpn has to be
  // checked first.
  EXPECT_THROW(Pricing{}.forSharedVpn(), std::logic_error);
}

TEST(OrderResponseRecord, ReadsAmountsAndIdsLenientlyAndWritesEightKeys) {
  // Amounts and ids are taken as numbers or as text. The whole text must be a number: "x42" gives
  // no id rather than 42, and "abc" gives a bonus of 0.
  struct Case {
    Json in;
    double bonus;
    std::optional<std::int64_t> recurring;
  } cases[] = {
      {{{"bonus_amount", "2.50"}, {"recurring_subscription_id", 42}}, 2.5, 42},
      {{{"bonus_amount", 2.5}, {"recurring_subscription_id", "42"}}, 2.5, 42},
      {{{"bonus_amount", "abc"}, {"recurring_subscription_id", "x42"}}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = OrderResponse::fromJson(c.in);
    EXPECT_EQ(r.bonusAmount, c.bonus) << c.in.dump();
    EXPECT_EQ(r.recurringSubscriptionId, c.recurring) << c.in.dump();
  }
  const auto r = OrderResponse::fromJson(
      {{"paid", "true"}, {"invoice_id", 9}, {"payment_url", "https://pay"}, {"store_quote", "x"}});
  EXPECT_FALSE(r.paid);
  EXPECT_EQ(r.invoiceId, "9");
  EXPECT_FALSE(r.storeQuote);
  // Eight keys are written even when most have no value, as null where need be. The store quote is
  // a ninth that appears only when there is one, as the size of 9 further down shows.
  EXPECT_EQ(r.toJson().size(), 8u);
  EXPECT_EQ(r.toJson()["store_account_token"], Json());
  // A wrong type in the payment address or the account token throws, although the numeric
  // invoice_id above was simply turned into text.
  EXPECT_THROW(OrderResponse::fromJson({{"payment_url", 5}}), JsonFormatError);
  EXPECT_THROW(OrderResponse::fromJson({{"store_account_token", true}}), JsonFormatError);

  const Json quote = Json::parse(R"({"provider": "google_play", "territory": "DE",
      "pricing_id": 5, "product_id": "app.x", "price": 4.99, "currency": "EUR",
      "quote_id": "q1", "quantity": "3", "trial": true, "available": true,
      "expires_at": "2026-01-01T12:00:00+02:00", "amount_minor": "499",
      "currency_minor_digits": "x"})");
  const auto withQuote = OrderResponse::fromJson({{"store_quote", quote}});
  ASSERT_TRUE(withQuote.storeQuote);
  const SharedStoreQuote& q = *withQuote.storeQuote;
  EXPECT_EQ(q.price, "4.99");
  // No purchase kind was sent, so a one-time purchase is assumed.
  EXPECT_EQ(q.purchaseKind, "one_time");
  EXPECT_EQ(q.quantity, 3);
  EXPECT_EQ(q.amountMinor, 499);
  // Digits that cannot be read stay empty instead of becoming 0, which would be a valid count of
  // decimals.
  EXPECT_EQ(q.currencyMinorDigits, std::nullopt);
  // The offset is applied: 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(q.expiresAt, DateTime::fromUtc(2026, 1, 1, 10));
  EXPECT_EQ(withQuote.toJson().size(), 9u);
  EXPECT_EQ(SharedStoreQuote::fromJson(q.toJson()), q);
  // An unreadable quantity gives 0 and an absent one gives 1, so a broken quote is not mistaken
  // for a quote for one.
  EXPECT_EQ(SharedStoreQuote::fromJson({{"quantity", "x"}}).quantity, 0);
  EXPECT_EQ(SharedStoreQuote::fromJson(Json::object()).quantity, 1);
  SharedStoreQuote other = q;
  other.quoteId = "q2";
  other.expiresAt.reset();
  // A new id and a missing expiry leave the offer the same, so a renewed quote can be told from a
  // changed one. A different amount, 500 against 499, makes it another offer.
  EXPECT_TRUE(q.sameDisplayedOffer(other));
  other.amountMinor = 500;
  EXPECT_FALSE(q.sameDisplayedOffer(other));
}

TEST(PromoQuoteRecord, RequiredKeysFailTheParseAndExpiryIsExact) {
  // The discount of 1500.9 is cut to 1500, not rounded, and gift is false because 1 is not the
  // boolean true.
  const Json good = Json::parse(R"({"quote_id": "q1", "code": "YEAR25", "currency": "USD",
      "original_minor": 6000, "discount_minor": 1500.9, "total_minor": 4500,
      "expires_at": "2026-05-01T10:00:00Z", "next_minor": 6000, "gift": 1,
      "checkout_total_minor": 405000, "checkout_currency": "RUB"})");
  const PromoQuote q = PromoQuote::fromJson(good, "cart-1");
  EXPECT_EQ(q.discountMinor, 1500);
  EXPECT_EQ(q.cartKey, "cart-1");
  EXPECT_FALSE(q.gift);
  EXPECT_EQ(q.checkoutTotalMinor, 405000);
  EXPECT_EQ(q.checkoutNextMinor, std::nullopt);
  // The quote is already expired at the very moment of expires_at and still good one second
  // earlier.
  EXPECT_TRUE(q.expired(DateTime::fromUtc(2026, 5, 1, 10)));
  EXPECT_FALSE(q.expired(DateTime::fromUtc(2026, 5, 1, 9, 59, 59)));

  // Null is used as the sign to remove the key, so this table cannot hold a case where the server
  // sends null itself.
  struct Broken {
    const char* key;
    Json value;  // null removes the key
  } broken[] = {{"quote_id", nullptr},    {"code", 5},
                {"currency", nullptr},    {"original_minor", "60"},
                {"total_minor", nullptr}, {"expires_at", "soon"},
                {"checkout_currency", 3}, {"next_minor", "1"}};
  for (const auto& b : broken) {
    // Each case starts from a fresh copy of the good quote, so exactly one key is wrong when the
    // parse throws.
    Json in = good;
    if (b.value.is_null())
      in.erase(b.key);
    else
      in[b.key] = b.value;
    EXPECT_THROW(PromoQuote::fromJson(in, "k"), JsonFormatError) << b.key;
  }
}

TEST(PromoBlockRecord, NeedsAnOrderOrAReservationAndCountsMinutesUp) {
  // The code may stand under error_code or code, and it must be one that means a promo is held. An
  // order id or a readable reservation time is needed as well: a blank id together with "later"
  // leaves nothing to act on.
  struct Case {
    Json body;
    std::optional<PromoBlock> expected;
  } cases[] = {
      {{{"error_code", "promo_already_used"}}, std::nullopt},
      {{{"error_code", "promo_already_used"}, {"pending_order_id", 123}},
       PromoBlock{"123", std::nullopt}},
      {{{"code", "promo_checkout_pending"}, {"reservation_expires_at", " 2026-05-01T10:00:00Z "}},
       PromoBlock{std::nullopt, DateTime::fromUtc(2026, 5, 1, 10)}},
      {{{"error_code", "promo_expired"}, {"pending_order_id", "1"}}, std::nullopt},
      {{{"error_code", 7}, {"pending_order_id", "1"}}, std::nullopt},
      {{{"error_code", "promo_already_used"},
        {"pending_order_id", "  "},
        {"reservation_expires_at", "later"}},
       std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PromoBlock::tryParse(c.body), c.expected) << c.body.dump();

  const DateTime now = DateTime::fromUtc(2026, 5, 1, 10);
  // The block is built with a reservation that ends the given seconds after now, negative for one
  // that has passed.
  auto minutesIn = [&](seconds left) {
    return PromoBlock{std::nullopt, now + left}.remainingMinutes(now);
  };
  // A started minute counts as a whole one, so 30 seconds give 1 and 61 give 2. Three hours and
  // five minutes are 180 + 5 = 185.
  EXPECT_EQ(minutesIn(seconds(30)), 1);
  EXPECT_EQ(minutesIn(seconds(61)), 2);
  EXPECT_EQ(minutesIn(seconds(3 * 3600 + 5 * 60)), 185);
  // A reservation that has run out gives no value rather than 0 or a negative count.
  EXPECT_EQ(minutesIn(seconds(-1)), std::nullopt);
  EXPECT_FALSE((PromoBlock{"1", std::nullopt}.remainingMinutes(now)));
}

TEST(GatewayUnavailableRecord, ReadsDetailAlternativesAndCallerDefaults) {
  // Three of these six entries survive. An alternative may be a bare name or an object,
  // payment_method wins over method, and a mode that is no text is dropped without losing the
  // entry. Empty names, blank names and the number 7 go.
  const Json alternatives =
      Json::parse(R"(["paypal", {"method": " cryptomus ", "mode": "one_time"}, {"method": ""}, 7,
                      {"payment_method": "stripe_card", "method": "x", "mode": 3}, " "])");
  EXPECT_EQ(
      GatewayAlternative::parseAll(alternatives),
      (std::vector<GatewayAlternative>{
          {"paypal", std::nullopt}, {"cryptomus", "one_time"}, {"stripe_card", std::nullopt}}));
  EXPECT_EQ(GatewayAlternative::parseAll(Json::parse(R"(["paypal", {"method": " cryptomus ",
      "mode": "one_time"}, {"method": ""}, 7])"))
                .size(),
            2u);
  EXPECT_TRUE(GatewayAlternative::parseAll(Json("paypal")).empty());

  const Json body = {{"error_code", "gateway_unavailable"},
                     {"data",
                      {{"failed_method", " paypal "},
                       {"subscription_failed", "yes"},
                       {"one_time_available", true},
                       {"one_time_method", " "},
                       {"promo_released", true},
                       {"alternatives", alternatives}}}};
  // The last two arguments are the caller's own method and subscription failure, used when the
  // answer does not say.
  const auto g = *GatewayUnavailable::fromResponse(body, "stripe_card", true);
  EXPECT_EQ(g.method, "paypal");
  EXPECT_FALSE(g.subscriptionFailed) << "present and not true";
  EXPECT_EQ(g.oneTimeAvailable, true);
  // A blank method counts as none, although one_time_available is true, so the flag does not
  // promise that a method is named.
  EXPECT_EQ(g.oneTimeMethod, std::nullopt);
  EXPECT_TRUE(g.promoReleased);
  EXPECT_EQ(g.alternatives.size(), 3u);

  // A data value that is no object is treated as if it held no keys, and the code is accepted
  // under "code" too.
  const auto bare = *GatewayUnavailable::fromResponse(
      {{"code", "gateway_unavailable"}, {"data", 1}}, "stripe_card", true);
  EXPECT_EQ(bare.method, "stripe_card");
  EXPECT_TRUE(bare.subscriptionFailed) << "absent: the caller's default";
  EXPECT_EQ(bare.oneTimeAvailable, std::nullopt);
  EXPECT_FALSE(GatewayUnavailable::fromResponse({{"error_code", "other"}}, "m", false));
  EXPECT_FALSE(GatewayUnavailable::fromResponse(Json("gateway_unavailable"), "m", false));

  // A server error is bare when it carries no error code, because then nothing tells whether the
  // order went through. A 502 with a code is an answer, an empty code is none, and a 409 or a
  // missing status does not count as a server error.
  EXPECT_FALSE(
      CheckoutOutcomeUnknown::isBareServerError(502, Json{{"error_code", "gateway_unavailable"}}));
  EXPECT_TRUE(CheckoutOutcomeUnknown::isBareServerError(502, Json("Bad gateway")));
  EXPECT_TRUE(CheckoutOutcomeUnknown::isBareServerError(500, Json{{"error_code", ""}}));
  EXPECT_FALSE(CheckoutOutcomeUnknown::isBareServerError(std::nullopt, Json("x")));
  EXPECT_FALSE(CheckoutOutcomeUnknown::isBareServerError(409, Json("x")));
}

TEST(SubscriptionSlotsRecord, TiersStoresAndFreeSlots) {
  const Json in = Json::parse(R"({"quantity": "6", "available": 3.5, "sources": [
      {"vpn_tier": "shared", "managed_by": "google", "recurring_id": 1, "quantity": 0, "free": 0},
      {"vpn_tier": "", "recurring_id": "2", "quantity": 2, "free": 1, "provider": "x"},
      {"vpn_tier": "personal", "managed_by": "google", "recurring_id": 3, "quantity": 2, "free": 2},
      "x"]})");
  const SubscriptionSlots slots = SubscriptionSlots::fromJson(in);
  EXPECT_EQ(slots.quantity, 6);
  EXPECT_EQ(slots.available, 0) << "3.5 is no whole number";
  // The bare "x" is dropped. The source with 0 slots stays in the list, and it is up to the later
  // filters to skip it.
  ASSERT_EQ(slots.sources.size(), 3u);
  // A source that names no manager belongs to the gateway.
  EXPECT_EQ(slots.sources[1].managedBy, "gateway");
  EXPECT_EQ(slots.sources[1].recurringId, 2);

  // The source with an empty tier counts as personal. The totals are summed again from what is
  // left, 2 + 2 = 4 slots and 1 + 2 = 3 free, in place of the 6 and 0 that were sent.
  const SubscriptionSlots personal = slots.forTier("personal", true);
  EXPECT_EQ(personal.sources.size(), 2u);
  EXPECT_EQ(personal.quantity, 4);
  EXPECT_EQ(personal.available, 3);
  EXPECT_EQ(personal.forTier("personal", true), personal) << "nothing dropped: unchanged";
  // Removing the store's source leaves the gateway's two slots, and the quantity follows.
  const SubscriptionSlots stripped = personal.withoutStore();
  EXPECT_EQ(stripped.sources.size(), 1u);
  EXPECT_EQ(stripped.quantity, 2);
  EXPECT_EQ(slots.storeSource("google")->recurringId, 3) << "a source of 0 slots is skipped";
  EXPECT_FALSE(slots.storeSource("apple"));
  EXPECT_EQ(slots.withFreeSlots().size(), 2u);

  // Totals without sources cannot be split by tier. The second argument of forTier decides: true
  // keeps them as they are, false gives the empty record.
  const SubscriptionSlots totals{3, 1, {}};
  EXPECT_EQ(totals.forTier("shared", false), SubscriptionSlots::empty());
  EXPECT_EQ(totals.forTier("shared", true), totals);
  EXPECT_EQ(totals.withoutStore(), totals);
}

TEST(OneTimeSlots, PlacesGapsExtrasAndTheStoreQuantity) {
  using Places = std::vector<std::optional<std::string>>;
  // The known place comes first, then the extra, and the third slot is left as a gap instead of
  // being filled with "F".
  EXPECT_EQ(oneTimeSlotPlaces<std::string>({"L"}, 3, {"A"}, "F"), (Places{"L", "A", std::nullopt}));
  EXPECT_EQ(oneTimeSlotsMissing(oneTimeSlotPlaces<std::string>({"L"}, 3, {"A"}, "F")), 1);
  // One gap empties the whole list, so an order never carries two places for three slots.
  EXPECT_TRUE(oneTimeOrderLocations<std::string>({"L"}, 3, {"A"}, "F").empty());
  // "F" steps in for the first slot when no places are listed, and the extras follow it.
  EXPECT_EQ(oneTimeOrderLocations<std::string>({}, 3, {"A", "B"}, "F"),
            (std::vector<std::string>{"F", "A", "B"}));
  // Extras keep their positions. The empty one leaves a gap in slot 2 and "B", which belongs to
  // slot 3, is cut off rather than moved up.
  EXPECT_EQ(oneTimeSlotPlaces<std::string>({}, 2, {std::nullopt, "B"}, "F"),
            (Places{"F", std::nullopt}));
  // A quantity of 1 gives no list at all, even when a place is known.
  EXPECT_TRUE(oneTimeSlotPlaces<std::string>({"L"}, 1, {"A"}, "F").empty());
  EXPECT_TRUE(oneTimeOrderLocations<std::string>({"L"}, 1, {"A"}, "F").empty());
  // Places beyond the quantity are cut from the end.
  EXPECT_EQ(oneTimeSlotPlaces<std::string>({"L1", "L2", "L3"}, 2, {}, "F"), (Places{"L1", "L2"}));

  // The first slot is not for an extra even when no places are listed, so a quantity of 2 takes
  // one extra out of three. Asking for more than exist, as with 5 below, gives what there is.
  EXPECT_EQ(oneTimeExtrasFor<std::string>({"A", "B", "C"}, 0, 2), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(oneTimeExtrasFor<std::string>({"A"}, 1, 1).empty());
  EXPECT_EQ(oneTimeExtrasFor<std::string>({"A"}, 1, 5), (std::vector<std::string>{"A"}));

  // The result is the largest quantity the store accepts within the limit. It does not fall below
  // 1, even when the store accepts none.
  EXPECT_EQ(storeOneTimeMaxQuantity(20, [](int n) { return n <= 5; }), 5);
  EXPECT_EQ(storeOneTimeMaxQuantity(20, [](int) { return false; }), 1);
  EXPECT_EQ(storeOneTimeMaxQuantity(1, [](int) { return true; }), 1);
}

TEST(SharedCapacityRecords, ClampsDowngradesAndOffers) {
  // The maximum is raised to at least what is available now, so 5 and 2 give 5 and 5. Seats stop
  // at 1000 and the estimate stays within 0 and 100000. Reals are cut, 2.7 to 2, number texts are
  // read, and true is no number.
  struct Seats {
    Json in;
    std::int64_t now, max, eta;
  } seats[] = {
      {{{"available_now", 5}, {"max_available", 2}}, 5, 5, 0},
      {{{"available_now", 2000}}, 1000, 1000, 0},
      {{{"available_now", 2.7}, {"eta_minutes", -5}}, 2, 2, 0},
      {{{"available_now", "7"}, {"max_available", "x"}, {"eta_minutes", 200000}}, 7, 7, 100000},
      {{{"available_now", true}, {"max_available", 9}}, 0, 9, 0},
  };
  for (const auto& s : seats) {
    const auto c = SharedCapacity::fromJson(s.in);
    EXPECT_EQ(std::tuple(c.availableNow, c.maxAvailable, c.etaMinutes),
              std::tuple(s.now, s.max, s.eta))
        << s.in.dump();
  }

  const Json request = {
      {"id", 4}, {"state", "waiting"}, {"ready", true}, {"available_now", 1}, {"eta_minutes", 30}};
  // "Preparing" holds only with a request that can be followed. Without one, or with id 0, the
  // code is lowered to "limited", so nobody waits for a request that does not exist. What can be
  // offered follows the maximum, as with 2 seats now and 3 at most, which gives 3.
  struct Answer {
    const char* why;
    Json body;
    std::optional<std::string> code;
    bool hasRequest;
    std::int64_t offerable;
  } answers[] = {
      {"preparing with a request",
       {{"error_code", "shared_capacity_preparing"}, {"capacity_request", request}},
       "shared_capacity_preparing",
       true,
       1},
      {"request id 0 downgrades",
       {{"error_code", "shared_capacity_preparing"},
        {"capacity", {{"available_now", 2}, {"max_available", 3}}},
        {"capacity_request", {{"id", 0}, {"state", "waiting"}}}},
       "shared_capacity_limited",
       false,
       3},
      {"no request downgrades",
       {{"error_code", "shared_capacity_preparing"}},
       "shared_capacity_limited",
       false,
       0},
      {"limited keeps its request",
       {{"error_code", "shared_capacity_limited"},
        {"capacity", {{"max_available", 3}}},
        {"capacity_request", request}},
       "shared_capacity_limited",
       true,
       3},
      {"another code", {{"error_code", "gateway_unavailable"}}, std::nullopt, false, 0},
      {"no object", Json("shared_capacity_limited"), std::nullopt, false, 0},
  };
  for (const auto& a : answers) {
    const auto answer = SharedCapacityAnswer::fromResponse(a.body);
    ASSERT_EQ(answer.has_value(), a.code.has_value()) << a.why;
    // The assertion above has settled that no answer was expected, and the checks below would
    // dereference an empty optional.
    if (!answer) continue;
    EXPECT_EQ(answer->code, *a.code) << a.why;
    EXPECT_EQ(answer->capacityRequest.has_value(), a.hasRequest) << a.why;
    EXPECT_EQ(answer->offerable(), a.offerable) << a.why;
  }
  const auto fromRequest = *SharedCapacityAnswer::fromResponse(
      {{"error_code", "shared_capacity_preparing"}, {"capacity_request", request}});
  // The single seat of the request fills both the current and the maximum count.
  EXPECT_EQ(fromRequest.capacity, (SharedCapacity{1, 1, false, 30}))
      << "no capacity object: the request's seats and estimate";
  EXPECT_TRUE(fromRequest.capacityRequest->isReady());

  // Ready needs the boolean true, so the text "true" leaves the request waiting. An expired
  // request has failed even if it is still marked ready, and a state that is no text matches none
  // of the three.
  struct State {
    Json in;
    bool waiting, ready, failed;
  } states[] = {
      {{{"state", "waiting"}}, true, false, false},
      {{{"state", "waiting"}, {"ready", "true"}}, true, false, false},
      {{{"state", "expired"}, {"ready", true}}, false, false, true},
      {{{"state", "failed"}}, false, false, true},
      {{{"state", 3}}, false, false, false},
  };
  for (const auto& s : states) {
    const auto r = SharedCapacityRequest::fromJson(s.in);
    EXPECT_EQ(std::tuple(r.isWaiting(), r.isReady(), r.isFailed()),
              std::tuple(s.waiting, s.ready, s.failed))
        << s.in.dump();
  }
}

TEST(TransactionRecord, TextsOnlyAndTheirOrder) {
  const Transaction t = Transaction::fromJson(
      {{"status", "paid"}, {"id", "t1"}, {"amount", "4.99"}, {"date_added", nullptr}});
  // Null and absent keys both become empty texts. The fields here stand in the order in which they
  // are written, not the order in which they were sent.
  EXPECT_EQ(t, (Transaction{"t1", "4.99", "", "", "", "paid"}));
  std::vector<std::string> keys;
  const Json written = t.toJson();
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "amount", "currency", "type", "date_added", "status"}));
  EXPECT_EQ(Transaction::fromJson(t.toJson()), t);
  // A numeric amount throws instead of being turned into text, unlike the price inside a shared
  // quote.
  EXPECT_THROW(Transaction::fromJson({{"amount", 4.99}}), JsonFormatError);
}

}  // namespace
}  // namespace tolvan::models
