// Which IP families a service carries: the user's choice, what the service
// offers, and the server's report of what is in force.

#pragma once

#include <functional>
#include <optional>

#include "app/models/json_read.h"

namespace tolvan::models {

struct IpFamilyPreference {
  bool ipv4Enabled = true;
  bool ipv6Enabled = false;
  bool ipv6Available = false;
  bool ipv4DisableAvailable = false;
  std::optional<bool> ipv6Active;  // unknown when absent
  bool ipFamilyApplying = false;

  // Each member a truth value or null (null or absent: the default); throws
  // JsonFormatError for any other type.
  static IpFamilyPreference fromJson(const Json& object);
  // The four choices always; "ipv6_active" when known; "ip_family_applying"
  // only when true.
  Json toJson() const;
  IpFamilyPreference copyWith(std::optional<bool> ipv4Enabled,
                              std::optional<bool> ipv6Enabled) const;

  bool operator==(const IpFamilyPreference&) const = default;
};

}  // namespace tolvan::models

template <>
struct std::hash<tolvan::models::IpFamilyPreference> {
  size_t operator()(const tolvan::models::IpFamilyPreference& p) const noexcept;
};
