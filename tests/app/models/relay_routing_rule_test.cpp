// Relay routing rules: their JSON, the target check and the built-in domain sets.

#include <gtest/gtest.h>

#include "app/models/relay_routing_rule.h"
#include "app/models/split_tunnel_preset.h"

namespace tolvan::models {
namespace {

using V = RelayRoutingRuleValidator;

TEST(RelayRuleValidator, TargetsTable) {
  struct Case {
    const char* input;
    std::optional<RelayRuleTargetType> type;  // none: refused
    const char* normalized;                   // or the error key
  };
  const auto ip = RelayRuleTargetType::ip;
  const auto domain = RelayRuleTargetType::domain;
  const Case cases[] = {
      {"   ", std::nullopt, "relay_rule_error_empty"},
      {"", std::nullopt, "relay_rule_error_empty"},
      {"https://WWW.Example.COM/a/b", domain, "www.example.com"},
      {"https://example.com/path", std::nullopt, "relay_rule_error_invalid"},
      {"https://example.com/", domain, "example.com"},
      {"Example.COM:443", domain, "example.com"},
      {"10.0.0.0/8", ip, "10.0.0.0/8"},
      {"10.0.0.0/ 8", ip, "10.0.0.0/8"},
      {"10.0.0.0/33", std::nullopt, "relay_rule_error_invalid"},
      {"10.0.0.0/-1", std::nullopt, "relay_rule_error_invalid"},
      {"2001:db8::/64", ip, "2001:db8::/64"},
      {"[2001:db8::]/64", ip, "2001:db8::/64"},
      {"2001:db8::/129", std::nullopt, "relay_rule_error_invalid"},
      {"example.com/8", std::nullopt, "relay_rule_error_invalid"},
      {"[2001:db8::1]:443", ip, "2001:db8::1"},
      {"2001:db8::1", ip, "2001:db8::1"},
      {"192.0.2.1:8080", ip, "192.0.2.1"},
      {"socks5://192.0.2.1:1080", ip, "192.0.2.1"},
      {"-bad.example.com", std::nullopt, "relay_rule_error_invalid"},
      {"bad-.example.com", std::nullopt, "relay_rule_error_invalid"},
      {"mid-dle.example.com", domain, "mid-dle.example.com"},
      {"example.c", std::nullopt, "relay_rule_error_invalid"},
      {"example.c0m", std::nullopt, "relay_rule_error_invalid"},
      {"localhost", std::nullopt, "relay_rule_error_invalid"},
      {"a..example.com", std::nullopt, "relay_rule_error_invalid"},
      {"exa_mple.com", std::nullopt, "relay_rule_error_invalid"},
      {"пример.рф", std::nullopt, "relay_rule_error_invalid"},
      {"999.1.1.1", std::nullopt, "relay_rule_error_invalid"},
  };
  for (const Case& c : cases) {
    const RelayRuleValidation result = V::validate(c.input);
    EXPECT_EQ(result.ok, c.type.has_value()) << c.input;
    EXPECT_EQ(result.targetType, c.type) << c.input;
    if (c.type) {
      EXPECT_EQ(result.normalized, std::string(c.normalized)) << c.input;
      EXPECT_EQ(result.errorKey, "") << c.input;
    } else {
      EXPECT_EQ(result.errorKey, c.normalized) << c.input;
      EXPECT_FALSE(result.normalized) << c.input;
    }
  }
}

TEST(RelayRuleValidator, DomainLengthLimits) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  EXPECT_TRUE(V::validate(label63 + ".com").ok);
  EXPECT_FALSE(V::validate(label64 + ".com").ok);
  // Four labels of 61 and ".com": 4 * 62 + 4 = 252, then 253 and 254.
  std::string name;
  for (int i = 0; i < 4; ++i) name += std::string(61, 'b') + ".";
  name += "com";
  ASSERT_EQ(name.size(), 251u);
  EXPECT_TRUE(V::validate("ab" + name).ok);    // 253
  EXPECT_FALSE(V::validate("abc" + name).ok);  // 254
}

TEST(RelayRoutingRule, ReadsLenientlyAndWritesItsOwnOrder) {
  struct Case {
    const char* json;
    RelayRuleTargetType target;
    RelayRuleAction action;
    RelayRuleDestinationType destination;
  };
  using T = RelayRuleTargetType;
  using A = RelayRuleAction;
  using D = RelayRuleDestinationType;
  const Case cases[] = {
      {R"({"action": "direct"})", T::domain, A::direct, D::direct},
      {R"({})", T::domain, A::relay, D::relay},
      {R"({"action": "direct", "destination_type": "bogus"})", T::domain, A::direct, D::relay},
      {R"({"action": "relay", "destination_type": "service"})", T::domain, A::relay, D::service},
      {R"({"target_type": "APP"})", T::domain, A::relay, D::relay},
      {R"({"target_type": "app", "destination_type": "direct"})", T::app, A::relay, D::direct},
      {R"({"target_type": "ip", "destination_type": null})", T::ip, A::relay, D::relay},
  };
  for (const Case& c : cases) {
    const RelayRoutingRule rule = RelayRoutingRule::fromJson(Json::parse(c.json));
    EXPECT_EQ(rule.targetType, c.target) << c.json;
    EXPECT_EQ(rule.action, c.action) << c.json;
    EXPECT_EQ(rule.destinationType, c.destination) << c.json;
  }

  const RelayRoutingRule rule = RelayRoutingRule::fromJson(Json::parse(
      R"({"id": 17, "service_id": 5, "target": "Example.com", "target_type": "domain",
          "action": "relay", "destination_type": "service", "destination_service_id": 42})"));
  EXPECT_EQ(rule.id, "17");
  EXPECT_EQ(rule.serviceId, "5");
  EXPECT_EQ(rule.destinationServiceId, std::string("42"));
  EXPECT_EQ(rule.toJson().dump(),
            R"({"id":"17","target":"Example.com","target_type":"domain","action":"relay",)"
            R"("destination_type":"service","destination_service_id":"42"})");

  RelayRoutingRule noExit = rule;
  noExit.destinationServiceId = "";
  EXPECT_FALSE(noExit.toJson().contains("destination_service_id"));
  noExit.destinationServiceId.reset();
  EXPECT_FALSE(noExit.toJson().contains("destination_service_id"));
}

TEST(SplitTunnelPresets, ThreeSetsOfFiveValidDomains) {
  const auto& presets = splitTunnelPresets();
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0].id, "streaming");
  EXPECT_EQ(presets[1].id, "social_media");
  EXPECT_EQ(presets[2].nameKey, "split_tunnel_preset_banking_name");
  for (const auto& preset : presets) {
    EXPECT_EQ(preset.domains.size(), 5u) << preset.id;
    for (const auto& domain : preset.domains) {
      const auto checked = V::validate(domain);
      EXPECT_TRUE(checked.ok && checked.normalized == domain) << domain;
    }
    EXPECT_EQ(findSplitTunnelPreset(preset.id), &preset);
  }
  EXPECT_EQ(findSplitTunnelPreset("gaming"), nullptr);
}

}  // namespace
}  // namespace tolvan::models
