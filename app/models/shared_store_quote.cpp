/*
 * Converts a store quote between JSON and SharedStoreQuote, and compares two quotes by what the
 * user is shown. fromJson does not reject anything: missing texts are mostly empty and unreadable
 * amounts none, so whether a quote can be used is for its users to decide. toJson writes each
 * member under the key that fromJson reads, with null for an unset expiry or amount.
 */
#include "app/models/shared_store_quote.h"

#include <tuple>

namespace tolvan::models {
namespace {

// Goes through the text form, so an amount may be sent as a number or as text; text that does not
// parse gives none.
std::optional<std::int64_t> storeDecimal(const Json& object, const char* key) {
  const auto text = json::optionalText(object, key);
  return text ? json::parseDecimal(*text) : std::nullopt;
}

Json storeNumberOrNull(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json();
}

}  // namespace

SharedStoreQuote SharedStoreQuote::fromJson(const Json& object) {
  SharedStoreQuote q;
  q.provider = json::text(object, "provider");
  q.territory = json::text(object, "territory");
  q.pricingId = json::text(object, "pricing_id");
  q.productId = json::text(object, "product_id");
  q.price = json::text(object, "price");
  q.currency = json::text(object, "currency");
  q.quoteId = json::text(object, "quote_id");
  q.pricePolicy = json::text(object, "price_policy");
  q.basisPrice = json::text(object, "basis_price");
  q.basisCurrency = json::text(object, "basis_currency");
  q.expectedEnvironment = json::text(object, "expected_environment");
  q.available = json::isTrue(object, "available");
  q.purchaseKind = json::text(object, "purchase_kind", "one_time");
  q.offerId = json::text(object, "offer_id");
  // A missing quantity counts as 1, while one that is sent but does not parse becomes 0, so it is
  // not mistaken for a single unit.
  q.quantity = json::parseDecimal(json::text(object, "quantity", "1")).value_or(0);
  q.trial = json::isTrue(object, "trial");
  if (const auto at = json::optionalText(object, "expires_at")) {
    // An expiry that does not parse stays unset, and unexpired() then returns false, so such a
    // quote counts as expired rather than as open-ended.
    if (const auto parsed = DateTime::parse(*at)) q.expiresAt = parsed->toUtc();
  }
  q.amountMinor = storeDecimal(object, "amount_minor");
  q.currencyMinorDigits = storeDecimal(object, "currency_minor_digits");
  return q;
}

Json SharedStoreQuote::toJson() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["territory"] = territory;
  out["pricing_id"] = pricingId;
  out["product_id"] = productId;
  out["price"] = price;
  out["currency"] = currency;
  out["quote_id"] = quoteId;
  out["available"] = available;
  out["expected_environment"] = expectedEnvironment;
  out["purchase_kind"] = purchaseKind;
  out["quantity"] = quantity;
  out["trial"] = trial;
  out["offer_id"] = offerId;
  out["price_policy"] = pricePolicy;
  out["basis_price"] = basisPrice;
  out["basis_currency"] = basisCurrency;
  out["expires_at"] = expiresAt ? Json(expiresAt->toUtc().toIso8601()) : Json();
  out["amount_minor"] = storeNumberOrNull(amountMinor);
  out["currency_minor_digits"] = storeNumberOrNull(currencyMinorDigits);
  return out;
}

bool SharedStoreQuote::sameDisplayedOffer(const SharedStoreQuote& o) const {
  auto shown = [](const SharedStoreQuote& q) {
    // The tuple holds references, so the lambda must take the quote by reference; with a copy they
    // would dangle on return. The policy, the basis price and currency, and the available flag are
    // left out as well, so a difference in them alone still counts as the same offer.
    return std::tie(q.provider, q.expectedEnvironment, q.territory, q.pricingId, q.productId,
                    q.purchaseKind, q.quantity, q.trial, q.offerId, q.amountMinor,
                    q.currencyMinorDigits, q.price, q.currency);
  };
  return shown(*this) == shown(o);
}

}  // namespace tolvan::models
