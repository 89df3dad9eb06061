/*
 * Turns referral JSON into value records and works out the prices of an invite's tariffs. Optional
 * fields fall back to zero, empty or unset, while a summary without a code or a reward without a
 * date gives no record. ReferralSummary::fromJson builds the nested tiers, promo, plan options and
 * weekly payout through their own readers. Separately, pricingSources flattens the package
 * catalogue into one row per price, InviteTariffPrices::fromCatalog picks the lowest monthly
 * prices from those rows, and format prints a price with its discount.
 */
#include "app/models/referral.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tolvan::models {

namespace referral {

// Missing, null and unreadable values all read as 0, so callers that need a real value test for
// more than zero.
std::int64_t toInt(const Json* value) {
  if (value == nullptr || value->is_null()) return 0;
  return json::truncatedIntegerOf(*value).value_or(0);
}

double toDouble(const Json* value) {
  if (value == nullptr || value->is_null()) return 0;
  return json::doubleOf(*value).value_or(0);
}

// Takes basis points: 1500 gives "15%", and 1250, not a whole percent, gives "12.5%". One decimal
// is kept, so 1234 shows as "12.3%".
std::string percent(std::int64_t bps) {
  char out[48];
  if (bps % 100 == 0) {
    std::snprintf(out, sizeof out, "%lld%%", static_cast<long long>(bps / 100));
  } else {
    std::snprintf(out, sizeof out, "%.1f%%", static_cast<double>(bps) / 100.0);
  }
  return out;
}

// Case and outer spaces do not matter: " Shared " gives "shared". A word outside the four gives
// none instead of being passed on.
std::optional<std::string> invitePlanFromLink(const Json* value) {
  if (value == nullptr) return std::nullopt;
  const std::string plan = json::toLower(json::trim(json::textOf(*value).value_or("")));
  if (plan == "personal" || plan == "shared" || plan == "choice" || plan == "free") return plan;
  return std::nullopt;
}

}  // namespace referral

namespace {

using referral::toDouble;
using referral::toInt;

const Json* at(const Json& object, const char* key) {
  return json::field(object, key);
}

std::optional<std::string> trimmedNonEmpty(const Json& object, const char* key) {
  std::string text = json::trim(json::text(object, key));
  return text.empty() ? std::nullopt : std::optional(text);
}

// A missing text and an unparsable one both give none, and the callers then drop the whole record.
std::optional<DateTime> requiredTime(const Json& object, const char* key) {
  auto text = json::optionalText(object, key);
  if (!text) return std::nullopt;
  auto parsed = DateTime::parse(*text);
  return parsed ? std::optional(parsed->toLocal()) : std::nullopt;
}

}  // namespace

std::optional<ReferralTier> ReferralTier::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ReferralTier tier{toInt(at(value, "level")), toInt(at(value, "min_count")),
                    toInt(at(value, "rate_bps"))};
  // toInt gives 0 for a missing field, so this drops incomplete tiers too. `min_count` is not
  // tested, so 0 is allowed there.
  if (tier.level <= 0 || tier.rateBps <= 0) return std::nullopt;
  return tier;
}

std::optional<ReferralInviteePromo> ReferralInviteePromo::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ReferralInviteePromo promo;
  promo.code = json::toUpper(json::trim(json::text(value, "code")));
  promo.percent = toInt(at(value, "percent"));
  // A discount must be 1 to 99 percent. A promo that is switched off or unavailable is still
  // returned, with its flags for the caller to check.
  if (promo.code.empty() || promo.percent <= 0 || promo.percent >= 100) return std::nullopt;
  promo.enabled = json::isTrue(value, "enabled");
  promo.available = json::isTrue(value, "available");
  return promo;
}

std::optional<ReferralInvitePlanOption> ReferralInvitePlanOption::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ReferralInvitePlanOption option;
  // Lower case lets ReferralSummary compare plan names directly. Names outside the known plans are
  // kept.
  option.plan = json::toLower(json::trim(json::text(value, "plan")));
  if (option.plan.empty()) return std::nullopt;
  option.available = json::isTrue(value, "available");
  option.reason = trimmedNonEmpty(value, "reason");
  return option;
}

std::optional<ReferralWeeklyPayout> ReferralWeeklyPayout::fromJson(const Json* weeklyPayout,
                                                                   const Json* payoutWallet) {
  if (weeklyPayout == nullptr || !weeklyPayout->is_object()) return std::nullopt;
  ReferralWeeklyPayout payout;
  payout.threshold = toDouble(at(*weeklyPayout, "threshold"));
  // The negation also refuses NaN, for which every ordered comparison is false.
  if (!(payout.threshold > 0)) return std::nullopt;
  // An address counts only while "set" is true; otherwise the payout stays valid with no wallet.
  if (payoutWallet != nullptr && payoutWallet->is_object() && json::isTrue(*payoutWallet, "set")) {
    payout.wallet = trimmedNonEmpty(*payoutWallet, "address");
  }
  return payout;
}

// Shows the first and last four characters around an ellipsis: "ABCDEFGHIJKLMNOP" becomes
// "ABCD…MNOP". A text of 12 characters or fewer is returned whole.
std::optional<std::string> ReferralWeeklyPayout::walletShort() const {
  if (!wallet) return std::nullopt;
  // Counted in code points, so that a wallet text never splits a character.
  std::vector<std::string> chars;
  for (size_t i = 0; i < wallet->size();) {
    size_t n = 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask finds; they join the byte
    // that leads them. `n` starts at 1, so even a stray byte moves the outer loop on.
    while (i + n < wallet->size() && (static_cast<unsigned char>((*wallet)[i + n]) & 0xC0) == 0x80)
      ++n;
    chars.push_back(wallet->substr(i, n));
    i += n;
  }
  if (chars.size() < 13) return wallet;
  std::string out;
  for (size_t i = 0; i < 4; ++i) out += chars[i];
  out += "…";
  for (size_t i = chars.size() - 4; i < chars.size(); ++i) out += chars[i];
  return out;
}

std::optional<ReferralSummary> ReferralSummary::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ReferralSummary s;
  s.code = json::text(value, "code");
  if (s.code.empty()) return std::nullopt;
  s.link = json::text(value, "link");
  s.invitePlan = referral::invitePlanFromLink(json::present(value, "invite_plan"));
  s.invitePlans = json::listOf(value, "invite_plans", ReferralInvitePlanOption::fromJson);
  s.invited = toInt(at(value, "invited"));
  s.active = toInt(at(value, "active"));
  s.tier = toInt(at(value, "tier"));
  s.rateBps = toInt(at(value, "rate_bps"));
  s.firstPaymentRateBps = toInt(at(value, "first_payment_rate_bps"));
  s.nextTier = toInt(at(value, "next_tier"));
  s.nextTierAt = toInt(at(value, "next_tier_at"));
  s.nextTierRate = toInt(at(value, "next_tier_rate"));
  s.balance = toDouble(at(value, "balance"));
  s.canSpend = json::isTrue(value, "can_spend");
  s.reservedPayments = json::listOf(
      value, "reserved_payments", [](const Json& e) -> std::optional<ReservedReferralPayment> {
        if (!e.is_object()) return std::nullopt;
        return ReservedReferralPayment{toInt(at(e, "invoice_id")), toDouble(at(e, "bonus_amount")),
                                       json::text(e, "payment_url")};
      });
  s.pending = toDouble(at(value, "pending"));
  s.earned = toDouble(at(value, "earned"));
  s.paidOut = toDouble(at(value, "paid_out"));
  s.holdDays = toInt(at(value, "hold_days"));
  s.minPayout = toDouble(at(value, "min_payout"));
  s.tiers = json::listOf(value, "tiers", ReferralTier::fromJson);
  if (const Json* promo = at(value, "invitee_promo"))
    s.inviteePromo = ReferralInviteePromo::fromJson(*promo);
  s.weeklyPayout =
      ReferralWeeklyPayout::fromJson(at(value, "weekly_payout"), at(value, "payout_wallet"));
  return s;
}

bool ReferralSummary::invitePlanAvailable(const std::string& plan) const {
  for (const auto& option : invitePlans) {
    if (option.plan == plan) return option.available;
  }
  // Without an entry for the plan only "personal" is available, so a summary with no plan list
  // still allows that one.
  return plan == "personal";
}

std::optional<std::string> ReferralSummary::invitePlanReason(const std::string& plan) const {
  for (const auto& option : invitePlans) {
    if (option.plan == plan) return option.available ? std::nullopt : option.reason;
  }
  return std::nullopt;
}

std::optional<ReferralPerson> ReferralPerson::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto joined = requiredTime(value, "joined_at");
  if (!joined) return std::nullopt;
  return ReferralPerson{json::text(value, "email_masked"), *joined, toInt(at(value, "purchases")),
                        toDouble(at(value, "earned"))};
}

std::optional<ReferralReward> ReferralReward::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto created = requiredTime(value, "created_at");
  if (!created) return std::nullopt;
  ReferralReward reward;
  reward.id = toInt(at(value, "id"));
  reward.emailMasked = json::text(value, "email_masked");
  reward.rateBps = toInt(at(value, "rate_bps"));
  reward.amount = toDouble(at(value, "amount"));
  reward.status = json::text(value, "status", "pending");
  reward.createdAt = *created;
  auto kind = json::strictText(value, "kind");
  // Any other kind leaves the field unset and keeps the reward.
  if (kind == "first" || kind == "repeat") reward.kind = kind;
  return reward;
}

std::optional<ReferralPayout> ReferralPayout::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto requested = requiredTime(value, "requested_at");
  if (!requested) return std::nullopt;
  ReferralPayout payout;
  payout.id = toInt(at(value, "id"));
  payout.amount = toDouble(at(value, "amount"));
  payout.destination = json::text(value, "destination");
  payout.status = json::text(value, "status", "requested");
  payout.note = json::text(value, "note");
  payout.requestedAt = *requested;
  return payout;
}

ReferralDeferredMatch ReferralDeferredMatch::fromJson(const Json& value) {
  ReferralDeferredMatch match;
  if (!value.is_object()) return match;
  auto code = trimmedNonEmpty(value, "code");
  // A match needs both the flag and a non-blank code. If one is missing, the default status stays
  // and only the reason is filled in.
  if (json::isTrue(value, "matched") && code) {
    match.status = ReferralDeferredStatus::matched;
    match.code = code;
    const Json* promo = at(value, "promo");
    // "promo" may be an object with "code" and "percent" or the code itself. Starting from the
    // value itself handles the second form, in which the percent stays 0 and so is left unset
    // below.
    const Json* promoCode = promo;
    std::int64_t percent = 0;
    if (promo != nullptr && promo->is_object()) {
      promoCode = at(*promo, "code");
      percent = toInt(at(*promo, "percent"));
    }
    if (promoCode != nullptr) {
      std::string text = json::trim(json::textOf(*promoCode).value_or(""));
      if (!text.empty()) match.promoCode = text;
    }
    if (percent >= 1 && percent <= 99) match.percent = percent;
    match.plan = referral::invitePlanFromLink(json::present(value, "plan"));
    return match;
  }
  match.reason = json::optionalText(value, "reason");
  if (match.reason && match.reason->empty()) match.reason.reset();
  return match;
}

std::vector<VpnPricingSource> pricingSources(const std::vector<VpnCountry>& countries) {
  std::vector<VpnPricingSource> out;
  for (const VpnCountry& country : countries) {
    for (const VpnPackage& package : country.packages) {
      for (const Pricing& pricing : package.pricing) {
        VpnPricingSource source;
        // A term that is no plain number counts as 1: "12" gives 12, "12 m" stops after two
        // characters and is refused, and an empty or too large one throws and is caught.
        std::int64_t term = 1;
        try {
          std::size_t used = 0;
          const long long read = std::stoll(json::trim(pricing.term), &used);
          if (used == json::trim(pricing.term).size()) term = read;
        } catch (const std::exception&) {
        }
        // Matches the start of the word, so "year", "Years" and "yearly" all count. Term 2 with
        // "year" gives 24 months; any other period is taken as months.
        const bool years = json::toLower(pricing.period).rfind("year", 0) == 0;
        source.months = years ? term * 12 : term;
        source.price = pricing.price;
        // An empty text is no currency.
        if (!pricing.currency.empty()) source.currency = pricing.currency;
        if (pricing.sharedVpn) {
          source.sharedPrice = pricing.sharedVpn->price;
          if (!pricing.sharedVpn->currency.empty())
            source.sharedCurrency = pricing.sharedVpn->currency;
          source.sharedAvailable = pricing.sharedVpn->available;
        }
        out.push_back(std::move(source));
      }
    }
  }
  return out;
}

namespace {

// Accepts only a text that is a number as a whole: "9.99" passes, while "9.99 USD" leaves
// characters after the number and gives none. `end` points into `trimmed`, so that string must
// live until the comparison.
std::optional<double> decimalOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string trimmed = json::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// Looks only at one-month rows and keeps the lowest price above zero for each tariff: 9.99, 0 and
// 7.50 give 7.50. Personal and shared prices are compared apart, and a shared price counts only
// when it is available and in the chosen currency.
InviteTariffPrices InviteTariffPrices::fromCatalog(const std::vector<VpnPricingSource>& sources) {
  InviteTariffPrices prices;
  std::optional<std::string> currency;
  for (const VpnPricingSource& source : sources) {
    if (source.months != 1) continue;
    if (!currency) currency = source.currency;
    if (source.currency == currency) {
      const auto price = decimalOf(source.price);
      if (price && *price > 0 && (!prices.personalPrice || *price < *prices.personalPrice))
        prices.personalPrice = price;
    }
    if (source.sharedAvailable && source.sharedCurrency == currency) {
      const auto price = decimalOf(source.sharedPrice);
      if (price && *price > 0 && (!prices.sharedPrice || *price < *prices.sharedPrice))
        prices.sharedPrice = price;
    }
  }
  prices.currency = currency.value_or("USD");
  return prices;
}

std::optional<std::string> InviteTariffPrices::format(std::optional<double> price,
                                                      std::int64_t percentOff) const {
  if (!price || !std::isfinite(*price)) return std::nullopt;
  const auto cents = static_cast<std::int64_t>(std::round(*price * 100));  // half away from zero
  // Works in whole cents and rounds the discount to the nearest one: 9.99 at 15 percent is 999
  // cents, (15 * 999 + 50) / 100 = 150 off, so "$8.49" is printed. Zero or a negative percent
  // takes nothing off.
  const std::int64_t discount = percentOff >= 1 ? (percentOff * cents + 50) / 100 : 0;
  char amount[48];
  std::snprintf(amount, sizeof amount, "%.2f", static_cast<double>(cents - discount) / 100.0);
  if (json::toUpper(currency) == "USD") return std::string("$") + amount;
  return std::string(amount) + " " + currency;
}

}  // namespace tolvan::models
