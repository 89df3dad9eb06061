#pragma once

// What the split-plan and matcher fuzz targets share: the plan written back
// as JSON, and the matcher's answer worked out the slow way.

#include <algorithm>
#include <string>
#include <string_view>

#include "core/protocol/ip_addr.h"
#include "core/protocol/split/matcher.h"

namespace orvix::protocol::fuzzing {

inline Json planJson(const split::Plan& plan) {
  Json rules = Json::array();
  for (const auto& r : plan.rules) {
    rules.push_back(
        {{"networks", r.networks}, {"domains", r.domains}, {"destination", r.destination}});
  }
  return {{"revision", plan.revision},
          {"entry_service_id", plan.entry_service_id},
          {"rules", rules},
          {"others", plan.others}};
}

// The first rule, in plan order, that holds `host`: a network that contains
// the address, or a domain the name equals or ends in (ASCII case folded, one
// trailing dot dropped). The number of rules when none does.
inline size_t scanIndex(const split::Plan& plan, std::string_view host) {
  const auto addr = IPAddr::Parse(host);
  std::string name(host);
  for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (size_t i = 0; i < plan.rules.size(); ++i) {
    const auto& rule = plan.rules[i];
    if (addr) {
      const IPAddr plain = addr->withoutZone().unmap();
      for (const auto& n : rule.networks) {
        auto prefix = split::ParsePrefix(n);
        if (prefix && prefix.value().v6 == plain.is6() &&
            split::Prefix::Of(plain, prefix.value().bits) == prefix.value()) {
          return i;
        }
      }
      continue;
    }
    for (const auto& d : rule.domains) {
      if (name == d || (name.size() > d.size() && name.ends_with(d) &&
                        name[name.size() - d.size() - 1] == '.')) {
        return i;
      }
    }
  }
  return plan.rules.size();
}

}  // namespace orvix::protocol::fuzzing
