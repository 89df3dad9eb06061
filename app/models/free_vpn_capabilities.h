// What the free tier's capabilities answer tells the app: whether the free
// tier is usable now, its limits, the server's switches for where free cards
// and offers appear, and the prices of the paid plans offered to free users.

#pragma once

#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

// The price texts of the paid plans, the exit a paid plan would keep and a
// dollar-to-rouble rate.
struct FreeUpsell {
  bool trialAvailable = false;
  std::string currency;
  std::string sharedMonth;
  std::string sharedYear;
  std::string sharedYearPerMonth;
  std::string personalMonth;
  std::string exitCountry;  // two capital letters, or empty
  long long exitCityId = 0;
  std::string exitCity;
  double usdRubRate = 0;

  // None for anything but an object.
  static std::optional<FreeUpsell> fromJson(const Json& value);
  Json toJson() const;

  bool hasSums() const;
  // The same offer without its four price texts and rate.
  FreeUpsell withoutSums() const;
  // A price text fit to show: none when empty, or a dollar text under roubles.
  std::optional<std::string> sharedMonthSum() const { return sum(sharedMonth); }
  std::optional<std::string> sharedYearSum() const { return sum(sharedYear); }
  std::optional<std::string> personalMonthSum() const { return sum(personalMonth); }

  bool operator==(const FreeUpsell&) const = default;

 private:
  std::optional<std::string> sum(const std::string& text) const;
};

// The server's switches for the free tier's cards and offers.
struct FreeUIPolicy {
  bool showWithTrial = false;
  std::string unconfiguredCardMode = "below_cta";
  std::string configuredCardPosition = "after_paid";
  std::string locationPickerFreePosition = "hidden";
  bool upsellHomeStrip = true;
  bool upsellCardEnabled = true;
  std::string upsellCardPosition = "bottom";
  int upsellSpeedMbps = 400;
  bool autoYear25Enabled = true;
  std::string autoPromoCode = "YEAR25";
  bool preConnectOfferEnabled = false;
  std::string experimentArm;

  // Anything but an object gives these defaults; a text switch of another
  // JSON type throws JsonFormatError.
  static FreeUIPolicy fromJson(const Json& value);

  bool operator==(const FreeUIPolicy&) const = default;
};

struct FreeVpnCapabilities {
  bool available = false;
  // The protocols the free tier may run; empty when the answer names none.
  std::vector<std::string> allowedProtocols;
  Json limits;  // an object, or null
  bool hasDomesticProfile = false;
  bool hasFreeConfig = false;
  std::string blockedReason;
  FreeUIPolicy uiPolicy;
  std::optional<FreeUpsell> upsell;

  // None for anything but an object, and for a policy with a mistyped switch.
  static std::optional<FreeVpnCapabilities> fromJson(const Json& value);

  // Usable now: available, only the own protocol, limits present, a domestic
  // profile known.
  bool ready() const;
  bool unlockedByPaid() const;
  // "free_expires_at", or empty.
  std::string expiresAt() const;
};

// The free period of these capabilities has ended.
bool freePeriodExpired(const std::optional<FreeVpnCapabilities>& capabilities);

}  // namespace tolvan::models
