/*
 * Converts the preference to and from JSON, and hashes it. Reading starts from a default record,
 * so absent fields keep the member defaults, and the fields left out on writing read back as the
 * values they had.
 */
#include "app/models/ip_family_preference.h"

#include <string>

namespace tolvan::models {

IpFamilyPreference IpFamilyPreference::fromJson(const Json& o) {
  IpFamilyPreference p;
  p.ipv4Enabled = json::strictBool(o, "ipv4_enabled").value_or(p.ipv4Enabled);
  p.ipv6Enabled = json::strictBool(o, "ipv6_enabled").value_or(p.ipv6Enabled);
  p.ipv6Available = json::strictBool(o, "ipv6_available").value_or(p.ipv6Available);
  p.ipv4DisableAvailable = json::strictBool(o, "ipv4_disable_available").value_or(false);
  p.ipv6Active = json::strictBool(o, "ipv6_active");
  p.ipFamilyApplying = json::strictBool(o, "ip_family_applying").value_or(false);
  return p;
}

Json IpFamilyPreference::toJson() const {
  Json out{{"ipv4_enabled", ipv4Enabled},
           {"ipv6_enabled", ipv6Enabled},
           {"ipv6_available", ipv6Available},
           {"ipv4_disable_available", ipv4DisableAvailable}};
  if (ipv6Active) out["ipv6_active"] = *ipv6Active;
  if (ipFamilyApplying) out["ip_family_applying"] = true;
  return out;
}

// Changes just the user's two switches; an empty argument keeps the current value, and the
// server's report is carried over.
IpFamilyPreference IpFamilyPreference::copyWith(std::optional<bool> ipv4,
                                                std::optional<bool> ipv6) const {
  IpFamilyPreference p = *this;
  p.ipv4Enabled = ipv4.value_or(ipv4Enabled);
  p.ipv6Enabled = ipv6.value_or(ipv6Enabled);
  return p;
}

}  // namespace tolvan::models

size_t std::hash<tolvan::models::IpFamilyPreference>::operator()(
    const tolvan::models::IpFamilyPreference& p) const noexcept {
  // Every field compared by == must enter here. Multiplying by 31 makes position count, so IPv4
  // alone and IPv6 alone hash differently; the optional field maps to 0 for unknown, 1 for false
  // and 2 for true.
  size_t h = 17;
  for (size_t v :
       {size_t{p.ipv4Enabled}, size_t{p.ipv6Enabled}, size_t{p.ipv6Available},
        size_t{p.ipv4DisableAvailable}, size_t{p.ipv6Active ? (*p.ipv6Active ? 2u : 1u) : 0u},
        size_t{p.ipFamilyApplying}}) {
    h = h * 31 + v;
  }
  return h;
}
