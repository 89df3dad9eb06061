// One past or present service of the account, for the service history page.

#pragma once

#include <QDateTime>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/pending_order.h"

// Qt defines `forever` as a loop macro; the field keeps the backend's name.
#pragma push_macro("forever")
#undef forever

namespace tolvan::models {

struct ServiceHistoryEvent {
  QDateTime at;      // local
  std::string kind;  // trimmed, lower-cased
  std::optional<std::string> reason;

  // None when `at` is not a date.
  static std::optional<ServiceHistoryEvent> fromJson(const Json& object);
};

struct ServiceHistoryItem {
  std::string id;
  std::string label;
  std::string locationName;
  std::string country;
  std::string flag;
  std::string status;  // trimmed, lower-cased
  bool forever = false;
  std::optional<QDateTime> dateAdded;
  std::optional<QDateTime> paidUntil;
  std::optional<QDateTime> dateSuspended;
  std::optional<QDateTime> restoreUntil;
  std::optional<QDateTime> dateCanceled;
  std::optional<std::string> endReason;
  std::optional<bool> canDelete;
  std::optional<PendingOrder> pendingOrder;
  std::vector<ServiceHistoryEvent> events;  // oldest first

  static ServiceHistoryItem fromJson(const Json& object);

  bool isActive() const { return status == "active" || status == "past_due"; }
  bool isSuspended() const { return status == "suspended"; }
  bool isCanceled() const { return status == "canceled"; }
  bool hasKnownStatus() const {
    return isActive() || status == "pending" || isSuspended() || isCanceled();
  }
  bool isForever() const;
  // A pending entry whose order belongs to it and has an invoice.
  bool payable() const;
};

}  // namespace tolvan::models

#pragma pop_macro("forever")
