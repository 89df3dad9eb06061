#include "app/models/pending_order.h"

namespace tolvan::models {
namespace {

// A string trimmed; any other value gives the empty text.
std::string pendingTrimmed(const Json& object, const char* key) {
  const auto value = json::strictText(object, key);
  return value ? json::trim(*value) : std::string();
}

// The value's text read as a decimal integer, so 12.0 is no integer here.
std::int64_t pendingInteger(const Json& object, const char* key) {
  const auto text = json::optionalText(object, key);
  if (!text) return 0;
  return json::parseDecimal(*text).value_or(0);
}

}  // namespace

std::optional<PendingPaymentFailure> PendingPaymentFailure::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return PendingPaymentFailure{pendingTrimmed(value, "reason"),
                               pendingTrimmed(value, "detail_reason")};
}

std::optional<std::string> PendingPaymentFailure::recoveryMessageKey() const {
  if (detailReason == "method_unavailable" || reason == "method_unavailable") {
    return "pending_payment_method_unavailable";
  }
  if (detailReason == "confirmation_expired") return "pending_payment_confirmation_expired";
  return std::nullopt;
}

std::optional<PendingOrderSplit> PendingOrderSplit::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  PendingOrderSplit split;
  split.homeDirect = json::isTrue(value, "home_direct");
  split.homeCountryName = json::text(value, "home_country_name");
  split.entryPackageId = json::text(value, "entry_package_id");
  split.entryServiceId = json::text(value, "entry_service_id");
  split.rules = json::listOf(value, "rules", [](const Json& rule) {
    std::optional<PendingOrderSplitRule> out;
    if (!rule.is_object()) return out;
    std::string country = json::text(rule, "country");
    if (country.empty()) return out;
    out = PendingOrderSplitRule{std::move(country), json::text(rule, "country_name"),
                                json::text(rule, "exit_package_id"),
                                json::text(rule, "exit_service_id")};
    return out;
  });
  return split;
}

std::optional<DateTime> PendingOrder::parseClockDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = json::trim(*text);
  if (trimmed.size() < 10) return std::nullopt;
  std::string iso = trimmed;
  if (const auto blank = iso.find(' '); blank != std::string::npos) iso[blank] = 'T';
  if (auto full = DateTime::parse(iso)) return full;
  return DateTime::parse(trimmed.substr(0, 10));
}

std::optional<PendingOrder> PendingOrder::fromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  PendingOrder o;
  if (const Json* tier = json::present(object, "vpn_tier")) {
    if (std::string t = json::trim(*json::textOf(*tier)); !t.empty()) o.vpnTier = std::move(t);
  }
  if (const Json* failure = json::field(object, "last_failure")) {
    o.lastFailure = PendingPaymentFailure::fromJson(*failure);
  }
  o.invoiceId = json::text(object, "invoice_id");
  o.serviceId = json::text(object, "service_id");
  o.pricingId = json::text(object, "pricing_id");
  o.packageId = json::text(object, "package_id");
  o.amount = json::text(object, "amount");
  o.currency = json::text(object, "currency");
  o.location = json::text(object, "location");
  o.dateBilled = parseClockDate(json::optionalText(object, "date_billed"));
  o.groupId = json::text(object, "group_id");
  o.termMonths = pendingInteger(object, "term_months");
  o.subscription = json::isTrue(object, "subscription");
  o.quantity = pendingInteger(object, "quantity");
  o.locations = json::listOf(object, "locations", [](const Json& element) {
    std::optional<PendingOrderLocation> out;
    if (!element.is_object()) return out;
    std::string group = json::text(element, "group_id");
    if (group.empty()) return out;
    std::string city = json::text(element, "city_id");
    out = PendingOrderLocation{city.empty() ? std::nullopt : std::optional(std::move(city)),
                               std::move(group)};
    return out;
  });
  if (const Json* split = json::field(object, "split"))
    o.split = PendingOrderSplit::fromJson(*split);
  return o;
}

}  // namespace tolvan::models
