/*
 * Reads the renewal data of one service, with its selectable terms and an optional subscription
 * offer. ServiceRenewalInfo::fromJson takes the service's own fields from the outer object and the
 * choices from the nested renewal_choices. The same option reader serves the renewal and the
 * offer, so both apply the same validity rules. Dates and prices stay as text; startsLater parses
 * its date when asked.
 */
#include "app/models/service_renewal_info.h"

namespace tolvan::models {

namespace {

std::vector<RenewalOption> readOptions(const Json& object) {
  return json::listOf(object, "options", [](const Json& e) {
    // An entry that is no object gives none, just like one that RenewalOption::fromJson rejects.
    return e.is_object() ? RenewalOption::fromJson(e) : std::nullopt;
  });
}

}  // namespace

std::optional<RenewalOption> RenewalOption::fromJson(const Json& object) {
  RenewalOption option;
  option.pricingId = json::text(object, "pricing_id");
  // The fallback is 0, not the member's default 1, so a missing term fails the check below and the
  // option is rejected.
  option.term = json::integer(object, "term", 0);
  if (option.pricingId.empty() || option.term < 1) return std::nullopt;
  option.period = json::text(object, "period", "month");
  option.price = json::text(object, "price");
  option.currency = json::text(object, "currency", "USD");
  option.paidUntil = json::text(object, "paid_until");
  return option;
}

std::optional<SubscribeOffer> SubscribeOffer::fromJson(const Json& object) {
  if (!json::isTrue(object, "available")) return std::nullopt;
  SubscribeOffer offer;
  offer.options = readOptions(object);
  // "available" alone isn't enough: an offer without a usable option is dropped, which keeps
  // options non-empty.
  if (offer.options.empty()) return std::nullopt;
  offer.firstChargeAt = json::text(object, "first_charge_at");
  offer.store = json::isTrue(object, "store");
  if (const Json* methods = json::field(object, "methods");
      methods != nullptr && methods->is_array()) {
    for (const Json& method : *methods) {
      if (method.is_string() && !method.get<std::string>().empty()) {
        offer.methods.push_back(method.get<std::string>());
      }
    }
  }
  return offer;
}

bool SubscribeOffer::startsLater(const DateTime& now) const {
  auto first = DateTime::parse(firstChargeAt);
  // An empty or unreadable date gives false, and so does a first charge exactly at now.
  return first && *first > now;
}

ServiceRenewalInfo ServiceRenewalInfo::fromJson(const Json& object) {
  ServiceRenewalInfo info;
  // Static because choices is a reference to it when renewal_choices is missing or no object; the
  // reads below then find nothing and keep their fallbacks.
  static const Json kNone = Json::object();
  const Json* choicesField = json::field(object, "renewal_choices");
  const Json& choices =
      choicesField != nullptr && choicesField->is_object() ? *choicesField : kNone;
  // Only a real boolean changes the default true; the text "false" leaves payment allowed.
  if (const Json* canPay = json::field(choices, "can_pay");
      canPay != nullptr && canPay->is_boolean()) {
    info.canPay = canPay->get<bool>();
  }
  // Falls back to the service's own pricing_id when the choices name no current one.
  info.currentPricingId = json::present(choices, "current_pricing_id")
                              ? json::text(choices, "current_pricing_id")
                              : json::text(object, "pricing_id");
  info.label = json::text(object, "label");
  info.vpnTier = json::text(object, "vpn_tier");
  info.locationName = json::text(object, "location_name");
  info.ipv4 = json::text(object, "ipv4");
  info.status = json::text(object, "status");
  info.paidUntil = json::text(object, "paid_until");
  info.restoreUntil = json::text(object, "restore_until");
  info.renewalAction = json::text(object, "renewal_action");
  info.term = json::text(object, "term");
  info.period = json::text(object, "period");
  info.price = json::text(object, "price");
  info.currency = json::text(object, "currency");
  info.totalPrice = json::optionalText(object, "total_price");
  // Taken from the choices, while price, term and period above describe the service itself.
  info.options = readOptions(choices);
  if (const Json* offer = json::field(choices, "subscribe_offer");
      offer != nullptr && offer->is_object()) {
    info.subscribeOffer = SubscribeOffer::fromJson(*offer);
  }
  return info;
}

}  // namespace tolvan::models
