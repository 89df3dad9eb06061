/*
 * Reads and writes route presets as JSON and flattens a list of them into one map from program to
 * destination. The programs of direct presets are gathered first and the exit map leaves them out,
 * so a direct preset beats an exit preset wherever it stands in the list. Among exit presets the
 * earlier one wins, because entries are added once and not overwritten. The two filters build new
 * maps in the same order, and programKey makes keys that survive a version change in a folder
 * name.
 */
#include "app/models/app_route_preset.h"

#include <algorithm>

namespace tolvan::models {

// At most 18 digits, so an accepted id fits a signed 64-bit integer. "42" passes; "", "0", "042"
// and "4a" do not. The empty test must come first, since front() needs a character.
bool AppRoutePreset::isServiceId(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.front() < '1' || text.front() > '9') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> AppRoutePreset::exitServiceId() const {
  if (isServiceId(destination)) return destination;
  return std::nullopt;
}

AppRoutePreset AppRoutePreset::fromJson(const Json& object) {
  auto textOrEmpty = [&](const char* key) -> std::string {
    const Json* value = json::present(object, key);
    if (value == nullptr) return {};
    if (!value->is_string()) throw JsonFormatError(std::string("app route preset: ") + key);
    return value->get<std::string>();
  };
  AppRoutePreset preset;
  preset.id = textOrEmpty("id");
  preset.name = textOrEmpty("name");
  if (const Json* packages = json::present(object, "packages")) {
    if (!packages->is_array()) throw JsonFormatError("app route preset: packages");
    for (const Json& element : *packages) {
      std::string key = json::trim(json::textOf(element).value_or("null"));
      if (key.empty()) continue;
      // The search keeps the first occurrence and so the order of the list: "b, a, b" is stored as
      // "b, a".
      if (std::find(preset.packages.begin(), preset.packages.end(), key) == preset.packages.end()) {
        preset.packages.push_back(std::move(key));
      }
    }
  }
  // A destination that is not a string or not a known form does not throw, unlike the other
  // fields. It stays empty, and such a preset adds nothing to the route maps.
  if (const Json* destination = json::field(object, "destination");
      destination != nullptr && destination->is_string()) {
    const auto text = destination->get<std::string>();
    if (text == "direct" || text == "vpn" || isServiceId(text)) preset.destination = text;
  }
  if (const Json* labels = json::present(object, "labels")) {
    if (!labels->is_object()) throw JsonFormatError("app route preset: labels");
    for (const auto& [key, value] : labels->items()) {
      preset.labels[key] = json::textOf(value).value_or("null");
    }
  }
  return preset;
}

Json AppRoutePreset::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["packages"] = packages;
  out["destination"] = destination;
  Json labelsJson = Json::object();
  for (const auto& [key, value] : labels) labelsJson[key] = value;
  out["labels"] = std::move(labelsJson);
  return out;
}

namespace {

// Adds the entry unless the key is present already.
void addOnce(AppRouteMap& map, const std::string& key, std::string value) {
  // emplace leaves an existing entry as it is, so the order of the calls decides which value a
  // program gets.
  map.emplace(key, std::move(value));
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::vector<std::string> appRouteExcludedPackages(const std::vector<AppRoutePreset>& presets) {
  std::vector<std::string> out;
  for (const AppRoutePreset& preset : presets) {
    if (preset.destination != "direct") continue;
    for (const std::string& key : preset.packages) {
      if (!contains(out, key)) out.push_back(key);
    }
  }
  return out;
}

AppRouteMap appRouteExits(const std::vector<AppRoutePreset>& presets) {
  // Taken over all presets before the loop, so a direct preset that comes last still takes its
  // programs away from an earlier exit preset.
  const std::vector<std::string> direct = appRouteExcludedPackages(presets);
  AppRouteMap out;
  for (const AppRoutePreset& preset : presets) {
    const auto exit = preset.exitServiceId();
    if (!exit) continue;
    for (const std::string& key : preset.packages) {
      if (!contains(direct, key)) addOnce(out, key, *exit);  // the first preset wins
    }
  }
  return out;
}

AppRouteMap appRouteCoreRoutes(const std::vector<AppRoutePreset>& presets) {
  AppRouteMap out;
  for (const std::string& key : appRouteExcludedPackages(presets)) addOnce(out, key, "direct");
  for (const auto& [key, exit] : appRouteExits(presets)) addOnce(out, key, exit);
  return out;
}

std::vector<std::string> appRouteDestinations(const std::vector<AppRoutePreset>& presets,
                                              const std::string& entryServiceId) {
  std::vector<std::string> out;
  for (const AppRoutePreset& preset : presets) {
    const auto exit = preset.exitServiceId();
    // Looks at the destination alone: an exit is listed even when its preset has no programs or
    // all of them are direct.
    if (exit && *exit != entryServiceId && !contains(out, *exit)) out.push_back(*exit);
  }
  return out;
}

AppRouteMap appRoutesToKnownExits(const AppRouteMap& routes,
                                  const std::optional<std::set<std::string>>& known) {
  // No set and an empty set differ: without a set nothing is filtered, while an empty one drops
  // each entry that holds a service id. "direct" is not an id and stays in both cases.
  if (!known) return routes;
  AppRouteMap out;
  for (const auto& [key, value] : routes) {
    if (!AppRoutePreset::isServiceId(value) || known->count(value)) addOnce(out, key, value);
  }
  return out;
}

AppRouteMap appRoutesForPlatform(const AppRouteMap& routes,
                                 const std::function<void(size_t)>& onDropped) {
  AppRouteMap out;
  for (const auto& [key, value] : routes) {
    if (appRouteKeyFits(key)) addOnce(out, key, value);
  }
  // The keys of the input are unique, so the difference in size is exactly the number of keys that
  // did not fit.
  const size_t dropped = routes.size() - out.size();
  if (dropped > 0 && onDropped) onDropped(dropped);
  return out;
}

bool appRouteKeyFits(const std::string& key) {
  if (key.empty() || key.size() > 1024) return false;
  // The explicit length 4 is needed: the set holds a NUL, and without the length the string would
  // end before it and the backslash would be lost.
  if (key.find_first_of(std::string(",\n\0\\", 4)) != std::string::npos) return false;
  return key.front() == '/';
}

namespace {

// A version folder: an optional "app-", then two to four dot-separated numbers.
bool isVersionFolder(std::string_view part) {
  // "1.2.3" counts three numbers and passes. "7" has too few, "1.2." ends without a number after
  // the dot, and "app-" alone has no digits, so these fail.
  if (part.rfind("app-", 0) == 0) part.remove_prefix(4);
  int numbers = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < part.size() && part[i] >= '0' && part[i] <= '9') ++i;
    if (i == start) return false;
    ++numbers;
    if (i == part.size()) return numbers >= 2 && numbers <= 4;
    if (part[i++] != '.') return false;
  }
}

}  // namespace

std::string programKey(const std::string& path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (slash == std::string::npos) {
      out += part;  // the file name is never replaced
      break;
    }
    if (isVersionFolder(part)) part = part.rfind("app-", 0) == 0 ? "app-*" : "*";
    out += part + "/";
    start = slash + 1;
  }
  return out;
}

}  // namespace tolvan::models
