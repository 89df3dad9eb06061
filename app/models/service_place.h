// Place titles for records that carry only loose texts (a location name, a
// flag, a country name, a slug), backed by city names learned from the
// package catalogue.

#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/localization/country_names.h"
#include "app/models/vpn_package_model.h"

namespace tolvan::models {

struct ServicePlace {
  std::string primary;
  std::optional<std::string> secondary;
  std::optional<std::string> countryCode;  // lower-case

  static ServicePlace resolve(const std::string& lang, const std::string& locationName,
                              const std::string& country = {}, const std::string& flag = {},
                              const std::string& location = {});
  std::string title() const { return secondary ? primary + " · " + *secondary : primary; }
};

// City names in every language, learned once from the package list. The
// load itself (signed-in check and package request) is the API client's; it
// hands the countries to learn() and bumps revision.
class ServicePlaceCatalog {
 public:
  static std::optional<std::string> cityName(const std::string& name, const std::string& lang,
                                             const std::string& slug);
  // Stores the cities of `countries`; returns the new revision.
  static int learn(const std::vector<VpnCountry>& countries);
  static int revision() { return revision_; }
  static void resetForTest();

 private:
  using Pairs = std::vector<localization::CatalogName>;
  static inline std::map<std::string, Pairs> bySlug_;
  static inline std::map<std::string, Pairs> byEnglish_;
  static inline int revision_ = 0;
};

}  // namespace tolvan::models
