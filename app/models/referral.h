// Records of the referral programme: the account's summary, invited people,
// rewards, payouts, the deferred match and the invite-plan price text.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/vpn_package_model.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

namespace referral {
// Lenient number readers of the referral answers.
std::int64_t toInt(const Json* value);
double toDouble(const Json* value);
// Basis points as a percent text: 2500 → "25%", 1250 → "12.5%".
std::string percent(std::int64_t bps);
// "personal", "shared", "choice" or "free", trimmed and lower-cased; else none.
std::optional<std::string> invitePlanFromLink(const Json* value);
}  // namespace referral

struct ReservedReferralPayment {
  std::int64_t invoiceId = 0;
  double bonusAmount = 0;
  std::string paymentUrl;
};

struct ReferralTier {
  std::int64_t level = 1;
  std::int64_t minCount = 0;
  std::int64_t rateBps = 1;

  static std::optional<ReferralTier> fromJson(const Json& value);
  std::string ratePercent() const { return referral::percent(rateBps); }
};

struct ReferralInviteePromo {
  bool enabled = false;
  std::string code;          // upper case
  std::int64_t percent = 0;  // 1..99
  bool available = false;

  static std::optional<ReferralInviteePromo> fromJson(const Json& value);
};

struct ReferralInvitePlanOption {
  std::string plan;  // lower case
  bool available = false;
  std::optional<std::string> reason;

  static std::optional<ReferralInvitePlanOption> fromJson(const Json& value);
};

struct ReferralWeeklyPayout {
  double threshold = 0;
  std::optional<std::string> wallet;

  static std::optional<ReferralWeeklyPayout> fromJson(const Json* weeklyPayout,
                                                      const Json* payoutWallet);
  // "abcd…wxyz" for a wallet of 13 characters or more.
  std::optional<std::string> walletShort() const;
};

struct ReferralSummary {
  std::string code;
  std::string link;
  std::optional<std::string> invitePlan;
  std::vector<ReferralInvitePlanOption> invitePlans;
  std::int64_t invited = 0;
  std::int64_t active = 0;
  std::int64_t tier = 1;
  std::int64_t rateBps = 500;
  std::int64_t firstPaymentRateBps = 0;
  std::int64_t nextTier = 0;
  std::int64_t nextTierAt = 0;
  std::int64_t nextTierRate = 0;
  double balance = 0;
  bool canSpend = false;
  std::vector<ReservedReferralPayment> reservedPayments;
  double pending = 0;
  double earned = 0;
  double paidOut = 0;
  std::int64_t holdDays = 30;
  double minPayout = 10;
  std::vector<ReferralTier> tiers;
  std::optional<ReferralInviteePromo> inviteePromo;
  std::optional<ReferralWeeklyPayout> weeklyPayout;

  // The summary the request gives for a successful answer without a code.
  static ReferralSummary empty() { return {}; }
  // None unless the answer carries a referral code.
  static std::optional<ReferralSummary> fromJson(const Json& value);

  std::string ratePercent() const { return referral::percent(rateBps); }
  std::string firstPaymentRatePercent() const { return referral::percent(firstPaymentRateBps); }
  std::string nextRatePercent() const { return referral::percent(nextTierRate); }
  bool invitePlanAvailable(const std::string& plan) const;
  std::optional<std::string> invitePlanReason(const std::string& plan) const;
};

struct ReferralPerson {
  std::string emailMasked;
  DateTime joinedAt;
  std::int64_t purchases = 0;
  double earned = 0;

  static std::optional<ReferralPerson> fromJson(const Json& value);
};

struct ReferralReward {
  std::int64_t id = 0;
  std::string emailMasked;
  std::int64_t rateBps = 0;
  double amount = 0;
  std::string status = "pending";
  DateTime createdAt;
  std::optional<std::string> kind;  // "first" or "repeat"

  static std::optional<ReferralReward> fromJson(const Json& value);
  bool isPending() const { return status == "pending"; }
  bool isReversed() const { return status == "reversed"; }
  std::string ratePercent() const { return referral::percent(rateBps); }
};

struct ReferralPayout {
  std::int64_t id = 0;
  double amount = 0;
  std::string destination;
  std::string status = "requested";
  std::string note;
  DateTime requestedAt;

  static std::optional<ReferralPayout> fromJson(const Json& value);
  bool isOpen() const { return status == "requested"; }
};

enum class ReferralDeferredStatus { matched, unmatched, unsupported };

struct ReferralDeferredMatch {
  ReferralDeferredStatus status = ReferralDeferredStatus::unmatched;
  std::optional<std::string> code;
  std::optional<std::string> promoCode;
  std::optional<std::int64_t> percent;
  std::optional<std::string> plan;
  std::optional<std::string> reason;

  static ReferralDeferredMatch fromJson(const Json& value);
};

// One plan price of the catalogue, with its term in months and its shared-tier quote.
struct VpnPricingSource {
  std::int64_t months = 1;
  std::string price;
  std::optional<std::string> currency;
  std::optional<std::string> sharedPrice;
  std::optional<std::string> sharedCurrency;
  bool sharedAvailable = false;
};

// Every plan price of every package of every country, in catalogue order.
std::vector<VpnPricingSource> pricingSources(const std::vector<VpnCountry>& countries);

struct InviteTariffPrices {
  std::optional<double> personalPrice;
  std::optional<double> sharedPrice;
  std::string currency = "USD";

  // The lowest monthly prices of the catalogue's first currency; "USD" without one.
  static InviteTariffPrices fromCatalog(const std::vector<VpnPricingSource>& sources);

  // "$16.99" for USD, else "16.99 EUR"; none without a price.
  std::optional<std::string> format(std::optional<double> price, std::int64_t percentOff = 0) const;
};

}  // namespace tolvan::models
