#include "app/services/app_action_events.h"

namespace tolvan::services {

namespace {
constexpr size_t kKept = 200;

std::deque<AppActionEvent>& kept() {
  static std::deque<AppActionEvent> events;
  return events;
}
}  // namespace

bool& AppActionEvents::enabled() {
  static bool on = true;
  return on;
}

AppActionEvents::Recorder& AppActionEvents::recorder() {
  static Recorder r = [](const AppActionEvent& event) {
    kept().push_back(event);
    while (kept().size() > kKept) kept().pop_front();
  };
  return r;
}

void AppActionEvents::send(const std::string& name, nlohmann::ordered_json properties) {
  try {
    AppActionEvent event{name, nlohmann::ordered_json::object()};
    if (properties.is_object()) {
      for (auto& [key, value] : properties.items()) {
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
          continue;
        event.properties[key] = value;
      }
    }
    if (enabled() && recorder()) recorder()(event);
  } catch (...) {
    // An analytics failure never reaches the UI.
  }
}

void AppActionEvents::splitRule(const std::string& action, SplitRuleArgs args) {
  nlohmann::ordered_json props{{"action", action}, {"editor", "split"}};
  if (args.serviceId) props["service_id"] = *args.serviceId;
  if (args.presetId) props["preset_id"] = *args.presetId;
  if (args.destination) props["destination"] = *args.destination;
  if (args.count) props["count"] = *args.count;
  send("split_rule_changed", std::move(props));
}

const std::deque<AppActionEvent>& AppActionEvents::recent() {
  return kept();
}

void AppActionEvents::clearForTesting() {
  kept().clear();
}

}  // namespace tolvan::services
