// What the free tier's capabilities answer tells the app: whether the free
// tier is usable now, its limits, the server's switches for where free cards
// and offers appear, and the prices of the paid plans offered to free users.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/free_domestic_policy.h"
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

// The free tier's limits; none unless the seats and the rate are positive
// and a given device or traffic cap is positive.
struct FreeVpnLimits {
  long long maxClients = 0;
  long long rateMbps = 0;
  long long devices = 1;
  long long periodDays = 30;
  std::optional<long long> freeDaysLeft;
  std::optional<std::string> freeExpiresAt;
  bool freeUnlockedByPaid = false;
  long long freeReferralsCount = 0;
  long long freeReferralBonusDays = 0;
  std::optional<long long> trafficLimitBytes;

  static std::optional<FreeVpnLimits> fromJson(const Json& value);
  // The wire form, for the views that read the limits as a map.
  Json toJson() const;

  bool operator==(const FreeVpnLimits&) const = default;
};

struct FreeVpnCapabilities {
  bool available = false;
  std::optional<FreeVpnLimits> limits;
  std::string blockedReason;
  std::optional<std::string> recommendedCountryCode;
  std::optional<long long> recommendedEntryCityId;
  std::optional<long long> recommendedExitCityId;
  std::optional<long long> recommendedSingleCityId;
  std::vector<FreeDomesticPolicy> domesticProfiles;
  std::optional<FreeDomesticPolicy> defaultDomesticProfile;
  bool invitePlansFree = false;
  bool hasFreeConfig = false;
  // reason -> language code -> text
  std::map<std::string, std::map<std::string, std::string>> messages;
  FreeUIPolicy uiPolicy;
  std::optional<FreeUpsell> upsell;

  // None for anything but an object, for "domestic_profiles" that is neither
  // null nor a list, and for a policy with a mistyped switch.
  static std::optional<FreeVpnCapabilities> fromJson(const Json& value);

  // Usable now: available with limits, and a domestic or default profile.
  bool ready() const;
  // The profile of a home country (two capital letters): its own, else the
  // default domains under that code.
  std::optional<FreeDomesticPolicy> policyFor(const std::optional<std::string>& countryCode) const;
  // The countries offered as home countries, the recommended one first.
  std::vector<std::string> directCountryCodes() const;
  // The server's text for a reason in a language (English when that language
  // has none); none when blank.
  std::optional<std::string> messageFor(const std::string& reason,
                                        const std::string& languageCode) const;
  bool unlockedByPaid() const { return limits && limits->freeUnlockedByPaid; }
  // "free_expires_at", or empty.
  std::string expiresAt() const {
    return limits && limits->freeExpiresAt ? *limits->freeExpiresAt : std::string();
  }
  // The limits as the views read them; null without limits.
  Json limitsJson() const { return limits ? limits->toJson() : Json(); }
};

inline constexpr const char* kDefaultDirectCountryCodes[] = {"RU", "KZ", "BY", "UA", "UZ", "GE",
                                                             "AM", "AZ", "TR", "DE", "NL", "FI",
                                                             "FR", "GB", "US", "CY", "IL", "AE"};
inline constexpr const char* kDefaultFreeExitOrder[] = {"NL", "DE", "FI", "SE", "LV",
                                                        "PL", "AT", "GB", "US", "SG"};

bool isCountryCode(const std::string& text);

// The free period of these capabilities has ended.
bool freePeriodExpired(const std::optional<FreeVpnCapabilities>& capabilities);

}  // namespace tolvan::models
