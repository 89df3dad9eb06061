// A named group of programs that share one route destination.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

struct AppRoutePreset {
  std::string id;
  std::string name;
  std::vector<std::string> packages;  // trimmed, non-empty, each once
  std::string destination;            // "direct", "vpn", an exit service id, or empty
  std::map<std::string, std::string> labels;

  // A decimal id of 1 to 18 digits without a leading zero.
  static bool isServiceId(const std::string& text);

  // Throws JsonFormatError when id, name, packages or labels have another type.
  static AppRoutePreset fromJson(const Json& object);
  Json toJson() const;

  bool operator==(const AppRoutePreset&) const = default;
};

}  // namespace tolvan::models
