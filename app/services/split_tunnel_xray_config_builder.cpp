/*
 * Turns resolved split-tunnel rules into one Xray JSON document and works out which protocol the
 * exits of an account will use. The builder makes each distinct exit link into at most one tagged
 * outbound, and the routing rules refer to outbounds by these tags, so both sides must keep the
 * same names. The planning functions work on the services and the unresolved rules instead, and
 * read each service's configured protocols through the protocol factory. The family list and its
 * order tie the two halves together, since it decides which of a service's protocols an exit
 * takes.
 */
#include "app/services/split_tunnel_xray_config_builder.h"

#include <algorithm>
#include <map>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/vpn_protocol/share_link_parser.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/text/text_codec.h"

namespace tolvan::vpn {

namespace {

using models::Json;
using models::RelayRuleDestinationType;
using models::RelayRuleTargetType;
using T = VPNProtocolType;

// The service's own infrastructure (API front ends and the nodes' control
// addresses), always reached directly so a rule can never cut the client off.
constexpr const char* kControlPlaneIpv4[] = {
    "203.0.113.10",  "203.0.113.11", "203.0.113.12", "198.51.100.20", "198.51.100.21",
    "198.51.100.22", "192.0.2.30",   "192.0.2.31",   "192.0.2.32",
};

// The first outbound of the link's Xray configuration, tagged; none when the
// link does not read.
std::optional<Json> outboundFromUrl(const std::string& url, const std::string& tag) {
  // Parser exceptions end here as an empty result, so one bad link costs its own exit and not the
  // whole document.
  try {
    const Json config = ShareLinkParser::fullConfig(url);
    const Json* outbounds = models::json::field(config, "outbounds");
    if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty()) return std::nullopt;
    const Json& first = outbounds->front();
    if (!first.is_object()) return std::nullopt;
    Json outbound = first;
    // Replaces any tag the link's configuration brought along, because the routing rules find this
    // outbound by the caller's tag.
    outbound["tag"] = tag;
    return outbound;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json fixedOutbound(const char* tag, const char* protocol) {
  return Json{{"tag", tag}, {"protocol", protocol}, {"settings", Json::object()}};
}

bool isXrayFamily(T type) {
  const auto& family = splitTunnelXrayFamily();
  return std::find(family.begin(), family.end(), type) != family.end();
}

}  // namespace

const std::vector<VPNProtocolType>& splitTunnelXrayFamily() {
  static const std::vector<T> family{T::vless, T::xray, T::v2ray, T::shadowsocks, T::outlineVpn};
  return family;
}

// build() puts these rules ahead of the user's because Xray applies the first rule that matches.
// The "domain:" prefix covers a host and its subdomains.
std::vector<Json> SplitTunnelXrayConfigBuilder::controlPlaneRules() {
  Json domains = Json::array();
  for (const QString& host : services::ApiEndpoint::hosts()) {
    domains.push_back("domain:" + host.toStdString());
  }
  Json ips = Json::array();
  // The service's own infrastructure is always reached directly, so that no
  // rule can cut the client off from it.
  for (const QString& ip : services::ApiDeployment::current().controlPlaneIpv4) {
    ips.push_back(ip.toStdString());
  }
  return {Json{{"type", "field"}, {"domain", std::move(domains)}, {"outboundTag", "direct"}},
          Json{{"type", "field"}, {"ip", std::move(ips)}, {"outboundTag", "direct"}}};
}

std::optional<std::string> SplitTunnelXrayConfigBuilder::build(
    const std::vector<ResolvedSplitTunnelRule>& rules,
    const std::optional<std::string>& defaultExitUrl) {
  std::map<std::string, std::string> tagOfUrl;
  std::vector<std::pair<std::string, Json>> exits;  // creation order
  int counter = 0;
  Json routingRules = Json::array();
  for (Json& rule : controlPlaneRules()) routingRules.push_back(std::move(rule));

  // A link that fails is not remembered, so a later rule retries it under
  // the next number.
  auto tagFor = [&](const std::string& url) -> std::optional<std::string> {
    // Rules sharing a link share its outbound. Links A, bad, A, B in turn give exit_0, nothing,
    // exit_0 and exit_2: the bad link uses up number 1, so tags are unique but may have gaps.
    if (auto it = tagOfUrl.find(url); it != tagOfUrl.end()) return it->second;
    const std::string tag = "exit_" + std::to_string(counter++);
    auto outbound = outboundFromUrl(url, tag);
    if (!outbound) return std::nullopt;
    tagOfUrl.emplace(url, tag);
    exits.emplace_back(tag, std::move(*outbound));
    return tag;
  };

  for (const ResolvedSplitTunnelRule& rule : rules) {
    std::optional<std::string> tag = "direct";
    if (rule.exitUrl) tag = tagFor(*rule.exitUrl);
    // With its rule dropped, a target falls through to later rules and then to the first outbound;
    // it is not turned into a direct rule.
    if (!tag) continue;
    Json entry = Json::object();
    entry["type"] = "field";
    entry[rule.targetType == RelayRuleTargetType::domain ? "domain" : "ip"] =
        Json::array({rule.target});
    entry["outboundTag"] = *tag;
    routingRules.push_back(std::move(entry));
  }

  std::string defaultTag = "direct";
  // The default goes through the same lookup as the rules, so a default link that a rule already
  // uses adds no second outbound. It runs before the check for an empty list, so a default exit
  // alone is enough for a document.
  if (defaultExitUrl) {
    if (auto tag = tagFor(*defaultExitUrl)) defaultTag = *tag;
  }
  if (exits.empty()) return std::nullopt;

  // Xray sends unmatched traffic to the first outbound.
  Json outbounds = Json::array();
  // Two passes move the default to the front and leave the others in creation order. With exits
  // exit_0 and exit_1 and exit_1 as default, the list becomes exit_1, exit_0, direct, blackhole.
  for (const auto& [tag, outbound] : exits) {
    if (tag == defaultTag) outbounds.push_back(outbound);
  }
  for (const auto& [tag, outbound] : exits) {
    if (tag != defaultTag) outbounds.push_back(outbound);
  }
  outbounds.push_back(fixedOutbound("direct", "freedom"));
  outbounds.push_back(fixedOutbound("blackhole", "blackhole"));

  Json document = Json::object();
  document["log"] = Json{{"loglevel", "warning"}};
  document["outbounds"] = std::move(outbounds);
  // AsIs keeps Xray from resolving a domain just to test it against the address rules.
  document["routing"] = Json{{"domainStrategy", "AsIs"}, {"rules", std::move(routingRules)}};
  try {
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a target that is not UTF-8
  }
}

// False when there is no current protocol, as nothing is then running that could be unable to
// exclude.
bool SplitTunnelProtocolPlan::currentCannotExclude() const {
  return current && !isXrayFamily(*current);
}

std::optional<VPNProtocolType> splitTunnelExitProtocol(const models::ActiveService& service) {
  const auto configured = VPNProtocolFactory::configuredProtocolsForService(service);
  // The outer loop runs over the family, so its order decides and not the order of configuration:
  // a service with shadowsocks and vless yields vless.
  for (T type : splitTunnelXrayFamily()) {
    if (std::find(configured.begin(), configured.end(), type) != configured.end()) return type;
  }
  return std::nullopt;
}

std::optional<std::string> xrayFamilyExitUrlForService(const models::ActiveService& service) {
  const auto configured = VPNProtocolFactory::configuredProtocolsForService(service);
  for (T type : splitTunnelXrayFamily()) {
    if (std::find(configured.begin(), configured.end(), type) == configured.end()) continue;
    auto text = VPNProtocolFactory::getConfigForService(service, type);
    // A missing or blank text does not end the search; the next configured protocol of the family
    // gets its turn.
    if (text && !models::text::isBlank(*text)) return text;
  }
  return std::nullopt;
}

std::vector<std::string> androidExcludedPackages(
    const std::vector<models::RelayRoutingRule>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    if (rule.targetType != RelayRuleTargetType::app ||
        rule.destinationType != RelayRuleDestinationType::direct) {
      continue;
    }
    std::string target = models::json::trim(rule.target);
    // Comparing after the trim makes " a.b " and "a.b" one entry, and a target of spaces alone is
    // left out.
    if (!target.empty() && std::find(out.begin(), out.end(), target) == out.end()) {
      out.push_back(std::move(target));
    }
  }
  return out;
}

// Ids are taken from the rules without checking that the account still has them;
// planSplitTunnelProtocol skips unknown ones. With services A, B, C and rules domain to B, IP to
// C, domain to B and a direct app rule, the result is B, C, A.
std::vector<std::string> splitTunnelExitServiceIds(
    const std::vector<models::ActiveService>& services,
    const std::vector<models::RelayRoutingRule>& rules) {
  std::vector<std::string> ids;
  auto addOnce = [&](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& rule : rules) {
    if (rule.destinationType != RelayRuleDestinationType::service) continue;
    if (rule.targetType == RelayRuleTargetType::app) continue;
    if (!rule.destinationServiceId || rule.destinationServiceId->empty()) continue;
    addOnce(*rule.destinationServiceId);
  }
  if (!androidExcludedPackages(rules).empty() && !services.empty()) addOnce(services.front().id);
  return ids;
}

std::optional<models::ActiveService> orvixExclusionService(
    const std::vector<models::ActiveService>& services, const std::optional<std::string>& id) {
  if (services.size() < 2) return std::nullopt;
  for (const auto& service : services) {
    // An id that no service carries ends up at the first service, just as no id does. The size
    // check above guarantees that there is one.
    if (id && service.id == *id) return service;
  }
  return services.front();
}

// Looks up a protocol for each exit service and compares them with the current one. A known exit
// service without an Xray-family protocol makes the whole plan unavailable, while an id outside
// the account is skipped. With current vless and exits on vless and shadowsocks, the outcome is
// switchesProtocol with shadowsocks, the first that differs. Without a current protocol it is
// keepsProtocol with the first exit's protocol.
SplitTunnelProtocolPlan planSplitTunnelProtocol(
    std::optional<VPNProtocolType> current, const std::vector<models::RelayRoutingRule>& rules,
    const std::optional<std::string>&, const std::vector<models::ActiveService>& services) {
  std::map<std::string, const models::ActiveService*> byId;
  for (const auto& service : services) byId[service.id] = &service;

  std::vector<std::string> exitIds = splitTunnelExitServiceIds(services, rules);
  if (exitIds.empty() && !services.empty()) exitIds.push_back(services.front().id);
  std::vector<std::string> ordered;
  // The account's first service goes to the front when it is an exit, because the order decides
  // which protocol the plan reports.
  if (!services.empty() &&
      std::find(exitIds.begin(), exitIds.end(), services.front().id) != exitIds.end()) {
    ordered.push_back(services.front().id);
  }
  for (const auto& id : exitIds) {
    if (services.empty() || id != services.front().id) ordered.push_back(id);
  }

  const SplitTunnelProtocolPlan unavailable{SplitTunnelProtocolOutcome::unavailable, current,
                                            std::nullopt};
  std::vector<T> protocols;
  for (const auto& id : ordered) {
    auto it = byId.find(id);
    if (it == byId.end()) continue;
    auto protocol = splitTunnelExitProtocol(*it->second);
    if (!protocol) return unavailable;
    protocols.push_back(*protocol);
  }
  // Reached with an empty list when there are no services or none of the ids is known; front()
  // below relies on this check.
  if (protocols.empty()) return unavailable;
  if (current) {
    for (T protocol : protocols) {
      if (protocol != *current) {
        return {SplitTunnelProtocolOutcome::switchesProtocol, current, protocol};
      }
    }
  }
  return {SplitTunnelProtocolOutcome::keepsProtocol, current, protocols.front()};
}

}  // namespace tolvan::vpn
