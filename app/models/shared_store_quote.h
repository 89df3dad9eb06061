// The server's quote of a shared-tier store purchase: product, expected price
// and how long it holds. Written and read back it keeps every field.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

struct SharedStoreQuote {
  std::string provider;
  std::string territory;
  std::string pricingId;
  std::string productId;
  std::string price;
  std::string currency;
  std::string quoteId;
  std::string pricePolicy;
  std::string basisPrice;
  std::string basisCurrency;
  std::string expectedEnvironment;
  bool available = false;
  std::string purchaseKind = "one_time";
  std::string offerId;
  std::int64_t quantity = 1;
  bool trial = false;
  std::optional<DateTime> expiresAt;  // UTC
  std::optional<std::int64_t> amountMinor;
  std::optional<std::int64_t> currencyMinorDigits;

  static SharedStoreQuote fromJson(const Json& object);
  Json toJson() const;
  bool unexpired(DateTime now) const { return expiresAt && *expiresAt > now; }
  // Same offer to the user; the quote id and expiry do not count.
  bool sameDisplayedOffer(const SharedStoreQuote& other) const;
  bool operator==(const SharedStoreQuote&) const = default;
};

}  // namespace tolvan::models
