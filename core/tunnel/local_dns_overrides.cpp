/*
 * Turns the grant's local_dns rules into checked lists of domains and resolvers, and answers the
 * queries that fall under them. configuredLocalRouter takes the rules out of the grant, parses
 * them to refuse a bad start, and passes their text on in a wrapper, from which the router's
 * constructor parses it again. At query time explicitServers picks the rule and explicitAnswer
 * asks its resolvers. One bad rule fails the whole set, so a partial list is never used.
 */
#include "core/tunnel/local_dns_overrides.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/tunnel/dns_wire.h"

namespace orvix::tunnel {
namespace {

namespace ns = tolvan::netstack;
using json = nlohmann::json;

Error ruleError(const char* text) {
  return Error::New(text);
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

// The member of `object` whose name matches `name` in any letter case.
const json* member(const json& object, std::string_view name) {
  // Callers pass a lower-case name. Keys come in sorted order, so with both "Domain" and "domain"
  // present the capitalised one wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (lowerASCII(it.key()) == name) {
      return &it.value();
    }
  }
  return nullptr;
}

// 1 to 63 of [a-z0-9-], neither starting nor ending with '-'; one pass,
// since the label comes from the grant.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// A dotted-decimal IPv4 address; no IPv6 text, mapped or not.
bool privateIPv4Text(const std::string& text) {
  if (text.find(':') != std::string::npos) {
    return false;
  }
  auto parsed = ns::Address::parse(text);
  return parsed && parsed->isV4() && isLocalAddress(*parsed);
}

}  // namespace

Result<std::vector<localDNSRule>> parseLocalDNSOverrides(std::string_view text) {
  using R = Result<std::vector<localDNSRule>>;
  std::vector<localDNSRule> rules;
  if (text.empty()) {
    return rules;
  }
  if (text.size() > kMaxLocalDNSRulesText) {
    return R::Fail(ruleError("invalid local DNS rules"));
  }
  // With exceptions off, bad JSON gives a discarded value, which fails the array test below; a
  // plain null means no rules.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_null() && !doc.is_discarded()) {
    return rules;
  }
  if (!doc.is_array() || doc.size() > kMaxLocalDNSRules) {
    return R::Fail(ruleError("invalid local DNS rules"));
  }
  for (const auto& item : doc) {
    if (!item.is_object()) {
      return R::Fail(ruleError("invalid local DNS rules"));
    }
    localDNSRule rule;
    // A missing or null domain leaves the string empty, and the dot test below refuses it.
    if (const json* domain = member(item, "domain"); domain && !domain->is_null()) {
      if (!domain->is_string()) return R::Fail(ruleError("invalid local DNS rules"));
      rule.Domain = domain->get<std::string>();
    }
    if (const json* resolvers = member(item, "resolvers"); resolvers && !resolvers->is_null()) {
      if (!resolvers->is_array()) return R::Fail(ruleError("invalid local DNS rules"));
      for (const auto& r : *resolvers) {
        if (!r.is_string()) return R::Fail(ruleError("invalid local DNS rules"));
        rule.Resolvers.push_back(r.get<std::string>());
      }
    }
    rule.Domain = normalizeName(rule.Domain);
    const bool duplicate = std::any_of(
        rules.begin(), rules.end(), [&](const localDNSRule& r) { return r.Domain == rule.Domain; });
    if (rule.Domain.find('.') == std::string::npos || rule.Domain.size() > 253 || duplicate) {
      return R::Fail(ruleError("invalid local DNS domain"));
    }
    if (ns::Address::parse(rule.Domain)) {
      return R::Fail(ruleError("IP is not a DNS domain"));
    }
    std::string_view rest = rule.Domain;
    while (true) {
      const auto dot = rest.find('.');
      // "a..example" yields an empty label and fails here.
      if (!validLabel(rest.substr(0, dot))) {
        return R::Fail(ruleError("invalid local DNS label"));
      }
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (rule.Resolvers.empty() || rule.Resolvers.size() > 3) {
      return R::Fail(ruleError("invalid local DNS resolvers"));
    }
    for (const auto& resolver : rule.Resolvers) {
      if (!privateIPv4Text(resolver)) {
        return R::Fail(ruleError("local DNS requires private IPv4 resolvers"));
      }
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool splitCompanyDevice(std::string_view deviceID) {
  if (deviceID.size() != 32) {
    return false;
  }
  std::string head(deviceID.substr(0, 8));
  return lowerASCII(head) == "c0b0c0b0";
}

std::optional<std::vector<std::string>> localNetRouter::explicitServers(
    std::string_view host) const {
  const std::string name = normalizeName(host);
  const localDNSRule* best = nullptr;
  for (const auto& rule : overrides_) {
    // The character before the suffix must be a dot. For the rule "corp.example" (12 characters),
    // "vpn.corp.example" has a dot at index 16 - 12 - 1 = 3 and matches, while "mycorp.example"
    // has "y" at index 1 and does not.
    const bool match =
        name == rule.Domain || (name.size() > rule.Domain.size() && name.ends_with(rule.Domain) &&
                                name[name.size() - rule.Domain.size() - 1] == '.');
    // The longest domain wins whatever the order of the rules; two matches of equal length would
    // be the same domain, which the parser refuses.
    if (match && (best == nullptr || rule.Domain.size() > best->Domain.size())) {
      best = &rule;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> servers;
  for (const auto& resolver : best->Resolvers) {
    auto parsed = ns::Address::parse(resolver);
    servers.push_back(parsed ? joinHostPort(*parsed, "53") : resolver + ":53");
  }
  return servers;
}

std::optional<std::vector<std::uint8_t>> localNetRouter::explicitAnswer(
    const Context& ctx, std::span<const std::uint8_t> query) {
  const auto name = dnsQueryName(query);
  if (!name) {
    return std::nullopt;
  }
  const auto servers = explicitServers(*name);
  if (!servers) {
    return std::nullopt;
  }
  // With the network down no resolver is asked, and the SERVFAIL below comes at once.
  if (networkUp()) {
    if (auto reply = resolveServers(ctx, query, *servers)) {
      return reply;
    }
  }
  return localServfail(query);
}

Result<localNetRouterPtr> configuredLocalRouter(SocketProtector* source,
                                                std::shared_ptr<Dialer> physical,
                                                std::string_view grant,
                                                const protocol::Profile& profile) {
  using R = Result<localNetRouterPtr>;
  auto* local = dynamic_cast<LocalNetwork*>(source);
  if (local == nullptr || profile.profile_type == "free" || splitCompanyDevice(profile.device_id)) {
    return localNetRouterPtr();
  }
  std::string rules;
  json doc = json::parse(grant, nullptr, false);
  if (doc.is_object()) {
    if (auto it = doc.find("local_dns"); it != doc.end()) {
      // The size limit thus applies to the re-serialised text. The parse here is for its error
      // alone, since the router's constructor drops one silently.
      rules = it->dump();
      if (auto parsed = parseLocalDNSOverrides(rules); !parsed) {
        return R::Fail(parsed.error());
      }
    }
  }
  // The wrapper lives as long as the router: it is owned beside it.
  struct owned : localNetRouter {
    // The base is built first, from the pointer the parameter still owns; moving the owner into
    // net_ leaves that pointer valid.
    owned(std::unique_ptr<configuredLocalNetwork> net, std::shared_ptr<Dialer> physical)
        : localNetRouter(net.get(), std::move(physical)), net_(std::move(net)) {}
    std::unique_ptr<configuredLocalNetwork> net_;
  };
  // The wrapper keeps a plain pointer to the host's source, which must outlive the router.
  auto net = std::make_unique<configuredLocalNetwork>(local, std::move(rules));
  return localNetRouterPtr(std::make_shared<owned>(std::move(net), std::move(physical)));
}

}  // namespace orvix::tunnel
