#pragma once

// Ports through which a higher layer joins the app's general analytics: the
// properties it adds to some events (ahead of the event's own) and an
// observer of every client-diagnostics event with its final properties.
// The trial fills them at start-up; unset, they add and see nothing.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace tolvan::services {

struct AnalyticsExtras {
  using Json = nlohmann::ordered_json;
  static inline std::function<Json(const std::string& name)> propsFor;
  static inline std::function<void(const std::string& name, const Json& props)> observe;

  // `own` over the port's properties for `name`.
  static Json withExtras(const std::string& name, Json own) {
    if (!propsFor) return own;
    Json merged = propsFor(name);
    if (!merged.is_object()) merged = Json::object();
    if (own.is_object())
      for (auto it = own.begin(); it != own.end(); ++it) merged[it.key()] = it.value();
    return merged;
  }
};

}  // namespace tolvan::services
