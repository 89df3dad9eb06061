#include "app/models/app_route_preset.h"

#include <algorithm>

namespace tolvan::models {

bool AppRoutePreset::isServiceId(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.front() < '1' || text.front() > '9') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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
      if (std::find(preset.packages.begin(), preset.packages.end(), key) == preset.packages.end()) {
        preset.packages.push_back(std::move(key));
      }
    }
  }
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

}  // namespace tolvan::models
