// A free city and the display labels of the free location lists: server
// labels such as "ams-01" or "Germany · Frankfurt_2" become
// "Netherlands · Amsterdam 1" and "Germany · Frankfurt".

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

struct FreeVpnCapabilities;

struct FreeVpnLocation {
  long long cityId = 0;
  std::string label;
  std::string countryCode;  // two capital letters, or empty
  bool available = false;

  // None unless "city_id" is a positive integer and "label" a text.
  static std::optional<FreeVpnLocation> fromJson(const Json& value);
  // The valid entries of a list with their display labels; a value that is
  // no list gives none. Without a language the labels' own script decides
  // between Russian and English names.
  static std::vector<FreeVpnLocation> listFromJson(
      const Json& value, const std::optional<std::string>& langCode = std::nullopt);
  static std::vector<FreeVpnLocation> formatLocations(std::vector<FreeVpnLocation> locations,
                                                      const std::optional<std::string>& langCode);

  bool operator==(const FreeVpnLocation&) const = default;
};

// The exit a route starts with: the recommended one when listed, else the
// first exit in the preferred countries, else the first exit. `exits` is
// not empty; an entry id of 0 means a one-city route.
FreeVpnLocation pickDefaultFreeExit(const FreeVpnCapabilities* capabilities, long long entryCityId,
                                    const std::vector<FreeVpnLocation>& exits);

}  // namespace tolvan::models
