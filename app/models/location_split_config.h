// The location split configuration of the account, as the split-tunnelling
// API reads and writes it: the entry service, traffic presets, one rule per
// preset in use, where the rest goes, and the app route presets kept with it.
//
// Reading is strict where the server is trusted (a wrongly typed field
// throws JsonFormatError) and lenient for the app's own additions.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/app_route_preset.h"
#include "app/models/json_read.h"

namespace tolvan::models {

struct TrafficPreset {
  std::string id;
  std::string name;
  std::map<std::string, std::string> names;  // language code → name; not written back
  std::vector<std::string> networks;
  std::vector<std::string> domains;
  std::int64_t networkCount = 0;  // not written back

  static TrafficPreset fromJson(const Json& object);
  Json toJson() const;
  // `names` for the language, else `name`.
  std::string localizedName(const std::string& language) const;

  bool operator==(const TrafficPreset&) const = default;
};

struct TrafficRule {
  std::string presetId;
  std::string destination;  // "direct", "block" or a service id

  static TrafficRule fromJson(const Json& object);
  Json toJson() const;

  bool operator==(const TrafficRule&) const = default;
};

struct LocationSplitConfig {
  std::int64_t revision = 0;
  std::string entryServiceId;
  std::string others = "direct";  // "direct" or a service id
  std::vector<TrafficPreset> presets;
  std::vector<TrafficRule> rules;
  std::optional<std::vector<std::string>> appDestinations;  // none: the server sent none
  std::optional<std::vector<AppRoutePreset>> appPresets;

  static LocationSplitConfig fromJson(const Json& object);
  Json toJson() const;

  bool operator==(const LocationSplitConfig&) const = default;
};

}  // namespace tolvan::models
