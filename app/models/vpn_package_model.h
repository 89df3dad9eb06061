// The package catalogue: countries with their packages, and the cities the
// client derives by grouping a country's offered packages.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/localization/country_names.h"
#include "app/models/json_read.h"
#include "app/models/pricing.h"

namespace tolvan::models {

struct VpnNameModel {
  std::string lang;
  std::string name;

  // Throws JsonFormatError when lang or name is not text.
  static VpnNameModel fromJson(const Json& object);
  Json toJson() const;
  bool operator==(const VpnNameModel&) const = default;
};

// Trims and drops one trailing variant suffix such as "-2" or " 12".
std::string cleanCityName(const std::string& text);

struct VpnPackage {
  std::string id;
  std::vector<VpnNameModel> names;
  std::vector<Pricing> pricing;
  std::optional<std::string> location;
  std::optional<std::string> rawCityId;
  std::vector<VpnNameModel> cityNames;
  std::int64_t ready = 0;
  std::int64_t queue = 0;
  bool ruWarning = false;
  std::optional<std::string> ruReach;
  std::optional<std::string> probeUrl;

  static VpnPackage fromJson(const Json& object);
  Json toJson() const;

  std::string cityId() const;
  std::vector<VpnNameModel> displayCityNames() const;
  bool worksFromRussia() const { return ruReach == "ok"; }
  // Has prices and a location that is not the empty text.
  bool isOffered() const { return !pricing.empty() && location != ""; }

  bool operator==(const VpnPackage&) const = default;
};

struct VpnCity {
  std::string cityId;
  std::vector<VpnNameModel> names;
  std::vector<VpnPackage> packages;
  std::optional<std::string> defaultPackageId;

  std::optional<VpnPackage> defaultPackage() const;
  std::string displayName(const std::string& lang) const;
};

struct VpnCountry {
  std::string id;
  std::string flag;
  std::string mobilePriceGroup;
  std::optional<std::string> defaultPackageId;
  std::vector<VpnNameModel> names;
  std::vector<VpnPackage> packages;
  bool recommended = false;
  bool ruWarning = false;
  std::optional<std::string> ruReach;
  bool clientCountry = false;

  // None when a fixed-type key has another type.
  static std::optional<VpnCountry> fromJson(const Json& value);
  Json toJson() const;

  std::vector<VpnCity> cities() const;
  bool hasCityChoice() const { return cities().size() > 1; }
  std::optional<VpnPackage> defaultPackage() const;
  std::optional<VpnCity> defaultCity() const;
  bool isRussia() const;
  bool worksFromRussia() const;
  bool cityWorksFromRussia(const std::optional<VpnPackage>& package) const;
  // The catalogue name for `lang`, else the translation of "no_name".
  std::string displayName(const std::string& lang) const;
};

std::vector<localization::CatalogName> catalogNames(const std::vector<VpnNameModel>& names);

}  // namespace tolvan::models
