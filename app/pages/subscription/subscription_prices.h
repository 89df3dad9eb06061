#pragma once

// Price texts of the web plans: plan lengths, catalogue prices rounded to
// cents, shared prices without trailing zeros, multiplied totals, the
// per-month line with its saving and the store product id of a term.

#include <QString>
#include <optional>
#include <vector>

#include "app/models/pricing.h"

namespace tolvan::app {

// The plan's term in months: a year counts 12; an unreadable term counts 1.
int pricingMonths(const models::Pricing& plan);
// A decimal text as a number; none when it is not a finite number.
std::optional<double> decimalOf(const QString& text);
// Rounded to cents: "9.50", "10", "12"; a text that is no number unchanged.
QString formatCatalogPrice(const QString& text);
// Trailing zeros of the fraction dropped: "4.5", "4", "10".
QString formatSharedCatalogPrice(const QString& text);
// The plan's price (0 when unreadable) times `count`, rounded to cents.
QString webTotal(const models::Pricing& plan, int count);
// "app.tolvanvpn.subscription.month", "app.tolvanvpn.purchase.12months".
QString storeProductId(int months, bool subscribe);
// "≈ 5.00 a month · save 25 %" style line; none when the plan saves nothing.
std::optional<QString> termValue(const QString& priceText, const QString& currency,
                                 const std::optional<QString>& monthlyPriceText, int months,
                                 const std::optional<QString>& priceTemplate = std::nullopt);
// The price of the first 1-month plan of the same currency.
std::optional<QString> webMonthlyPrice(const std::vector<models::Pricing>& plans,
                                       const models::Pricing& plan);
// The index of the plan with the lowest price a month among those that save.
std::optional<std::size_t> webBestValue(const std::vector<models::Pricing>& plans);

}  // namespace tolvan::app
