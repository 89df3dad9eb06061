/*
 * Packs the facts of a failed checkout into one JSON object and reads them back as typed records.
 * The builders write a "type" member, and each reader compares it through isType before it touches
 * anything else, so a page can try the readers in turn and at most one matches. A new kind needs
 * its own type constant, or two readers would accept the same details.
 */
#include "app/models/checkout_failure_details.h"

namespace tolvan::models::checkout_details {

namespace {
bool isType(const Json& details, const char* type) {
  // typeOf returns a std::string, so this compares the characters and not the pointers.
  return typeOf(details) == type;
}
}  // namespace

Json tagged(const char* type, const Json& body) {
  Json out = Json::object();
  out["type"] = type;
  if (body.is_object())
    for (const auto& [k, v] : body.items())
      if (k != "type") out[k] = v;
  return out;
}

Json outcomeUnknown(const std::string& paymentMethod, const std::string& reason) {
  Json out = Json::object();
  out["type"] = kOutcomeUnknown;
  out["payment_method"] = paymentMethod;
  out["reason"] = reason;
  return out;
}

Json gatewayUnavailable(const Json& body, const std::string& method, bool subscribe) {
  Json out = tagged(kGatewayUnavailable, body);
  // Set after the body is copied, so that a member of the same name in the body cannot replace the
  // method and flag that gateway() reads back.
  out["requested_method"] = method;
  out["requested_subscribe"] = subscribe;
  return out;
}

std::string typeOf(const Json& details) {
  if (!details.is_object()) return {};
  const auto it = details.find("type");
  // A "type" that is not a string reads as empty, which matches none of the type constants.
  return it != details.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<PromoBlock> promoBlock(const Json& details) {
  if (!isType(details, kPromoBlock)) return std::nullopt;
  return PromoBlock::tryParse(details);
}

std::optional<GatewayUnavailable> gateway(const Json& details) {
  if (!isType(details, kGatewayUnavailable)) return std::nullopt;
  return GatewayUnavailable::fromResponse(details, json::text(details, "requested_method"),
                                          json::isTrue(details, "requested_subscribe"));
}

std::optional<CheckoutOutcomeUnknown> outcome(const Json& details) {
  if (!isType(details, kOutcomeUnknown)) return std::nullopt;
  CheckoutOutcomeUnknown out;
  out.paymentMethod = json::text(details, "payment_method");
  out.reason = json::text(details, "reason");
  return out;
}

std::optional<SharedCapacityAnswer> capacity(const Json& details) {
  if (!isType(details, kSharedCapacity)) return std::nullopt;
  return SharedCapacityAnswer::fromResponse(details);
}

std::optional<RuClosedAnswer> ruClosed(const Json& details) {
  if (!isType(details, kRuClosed)) return std::nullopt;
  // The details hold the body but no HTTP status of their own, so the status is supplied here as a
  // constant.
  return RuClosedAnswer::fromResponse(409, details);
}

}  // namespace tolvan::models::checkout_details
