// The DNS names a free route sends outside the tunnel for one home country.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

struct FreeDomesticPolicy {
  std::string version;
  std::string countryCode;  // two capital letters; "ZZ" marks the default profile
  std::vector<std::string> directDomains;

  static constexpr size_t kMaxDomains = 2000;

  // None unless every rule holds; one bad domain rejects the whole policy.
  static std::optional<FreeDomesticPolicy> fromJson(const Json& value);
  Json toJson() const;

  bool operator==(const FreeDomesticPolicy&) const = default;
};

}  // namespace tolvan::models
