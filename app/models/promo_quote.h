// A cart's price with a promo code applied, and the detail of a code refused
// because another, unpaid order holds it. Amounts are in minor units.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

struct PromoQuote {
  std::int64_t nextMinor = 0;
  std::int64_t termMonths = 0;
  bool gift = false;
  std::string quoteId;
  std::string code;
  std::string currency;
  std::string cartKey;  // the caller's cart; a quote of another cart is dropped
  std::int64_t originalMinor = 0;
  std::int64_t discountMinor = 0;
  std::int64_t totalMinor = 0;
  DateTime expiresAt;
  std::optional<std::int64_t> checkoutTotalMinor;
  std::optional<std::int64_t> checkoutNextMinor;
  std::optional<std::string> checkoutCurrency;

  // Throws JsonFormatError for a missing or mistyped required key.
  static PromoQuote fromJson(const Json& object, const std::string& cartKey);
  // A quote expires at its instant exactly.
  bool expired(DateTime now) const { return !(now < expiresAt); }
  bool operator==(const PromoQuote&) const = default;
};

struct PromoBlock {
  std::optional<std::string> pendingOrderId;
  std::optional<DateTime> reservationExpiresAt;

  // A block of "promo_already_used" or "promo_checkout_pending" that names an
  // order or a reservation end; none otherwise.
  static std::optional<PromoBlock> tryParse(const Json& body);
  bool canOpenOrder() const { return pendingOrderId && !pendingOrderId->empty(); }
  // Whole minutes left, rounded up; none without a reservation or once past.
  std::optional<std::int64_t> remainingMinutes(DateTime now) const;
  bool operator==(const PromoBlock&) const = default;
};

// "error_code", else "code", of a failure body; the body counts as an empty
// object when it is none.
std::string failureBodyCode(const Json& body);

}  // namespace tolvan::models
