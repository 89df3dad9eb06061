/*
 * Decides whether a quote fits a store offer, and whether a reserved order still carries a given
 * quote. The plan match is a chain of refusals: a disagreement on provider, territory, product,
 * duration, quantity or currency returns false, and the last step compares the total in minor
 * units exactly.
 */
#include "app/models/store_quote_match.h"

#include <QRegularExpression>

#include "app/utils/store_price_format.h"
#include "app/utils/store_product_mapping.h"

namespace tolvan::models {

using namespace tolvan::utils;

// A bare number takes its unit from the period: term 1 with period "year" gives 12. Otherwise both
// texts are searched together, months before years, so "3 months" gives 3 and "2 years" gives 24.
// A result of 0 means no duration was found, and the plan match refuses it.
int pricingDurationMonths(const Pricing& pricing) {
  static const QRegularExpression monthsRe(QStringLiteral("(\\d+)\\s*months?"));
  static const QRegularExpression yearsRe(QStringLiteral("(\\d+)\\s*years?"));
  const QString term = QString::fromStdString(pricing.term).trimmed().toLower();
  const QString period = QString::fromStdString(pricing.period).trimmed().toLower();
  bool ok = false;
  const int n = term.toInt(&ok);
  if (ok && n > 0) {
    if (period.startsWith(QStringLiteral("year"))) return n * 12;
    if (period.startsWith(QStringLiteral("month"))) return n;
  }
  const QString text = term + " " + period;
  if (const auto m = monthsRe.match(text); m.hasMatch()) return m.captured(1).toInt();
  if (const auto m = yearsRe.match(text); m.hasMatch()) return m.captured(1).toInt() * 12;
  return 0;
}

bool sharedVpnNativePlanMatches(const NativePlanOffer& o, DateTime now) {
  const int months = pricingDurationMonths(o.pricing);
  // More than one unit is accepted only from Apple, for a shared product and up to 10.
  if (o.quantity > 1 &&
      !(o.provider == "apple" && o.quantity <= 10 && isSharedVpnStoreProductId(o.productId)))
    return false;
  const std::optional<int> digits =
      o.quote && o.quote->currencyMinorDigits ? std::optional<int>(int(*o.quote->currencyMinorDigits))
                                              : std::nullopt;
  // A recurring price takes precedence over the raw price, and the quote's own number of minor
  // digits is used for the conversion.
  const auto storeMinor = sharedStoreMinorUnits(
      o.recurringPrice ? *o.recurringPrice : storePriceDecimalText(o.rawPrice), digits);
  const QString territory = o.territory.value_or(QString());
  static const QRegularExpression three(QStringLiteral("^[A-Z]{3}$"));
  static const QRegularExpression two(QStringLiteral("^[A-Z]{2}$"));
  bool territoryOk = false;
  if (o.provider == "apple")
    territoryOk = three.match(territory).hasMatch();
  else if (o.provider == "google_play")
    territoryOk = two.match(territory).hasMatch();
  else
    return false;
  if (!territoryOk) return false;
  // Must stay ahead of the dereference below. A quote without an expiry is refused here too, since
  // unexpired() is false for it.
  if (!o.quote || !o.quote->available || !o.quote->unexpired(now) || o.quote->quoteId.empty())
    return false;
  const auto& q = *o.quote;
  if (QString::fromStdString(q.provider) != o.provider ||
      QString::fromStdString(q.territory) != territory || q.pricingId != o.pricing.pricingId)
    return false;
  if (q.pricePolicy != (o.provider == "apple" ? "store_floor" : "exact_third")) return false;
  if (months != 1 && months != 3 && months != 6 && months != 12) return false;
  if (!isSharedStoreProductId(o.productId) || storeProductDurationMonths(o.productId) != months)
    return false;
  if (o.provider == "apple" && o.productId.contains(".shared.p.q")) return false;
  // The quote counts units across the whole purchase: two of a product for which
  // storeProductQuantity gives 3 need a quoted quantity of 6.
  if (q.quantity != std::int64_t(o.quantity) * storeProductQuantity(o.productId)) return false;
  const std::string kind = o.productId.contains(".shared.sub.") ? "subscription" : "one_time";
  if (q.purchaseKind != kind || q.trial != o.trial) return false;
  // A missing offer id equals an empty one.
  if (QString::fromStdString(q.offerId) != o.offerId.value_or(QString())) return false;
  if (isStoreTrialProductId(o.productId) && !(o.provider == "apple" && o.trial)) return false;
  if (o.trial && !(q.quantity == 1 && q.purchaseKind == "subscription")) return false;
  if (QString::fromStdString(q.productId) != o.productId) return false;
  const QString currency = o.currencyCode.toUpper();
  if (QString::fromStdString(q.currency).toUpper() != currency ||
      QString::fromStdString(q.basisCurrency).toUpper() != currency)
    return false;
  if (!std::isfinite(o.rawPrice)) return false;
  // The raw price has to be positive only when it is the price compared; next to a recurring price
  // it may be 0.
  if (!o.recurringPrice && !(o.rawPrice > 0)) return false;
  if (!q.amountMinor || *q.amountMinor <= 0) return false;
  // The quote states its price as text and as minor units, and the two must agree. Text that gives
  // no amount differs from the set amount and is refused as well.
  if (sharedStoreMinorUnits(QString::fromStdString(q.price), digits) != q.amountMinor ||
      !storeMinor)
    return false;
  // Exact: a product past 64 bits cannot equal a 64-bit amount.
  std::int64_t total = 0;
  if (__builtin_mul_overflow(*storeMinor, std::int64_t(o.quantity), &total)) return false;
  // The quoted amount covers all units: a store price of 499 minor units with quantity 2 needs
  // 998.
  return total == *q.amountMinor;
}

bool sharedNativeReservationMatches(const OrderResponse& order, const SharedStoreQuote& quote) {
  static const QRegularExpression uuid(QStringLiteral(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
  if (!order.storeQuote || !order.storeQuote->available) return false;
  // Compared separately because sameDisplayedOffer ignores the quote id.
  if (order.storeQuote->quoteId != quote.quoteId) return false;
  if (!order.storeQuote->sameDisplayedOffer(quote)) return false;
  // A missing token becomes empty text, which the pattern refuses, so the order must carry one in
  // UUID form.
  return uuid.match(QString::fromStdString(order.storeAccountToken.value_or(""))).hasMatch();
}

}  // namespace tolvan::models
