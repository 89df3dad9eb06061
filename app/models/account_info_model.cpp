/*
 * Reads the account record from JSON, writes it back, and decides from the stored fields whether
 * checkout through the gateway is allowed. The two trial switches are on unless the answer clearly
 * turns them off, while the other flags are off unless it says true. Writing leaves out many
 * values that equal their defaults, so the defaults in the struct, the reader and the writer must
 * stay in step.
 */
#include "app/models/account_info_model.h"

#include <cmath>

namespace tolvan::models {

namespace {

// Off only for false, 0, 0.0, "false" and "0", compared exactly.
bool explicitlyOff(const Json* value) {
  // A missing key is no refusal, so the caller keeps the switch on.
  if (value == nullptr) return false;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // Nothing is trimmed or case-folded: the texts "False" and "0.0" leave the switch on, while
    // the number 0.0 turns it off.
    return text == "false" || text == "0";
  }
  return false;
}

// Skips elements that are not strings, trims the names and drops blank ones; order and duplicates
// are kept. For example [" card ", 5, " "] gives just "card".
std::vector<std::string> methodList(const Json& object, const char* key) {
  std::vector<std::string> out;
  const Json* list = json::field(object, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& element : *list) {
    if (!element.is_string()) continue;
    std::string method = json::trim(element.get<std::string>());
    if (!method.empty()) out.push_back(std::move(method));
  }
  return out;
}

}  // namespace

AccountInfo AccountInfo::fromJson(const Json& object) {
  AccountInfo a;
  a.clientId = json::text(object, "client_id");
  a.email = json::text(object, "email");
  a.currency = json::text(object, "currency");
  a.totalCredits = json::text(object, "total_credits");
  if (auto created = json::optionalText(object, "created_at"))
    a.createdAt = DateTime::parse(*created);
  a.preferredLanguage = json::text(object, "preferred_language");
  a.registrationProvider = json::text(object, "registration_provider");
  a.storeBillingBlocked = json::isTrue(object, "store_billing_blocked");
  a.homeCountry = json::text(object, "home_country");
  a.checkoutCountry = json::text(object, "checkout_country");
  a.networkCountry = json::text(object, "network_country");
  a.inAppCheckout = json::isTrue(object, "in_app_checkout");
  a.checkoutReason = json::text(object, "checkout_reason");
  a.checkoutOpenMode = json::text(object, "checkout_open_mode");
  a.checkoutAb = json::text(object, "checkout_ab");
  a.trialAb = json::text(object, "trial_ab");
  a.trialOfferWindow = !explicitlyOff(json::field(object, "trial_offer_window"));
  a.trialAtCheckout = !explicitlyOff(json::field(object, "trial_at_checkout"));
  a.reviewPromptEligible = json::isTrue(object, "review_prompt_eligible");
  if (const Json* rate = json::field(object, "usd_rub_rate");
      rate != nullptr && rate->is_number()) {
    const double value = rate->get<double>();
    // Zero, negative and non-finite rates leave the default 0, which toJson treats as no rate.
    if (std::isfinite(value) && value > 0) a.usdRubRate = value;
  }
  a.unavailableMethods = methodList(object, "unavailable_methods");
  a.unavailableSubscriptionMethods = methodList(object, "unavailable_subscription_methods");
  return a;
}

Json AccountInfo::toJson() const {
  using json::putIfNotEmpty;
  Json out = Json::object();
  out["client_id"] = clientId;
  out["email"] = email;
  out["currency"] = currency;
  out["total_credits"] = totalCredits;
  if (createdAt) out["created_at"] = createdAt->toUtc().toIso8601();
  putIfNotEmpty(out, "preferred_language", preferredLanguage);
  putIfNotEmpty(out, "registration_provider", registrationProvider);
  if (storeBillingBlocked) out["store_billing_blocked"] = true;
  putIfNotEmpty(out, "home_country", homeCountry);
  putIfNotEmpty(out, "checkout_country", checkoutCountry);
  putIfNotEmpty(out, "network_country", networkCountry);
  if (inAppCheckout) out["in_app_checkout"] = true;
  putIfNotEmpty(out, "checkout_reason", checkoutReason);
  putIfNotEmpty(out, "checkout_open_mode", checkoutOpenMode);
  putIfNotEmpty(out, "checkout_ab", checkoutAb);
  putIfNotEmpty(out, "trial_ab", trialAb);
  // These two default to on, so the off state is the one that must be written; left out, it would
  // read back as on.
  if (!trialOfferWindow) out["trial_offer_window"] = false;
  if (!trialAtCheckout) out["trial_at_checkout"] = false;
  if (reviewPromptEligible) out["review_prompt_eligible"] = true;
  if (usdRubRate > 0) out["usd_rub_rate"] = usdRubRate;
  return out;
}

bool AccountInfo::allowsGatewayCheckout() const {
  if (!inAppCheckout) return false;
  // These two reasons open the gateway whatever the country, but only once inAppCheckout is known
  // to be on.
  if (checkoutReason == "store_catalog_failed" || checkoutReason == "current_storefront")
    return true;
  // Only the checkout country counts here, not the home or network country. Case and outer spaces
  // are ignored, so " ru " passes.
  const std::string country = json::toUpper(json::trim(checkoutCountry));
  return country == "RU" || country == "IR";
}

}  // namespace tolvan::models
