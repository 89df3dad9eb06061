#pragma once

// Keeps the `code` and `where` of "app_error" events inside fixed
// vocabularies before they are stored or sent.

#include <nlohmann/json.hpp>
#include <string>

namespace tolvan::services {

class AppErrorMetadata {
 public:
  static nlohmann::ordered_json forEvent(const std::string& event, const nlohmann::ordered_json& props);
  static std::string code(const nlohmann::ordered_json& value);
};

}  // namespace tolvan::services
