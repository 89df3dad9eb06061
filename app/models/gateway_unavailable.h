// Failure details of a web checkout: a payment gateway that cannot take the
// payment now (with the methods offered instead), and an order call whose
// outcome the app cannot tell.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

struct GatewayAlternative {
  std::string method;               // never empty
  std::optional<std::string> mode;  // "one_time" for a method without renewals

  // Texts and objects of an array, in order; malformed elements are skipped.
  static std::vector<GatewayAlternative> parseAll(const Json& value);
  bool operator==(const GatewayAlternative&) const = default;
};

struct GatewayUnavailable {
  std::string method;
  std::string reason = "gateway_unavailable";
  std::vector<GatewayAlternative> alternatives;
  bool subscriptionFailed = false;
  std::optional<bool> oneTimeAvailable;
  std::optional<std::string> oneTimeMethod;
  bool promoReleased = false;  // the promo must be quoted again

  // None unless the body's code is "gateway_unavailable". `requestedMethod`
  // and `subscriptionDefault` stand in for what the body leaves out.
  static std::optional<GatewayUnavailable> fromResponse(const Json& body,
                                                        const std::string& requestedMethod,
                                                        bool subscriptionDefault);
};

struct CheckoutOutcomeUnknown {
  std::optional<std::string> paymentMethod;
  std::string reason;  // "timeout", "processing" or "server_error"

  // A 5xx answer that names no error code.
  static bool isBareServerError(std::optional<int> status, const Json& body);
};

}  // namespace tolvan::models
