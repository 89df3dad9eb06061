// A named group of programs that share one route destination.

#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/ordered_map.hpp>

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
  // The destination when it is an exit service id.
  std::optional<std::string> exitServiceId() const;

  // Throws JsonFormatError when id, name, packages or labels have another type.
  static AppRoutePreset fromJson(const Json& object);
  Json toJson() const;

  bool operator==(const AppRoutePreset&) const = default;
};

// Program key → "direct" or an exit service id, in insertion order; what the
// tunnel core applies per program.
using AppRouteMap = nlohmann::ordered_map<std::string, std::string>;

// Every program of the "direct" presets, each once, in preset order.
std::vector<std::string> appRouteExcludedPackages(const std::vector<AppRoutePreset>& presets);
// Program → exit of the first exit preset naming it; direct programs never get one.
AppRouteMap appRouteExits(const std::vector<AppRoutePreset>& presets);
// The direct programs first, then the exits.
AppRouteMap appRouteCoreRoutes(const std::vector<AppRoutePreset>& presets);
// The exits the presets use, each once in preset order, without the entry service.
std::vector<std::string> appRouteDestinations(const std::vector<AppRoutePreset>& presets,
                                              const std::string& entryServiceId);
// Without `known`, the map as it is; else without the exits that are not known.
AppRouteMap appRoutesToKnownExits(const AppRouteMap& routes,
                                  const std::optional<std::set<std::string>>& known);
// Only the keys of this platform; `onDropped` hears how many others there were.
AppRouteMap appRoutesForPlatform(const AppRouteMap& routes,
                                 const std::function<void(size_t)>& onDropped);

// Program keys on this platform are absolute paths ("/usr/lib/firefox/firefox"),
// as the window's program lists programs. The Windows client's keys (a lower-cased path
// with backslashes) name no program here, so they do not fit.
bool appRouteKeyFits(const std::string& key);
// The key of a program path: every folder name that looks like a version
// ("1.2.3", "app-1.0.9015") becomes "*" or "app-*", so that an update keeps
// the program's route. Case is kept: paths here are case-sensitive.
std::string programKey(const std::string& path);

}  // namespace tolvan::models
