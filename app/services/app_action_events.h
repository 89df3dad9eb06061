#pragma once

// App action events: named product events with flat properties, handed to
// the analytics recorder. Empty properties are dropped; failures never reach
// the caller. Until the analytics pipeline installs its recorder, events are
// kept in memory (`recent()`).

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolvan::services {

struct AppActionEvent {
  std::string name;
  nlohmann::ordered_json properties;
};

class AppActionEvents {
 public:
  using Recorder = std::function<void(const AppActionEvent&)>;

  static void send(const std::string& name, nlohmann::ordered_json properties);
  // "split_rule_changed" {action, editor "split", service_id, preset_id,
  // destination, count}; absent values are left out.
  struct SplitRuleArgs {
    std::optional<std::string> serviceId;
    std::optional<std::string> presetId;
    std::optional<std::string> destination;
    std::optional<int> count;
  };
  static void splitRule(const std::string& action, SplitRuleArgs args = {});

  static bool& enabled();
  static Recorder& recorder();
  static const std::deque<AppActionEvent>& recent();
  static void clearForTesting();
};

}  // namespace tolvan::services
