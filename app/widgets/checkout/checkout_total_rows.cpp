/*
 * Builds the promo breakdown's three rows, before, discount and due, from a quote, or gives none
 * when there is no plain discount to show. Amounts stay in integer minor units until minorText
 * formats them.
 */
#include "app/widgets/checkout/checkout_total_rows.h"

#include "app/localization/translations.h"
#include "app/models/checkout_money.h"

namespace tolvan::app {
namespace {

// Treats minor units as hundredths: 1250 becomes 12.5 before formatting, followed by a space and
// the currency code.
QString minorText(std::int64_t minor, const std::string& currency) {
  return QString::fromStdString(utils::twoDecimals(static_cast<double>(minor) / 100) + " " +
                                currency);
}

}  // namespace

QString toString(CheckoutTotalKind kind) {
  switch (kind) {
    case CheckoutTotalKind::before:
      return QStringLiteral("CheckoutTotalKind.before");
    case CheckoutTotalKind::discount:
      return QStringLiteral("CheckoutTotalKind.discount");
    case CheckoutTotalKind::due:
      break;
  }
  return QStringLiteral("CheckoutTotalKind.due");
}

std::optional<std::vector<CheckoutTotalRow>> promoBreakdownRows(
    const std::optional<models::PromoQuote>& quote) {
  if (!quote || quote->discountMinor <= 0 || quote->gift) return std::nullopt;
  // Codes are compared without regard to case, so "usd" and "USD" match. The rows share one
  // currency, so a quote whose checkout currency differs gets none.
  if (quote->checkoutCurrency && QString::fromStdString(*quote->checkoutCurrency).toUpper() !=
                                     QString::fromStdString(quote->currency).toUpper()) {
    return std::nullopt;
  }
  const std::string& c = quote->currency;
  return std::vector<CheckoutTotalRow>{
      {tr("checkout_total_before"), minorText(quote->originalMinor, c), CheckoutTotalKind::before},
      {tr("checkout_total_promo", {{"code", QString::fromStdString(quote->code)}}),
       QString(QChar(0x2212)) + minorText(quote->discountMinor, c), CheckoutTotalKind::discount},
      {tr("checkout_total_due"),
       minorText(quote->checkoutTotalMinor.value_or(quote->totalMinor), c), CheckoutTotalKind::due},
  };
}

}  // namespace tolvan::app
