#pragma once

// Reading the company API's maps: members that may be absent or of any
// shape, and ids compared as text whatever their JSON type.

#include <QString>
#include <nlohmann/json.hpp>

namespace tolvan::app::company {

inline const nlohmann::json* field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value as text: a string as it is, anything else as its JSON; empty for none or null.
inline QString text(const nlohmann::json* value) {
  if (!value || value->is_null()) return {};
  return QString::fromStdString(value->is_string() ? value->get<std::string>() : value->dump());
}

inline QString textAt(const nlohmann::json& object, const char* key) {
  return text(field(object, key));
}

// The item's `data` map, or an empty one.
inline const nlohmann::json& dataOf(const nlohmann::json& item) {
  static const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json* data = field(item, "data");
  return data && data->is_object() ? *data : none;
}

}  // namespace tolvan::app::company
