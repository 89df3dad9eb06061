/*
 * Reads a price plan and its optional shared-tier quote from JSON and writes them back. The plan's
 * parser hands the nested object to the quote's parser, so a format error in the quote makes the
 * whole plan fail. The quote takes most odd values leniently, through fallbacks and a clamp, and
 * is strict about only two of its maps, while the plan's own text keys must be strings. A plan
 * without a quote is normal, so the step that applies the shared price has to follow a check that
 * the quote is there.
 */
#include "app/models/pricing.h"

#include <algorithm>
#include <stdexcept>

namespace tolvan::models {
namespace {

// Key text -> (value is true) of an object; `strict` makes any other kind
// than an object or null a format error instead of the empty map.
std::map<std::string, bool> quoteFlags(const Json& object, const char* key, bool strict) {
  std::map<std::string, bool> out;
  const Json* value = json::field(object, key);
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_object()) {
    if (strict) throw JsonFormatError(std::string("shared_vpn: ") + key);
    return out;
  }
  // The kind is tested before get<bool>, which would throw on a number or string. An entry such as
  // 1 or "true" is kept under its key, but as false.
  for (const auto& [k, v] : value->items()) out[k] = v.is_boolean() && v.get<bool>();
  return out;
}

// The number is read by way of its text. The fallback covers both a value without text and a text
// that is no decimal number.
std::int64_t quoteWhole(const Json& object, const char* key, std::int64_t fallback) {
  const auto text = json::optionalText(object, key);
  if (!text) return fallback;
  return json::parseDecimal(*text).value_or(fallback);
}

Json quoteFlagObject(const std::map<std::string, bool>& map) {
  // Starts as an object so that an empty map is written as {} and not as null.
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

SharedVpnQuote SharedVpnQuote::fromJson(const Json& object) {
  SharedVpnQuote q;
  q.price = json::text(object, "price");
  q.currency = json::text(object, "currency");
  q.available = json::isTrue(object, "available");
  q.autoRenewAvailable = json::isTrue(object, "auto_renew_available");
  q.storeAvailableByPlatform = quoteFlags(object, "store_available_by_platform", true);
  // The fallback repeats the member's default, so a missing key and a default-built quote agree.
  q.maxClients = quoteWhole(object, "max_clients", 10);
  if (const Json* ids = json::field(object, "store_product_ids"); ids && !ids->is_null()) {
    if (!ids->is_object()) throw JsonFormatError("shared_vpn: store_product_ids");
    // A value without a text form is stored as the text "null", so its key still shows up in the
    // map.
    for (const auto& [k, v] : ids->items()) q.storeProductIds[k] = json::textOf(v).value_or("null");
  }
  q.trialAvailable = json::isTrue(object, "trial_available");
  // Keeps the 1..20 range that the field promises: 0 or -3 becomes 1, 50 becomes 20, and a missing
  // value is 1.
  q.maxQuantity = std::clamp<std::int64_t>(quoteWhole(object, "max_quantity", 1), 1, 20);
  q.storeSubscriptionAvailableByPlatform =
      quoteFlags(object, "store_subscription_available_by_platform", false);
  q.storeQuantityAvailableByPlatform =
      quoteFlags(object, "store_quantity_available_by_platform", false);
  return q;
}

Json SharedVpnQuote::toJson() const {
  Json out = Json::object();
  out["price"] = price;
  out["currency"] = currency;
  out["available"] = available;
  out["auto_renew_available"] = autoRenewAvailable;
  out["max_clients"] = maxClients;
  Json ids = Json::object();
  for (const auto& [k, v] : storeProductIds) ids[k] = v;
  out["store_product_ids"] = std::move(ids);
  out["store_available_by_platform"] = quoteFlagObject(storeAvailableByPlatform);
  out["trial_available"] = trialAvailable;
  out["max_quantity"] = maxQuantity;
  out["store_subscription_available_by_platform"] =
      quoteFlagObject(storeSubscriptionAvailableByPlatform);
  out["store_quantity_available_by_platform"] = quoteFlagObject(storeQuantityAvailableByPlatform);
  return out;
}

Pricing Pricing::fromJson(const Json& object) {
  Pricing p;
  // A "shared_vpn" of another kind than an object leaves the quote empty without an error.
  if (const Json* quote = json::field(object, "shared_vpn"); quote && quote->is_object()) {
    p.sharedVpn = SharedVpnQuote::fromJson(*quote);
  }
  // A key that is not there reads as an empty string, but a number is an error and is not turned
  // into text.
  auto text = [&](const char* key) -> std::string {
    const Json* value = json::present(object, key);
    if (value == nullptr) return {};
    if (!value->is_string()) throw JsonFormatError(std::string("pricing: ") + key);
    return value->get<std::string>();
  };
  p.id = text("id");
  p.price = text("price");
  p.currency = text("currency");
  p.term = text("term");
  p.period = text("period");
  p.pricingId = text("pricing_id");
  return p;
}

Json Pricing::toJson() const {
  Json out = Json::object();
  // Without a quote the key is left out altogether, so reading the result back gives an empty
  // quote again.
  if (sharedVpn) out["shared_vpn"] = sharedVpn->toJson();
  out["id"] = id;
  out["price"] = price;
  out["currency"] = currency;
  out["term"] = term;
  out["period"] = period;
  out["pricing_id"] = pricingId;
  return out;
}

// Works on a copy, so the plan itself keeps its price. The copy still carries the quote, and id,
// term and period stay those of the plan.
Pricing Pricing::forSharedVpn() const {
  if (!sharedVpn) throw std::logic_error("forSharedVpn without a shared quote");
  Pricing p = *this;
  p.price = sharedVpn->price;
  p.currency = sharedVpn->currency;
  return p;
}

}  // namespace tolvan::models
