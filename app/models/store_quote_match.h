#pragma once

// Whether a server quote for the shared tier still matches the store offer on
// screen, or the order reserved for it; and the months of a plan's pricing.

#include <QString>
#include <optional>

#include "app/models/order_response.h"
#include "app/models/pricing.h"
#include "app/models/shared_store_quote.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

int pricingDurationMonths(const Pricing& pricing);

struct NativePlanOffer {
  Pricing pricing;
  QString currencyCode;
  std::optional<QString> offerId;
  QString provider;  // "apple" or "google_play"
  QString productId;
  int quantity = 1;
  double rawPrice = 0;
  std::optional<QString> recurringPrice;  // plain decimal text
  std::optional<SharedStoreQuote> quote;
  std::optional<QString> territory;
  bool trial = false;
};

// `now` decides whether the quote has expired.
bool sharedVpnNativePlanMatches(const NativePlanOffer& offer, DateTime now = DateTime::now());
bool sharedNativeReservationMatches(const OrderResponse& order, const SharedStoreQuote& quote);

}  // namespace tolvan::models
