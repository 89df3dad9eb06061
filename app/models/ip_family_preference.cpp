#include "app/models/ip_family_preference.h"

#include <string>

namespace tolvan::models {

namespace {

std::optional<bool> strictFlag(const Json& object, const char* key) {
  const Json* value = json::field(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) throw JsonFormatError(std::string(key) + " is not a truth value");
  return value->get<bool>();
}

}  // namespace

IpFamilyPreference IpFamilyPreference::fromJson(const Json& o) {
  IpFamilyPreference p;
  p.ipv4Enabled = strictFlag(o, "ipv4_enabled").value_or(p.ipv4Enabled);
  p.ipv6Enabled = strictFlag(o, "ipv6_enabled").value_or(p.ipv6Enabled);
  p.ipv6Available = strictFlag(o, "ipv6_available").value_or(p.ipv6Available);
  p.ipv4DisableAvailable = strictFlag(o, "ipv4_disable_available").value_or(false);
  p.ipv6Active = strictFlag(o, "ipv6_active");
  p.ipFamilyApplying = strictFlag(o, "ip_family_applying").value_or(false);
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
  size_t h = 17;
  for (size_t v :
       {size_t{p.ipv4Enabled}, size_t{p.ipv6Enabled}, size_t{p.ipv6Available},
        size_t{p.ipv4DisableAvailable}, size_t{p.ipv6Active ? (*p.ipv6Active ? 2u : 1u) : 0u},
        size_t{p.ipFamilyApplying}}) {
    h = h * 31 + v;
  }
  return h;
}
