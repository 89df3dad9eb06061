// One recurring (auto-renewing) subscription of the web gateway or a store,
// as the recurring-subscriptions page and the past-due flow read it.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

struct RecurringSubscription {
  std::int64_t id = 0;
  std::string provider;
  std::string paymentMethod;
  std::string status;
  std::int64_t termMonths = 0;
  std::int64_t quantity = 0;
  std::optional<std::int64_t> pendingQuantity;
  std::string unitAmount;
  std::string totalAmount;
  std::string currency = "USD";
  std::optional<std::string> currentPeriodEnd;
  bool cancelAtPeriodEnd = false;
  std::optional<std::string> serviceId;
  std::int64_t usedSlots = 0;
  bool canResume = false;
  bool canChangeQuantity = false;
  std::string managedBy = "gateway";
  std::optional<std::string> manageUrl;
  std::vector<std::string> serviceIds;
  bool canCancel = false;
  bool awaitingConfirmation = false;
  std::optional<std::string> reference;
  std::int64_t freeSlots = 0;
  std::optional<std::string> trialUntil;
  bool onTrial = false;
  bool canPayRenewal = false;
  std::optional<std::string> renewalServiceId;
  std::string vpnTier = "personal";
  bool resubscribeRequired = false;
  std::optional<std::string> resubscribeState;
  std::optional<std::string> resubscribeChargeAt;
  bool resubscribeChargeNow = false;
  std::optional<std::string> accessUntil;

  // Lenient: a missing or mistyped value takes its default.
  static RecurringSubscription fromJson(const Json& object);
  bool operator==(const RecurringSubscription&) const = default;

  bool isActive() const { return status == "active" || status == "past_due"; }
  // Billed by a store: anything but the gateway, an explicit empty word too.
  bool isStoreManaged() const { return managedBy != "gateway"; }
  // The gateway asks the payer to bind the payment method again.
  bool needsPaymentConfirmation() const;
  // Names the service: as its own, its renewal's or one of its slots'.
  bool pointsAt(const std::string& serviceId) const;
};

}  // namespace tolvan::models
