/*
 * Parses a promo quote from a server reply and a promo block from a failure body, with opposite
 * answers to bad input. The quote throws, because a price with a missing part must not be shown.
 * The block gives none, because a failure body may well be about something else. Both readers of
 * failure bodies look at "error_code" before "code", and this order must stay the same in the two.
 */
#include "app/models/promo_quote.h"

#include <cmath>

namespace tolvan::models {
namespace {

std::optional<std::int64_t> promoNumber(const Json& object, const char* key, bool required) {
  const Json* value = json::present(object, key);
  if (value == nullptr) {
    if (required) throw JsonFormatError(std::string("promo quote: missing ") + key);
    return std::nullopt;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // The bound is checked before the cast, since converting a double outside the int64 range, which
  // ends near 9.22e18, is undefined. NaN and infinity fall through to the error.
  if (value->is_number_float() && std::isfinite(value->get<double>()) &&
      std::fabs(value->get<double>()) < 9e18) {
    // Cuts toward zero: 12.9 becomes 12 and -12.9 becomes -12.
    return static_cast<std::int64_t>(std::trunc(value->get<double>()));
  }
  throw JsonFormatError(std::string("promo quote: ") + key + " is no number");
}

std::optional<std::string> promoString(const Json& object, const char* key, bool required) {
  const Json* value = json::present(object, key);
  if (value == nullptr) {
    if (required) throw JsonFormatError(std::string("promo quote: missing ") + key);
    return std::nullopt;
  }
  if (!value->is_string()) throw JsonFormatError(std::string("promo quote: ") + key);
  return value->get<std::string>();
}

// A number by its decimal text, a string trimmed; empty counts as none.
std::optional<std::string> blockText(const Json& object, const char* key) {
  const Json* value = json::field(object, key);
  if (value == nullptr) return std::nullopt;
  // Stays empty for a boolean, null, list or object, so these end as none too.
  std::string text;
  if (value->is_number())
    text = value->dump();
  else if (value->is_string())
    text = json::trim(value->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

PromoQuote PromoQuote::fromJson(const Json& object, const std::string& cartKey) {
  PromoQuote q;
  q.nextMinor = promoNumber(object, "next_minor", false).value_or(0);
  q.termMonths = promoNumber(object, "term_months", false).value_or(0);
  q.gift = json::isTrue(object, "gift");
  // With `required` set the helpers either throw or return a value, so the dereferences here and
  // below cannot meet an empty optional.
  q.quoteId = *promoString(object, "quote_id", true);
  q.code = *promoString(object, "code", true);
  q.currency = *promoString(object, "currency", true);
  q.cartKey = cartKey;
  q.originalMinor = *promoNumber(object, "original_minor", true);
  q.discountMinor = *promoNumber(object, "discount_minor", true);
  q.totalMinor = *promoNumber(object, "total_minor", true);
  const auto expires = DateTime::parse(*promoString(object, "expires_at", true));
  if (!expires) throw JsonFormatError("promo quote: expires_at is no date-time");
  q.expiresAt = *expires;
  // The checkout keys may be absent, but one that is there with the wrong type still fails the
  // whole quote.
  q.checkoutTotalMinor = promoNumber(object, "checkout_total_minor", false);
  q.checkoutNextMinor = promoNumber(object, "checkout_next_minor", false);
  q.checkoutCurrency = promoString(object, "checkout_currency", false);
  return q;
}

std::string failureBodyCode(const Json& body) {
  if (!body.is_object()) return {};
  if (const Json* code = json::present(body, "error_code")) return *json::textOf(*code);
  return json::text(body, "code");
}

std::optional<PromoBlock> PromoBlock::tryParse(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json* code = json::present(body, "error_code");
  // "code" counts only when "error_code" is not there; an "error_code" that is no string ends the
  // parse below.
  if (code == nullptr) code = json::present(body, "code");
  if (code == nullptr || !code->is_string()) return std::nullopt;
  const auto c = code->get<std::string>();
  if (c != "promo_already_used" && c != "promo_checkout_pending") return std::nullopt;
  PromoBlock block;
  block.pendingOrderId = blockText(body, "pending_order_id");
  // A text that is no date-time leaves the end empty, and the block then stands only if it names
  // an order.
  if (const auto at = blockText(body, "reservation_expires_at")) {
    block.reservationExpiresAt = DateTime::parse(*at);
  }
  if (!block.canOpenOrder() && !block.reservationExpiresAt) return std::nullopt;
  return block;
}

std::optional<std::int64_t> PromoBlock::remainingMinutes(DateTime now) const {
  // An end equal to `now` is not past yet and gives 0 minutes, whereas a PromoQuote is already
  // expired at its own instant.
  if (!reservationExpiresAt || *reservationExpiresAt < now) return std::nullopt;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(*reservationExpiresAt - now).count();
  // Adding 59 before the division rounds up: 60 seconds give 1, 61 give 2 and 0 gives 0. Fractions
  // of a second were already cut off by the cast.
  return (seconds + 59) / 60;
}

}  // namespace tolvan::models
