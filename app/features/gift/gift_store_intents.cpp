/*
 * Turns the backend's JSON answers for a gift bought in a store into typed intents, or throws when
 * a field breaks the rules. The checks shared by the three intents sit in one helper, and each
 * reader adds its own on product, quote or base plan. The Google intent also reads a nested price
 * quote, whose admits() later compares it with what the store lists on the device. Nothing here
 * keeps state, so a returned value depends on the JSON alone.
 */
#include "app/features/gift/gift_store_intents.h"

#include <chrono>

namespace tolvan::app {

namespace {

using gift_json::text;
using gift_json::whole;

// Does not return, so the readers can dereference optionals and pointers right after a failed
// check has called it.
[[noreturn]] void refuse(const char* message) { throw models::JsonFormatError(message); }

// An unsettled intent that passed the readers can only be "pending_payment", as intentChecks
// accepts no fourth status.
bool isSettledStatus(const QString& status) {
  return status == QLatin1String("paid") || status == QLatin1String("activated");
}

// The exact length is tested first, so an empty text fails for a size above zero.
bool allOf(const QString& s, qsizetype size, bool (*ok)(QChar)) {
  if (s.size() != size) return false;
  for (const QChar c : s)
    if (!ok(c)) return false;
  return true;
}
bool isHex(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
bool isLowerHex(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }
bool isCapital(QChar c) { return c >= u'A' && c <= u'Z'; }

// Checks the 8-4-4-4-12 grouping in either letter case, not the version digits. The split keeps
// empty parts, so a doubled dash gives a sixth part and is refused.
bool isUuid(const QString& s) {
  const QStringList parts = s.split(u'-');
  if (parts.size() != 5) return false;
  const qsizetype sizes[] = {8, 4, 4, 4, 12};
  for (int i = 0; i < 5; ++i)
    if (!allOf(parts[i], sizes[i], isHex)) return false;
  return true;
}

// The digit loop stops signs, spaces and points before the number is parsed: "-5" and "1.5" fail
// there, while "0" passes it and fails the last comparison.
bool positiveWholeText(const QString& s) {
  if (s.isEmpty()) return false;
  for (const QChar c : s)
    if (c < u'0' || c > u'9') return false;
  const auto n = models::json::parseDecimal(s.toStdString());
  return n && *n > 0;
}

// "0" or 0; absent only where `absentOk`.
bool noService(const Json& map, bool absentOk) {
  // A missing field and a null are treated alike. Otherwise 0 and "0" pass, while 7, "00", 0.0 and
  // false do not.
  const Json* v = models::json::field(map, "service_id");
  if (v == nullptr || v->is_null()) return absentOk;
  if (v->is_number_integer()) return v->get<std::int64_t>() == 0;
  return v->is_string() && v->get<std::string>() == "0";
}

// purpose, gift id, invoice id, status and token.
bool intentChecks(const Json& map) {
  return text(map, "purpose") == QLatin1String("gift") && whole(map, "gift_id") > 0 &&
         positiveWholeText(text(map, "invoice_id")) &&
         (text(map, "status") == QLatin1String("pending_payment") ||
          isSettledStatus(text(map, "status"))) &&
         isUuid(text(map, "store_account_token"));
}

// Missing, unparsable and non-UTC times give the same empty result, which the quote reader
// refuses.
std::optional<DateTime> utcTime(const Json& map, const char* key) {
  const Json* v = models::json::field(map, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto t = DateTime::parse(v->get<std::string>());
  if (!t || !t->isUtc()) return std::nullopt;
  return t;
}

}  // namespace

bool GiftAppleIntent::isSettled() const { return isSettledStatus(status); }
bool GiftGoogleIntent::isSettled() const { return isSettledStatus(status); }
bool GiftGoogleSubscriptionIntent::isSettled() const { return isSettledStatus(status); }

GiftAppleIntent GiftAppleIntent::fromJson(const Json& map) {
  // service_id must be present here. The product id is not compared here; payApple matches it with
  // the listed offer.
  if (!intentChecks(map) || !noService(map, false)) refuse("Invalid gift intent");
  return {whole(map, "gift_id"), text(map, "invoice_id"), text(map, "product_id"),
          text(map, "store_account_token"), text(map, "status")};
}

GiftGoogleQuote GiftGoogleQuote::fromJson(const Json& map) {
  constexpr const char* kRefused = "Invalid Google gift quote";
  const auto observed = utcTime(map, "observed_at");
  const auto expires = utcTime(map, "expires_at");
  // The quote must live longer than zero and at most 15 minutes: 10:00 to 10:15 is accepted, 10:00
  // to 10:00 and 10:00 to 10:16 are not.
  if (!observed || !expires || !(*expires > *observed) ||
      *expires - *observed > std::chrono::minutes(15))
    refuse(kRefused);
  GiftGoogleQuote q;
  q.termMonths = whole(map, "term_months");
  q.productId = text(map, "product_id");
  // The id has to be the one that belongs to the quoted term, and an empty id is refused before
  // that comparison.
  if (q.productId.isEmpty() || q.productId != giftStoreProductId(q.termMonths)) refuse(kRefused);
  const Json* version = models::json::field(map, "version");
  const Json* quantity = models::json::field(map, "quantity");
  // The type is tested before get, so "2" and 2.0 are refused instead of being converted.
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 2)
    refuse(kRefused);
  if (!quantity || !quantity->is_number_integer() || quantity->get<std::int64_t>() != 1)
    refuse(kRefused);
  q.priceBasis = text(map, "price_basis");
  if (q.priceBasis != QLatin1String("PLAY_OFFER_LISTING")) refuse(kRefused);
  const Json* micros = models::json::field(map, "amount_micros");
  if (!micros || !micros->is_number_integer() || micros->get<std::int64_t>() <= 0)
    refuse(kRefused);
  q.amountMicros = micros->get<std::int64_t>();
  // A missing or non-string value becomes an empty text, which then fails the fixed lengths below.
  const auto strictText = [&map](const char* key) {
    const Json* v = models::json::field(map, key);
    return v && v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString();
  };
  q.currency = strictText("currency");
  q.region = strictText("region");
  if (!allOf(q.currency, 3, isCapital) || !allOf(q.region, 2, isCapital)) refuse(kRefused);
  // Only the shape of the digest is checked; its value is not stored in the quote.
  if (!allOf(strictText("source_sha256"), 64, isLowerHex)) refuse(kRefused);
  q.observedAt = *observed;
  q.expiresAt = *expires;
  return q;
}

bool GiftGoogleQuote::admits(const services::StoreOffer& offer,
                             const std::optional<GiftPlayOneTimeOffer>& oneTime,
                             const QString& region, const DateTime& now) const {
  const sys::StoreProduct& p = offer.details;
  if (p.kind != sys::StoreKind::googlePlay) return false;
  if (priceBasis != QLatin1String("PLAY_OFFER_LISTING")) return false;
  // The window is half open: a quote is admitted at observedAt itself but no longer at expiresAt.
  if (now < observedAt || !(now < expiresAt)) return false;
  if (region != this->region) return false;
  const bool inApp = p.subscriptionOffers.empty() && !p.subscriptionIndex;
  if (p.id != productId || !inApp || offer.trial || !oneTime) return false;
  // Price and currency must match to the micro, with no tolerance: 4990000 against 4990001 is
  // refused.
  return oneTime->currencyCode == currency && oneTime->priceAmountMicros == amountMicros;
}

GiftGoogleIntent GiftGoogleIntent::fromJson(const Json& map) {
  const Json* quote = models::json::field(map, "quote");
  if (quote == nullptr || !quote->is_object()) refuse("Missing Google gift quote");
  GiftGoogleIntent i;
  i.quote = GiftGoogleQuote::fromJson(*quote);
  i.productId = text(map, "product_id");
  // The intent and its quote must name the same product, so a valid quote for another term cannot
  // ride along.
  if (text(map, "purpose") != QLatin1String("gift") || whole(map, "gift_id") <= 0 ||
      !isGiftStoreProduct(i.productId) || i.productId != i.quote.productId ||
      !positiveWholeText(text(map, "invoice_id")) || !noService(map, false) || !intentChecks(map))
    refuse("Invalid gift intent");
  i.giftId = whole(map, "gift_id");
  i.invoiceId = text(map, "invoice_id");
  i.storeAccountToken = text(map, "store_account_token");
  i.status = text(map, "status");
  return i;
}

GiftGoogleSubscriptionIntent GiftGoogleSubscriptionIntent::fromJson(const Json& map) {
  GiftGoogleSubscriptionIntent i;
  i.productId = text(map, "product_id");
  i.basePlanId = text(map, "base_plan_id");
  // Unlike the one-time intents, service_id may be missing here, but a base plan is required.
  if (!intentChecks(map) || !isGiftSubscriptionStoreProduct(i.productId) ||
      i.basePlanId.isEmpty() || !noService(map, true))
    refuse("Invalid gift subscription intent");
  i.giftId = whole(map, "gift_id");
  i.invoiceId = text(map, "invoice_id");
  i.storeAccountToken = text(map, "store_account_token");
  i.status = text(map, "status");
  return i;
}

}  // namespace tolvan::app
