#include "app/models/location_split_config.h"

namespace tolvan::models {

namespace {

[[noreturn]] void typeError(const std::string& what) {
  throw JsonFormatError("location split: " + what);
}

const Json& objectOf(const Json& value, const std::string& what) {
  if (!value.is_object()) typeError(what + " is not an object");
  return value;
}

std::string requiredText(const Json& object, const char* key) {
  const Json* value = json::field(object, key);
  if (value == nullptr || !value->is_string()) typeError(std::string(key) + " is not text");
  return value->get<std::string>();
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
  const Json* value = json::present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) typeError(std::string(key) + " is not text");
  return value->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* key) {
  const Json* value = json::present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number_integer()) typeError(std::string(key) + " is not an integer");
  return value->get<std::int64_t>();
}

// A list of text, or absent.
std::vector<std::string> textList(const Json& object, const char* key) {
  std::vector<std::string> out;
  const Json* value = json::present(object, key);
  if (value == nullptr) return out;
  if (!value->is_array()) typeError(std::string(key) + " is not a list");
  for (const Json& element : *value) {
    if (!element.is_string()) typeError(std::string(key) + " holds no text");
    out.push_back(element.get<std::string>());
  }
  return out;
}

template <class Record>
std::vector<Record> splitRecords(const Json& object, const char* key) {
  std::vector<Record> out;
  const Json* value = json::present(object, key);
  if (value == nullptr) return out;
  if (!value->is_array()) typeError(std::string(key) + " is not a list");
  for (const Json& element : *value) {
    out.push_back(Record::fromJson(objectOf(element, std::string(key) + " element")));
  }
  return out;
}

}  // namespace

TrafficPreset TrafficPreset::fromJson(const Json& object) {
  TrafficPreset preset;
  preset.id = requiredText(object, "id");
  preset.name = requiredText(object, "name");
  if (const Json* names = json::present(object, "names")) {
    for (const auto& [language, name] : objectOf(*names, "names").items()) {
      if (!name.is_string()) typeError("names holds no text");
      preset.names[language] = name.get<std::string>();
    }
  }
  preset.networks = textList(object, "networks");
  preset.domains = textList(object, "domains");
  preset.networkCount = optionalInteger(object, "network_count").value_or(0);
  return preset;
}

Json TrafficPreset::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["networks"] = networks;
  out["domains"] = domains;
  return out;
}

std::string TrafficPreset::localizedName(const std::string& language) const {
  auto it = names.find(language);
  return it == names.end() ? name : it->second;
}

TrafficRule TrafficRule::fromJson(const Json& object) {
  return {requiredText(object, "preset_id"), requiredText(object, "destination")};
}

Json TrafficRule::toJson() const {
  Json out = Json::object();
  out["preset_id"] = presetId;
  out["destination"] = destination;
  return out;
}

LocationSplitConfig LocationSplitConfig::fromJson(const Json& object) {
  objectOf(object, "configuration");
  LocationSplitConfig config;
  config.revision = optionalInteger(object, "revision").value_or(0);
  config.entryServiceId = optionalText(object, "entry_service_id").value_or("");
  config.others = optionalText(object, "others").value_or("direct");
  config.presets = splitRecords<TrafficPreset>(object, "presets");
  config.rules = splitRecords<TrafficRule>(object, "rules");
  // The app's own additions: present as null reads as an empty list.
  if (const Json* destinations = json::field(object, "app_destinations")) {
    if (!destinations->is_null() && !destinations->is_array()) {
      typeError("app_destinations is not a list");
    }
    std::vector<std::string> ids;
    if (destinations->is_array()) {
      for (const Json& element : *destinations)
        ids.push_back(json::textOf(element).value_or("null"));
    }
    config.appDestinations = std::move(ids);
  }
  if (const Json* presets = json::field(object, "app_presets")) {
    if (!presets->is_null() && !presets->is_array()) typeError("app_presets is not a list");
    std::vector<AppRoutePreset> list;
    if (presets->is_array()) {
      for (const Json& element : *presets) {
        if (element.is_object()) list.push_back(AppRoutePreset::fromJson(element));
      }
    }
    config.appPresets = std::move(list);
  }
  return config;
}

Json LocationSplitConfig::toJson() const {
  Json out = Json::object();
  out["revision"] = revision;
  out["entry_service_id"] = entryServiceId;
  out["others"] = others;
  out["presets"] = Json::array();
  for (const TrafficPreset& preset : presets) out["presets"].push_back(preset.toJson());
  out["rules"] = Json::array();
  for (const TrafficRule& rule : rules) out["rules"].push_back(rule.toJson());
  if (appDestinations) out["app_destinations"] = *appDestinations;
  if (appPresets) {
    out["app_presets"] = Json::array();
    for (const AppRoutePreset& preset : *appPresets) out["app_presets"].push_back(preset.toJson());
  }
  return out;
}

}  // namespace tolvan::models
