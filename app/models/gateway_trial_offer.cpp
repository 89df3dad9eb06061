/*
 * Reads a trial offer in which eligibility and price are mandatory, while every other field has a
 * fallback.
 */
#include "app/models/gateway_trial_offer.h"

namespace tolvan::models {

namespace {
QString textField(const Json& data, const char* key, const QString& fallback) {
  // The fallback serves missing and null values only; a number is taken as its text, so a price of
  // 9.5 reads as "9.5".
  const auto text = json::optionalText(data, key);
  return text ? QString::fromStdString(*text) : fallback;
}
}  // namespace

bool GatewayTrialOffer::windowOn(const Json* value) {
  if (value == nullptr) return true;
  // The JSON type decides the test: 0.0 as a number is off, but the text "0.0" is on.
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) return !(*value == "false" || *value == "0");
  return true;
}

std::optional<GatewayTrialOffer> GatewayTrialOffer::fromJson(const Json& data) {
  if (!data.is_object() || !json::isTrue(data, "eligible")) return std::nullopt;
  GatewayTrialOffer offer;
  offer.price = textField(data, "price", QString());
  if (offer.price.isEmpty()) return std::nullopt;
  // The fallbacks here repeat the member defaults, so change both together.
  offer.days = static_cast<int>(json::integer(data, "days", 7));
  offer.firstCharge = textField(data, "first_charge", QString());
  offer.currency = textField(data, "currency", QStringLiteral("USD"));
  offer.months = static_cast<int>(json::integer(data, "months", 1));
  offer.maxQuantity = static_cast<int>(json::integer(data, "max_quantity", 2));
  offer.offerWindow = windowOn(json::field(data, "offer_window"));
  offer.trialAb = textField(data, "trial_ab", QString());
  return offer;
}

}  // namespace tolvan::models
