// A relay routing rule of one service: where the traffic of one domain, IP
// address or prefix, or program goes (directly, through the service's relay,
// or out through another service's exit), the check that normalises a rule's
// target before it is sent.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

enum class RelayRuleTargetType { domain, ip, app };
enum class RelayRuleDestinationType { relay, direct, service };
enum class RelayRuleAction { direct, relay };

std::string wireText(RelayRuleTargetType type);
std::string wireText(RelayRuleDestinationType type);
std::string wireText(RelayRuleAction action);
// "direct" gives direct; anything else, none included, relay.
RelayRuleAction relayRuleActionFromWire(const std::optional<std::string>& text);

struct RelayRoutingRule {
  std::string id;
  std::string serviceId;
  std::string target;
  RelayRuleTargetType targetType = RelayRuleTargetType::domain;
  RelayRuleAction action = RelayRuleAction::relay;
  RelayRuleDestinationType destinationType = RelayRuleDestinationType::relay;
  std::optional<std::string> destinationServiceId;

  // Lenient: every value is read as text; unknown words fall back.
  static RelayRoutingRule fromJson(const Json& object);
  // "service_id" is not written; "destination_service_id" only when not empty.
  Json toJson() const;

  bool operator==(const RelayRoutingRule&) const = default;
};

struct RelayRuleValidation {
  bool ok = false;
  std::optional<RelayRuleTargetType> targetType;  // domain or ip when ok
  std::optional<std::string> normalized;
  std::string errorKey;

  bool operator==(const RelayRuleValidation&) const = default;
};

class RelayRoutingRuleValidator {
 public:
  RelayRoutingRuleValidator() = delete;
  static const RelayRuleValidation& emptyFailure();
  static const RelayRuleValidation& invalidFailure();
  // A domain, an IP address or a CIDR prefix, with a URL scheme, brackets, a
  // port and a path around it stripped.
  static RelayRuleValidation validate(const std::string& input);
};

}  // namespace tolvan::models
