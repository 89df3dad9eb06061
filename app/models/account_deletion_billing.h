// Subscriptions that still renew and would outlive an account deletion.

#pragma once

#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

struct DeletionBillingSubscription {
  std::string provider;  // "apple", "googleplay" or "site"
  std::string renewal;   // "on", "off" or "unknown"
  bool operator==(const DeletionBillingSubscription&) const = default;
};

struct AccountDeletionBilling {
  // Every subscription the backend knows was listed and understood.
  bool complete = false;
  std::vector<DeletionBillingSubscription> subscriptions;

  static AccountDeletionBilling fromJson(const Json& object);
};

}  // namespace tolvan::models
