// An unpaid order of the account as the pending-order list reads it, with
// its split plan and its last failed payment. The server owns the state; the
// records are read anew with every list and never fail on a wrong shape.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

struct PendingPaymentFailure {
  std::string reason;
  std::string detailReason;

  // None unless `value` is an object.
  static std::optional<PendingPaymentFailure> fromJson(const Json& value);
  // The text the recovery view shows for this failure, or none.
  std::optional<std::string> recoveryMessageKey() const;
  bool operator==(const PendingPaymentFailure&) const = default;
};

struct PendingOrderSplitRule {
  std::string country;
  std::string countryName;
  std::string exitPackageId;
  std::string exitServiceId;
  bool operator==(const PendingOrderSplitRule&) const = default;
};

struct PendingOrderSplit {
  bool homeDirect = false;
  std::string homeCountryName;
  std::string entryPackageId;
  std::string entryServiceId;
  std::vector<PendingOrderSplitRule> rules;

  static std::optional<PendingOrderSplit> fromJson(const Json& value);
  bool operator==(const PendingOrderSplit&) const = default;
};

struct PendingOrderLocation {
  std::optional<std::string> cityId;
  std::string groupId;
  bool operator==(const PendingOrderLocation&) const = default;
};

struct PendingOrder {
  std::string vpnTier = "personal";
  std::optional<PendingPaymentFailure> lastFailure;
  std::string invoiceId;
  std::string serviceId;
  std::string pricingId;
  std::string packageId;
  std::string amount;
  std::string currency;
  std::string location;
  std::optional<DateTime> dateBilled;
  std::string groupId;
  std::int64_t termMonths = 0;
  bool subscription = false;
  std::int64_t quantity = 0;
  std::vector<PendingOrderLocation> locations;
  std::optional<PendingOrderSplit> split;

  static std::optional<PendingOrder> fromJson(const Json& object);
  // "2025-03-01 10:00:00" or "2025-03-01T10:00:00" (local without a zone),
  // else the leading date alone; none for shorter or unreadable texts.
  static std::optional<DateTime> parseClockDate(const std::optional<std::string>& text);
};

// The answer of a pending-order lookup: `known` says the list could be read.
struct PendingOrderTarget {
  bool known = false;
  std::optional<PendingOrder> order;
};

struct PendingOrderSummaryLocation {
  std::string flag;
  std::string label;
};

// The short form of a pending order that the pending-order card shows.
struct PendingOrderSummary {
  std::string invoiceId;
  std::vector<PendingOrderSummaryLocation> locations;
  std::vector<std::string> splitLines;
};

}  // namespace tolvan::models
