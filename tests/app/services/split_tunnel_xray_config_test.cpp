// The split-tunnel Xray document for a table of rule sets, each loaded into a
// real engine as well as compared, and the exit protocol plan.

#include <gtest/gtest.h>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/split_tunnel_xray_config_builder.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/services/vpn_protocol/windows_vpn_protocol.h"
#include "common/text/text_codec.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"
#include "tests/app/services/vpn_protocol/xray_engine_check.h"

namespace tolvan::vpn {
namespace {

using models::Json;
using models::RelayRoutingRule;
using models::RelayRuleDestinationType;
using models::RelayRuleTargetType;
using T = VPNProtocolType;

const std::string kX =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@x.example.net:443"
    "?security=tls&sni=x.example.net&type=ws&path=%2Fws&host=x.example.net#X";
const std::string kY =
    "vmess://" +
    models::text::encodeBase64(
        R"({"v":"2","add":"198.51.100.7","port":"8443","id":"0b2c4f38-7b53-4b8e-9b43-3c5d7d7c1f10",)"
        R"("aid":"0","net":"ws","path":"/tun","tls":"tls","sni":"y.example.net"})");
const std::string kSplitTrojan = "trojan://s3cret@203.0.113.5:443?sni=t.example.net#T";
const std::string kSplitShadowsocks =
    "ss://" + models::text::encodeBase64("chacha20-ietf-poly1305:pa55") + "@[2001:db8::6]:8388#S";
// Has neither a user nor a port, so no outbound can be built from it.
const std::string kBroken = "vless://no-host-here";

// An exit of nullopt means that the target goes out directly.
ResolvedSplitTunnelRule domainRule(std::string target, std::optional<std::string> exit) {
  return {std::move(target), RelayRuleTargetType::domain, std::move(exit)};
}
ResolvedSplitTunnelRule ipRule(std::string target, std::optional<std::string> exit) {
  return {std::move(target), RelayRuleTargetType::ip, std::move(exit)};
}

std::vector<std::string> outboundTags(const Json& document) {
  std::vector<std::string> tags;
  for (const Json& outbound : document["outbounds"]) tags.push_back(outbound["tag"]);
  return tags;
}

// The user's rules, after the two control-plane rules.
std::vector<std::string> userRules(const Json& document) {
  std::vector<std::string> out;
  const Json& rules = document["routing"]["rules"];
  // Starts at 2 to pass over the control-plane rules. Each rule is compared as compact text, so
  // the order of its keys is checked as well.
  for (size_t i = 2; i < rules.size(); ++i) out.push_back(rules[i].dump());
  return out;
}

void expectEngineLoads(const std::string& document, const std::string& label) {
  const auto verdict = testing::loadIntoV2ray(document);
  // A missing engine is a failure, not a skip; otherwise the checks would quietly stop loading any
  // document.
  if (!verdict) {
    ADD_FAILURE() << "v2ray is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  EXPECT_TRUE(verdict->accepted) << label << ": " << verdict->output << "\n" << document;
}

TEST(SplitTunnelXrayConfig, RuleSetsTable) {
  struct Case {
    const char* label;
    std::vector<ResolvedSplitTunnelRule> rules;
    std::optional<std::string> defaultExit;
    // The outbounds in document order. The engine sends traffic that no rule matches to the first
    // one, so a default exit has to lead the list.
    std::vector<std::string> tags;    // empty: no document
    std::vector<std::string> rules_;  // after the control-plane rules
  };
  // An exit's number follows the first appearance of its link in the rules, with the default's
  // link last, and a repeated link shares its outbound. With default Y, X is still exit_0 and Y
  // exit_1, but exit_1 moves to the front. A broken link uses up its number: in "first link
  // broken" the trojan link is exit_1 and no exit_0 exists. Rules with a broken link are left out,
  // and without a single usable exit there is no document.
  const Case cases[] = {
      {"no rules, no default", {}, std::nullopt, {}, {}},
      {"only direct rules", {domainRule("a.example", std::nullopt)}, std::nullopt, {}, {}},
      {"only broken links", {domainRule("a.example", kBroken)}, kBroken, {}, {}},
      {"default exit alone", {}, kX, {"exit_0", "direct", "blackhole"}, {}},
      {"four rules, no default",
       {domainRule("a.example", kX), domainRule("b.example", std::nullopt),
        ipRule("198.51.100.0/24", kY), domainRule("d.example", kX)},
       std::nullopt,
       {"exit_0", "exit_1", "direct", "blackhole"},
       {R"({"type":"field","domain":["a.example"],"outboundTag":"exit_0"})",
        R"({"type":"field","domain":["b.example"],"outboundTag":"direct"})",
        R"({"type":"field","ip":["198.51.100.0/24"],"outboundTag":"exit_1"})",
        R"({"type":"field","domain":["d.example"],"outboundTag":"exit_0"})"}},
      {"four rules, default Y",
       {domainRule("a.example", kX), domainRule("b.example", std::nullopt),
        ipRule("198.51.100.0/24", kY), domainRule("d.example", kX)},
       kY,
       {"exit_1", "exit_0", "direct", "blackhole"},
       {R"({"type":"field","domain":["a.example"],"outboundTag":"exit_0"})",
        R"({"type":"field","domain":["b.example"],"outboundTag":"direct"})",
        R"({"type":"field","ip":["198.51.100.0/24"],"outboundTag":"exit_1"})",
        R"({"type":"field","domain":["d.example"],"outboundTag":"exit_0"})"}},
      {"first link broken",
       {domainRule("a.example", kBroken), domainRule("b.example", kSplitTrojan),
        domainRule("c.example", kBroken)},
       std::nullopt,
       {"exit_1", "direct", "blackhole"},
       {R"({"type":"field","domain":["b.example"],"outboundTag":"exit_1"})"}},
      {"default shares the rule's outbound",
       {ipRule("2001:db8::/32", kSplitShadowsocks), ipRule("192.0.2.1", kSplitShadowsocks)},
       kSplitShadowsocks,
       {"exit_0", "direct", "blackhole"},
       {R"({"type":"field","ip":["2001:db8::/32"],"outboundTag":"exit_0"})",
        R"({"type":"field","ip":["192.0.2.1"],"outboundTag":"exit_0"})"}},
  };
  for (const Case& c : cases) {
    const auto text = SplitTunnelXrayConfigBuilder::build(c.rules, c.defaultExit);
    // An empty tag list stands for "no document", so there is nothing to parse or load.
    if (c.tags.empty()) {
      EXPECT_FALSE(text) << c.label;
      continue;
    }
    ASSERT_TRUE(text) << c.label;
    const Json document = Json::parse(*text);
    // Parsing and writing again must give the same text, which fails if the builder adds white
    // space.
    EXPECT_EQ(document.dump(), *text) << c.label << ": compact, in insertion order";
    EXPECT_EQ(outboundTags(document), c.tags) << c.label;
    EXPECT_EQ(userRules(document), c.rules_) << c.label;
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"log", "outbounds", "routing"})) << c.label;
    EXPECT_EQ(document["routing"]["domainStrategy"], "AsIs");
    // A comparison alone would pass a document that the engine rejects, so each one is loaded too,
    // under its case's label.
    expectEngineLoads(*text, c.label);
    // And as the engine driver hands it on, with its inbound and resolvers.
    expectEngineLoads(WindowsVPNProtocol::prepareXrayConfig(T::vless, *text),
                      std::string(c.label) + " (prepared)");
  }
}

TEST(SplitTunnelXrayConfig, TargetThatIsNotUtf8GivesNoDocument) {
  // The byte 0xFF never occurs in UTF-8, so the target cannot be written as JSON text. The builder
  // has to answer with no document instead of letting the JSON library's exception out. The exit
  // itself is a good one, so the target is the only cause.
  EXPECT_FALSE(SplitTunnelXrayConfigBuilder::build({domainRule("a\xff.example", kX)}));
}

TEST(SplitTunnelXrayConfig, ExitOutboundsComeFromTheLinks) {
  // X and Y are numbered 0 and 1 by the rules and the trojan default follows as 2. As the default
  // it still comes first, so the outbounds stand in the order exit_2, exit_0, exit_1, and the
  // indices below depend on that.
  const auto text = SplitTunnelXrayConfigBuilder::build(
      {domainRule("a.example", kX), domainRule("b.example", kY)}, kSplitTrojan);
  ASSERT_TRUE(text);
  const Json document = Json::parse(*text);
  const Json& trojan = document["outbounds"][0];
  EXPECT_EQ(trojan["tag"], "exit_2");
  EXPECT_EQ(trojan["protocol"], "trojan");
  EXPECT_EQ(trojan["settings"]["servers"][0]["password"], "s3cret");
  const Json& vless = document["outbounds"][1];
  EXPECT_EQ(vless.begin().key(), "tag") << "an existing tag keeps its place";
  EXPECT_EQ(vless["settings"]["vnext"][0]["address"], "x.example.net");
  EXPECT_EQ(vless["streamSettings"]["wsSettings"]["path"], "/ws");
  const Json& vmess = document["outbounds"][2];
  // The port is a text in the link but has to be a number in the outbound.
  EXPECT_EQ(vmess["settings"]["vnext"][0]["port"], 8443);
  EXPECT_EQ(vmess["streamSettings"]["wsSettings"]["path"], "/tun");
  // The link's "sni" ends up as the TLS server name, separate from the numeric address it connects
  // to.
  EXPECT_EQ(vmess["streamSettings"]["tlsSettings"]["serverName"], "y.example.net");
}

TEST(SplitTunnelXrayConfig, ControlPlaneRulesComeFirst) {
  // The engine takes the first rule that matches. If these stood after the user's rules, a rule
  // for a broad target could send the app's own API traffic into an exit.
  const auto rules = SplitTunnelXrayConfigBuilder::controlPlaneRules();
  ASSERT_EQ(rules.size(), 2u);
  Json domains = Json::array();
  for (const QString& host : services::ApiEndpoint::hosts()) {
    // The "domain:" prefix makes the engine match the host and its subdomains.
    domains.push_back("domain:" + host.toStdString());
  }
  // With no hosts, the comparison below would hold for an empty rule and prove nothing.
  ASSERT_FALSE(domains.empty());
  EXPECT_EQ(rules[0].dump(),
            Json({{"type", "field"}, {"domain", domains}, {"outboundTag", "direct"}}).dump());
  Json ips = Json::array();
  for (const QString& ip : services::ApiDeployment::current().controlPlaneIpv4) {
    ips.push_back(ip.toStdString());
  }
  // A fixed count, so a change to the deployment's address list has to be repeated here on
  // purpose.
  EXPECT_EQ(ips.size(), 9u);
  EXPECT_EQ(rules[1]["ip"], ips);
  EXPECT_EQ(rules[1]["outboundTag"], "direct");

  // Even a document without user rules starts with both control-plane rules.
  const Json document = Json::parse(*SplitTunnelXrayConfigBuilder::build({}, kX));
  EXPECT_EQ(document["routing"]["rules"][0], rules[0]);
  EXPECT_EQ(document["routing"]["rules"][1], rules[1]);
}

// A service whose protocol list is a summary: configured by artefact kinds.
models::ActiveService summaryService(const std::string& id, std::vector<std::string> protocols) {
  // Each protocol carries only the kinds of its artefacts, no contents, so it must count as
  // configured from the summary alone. The record is dereferenced unchecked and has to be valid.
  Json list = Json::array();
  for (const auto& name : protocols) {
    list.push_back({{"name", name}, {"artefact_kinds", Json::array({"return_txt"})}});
  }
  return *models::ActiveService::fromJson(
      {{"id", id}, {"configuration_summary", true}, {"protocols", list}});
}

using fixtures::rule;

TEST(SplitTunnelProtocolPlan, PlansTable) {
  using O = SplitTunnelProtocolOutcome;
  const auto domain = RelayRuleTargetType::domain;
  const auto service = RelayRuleDestinationType::service;
  // Service 3 lists xray before vless, so a plan that simply took the first listed protocol would
  // fail the "vless before xray" case.
  const std::vector<models::ActiveService> services{
      summaryService("1", {"wireguard"}), summaryService("2", {"shadowsocks"}),
      summaryService("3", {"xray", "vless"}), summaryService("4", {"xray"})};
  struct Case {
    const char* label;
    std::optional<T> current;
    std::vector<RelayRoutingRule> rules;
    SplitTunnelProtocolPlan plan;
  };
  // Two rules are easy to miss. One known exit without an Xray-family protocol makes the whole
  // plan unavailable: service 4 would do, but service 1 has only wireguard. And the switch goes to
  // the first protocol that differs from the current one: with xray in use, service 4 agrees and
  // service 3 asks for vless, so vless is planned.
  const Case cases[] = {
      {"orvix to a shadowsocks exit",
       T::tolvanOrvix,
       {rule(domain, service, "2")},
       {O::switchesProtocol, T::tolvanOrvix, T::shadowsocks}},
      {"no current protocol never switches",
       std::nullopt,
       {rule(domain, service, "2"), rule(domain, service, "4")},
       {O::keepsProtocol, std::nullopt, T::shadowsocks}},
      {"vless before xray",
       T::vless,
       {rule(domain, service, "3")},
       {O::keepsProtocol, T::vless, T::vless}},
      {"the first differing protocol",
       T::xray,
       {rule(domain, service, "4"), rule(domain, service, "3")},
       {O::switchesProtocol, T::xray, T::vless}},
      {"an exit without an Xray protocol",
       T::xray,
       {rule(domain, service, "4"), rule(domain, service, "1")},
       {O::unavailable, T::xray, std::nullopt}},
      {"no exits: the first service", T::vless, {}, {O::unavailable, T::vless, std::nullopt}},
      {"unknown exits are skipped",
       T::vless,
       {rule(domain, service, "99"), rule(domain, service, "3")},
       {O::keepsProtocol, T::vless, T::vless}},
      {"only unknown exits",
       T::vless,
       {rule(domain, service, "99")},
       {O::unavailable, T::vless, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planSplitTunnelProtocol(c.current, c.rules, "3", services), c.plan) << c.label;
  }
  // Orvix is the current protocol that cannot exclude. Shadowsocks can, and a plan without a
  // current protocol must not claim otherwise.
  const auto plan =
      planSplitTunnelProtocol(T::tolvanOrvix, {rule(domain, service, "2")}, {}, services);
  EXPECT_TRUE(plan.currentCannotExclude());
  EXPECT_FALSE(planSplitTunnelProtocol(T::shadowsocks, {}, {}, {}).currentCannotExclude());
  EXPECT_FALSE(SplitTunnelProtocolPlan{}.currentCannotExclude());
  // The first service's exit is planned first, wherever its rule stands.
  const std::vector<models::ActiveService> firstIsXray{summaryService("4", {"xray"}),
                                                       summaryService("2", {"shadowsocks"})};
  // The rule for service 2 stands first, but service 4 leads the service list. The plan therefore
  // names xray; going by rule order would give shadowsocks.
  EXPECT_EQ(
      planSplitTunnelProtocol(T::vless, {rule(domain, service, "2"), rule(domain, service, "4")},
                              {}, firstIsXray),
      (SplitTunnelProtocolPlan{O::switchesProtocol, T::vless, T::xray}));
}

TEST(SplitTunnelExits, IdsProgramsAndExclusionService) {
  using D = RelayRuleDestinationType;
  const auto app = RelayRuleTargetType::app;
  const auto ip = RelayRuleTargetType::ip;
  const auto domain = RelayRuleTargetType::domain;
  const std::vector<models::ActiveService> services{summaryService("7", {"xray"}),
                                                    summaryService("8", {"vless"})};
  // Only domain and address rules that lead to a service name an exit. The program rule for 5, the
  // empty id and the direct rule for 6 are passed over, and the second 8 is a duplicate. Exit 9
  // stays although no such service is listed.
  const std::vector<RelayRoutingRule> rules{
      rule(domain, D::service, "8"), rule(ip, D::service, "9"),    rule(app, D::service, "5"),
      rule(domain, D::service, ""),  rule(domain, D::direct, "6"), rule(domain, D::service, "8"),
  };
  EXPECT_EQ(splitTunnelExitServiceIds(services, rules), (std::vector<std::string>{"8", "9"}));
  std::vector<RelayRoutingRule> withApps = rules;
  // Program paths are trimmed before they are compared, so the first two are one program, and the
  // blank one is dropped. The relayed program must not be excluded, since it has to stay inside
  // the tunnel.
  withApps.push_back(rule(app, D::direct, {}, "  /usr/bin/firefox "));
  withApps.push_back(rule(app, D::direct, {}, "/usr/bin/firefox"));
  withApps.push_back(rule(app, D::direct, {}, "  "));
  withApps.push_back(rule(app, D::relay, {}, "/usr/bin/curl"));
  EXPECT_EQ(androidExcludedPackages(withApps), std::vector<std::string>{"/usr/bin/firefox"});
  // Once these program rules are added, the first service, 7, joins behind the exits named by
  // rules. With an empty service list there is no first service to add.
  EXPECT_EQ(splitTunnelExitServiceIds(services, withApps),
            (std::vector<std::string>{"8", "9", "7"}));
  EXPECT_EQ(splitTunnelExitServiceIds({}, withApps), (std::vector<std::string>{"8", "9"}));

  // A single service gives none, even when its own id is asked for. With two, the requested one is
  // used, and an unknown or absent id falls back to the first.
  EXPECT_FALSE(orvixExclusionService({services[0]}, "7"));
  EXPECT_EQ(orvixExclusionService(services, "8")->id, "8");
  EXPECT_EQ(orvixExclusionService(services, "99")->id, "7");
  EXPECT_EQ(orvixExclusionService(services, std::nullopt)->id, "7");
}

TEST(SplitTunnelExits, ExitUrlIsTheFirstXrayFamilyText) {
  const auto none = summaryService("1", {"wireguard"});
  EXPECT_FALSE(xrayFamilyExitUrlForService(none));
  EXPECT_EQ(splitTunnelExitProtocol(none), std::nullopt);

  // A full record: the texts go through the proxy checks.
  const std::string link = kX + "\n";
  // The artefact is the link with a line break at its end, encoded as Base64. The expected exit
  // URL is the bare link, so decoding has to be followed by trimming.
  const Json full{
      {"id", "5"},
      {"protocols",
       Json::array({Json{{"name", "vless"},
                         {"artefacts", {{"client_url_txt", models::text::encodeBase64(link)}}}}})}};
  const auto service = *models::ActiveService::fromJson(full);
  // Checked first, so that a link refused by the protocol check shows up here and not as a
  // puzzling empty URL below.
  ASSERT_TRUE(VPNProtocolFactory::isValidConfigForProtocol(T::vless, kX));
  EXPECT_EQ(xrayFamilyExitUrlForService(service), kX);
}

}  // namespace
}  // namespace tolvan::vpn
