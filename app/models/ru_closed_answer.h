// The backend's refusal of a location that cannot be reached from Russia,
// with the alternatives that can.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/localization/country_names.h"
#include "app/models/json_read.h"

namespace tolvan::models {

struct RuClosedAlternative {
  std::string groupId;
  std::string packageId;
  std::optional<std::string> cityId;
  std::string flag;
  std::vector<localization::CatalogName> names;
  std::vector<localization::CatalogName> cityNames;

  // None unless an object whose group_id and package_id are texts.
  static std::optional<RuClosedAlternative> tryParse(const Json& value);
  // "country · city", or the country alone.
  std::string label(const std::string& lang) const;
};

struct RuClosedAnswer {
  std::vector<RuClosedAlternative> alternatives;

  // An answer only for a 409 whose error_code is "location_not_open_from_russia".
  static std::optional<RuClosedAnswer> fromResponse(int statusCode, const Json& body);
  // Flags every order or location-change request carries.
  static std::map<std::string, bool> requestFlags(bool acceptClosed);
};

}  // namespace tolvan::models
