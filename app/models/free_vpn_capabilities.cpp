#include "app/models/free_vpn_capabilities.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace tolvan::models {

namespace {

// A text key that holds anything but a text reads as empty.
std::string upsellText(const Json& object, std::string_view key) {
  const Json* value = json::field(object, key);
  return value != nullptr && value->is_string() ? json::trim(value->get<std::string>())
                                                : std::string();
}

bool twoCapitals(const std::string& text) {
  return text.size() == 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

double positiveRate(const Json* value) {
  if (value == nullptr || !value->is_number()) return 0;
  const double rate = value->get<double>();
  return std::isfinite(rate) && rate > 0 ? rate : 0;
}

// A policy text: missing or null gives none, any other non-text is an error.
std::optional<std::string> policyText(const Json& object, std::string_view key) {
  const Json* value = json::field(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string())
    throw JsonFormatError("free ui policy: " + std::string(key) + " is not a text");
  return json::trim(value->get<std::string>());
}

std::string policyChoice(const std::optional<std::string>& text, const char* fallback,
                         std::initializer_list<const char*> allowed) {
  if (!text) return fallback;
  const std::string lower = json::toLower(*text);
  for (const char* option : allowed)
    if (lower == option) return lower;
  return fallback;
}

bool policyBool(const Json& object, std::string_view key, bool fallback) {
  const Json* value = json::field(object, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

}  // namespace

std::optional<FreeUpsell> FreeUpsell::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FreeUpsell u;
  u.trialAvailable = json::isTrue(value, "trial_available");
  u.currency = json::toUpper(upsellText(value, "currency"));
  u.sharedMonth = upsellText(value, "shared_month");
  u.sharedYear = upsellText(value, "shared_year");
  u.sharedYearPerMonth = upsellText(value, "shared_year_per_month");
  u.personalMonth = upsellText(value, "personal_month");
  const std::string country = json::toUpper(upsellText(value, "exit_country"));
  u.exitCountry = twoCapitals(country) ? country : std::string();
  if (const Json* city = json::field(value, "exit_city_id");
      city != nullptr && city->is_number_integer() && city->get<long long>() >= 1)
    u.exitCityId = city->get<long long>();
  u.exitCity = upsellText(value, "exit_city");
  u.usdRubRate = positiveRate(json::field(value, "usd_rub_rate"));
  return u;
}

Json FreeUpsell::toJson() const {
  Json out = Json::object();
  out["trial_available"] = trialAvailable;
  out["currency"] = currency;
  out["shared_month"] = sharedMonth;
  out["shared_year"] = sharedYear;
  out["shared_year_per_month"] = sharedYearPerMonth;
  out["personal_month"] = personalMonth;
  out["exit_country"] = exitCountry;
  if (exitCityId > 0) out["exit_city_id"] = exitCityId;
  out["exit_city"] = exitCity;
  if (usdRubRate > 0) out["usd_rub_rate"] = usdRubRate;
  return out;
}

bool FreeUpsell::hasSums() const {
  return !sharedMonth.empty() || !sharedYear.empty() || !sharedYearPerMonth.empty() ||
         !personalMonth.empty();
}

FreeUpsell FreeUpsell::withoutSums() const {
  FreeUpsell copy = *this;
  copy.sharedMonth.clear();
  copy.sharedYear.clear();
  copy.sharedYearPerMonth.clear();
  copy.personalMonth.clear();
  copy.usdRubRate = 0;
  return copy;
}

std::optional<std::string> FreeUpsell::sum(const std::string& text) const {
  if (text.empty()) return std::nullopt;
  if (currency == "RUB" && text.find('$') != std::string::npos) return std::nullopt;
  return text;
}

FreeUIPolicy FreeUIPolicy::fromJson(const Json& value) {
  FreeUIPolicy p;
  if (!value.is_object()) return p;
  p.showWithTrial = json::isTrue(value, "show_with_trial");
  p.unconfiguredCardMode = policyChoice(policyText(value, "unconfigured_card_mode"), "below_cta",
                                        {"below_cta", "top_card", "hidden"});
  p.configuredCardPosition = policyChoice(policyText(value, "configured_card_position"),
                                          "after_paid", {"after_paid", "before_paid"});
  p.locationPickerFreePosition = policyChoice(policyText(value, "location_picker_free_position"),
                                              "hidden", {"bottom", "top", "hidden"});
  p.upsellHomeStrip = policyBool(value, "upsell_home_strip", true);
  const std::optional<std::string> position = policyText(value, "upsell_card_position");
  const bool off = position && json::toLower(*position) == "off";
  p.upsellCardEnabled = policyBool(value, "upsell_card_enabled", !off) && !off;
  p.upsellCardPosition = policyChoice(position, "top", {"top", "bottom", "off"});
  const Json* speed = json::field(value, "upsell_speed_mbps");
  p.upsellSpeedMbps = speed != nullptr && speed->is_number_integer() &&
                              speed->get<long long>() >= 1 && speed->get<long long>() <= 1'000'000
                          ? static_cast<int>(speed->get<long long>())
                          : 400;
  p.autoYear25Enabled = policyBool(value, "auto_year25_enabled", true);
  p.autoPromoCode = policyText(value, "auto_promo_code").value_or("YEAR25");
  p.preConnectOfferEnabled = json::isTrue(value, "pre_connect_offer_enabled");
  p.experimentArm = policyText(value, "experiment_arm").value_or(std::string());
  return p;
}

std::optional<FreeVpnCapabilities> FreeVpnCapabilities::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FreeVpnCapabilities c;
  try {
    c.uiPolicy = FreeUIPolicy::fromJson(
        json::field(value, "ui_policy") != nullptr ? *json::field(value, "ui_policy") : Json());
  } catch (const JsonFormatError&) {
    return std::nullopt;
  }
  c.available = json::isTrue(value, "available");
  c.allowedProtocols = json::textList(value, "allowed_protocols");
  if (const Json* limits = json::field(value, "limits"); limits != nullptr && limits->is_object())
    c.limits = *limits;
  const auto nonEmpty = [&](std::string_view key) {
    const Json* v = json::field(value, key);
    return v != nullptr && (v->is_object() || v->is_array()) && !v->empty();
  };
  c.hasDomesticProfile = nonEmpty("domestic_profiles") || nonEmpty("default_domestic_profile");
  c.hasFreeConfig = json::isTrue(value, "has_free_config");
  c.blockedReason = json::trim(json::text(value, "blocked_reason"));
  if (const Json* upsell = json::field(value, "upsell")) c.upsell = FreeUpsell::fromJson(*upsell);
  return c;
}

bool FreeVpnCapabilities::ready() const {
  const bool ownOnly = std::all_of(allowedProtocols.begin(), allowedProtocols.end(),
                                   [](const std::string& p) { return p == "tolvan-orvix"; });
  return available && ownOnly && limits.is_object() && hasDomesticProfile;
}

bool FreeVpnCapabilities::unlockedByPaid() const {
  return json::isTrue(limits, "free_unlocked_by_paid");
}

std::string FreeVpnCapabilities::expiresAt() const {
  return json::strictText(limits, "free_expires_at").value_or(std::string());
}

bool freePeriodExpired(const std::optional<FreeVpnCapabilities>& capabilities) {
  return capabilities && !capabilities->ready() &&
         capabilities->blockedReason == "free_period_expired";
}

}  // namespace tolvan::models
