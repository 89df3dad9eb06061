/*
 * Turns the free tier's capabilities answer into typed records and answers the app's questions
 * about them. FreeVpnCapabilities::fromJson drives the reading and hands the nested objects to
 * FreeUIPolicy, FreeVpnLimits, FreeUpsell and FreeDomesticPolicy. How much a bad value costs
 * depends on its place: a mistyped text switch in the policy rejects the whole answer, bad limits
 * leave the tier unavailable, and a bad profile is dropped alone. The query methods then work on
 * the stored fields and change nothing.
 */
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

// 0 stands for no rate; FreeUpsell::toJson leaves the key out in that case.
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

// Letter case is ignored and the lower-case form is returned, so callers can compare with the
// listed options directly. A word outside the list gives the fallback, not an error.
std::string policyChoice(const std::optional<std::string>& text, const char* fallback,
                         std::initializer_list<const char*> allowed) {
  if (!text) return fallback;
  const std::string lower = json::toLower(*text);
  for (const char* option : allowed)
    if (lower == option) return lower;
  return fallback;
}

// A value of another type gives the fallback here, while policyText throws for one.
bool policyBool(const Json& object, std::string_view key, bool fallback) {
  const Json* value = json::field(object, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

}  // namespace

std::optional<FreeUpsell> FreeUpsell::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FreeUpsell u;
  u.trialAvailable = json::isTrue(value, "trial_available");
  // Upper case is needed because sum() compares the currency with "RUB" exactly.
  u.currency = json::toUpper(upsellText(value, "currency"));
  u.sharedMonth = upsellText(value, "shared_month");
  u.sharedYear = upsellText(value, "shared_year");
  u.sharedYearPerMonth = upsellText(value, "shared_year_per_month");
  u.personalMonth = upsellText(value, "personal_month");
  const std::string country = json::toUpper(upsellText(value, "exit_country"));
  // A code that is not two letters is stored as empty; the rest of the offer is kept.
  u.exitCountry = twoCapitals(country) ? country : std::string();
  if (const Json* city = json::field(value, "exit_city_id");
      city != nullptr && city->is_number_integer() && city->get<long long>() >= 1)
    u.exitCityId = city->get<long long>();
  u.exitCity = upsellText(value, "exit_city");
  u.usdRubRate = positiveRate(json::field(value, "usd_rub_rate"));
  return u;
}

// A city id or rate of 0 means none and is left out; fromJson gives 0 again for the missing key.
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

// The rate goes with the prices; the currency, the trial flag and the exit stay. hasSums() is
// false for the copy.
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
  // Under "RUB" a text such as "$5" gives none, while under "USD" the same text is returned as it
  // is.
  if (currency == "RUB" && text.find('$') != std::string::npos) return std::nullopt;
  return text;
}

// Can throw JsonFormatError through policyText; FreeVpnCapabilities::fromJson catches it and gives
// none for the whole answer.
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
  // The position "off" wins over the separate switch: even with "upsell_card_enabled" true, the
  // last term makes the result false. Without "off", a missing switch means enabled.
  p.upsellCardEnabled = policyBool(value, "upsell_card_enabled", !off) && !off;
  p.upsellCardPosition = policyChoice(position, "top", {"top", "bottom", "off"});
  // The upper bound keeps the cast to int in range. Zero, a negative number, a fraction or
  // anything above 1,000,000 gives 400.
  const Json* speed = json::field(value, "upsell_speed_mbps");
  p.upsellSpeedMbps = speed != nullptr && speed->is_number_integer() &&
                              speed->get<long long>() >= 1 && speed->get<long long>() <= 1'000'000
                          ? static_cast<int>(speed->get<long long>())
                          : 400;
  p.autoYear25Enabled = policyBool(value, "auto_year25_enabled", true);
  // The default code is used for a missing or null key; an empty text is kept as empty.
  p.autoPromoCode = policyText(value, "auto_promo_code").value_or("YEAR25");
  p.preConnectOfferEnabled = json::isTrue(value, "pre_connect_offer_enabled");
  p.experimentArm = policyText(value, "experiment_arm").value_or(std::string());
  return p;
}

namespace {

// A number with a fraction or a number sent as text counts as missing.
std::optional<long long> integerAt(const Json& object, std::string_view key) {
  const Json* v = json::field(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<long long>();
}

std::optional<long long> positiveIdAt(const Json& object, std::string_view key) {
  const auto id = integerAt(object, key);
  return id && *id > 0 ? id : std::nullopt;
}

// The capabilities' wire form of a profile, in the policy's own form.
std::optional<FreeDomesticPolicy> profileOf(const Json& wire, const Json& countryCode) {
  if (!wire.is_object()) return std::nullopt;
  Json policy = Json::object();
  // Each key is tested first because operator[] on a const object must not be given a missing key.
  // A missing domain list becomes null, which FreeDomesticPolicy::fromJson refuses as not being a
  // list.
  policy["version"] = wire.contains("rules_version") ? wire["rules_version"] : Json();
  policy["country_code"] = countryCode;
  policy["direct_domains"] = wire.contains("domains") ? wire["domains"] : Json();
  return FreeDomesticPolicy::fromJson(policy);
}

}  // namespace

// Gives other files the same check that the readers here use.
bool isCountryCode(const std::string& text) {
  return twoCapitals(text);
}

std::optional<FreeVpnLimits> FreeVpnLimits::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FreeVpnLimits l;
  const auto clients = integerAt(value, "max_clients");
  const auto rate = integerAt(value, "rate_mbps");
  // Seats and rate are required, so a missing, zero or negative one makes the whole record none,
  // and the free tier then cannot become available.
  if (!clients || *clients <= 0 || !rate || *rate <= 0) return std::nullopt;
  l.maxClients = *clients;
  l.rateMbps = *rate;
  // A cap that is given must be positive, or the whole record is unusable.
  for (const auto& [key, target] : {std::pair{"devices", &l.devices}}) {
    const Json* v = json::present(value, key);
    // Without the key the default of one device stays.
    if (v == nullptr) continue;
    if (!v->is_number_integer() || v->get<long long>() <= 0) return std::nullopt;
    *target = v->get<long long>();
  }
  if (const Json* v = json::present(value, "traffic_limit_bytes")) {
    if (!v->is_number_integer() || v->get<long long>() <= 0) return std::nullopt;
    l.trafficLimitBytes = v->get<long long>();
  }
  // Unlike the caps above, a period below 1 does not reject the record; the default of 30 days
  // stays.
  if (const auto days = integerAt(value, "period_days"); days && *days >= 1) l.periodDays = *days;
  l.freeDaysLeft = integerAt(value, "free_days_left");
  l.freeExpiresAt = json::strictText(value, "free_expires_at");
  l.freeUnlockedByPaid = json::isTrue(value, "free_unlocked_by_paid");
  // A negative count is ignored and leaves 0.
  if (const auto n = integerAt(value, "free_referrals_count"); n && *n >= 0)
    l.freeReferralsCount = *n;
  if (const auto n = integerAt(value, "free_referral_bonus_days"); n && *n >= 0)
    l.freeReferralBonusDays = *n;
  return l;
}

// Values that were not given are left out, so a reader of the map can tell no traffic cap from a
// cap. The device count and the period are written even when they are the defaults.
Json FreeVpnLimits::toJson() const {
  Json out = Json::object();
  out["max_clients"] = maxClients;
  out["rate_mbps"] = rateMbps;
  out["devices"] = devices;
  out["period_days"] = periodDays;
  if (freeDaysLeft) out["free_days_left"] = *freeDaysLeft;
  if (freeExpiresAt) out["free_expires_at"] = *freeExpiresAt;
  out["free_unlocked_by_paid"] = freeUnlockedByPaid;
  out["free_referrals_count"] = freeReferralsCount;
  out["free_referral_bonus_days"] = freeReferralBonusDays;
  if (trafficLimitBytes) out["traffic_limit_bytes"] = *trafficLimitBytes;
  return out;
}

std::optional<FreeVpnCapabilities> FreeVpnCapabilities::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FreeVpnCapabilities c;
  try {
    // A missing policy is passed on as null, which gives the default switches.
    c.uiPolicy = FreeUIPolicy::fromJson(
        json::field(value, "ui_policy") != nullptr ? *json::field(value, "ui_policy") : Json());
  } catch (const JsonFormatError&) {
    return std::nullopt;
  }
  if (const Json* profiles = json::present(value, "domestic_profiles")) {
    if (!profiles->is_array()) return std::nullopt;
    for (const Json& p : *profiles) {
      // Entries that are not objects are skipped, and so are profiles that fail the policy's
      // rules; the others still count.
      if (!p.is_object()) continue;
      if (auto policy = profileOf(p, p.contains("country_code") ? p["country_code"] : Json()))
        c.domesticProfiles.push_back(std::move(*policy));
    }
  }
  // "ZZ" meets the two-capitals rule, so the default profile passes the same checks as a country's
  // own. policyFor() puts the real code in its place.
  if (const Json* d = json::field(value, "default_domestic_profile"))
    c.defaultDomesticProfile = profileOf(*d, "ZZ");
  if (const Json* limits = json::field(value, "limits"))
    c.limits = FreeVpnLimits::fromJson(*limits);
  // Stays true when no list is given. A list must hold exactly this one protocol: a second entry
  // beside it, or an empty list, makes the tier unavailable.
  bool ownProtocolOnly = true;
  if (const Json* allowed = json::field(value, "allowed_protocols");
      allowed != nullptr && allowed->is_array())
    ownProtocolOnly = allowed->size() == 1 && (*allowed)[0] == "tolvan-orvix";
  // Must come after the limits are read, since without usable limits the server's "available" does
  // not count.
  c.available = json::isTrue(value, "available") && c.limits && ownProtocolOnly;
  if (const Json* reason = json::present(value, "blocked_reason"))
    c.blockedReason = json::textOf(*reason).value_or(std::string());
  if (const auto code = json::strictText(value, "recommended_country_code");
      code && twoCapitals(*code))
    c.recommendedCountryCode = code;
  // An id of zero or below is read as no recommendation.
  c.recommendedEntryCityId = positiveIdAt(value, "recommended_entry_city_id");
  c.recommendedExitCityId = positiveIdAt(value, "recommended_exit_city_id");
  c.recommendedSingleCityId = positiveIdAt(value, "recommended_single_city_id");
  c.invitePlansFree = json::isTrue(value, "invite_plans_free");
  c.hasFreeConfig = json::isTrue(value, "has_free_config");
  if (const Json* messages = json::field(value, "messages"); messages && messages->is_object()) {
    for (const auto& [reason, texts] : messages->items()) {
      if (!texts.is_object()) continue;
      std::map<std::string, std::string> kept;
      for (const auto& [lang, text] : texts.items())
        if (text.is_string()) kept[lang] = text.get<std::string>();
      // A reason with no usable text in any language is not stored, so messageFor() treats it like
      // a reason that was not sent.
      if (!kept.empty()) c.messages[reason] = std::move(kept);
    }
  }
  if (const Json* upsell = json::field(value, "upsell")) c.upsell = FreeUpsell::fromJson(*upsell);
  return c;
}

// Stricter than available: without any profile there is no domestic policy to give for a country.
bool FreeVpnCapabilities::ready() const {
  return available && limits && (!domesticProfiles.empty() || defaultDomesticProfile);
}

// A country's own profile is preferred to the default one. With no own profile for "KZ", the
// caller gets a copy of the default domains marked "KZ", and the stored default keeps "ZZ".
std::optional<FreeDomesticPolicy> FreeVpnCapabilities::policyFor(
    const std::optional<std::string>& countryCode) const {
  if (!countryCode || !twoCapitals(*countryCode)) return std::nullopt;
  for (const auto& p : domesticProfiles)
    if (p.countryCode == *countryCode) return p;
  if (!defaultDomesticProfile) return std::nullopt;
  FreeDomesticPolicy policy = *defaultDomesticProfile;
  policy.countryCode = *countryCode;
  return policy;
}

// Profile countries come first and a code is added once: "RU" with its own profile is not repeated
// from the built-in list.
std::vector<std::string> FreeVpnCapabilities::directCountryCodes() const {
  std::vector<std::string> codes;
  const auto add = [&](const std::string& code) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  };
  for (const auto& p : domesticProfiles) add(p.countryCode);
  // Without a default profile, policyFor() has nothing for countries lacking their own, so the
  // built-in ones are not offered.
  if (!defaultDomesticProfile) return codes;
  for (const char* code : kDefaultDirectCountryCodes) add(code);
  if (recommendedCountryCode &&
      std::find(codes.begin(), codes.end(), *recommendedCountryCode) == codes.end())
    codes.insert(codes.begin(), *recommendedCountryCode);
  return codes;
}

// English is tried when the language has no entry at all. An entry that is there but blank gives
// none, without trying English. The text is returned untrimmed.
std::optional<std::string> FreeVpnCapabilities::messageFor(const std::string& reason,
                                                           const std::string& languageCode) const {
  const auto texts = messages.find(reason);
  if (texts == messages.end()) return std::nullopt;
  auto text = texts->second.find(languageCode);
  if (text == texts->second.end()) text = texts->second.find("en");
  if (text == texts->second.end() || json::trim(text->second).empty()) return std::nullopt;
  return text->second;
}

// Capabilities that are ready count as not expired, even if the reason text is still set. With no
// capabilities the answer is false.
bool freePeriodExpired(const std::optional<FreeVpnCapabilities>& capabilities) {
  return capabilities && !capabilities->ready() &&
         capabilities->blockedReason == "free_period_expired";
}

}  // namespace tolvan::models
