#pragma once

// App action events: named product events with flat properties, handed to
// the analytics recorder. Empty properties are dropped; failures never reach
// the caller. Until the analytics pipeline installs its recorder, events are
// kept in memory (`recent()`).

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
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

  static bool& enabled();
  static Recorder& recorder();
  static const std::deque<AppActionEvent>& recent();
  static void clearForTesting();
};

}  // namespace tolvan::services
