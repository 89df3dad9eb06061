#include "app/models/order_response.h"

namespace tolvan::models {
namespace {

double orderAmount(const Json& object, const char* key) {
  const auto text = json::optionalText(object, key);
  if (!text) return 0;
  return json::parseDouble(*text).value_or(0);
}

std::optional<std::string> orderString(const Json& object, const char* key) {
  const Json* value = json::present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw JsonFormatError(std::string("order: ") + key);
  return value->get<std::string>();
}

Json orderTextOrNull(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json();
}

}  // namespace

OrderResponse OrderResponse::fromJson(const Json& object) {
  OrderResponse r;
  r.paid = json::isTrue(object, "paid");
  r.bonusAmount = orderAmount(object, "bonus_amount");
  r.cashAmount = orderAmount(object, "cash_amount");
  r.clientId = json::text(object, "client_id");
  r.invoiceId = json::text(object, "invoice_id");
  r.serviceId = json::text(object, "service_id");
  r.paymentUrl = orderString(object, "payment_url");
  r.storeAccountToken = orderString(object, "store_account_token");
  if (const Json* quote = json::field(object, "store_quote"); quote && quote->is_object()) {
    r.storeQuote = SharedStoreQuote::fromJson(*quote);
  }
  if (const Json* id = json::present(object, "recurring_subscription_id")) {
    r.recurringSubscriptionId = id->is_number_integer() ? std::optional(id->get<std::int64_t>())
                                                        : json::parseDecimal(*json::textOf(*id));
  }
  return r;
}

Json OrderResponse::toJson() const {
  Json out = Json::object();
  out["paid"] = paid;
  out["bonus_amount"] = bonusAmount;
  out["cash_amount"] = cashAmount;
  out["client_id"] = clientId;
  out["invoice_id"] = invoiceId;
  out["service_id"] = serviceId;
  out["payment_url"] = orderTextOrNull(paymentUrl);
  out["store_account_token"] = orderTextOrNull(storeAccountToken);
  if (storeQuote) out["store_quote"] = storeQuote->toJson();
  return out;
}

}  // namespace tolvan::models
