/*
 * Builds the place texts for a list of services. serviceLocationLabels runs labelFor on one
 * service after another, so a result depends on just that service and the language. labelFor takes
 * one of two routes: an external service is titled with its address, any other with its localized
 * country name. Raw location and city texts go through cleanLocationName before they are used.
 */
#include "app/models/service_location_label.h"

#include "app/localization/country_names.h"
#include "app/models/vpn_package_model.h"

namespace tolvan::models {

namespace {

std::vector<localization::CatalogName> pairs(const std::vector<LocalizedName>& names) {
  std::vector<localization::CatalogName> out;
  for (const auto& n : names) out.emplace_back(n.lang, n.name);
  return out;
}

// Case-insensitive for ASCII; other letters compare exactly.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return json::toLower(a) == json::toLower(b);
}

ServiceLocationLabel labelFor(const ActiveService& service, const std::string& lang) {
  if (service.isExternal()) {
    const std::string address = json::trim(service.ipv4.value_or(""));
    // A blank address falls back to the cleaned location; city, flag code and label stay empty for
    // external services.
    return {address.empty() ? cleanLocationName(service.location) : address, {}, {}, {}};
  }
  ServiceLocationLabel out;
  const std::string flag = json::toLower(json::trim(service.flag));
  // " DE " gives "de"; a flag of another length, such as "deu", is dropped and the country lookup
  // runs without a code.
  if (flag.size() == 2) out.flagCode = flag;
  auto country = localization::localizedCatalogName(
      pairs(service.countryNames), lang,
      out.flagCode ? std::optional<std::string_view>(*out.flagCode) : std::nullopt);
  std::string label = service.label;
  // The comparison is case-sensitive, so "Shared VPN" stays as it is.
  if (service.vpnTier == "shared" && json::trim(label) == "SHARED VPN") label = "SHARED";
  label = json::trim(label);
  if (!label.empty()) out.label = label;
  // The label set above survives this exit, but no city is looked up.
  if (!country) {
    out.title = cleanLocationName(service.location);
    return out;
  }
  out.title = *country;
  if (auto city = localization::localizedCatalogName(pairs(service.cityNames), lang)) {
    std::string cleaned = cleanLocationName(*city);
    // For the country Singapore, a city "Singapore-2" cleans to "Singapore" and would repeat the
    // title, so it is left out.
    if (!cleaned.empty() && !sameIgnoringCase(cleaned, *country)) out.city = cleaned;
  }
  return out;
}

}  // namespace

std::optional<std::string> ServiceLocationLabel::detail() const {
  if (city && label) return *city + " · " + *label;
  if (city) return city;
  return label;
}

// The catalogue's city names carry the same variant suffix.
std::string cleanLocationName(const std::string& text) {
  return cleanCityName(text);
}

std::vector<ServiceLocationLabel> serviceLocationLabels(const std::vector<ActiveService>& services,
                                                        const std::string& lang) {
  std::vector<ServiceLocationLabel> out;
  out.reserve(services.size());
  for (const auto& service : services) out.push_back(labelFor(service, lang));
  return out;
}

}  // namespace tolvan::models
