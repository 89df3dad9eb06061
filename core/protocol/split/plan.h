#pragma once

// The split-routing plan a profile may carry: ordered rules of IP networks
// and domains, each with a destination, and a destination for the rest.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/error.h"
#include "core/protocol/strict_json.h"

namespace orvix::protocol::split {

struct Route {
  std::vector<std::string> networks;
  std::vector<std::string> domains;
  std::string destination;

  friend bool operator==(const Route&, const Route&) = default;
};

struct Plan {
  int64_t revision = 0;
  std::string entry_service_id;
  std::vector<Route> rules;
  std::string others;

  friend bool operator==(const Plan&, const Plan&) = default;
};

Error decodeValue(const Json& j, Route& out);
Error decodeValue(const Json& j, Plan& out);

// The ordinary (not strict) reading of a plan: repeated keys and any numbers
// are allowed, unknown keys ignored.
Result<Plan> DecodePlan(std::string_view text);

}  // namespace orvix::protocol::split
