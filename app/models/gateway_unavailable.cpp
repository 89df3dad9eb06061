/*
 * Interprets failed checkout answers. The error code of the body is tested first; only a matching
 * body is read further, and each detail then falls back separately, so a sparse or malformed
 * answer still gives a usable record.
 */
#include "app/models/gateway_unavailable.h"

#include "app/models/promo_quote.h"

namespace tolvan::models {
namespace {

// Blank text counts as absent, which lets callers move on to the next key or default.
std::optional<std::string> gatewayText(const Json& object, const char* key) {
  const auto text = json::optionalText(object, key);
  if (!text) return std::nullopt;
  std::string t = json::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::vector<GatewayAlternative> GatewayAlternative::parseAll(const Json& value) {
  std::vector<GatewayAlternative> out;
  if (!value.is_array()) return out;
  for (const Json& element : value) {
    if (element.is_string()) {
      if (std::string m = json::trim(element.get<std::string>()); !m.empty()) {
        out.push_back({std::move(m), std::nullopt});
      }
    } else if (element.is_object()) {
      auto method = gatewayText(element, "payment_method");
      // The second key is tried also when the first is blank, not just when it is missing.
      if (!method) method = gatewayText(element, "method");
      if (!method) continue;
      out.push_back({std::move(*method), json::strictText(element, "mode")});
    }
  }
  return out;
}

std::optional<GatewayUnavailable> GatewayUnavailable::fromResponse(
    const Json& body, const std::string& requestedMethod, bool subscriptionDefault) {
  if (failureBodyCode(body) != "gateway_unavailable") return std::nullopt;
  // An empty object stands in for missing details, because value() below throws on anything but an
  // object. It is static so that the reference to it stays valid.
  static const Json kNone = Json::object();
  const Json* found = json::field(body, "data");
  const Json& data = found && found->is_object() ? *found : kNone;
  GatewayUnavailable g;
  auto method = gatewayText(data, "method");
  if (!method) method = gatewayText(data, "failed_method");
  g.method = method.value_or(requestedMethod);
  g.alternatives = GatewayAlternative::parseAll(data.value("alternatives", Json()));
  const Json* failed = json::present(data, "subscription_failed");
  // The default applies only when the field is missing or null; a value of another type, such as
  // "true" as text, counts as false.
  g.subscriptionFailed = failed ? failed->is_boolean() && failed->get<bool>() : subscriptionDefault;
  if (const Json* once = json::field(data, "one_time_available"); once && once->is_boolean()) {
    g.oneTimeAvailable = once->get<bool>();
  }
  g.oneTimeMethod = gatewayText(data, "one_time_method");
  g.promoReleased = json::isTrue(data, "promo_released");
  return g;
}

bool CheckoutOutcomeUnknown::isBareServerError(std::optional<int> status, const Json& body) {
  // Without a status the result is false; a 503 whose body does name a code is false too.
  return status && *status >= 500 && failureBodyCode(body).empty();
}

}  // namespace tolvan::models
