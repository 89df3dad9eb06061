#pragma once

// The three rows of a promo breakdown that the checkout's action bar shows
// in place of the amount: the price before, the discount and what is due.

#include <QString>
#include <optional>
#include <vector>

#include "app/models/promo_quote.h"

namespace tolvan::app {

enum class CheckoutTotalKind { before, discount, due };
// "CheckoutTotalKind.before" and so on.
QString toString(CheckoutTotalKind kind);

struct CheckoutTotalRow {
  QString label;
  QString value;
  CheckoutTotalKind kind;
  bool operator==(const CheckoutTotalRow&) const = default;
};

// None unless the quote discounts, is no gift and charges in its own currency.
std::optional<std::vector<CheckoutTotalRow>> promoBreakdownRows(
    const std::optional<models::PromoQuote>& quote);

}  // namespace tolvan::app
