// The details a failed checkout call carries, so that a page can pick its
// recovery view: a JSON object whose "type" names the record and whose other
// members are what that record is read from (the server's refusal body for
// the refusals, the method and reason for an unknown outcome).

#pragma once

#include <optional>
#include <string>

#include "app/models/gateway_unavailable.h"
#include "app/models/json_read.h"
#include "app/models/promo_quote.h"
#include "app/models/ru_closed_answer.h"
#include "app/models/shared_capacity.h"

namespace tolvan::models::checkout_details {

inline constexpr const char* kPromoBlock = "promo_block";
inline constexpr const char* kGatewayUnavailable = "gateway_unavailable";
inline constexpr const char* kOutcomeUnknown = "checkout_outcome_unknown";
inline constexpr const char* kSharedCapacity = "shared_capacity";
inline constexpr const char* kRuClosed = "ru_closed";

// The body with its type; a body that is no object counts as an empty one.
Json tagged(const char* type, const Json& body);
Json outcomeUnknown(const std::string& paymentMethod, const std::string& reason);
// The body, marked for the gateway record: the method and flag it was read with travel along.
Json gatewayUnavailable(const Json& body, const std::string& method, bool subscribe);

// The type of a details object, empty for anything else.
std::string typeOf(const Json& details);
std::optional<PromoBlock> promoBlock(const Json& details);
std::optional<GatewayUnavailable> gateway(const Json& details);
std::optional<CheckoutOutcomeUnknown> outcome(const Json& details);
std::optional<SharedCapacityAnswer> capacity(const Json& details);
std::optional<RuClosedAnswer> ruClosed(const Json& details);

}  // namespace tolvan::models::checkout_details
