#include "app/models/pricing.h"

namespace tolvan::models {

Pricing Pricing::fromJson(const Json& object) {
  auto text = [&](const char* key) -> std::string {
    const Json* value = json::present(object, key);
    if (value == nullptr) return {};
    if (!value->is_string()) throw JsonFormatError(std::string("pricing: ") + key);
    return value->get<std::string>();
  };
  Pricing p{text("id"),     text("price"),      text("currency"), text("term"),
            text("period"), text("pricing_id"), std::nullopt};
  if (const Json* quote = json::field(object, "shared_vpn");
      quote != nullptr && quote->is_object()) {
    p.sharedVpn = *quote;
  }
  return p;
}

Json Pricing::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["price"] = price;
  out["currency"] = currency;
  out["term"] = term;
  out["period"] = period;
  out["pricing_id"] = pricingId;
  if (sharedVpn) out["shared_vpn"] = *sharedVpn;
  return out;
}

}  // namespace tolvan::models
