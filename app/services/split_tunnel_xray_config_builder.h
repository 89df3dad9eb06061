// Split tunnelling by relay rules on the Xray engine: the rules, resolved
// against the account's services, become one Xray routing document, and the
// split-tunnelling page learns which protocol the exits will use.
//
// The document has "log", "outbounds" (the default exit first, then the
// other exits as "exit_<n>", then "direct" and "blackhole") and "routing",
// whose first two rules always send the service's own API hosts and
// infrastructure addresses directly. The engine driver adds the local SOCKS
// inbound and the DNS block. Pure and synchronous.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/relay_routing_rule.h"
#include "app/services/vpn_protocol/vpn_protocol.h"

namespace tolvan::vpn {

// The protocols the Xray engine runs, in the order exits pick them.
const std::vector<VPNProtocolType>& splitTunnelXrayFamily();

struct ResolvedSplitTunnelRule {
  std::string target;  // as the rule holds it
  models::RelayRuleTargetType targetType = models::RelayRuleTargetType::domain;
  std::optional<std::string> exitUrl;  // share link of the exit; none is direct
};

class SplitTunnelXrayConfigBuilder {
 public:
  SplitTunnelXrayConfigBuilder() = delete;

  // None when no exit outbound could be made (only direct rules, no rules
  // and no default exit, or no exit link that parses). Rules whose exit
  // link does not parse are dropped.
  static std::optional<std::string> build(const std::vector<ResolvedSplitTunnelRule>& rules,
                                          const std::optional<std::string>& defaultExitUrl = {});
  // The API-host rule and the infrastructure-address rule, built afresh.
  static std::vector<models::Json> controlPlaneRules();
};

enum class SplitTunnelProtocolOutcome { keepsProtocol, switchesProtocol, unavailable };

struct SplitTunnelProtocolPlan {
  SplitTunnelProtocolOutcome outcome = SplitTunnelProtocolOutcome::unavailable;
  std::optional<VPNProtocolType> current;  // none when split tunnelling is already active
  std::optional<VPNProtocolType> exitProtocol;

  // The current protocol is one the Xray engine cannot run.
  bool currentCannotExclude() const;
  bool operator==(const SplitTunnelProtocolPlan&) const = default;
};

// The first Xray-family protocol the service has configured.
std::optional<VPNProtocolType> splitTunnelExitProtocol(const models::ActiveService& service);
// The first non-blank configuration text of an Xray-family protocol, untrimmed.
std::optional<std::string> xrayFamilyExitUrlForService(const models::ActiveService& service);
// The exits the domain and IP rules name, each once in rule order; then the
// first service when program exclusions exist.
std::vector<std::string> splitTunnelExitServiceIds(
    const std::vector<models::ActiveService>& services,
    const std::vector<models::RelayRoutingRule>& rules);
// Trimmed targets of the direct program rules, each once in rule order.
std::vector<std::string> androidExcludedPackages(
    const std::vector<models::RelayRoutingRule>& rules);
// None with fewer than two services; else the one with the id, else the first.
std::optional<models::ActiveService> orvixExclusionService(
    const std::vector<models::ActiveService>& services, const std::optional<std::string>& id);
// `exclusionServiceId` takes no part in the plan.
SplitTunnelProtocolPlan planSplitTunnelProtocol(
    std::optional<VPNProtocolType> current, const std::vector<models::RelayRoutingRule>& rules,
    const std::optional<std::string>& exclusionServiceId,
    const std::vector<models::ActiveService>& services);

}  // namespace tolvan::vpn
