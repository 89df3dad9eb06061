// The signed-in account's own record (GET /account/info).

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

struct AccountInfo {
  std::string clientId;
  std::string email;
  std::string currency;
  std::string totalCredits;  // exactly as sent
  std::optional<DateTime> createdAt;
  std::string preferredLanguage;
  std::string registrationProvider;
  bool storeBillingBlocked = false;
  std::string homeCountry;
  std::string checkoutCountry;
  std::string networkCountry;
  bool inAppCheckout = false;
  std::string checkoutReason;
  std::string checkoutOpenMode;
  std::string checkoutAb;
  std::string trialAb;
  bool trialOfferWindow = true;
  bool trialAtCheckout = true;
  bool reviewPromptEligible = false;
  double usdRubRate = 0;
  std::vector<std::string> unavailableMethods;
  std::vector<std::string> unavailableSubscriptionMethods;

  // Never fails: a malformed value takes its default.
  static AccountInfo fromJson(const Json& object);
  // The two method lists are not written.
  Json toJson() const;

  bool storeCatalogFailed() const { return checkoutReason == "store_catalog_failed"; }
  bool allowsGatewayCheckout() const;

  bool operator==(const AccountInfo&) const = default;
};

}  // namespace tolvan::models
