#include "app/models/relay_routing_rule.h"

#include "common/vpn_protocol/config_lines.h"

namespace tolvan::models {

namespace {

bool isAddress(const std::string& text) {
  return vpn::config_lines::addressFamily(text) != 0;
}

// A "scheme://" prefix as RFC 3986 spells schemes.
size_t schemeLength(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  size_t i = 1;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '.' && c != '-') break;
    ++i;
  }
  return text.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

std::string stripBracketsAndPort(const std::string& raw) {
  const std::string text = json::trim(raw);
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    return text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  const size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos &&
      json::parseDecimal(text.substr(colon + 1))) {
    return text.substr(0, colon);
  }
  return text;
}

bool isLabel(std::string_view label, bool topLevel) {
  if (label.empty() || label.size() > 63) return false;
  if (topLevel) {
    if (label.size() < 2) return false;
    for (char c : label) {
      if (c < 'a' || c > 'z') return false;
    }
    return true;
  }
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// At least two labels; the last one letters only.
bool isDomainName(const std::string& name) {
  if (name.size() > 253) return false;
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    labels.emplace_back(std::string_view(name).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!isLabel(labels[i], i + 1 == labels.size())) return false;
  }
  return true;
}

RelayRuleValidation success(RelayRuleTargetType type, std::string normalized) {
  return {true, type, std::move(normalized), ""};
}

}  // namespace

std::string wireText(RelayRuleTargetType type) {
  switch (type) {
    case RelayRuleTargetType::domain:
      return "domain";
    case RelayRuleTargetType::ip:
      return "ip";
    case RelayRuleTargetType::app:
      return "app";
  }
  return "domain";
}

std::string wireText(RelayRuleDestinationType type) {
  switch (type) {
    case RelayRuleDestinationType::relay:
      return "relay";
    case RelayRuleDestinationType::direct:
      return "direct";
    case RelayRuleDestinationType::service:
      return "service";
  }
  return "relay";
}

std::string wireText(RelayRuleAction action) {
  return action == RelayRuleAction::direct ? "direct" : "relay";
}

RelayRuleAction relayRuleActionFromWire(const std::optional<std::string>& text) {
  return text == "direct" ? RelayRuleAction::direct : RelayRuleAction::relay;
}

RelayRoutingRule RelayRoutingRule::fromJson(const Json& object) {
  RelayRoutingRule rule;
  rule.id = json::text(object, "id");
  rule.serviceId = json::text(object, "service_id");
  rule.target = json::text(object, "target");
  const auto targetType = json::optionalText(object, "target_type");
  rule.targetType = targetType == "ip"    ? RelayRuleTargetType::ip
                    : targetType == "app" ? RelayRuleTargetType::app
                                          : RelayRuleTargetType::domain;
  rule.action = relayRuleActionFromWire(json::optionalText(object, "action"));
  if (const Json* destination = json::field(object, "destination_type")) {
    const auto word = json::textOf(*destination);
    rule.destinationType = word == "direct"    ? RelayRuleDestinationType::direct
                           : word == "service" ? RelayRuleDestinationType::service
                                               : RelayRuleDestinationType::relay;
  } else {
    rule.destinationType = rule.action == RelayRuleAction::direct ? RelayRuleDestinationType::direct
                                                                  : RelayRuleDestinationType::relay;
  }
  rule.destinationServiceId = json::optionalText(object, "destination_service_id");
  return rule;
}

Json RelayRoutingRule::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["target"] = target;
  out["target_type"] = wireText(targetType);
  out["action"] = wireText(action);
  out["destination_type"] = wireText(destinationType);
  if (destinationServiceId && !destinationServiceId->empty()) {
    out["destination_service_id"] = *destinationServiceId;
  }
  return out;
}

const RelayRuleValidation& RelayRoutingRuleValidator::emptyFailure() {
  static const RelayRuleValidation failure{false, std::nullopt, std::nullopt,
                                           "relay_rule_error_empty"};
  return failure;
}

const RelayRuleValidation& RelayRoutingRuleValidator::invalidFailure() {
  static const RelayRuleValidation failure{false, std::nullopt, std::nullopt,
                                           "relay_rule_error_invalid"};
  return failure;
}

RelayRuleValidation RelayRoutingRuleValidator::validate(const std::string& input) {
  std::string text = json::trim(input);
  if (text.empty()) return emptyFailure();
  text.erase(0, schemeLength(text));

  const size_t slash = text.find('/');
  const bool onePrefixSlash =
      slash != std::string::npos && text.find('/', slash + 1) == std::string::npos;
  if (onePrefixSlash && slash + 1 < text.size()) {
    const auto length = json::parseDecimal(text.substr(slash + 1));
    const std::string address = stripBracketsAndPort(text.substr(0, slash));
    const int family = vpn::config_lines::addressFamily(address);
    if (!length || family == 0) return invalidFailure();
    if (*length < 0 || *length > (family == 4 ? 32 : 128)) return invalidFailure();
    return success(RelayRuleTargetType::ip, address + "/" + std::to_string(*length));
  }

  const std::string host = stripBracketsAndPort(text.substr(0, slash));
  if (isAddress(host)) return success(RelayRuleTargetType::ip, host);
  std::string lower = json::toLower(host);
  if (!isDomainName(lower)) return invalidFailure();
  return success(RelayRuleTargetType::domain, std::move(lower));
}

}  // namespace tolvan::models
