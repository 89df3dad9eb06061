#pragma once

// How long a promo code stays reserved by its unpaid order, as the block
// notice shows it: under a minute, minutes, or hours and minutes, with
// no-break spaces so that the time never wraps.

#include <QString>
#include <optional>

#include "app/models/promo_quote.h"

namespace tolvan::models {

std::optional<QString> promoBlockRemainingText(const PromoBlock& block, DateTime now);

}  // namespace tolvan::models
