/*
 * Reads and writes the list of names that bypass the tunnel for one country. Reading is all or
 * nothing: the version, the country code and each name must pass, and the first failure ends it
 * with none. Names are checked as they come, not lower-cased or trimmed, so "Example.com" rejects
 * the policy.
 */
#include "app/models/free_domestic_policy.h"

#include <algorithm>
#include <unordered_set>

namespace tolvan::models {

namespace {

bool isLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Lower-case DNS name of at least two labels whose top label is alphabetic
// (2-63 letters) or an xn-- label.
bool isDomain(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::vector<std::string_view> labels;
  std::string_view rest = name;
  // "a.example.com" gives "a", "example" and "com". A trailing dot leaves an empty last label,
  // which the top-label checks refuse.
  while (true) {
    const size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2) return false;
  // Stops before the last label, which has stricter rules of its own below.
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    const std::string_view label = labels[i];
    if (label.empty() || label.size() > 63) return false;
    if (!isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return isLowerAlnum(c) || c == '-'; })) {
      return false;
    }
  }
  const std::string_view top = labels.back();
  if (top.size() >= 2 && top.size() <= 63 &&
      std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return true;
  }
  // More than four characters means that something must follow the "xn--" prefix.
  if (top.size() > 4 && top.size() <= 63 && top.substr(0, 4) == "xn--") {
    return std::all_of(top.begin() + 4, top.end(),
                       [](char c) { return isLowerAlnum(c) || c == '-'; });
  }
  return false;
}

}  // namespace

std::optional<FreeDomesticPolicy> FreeDomesticPolicy::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FreeDomesticPolicy policy;
  auto version = json::strictText(value, "version");
  if (!version || version->empty()) return std::nullopt;
  policy.version = *version;
  auto code = json::strictText(value, "country_code");
  if (!code || code->size() != 2 ||
      !std::all_of(code->begin(), code->end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::nullopt;
  }
  policy.countryCode = *code;
  const Json* domains = json::field(value, "direct_domains");
  // The limit applies to the list as sent, before repeats are removed.
  if (domains == nullptr || !domains->is_array() || domains->size() > kMaxDomains) {
    return std::nullopt;
  }
  std::unordered_set<std::string> seen;
  for (const Json& element : *domains) {
    if (!element.is_string()) return std::nullopt;
    auto name = element.get<std::string>();
    if (!isDomain(name)) return std::nullopt;
    // A repeated name is skipped, and the first one keeps its place. The set takes its own copy,
    // so the name can still be moved into the list.
    if (seen.insert(name).second) policy.directDomains.push_back(std::move(name));
  }
  return policy;
}

Json FreeDomesticPolicy::toJson() const {
  Json out = Json::object();
  out["version"] = version;
  out["country_code"] = countryCode;
  out["direct_domains"] = directDomains;
  return out;
}

}  // namespace tolvan::models
