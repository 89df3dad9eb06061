#pragma once

// App action events: named product events with flat properties, handed to
// the analytics recorder. Empty properties are dropped; failures never reach
// the caller. Without `anywhere` an event is kept only while signed in.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/async/task.h"

namespace tolvan::services {

class AppActionEvents {
 public:
  // Starts `record` and returns at once.
  static void send(const std::string& name,
                   nlohmann::ordered_json properties = nlohmann::ordered_json::object(),
                   bool anywhere = false);
  static async::Task<> record(std::string name, nlohmann::ordered_json properties,
                              bool anywhere = false);
  static void screen(const std::string& screen);
  static void setting(const std::string& setting, nlohmann::ordered_json value,
                      std::optional<std::string> option = std::nullopt,
                      std::optional<std::string> serviceId = std::nullopt);
  // "split_rule_changed" {action, editor "split", service_id, target_type,
  // destination, preset_id, count}; absent values are left out.
  struct SplitRuleArgs {
    std::optional<std::string> serviceId;
    std::optional<std::string> presetId;
    std::optional<std::string> destination;
    std::optional<int> count;
    std::optional<std::string> targetType;
  };
  static void splitRule(const std::string& action, SplitRuleArgs args = {});

  static bool& enabled();
};

}  // namespace tolvan::services
