#pragma once

// Prices the app computes itself (a store unit price times a count) printed
// in the form of the store's own price text for the product: its currency
// sign, separators and decimals; a plain per-currency form without one. And
// the exact minor units of a decimal store price.

#include <QString>
#include <cstdint>
#include <optional>

namespace tolvan::utils {

// The amount in the form of `storePriceText`; the fallback when there is none or it has no
// readable number.
QString formatLikeStorePrice(const QString& currencyCode,
                             const std::optional<QString>& storePriceText, double amount);
// "$4.99", "¥1,200", "1 235 ₽" (no-break spaces), "CHF 4.99".
QString formatPerMonthFallback(const QString& currencyCode, double amount);
// The ISO 4217 minor-unit digits of a currency; 2 when unknown.
int isoDigits(const QString& currencyCode);
// Exact minor units of a plain decimal price ("4.99", "5e2") with that many decimals; none when
// it is not exact, not above 0, or does not fit 64 bits.
std::optional<std::int64_t> sharedStoreMinorUnits(const QString& priceText,
                                                  std::optional<int> minorDigits);

}  // namespace tolvan::utils
