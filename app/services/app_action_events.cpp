#include "app/services/app_action_events.h"

#include "app/services/trial_offer_analytics.h"

namespace tolvan::services {

bool& AppActionEvents::enabled() {
  static bool on = true;
  return on;
}

void AppActionEvents::send(const std::string& name, nlohmann::ordered_json properties,
                           bool anywhere) {
  async::detach(record(name, std::move(properties), anywhere));
}

async::Task<> AppActionEvents::record(std::string name, nlohmann::ordered_json properties,
                                      bool anywhere) {
  try {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    if (properties.is_object()) {
      for (auto& [key, value] : properties.items()) {
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
          continue;
        props[key] = value;
      }
    }
    if (!enabled()) co_return;
    if (anywhere)
      co_await TrialOfferAnalytics::recordAnywhere(name, std::move(props));
    else
      co_await TrialOfferAnalytics::recordEvent(name, std::move(props));
  } catch (...) {
    // An analytics failure never reaches the UI.
  }
}

void AppActionEvents::screen(const std::string& screen) {
  send("screen_view", {{"screen", screen}}, true);
}

void AppActionEvents::setting(const std::string& setting, nlohmann::ordered_json value,
                              std::optional<std::string> option,
                              std::optional<std::string> serviceId) {
  nlohmann::ordered_json props{{"setting", setting}, {"value", std::move(value)}};
  if (option) props["option"] = *option;
  if (serviceId) props["service_id"] = *serviceId;
  send("setting_changed", std::move(props), true);
}

void AppActionEvents::splitRule(const std::string& action, SplitRuleArgs args) {
  nlohmann::ordered_json props{{"action", action}, {"editor", "split"}};
  if (args.serviceId) props["service_id"] = *args.serviceId;
  if (args.targetType) props["target_type"] = *args.targetType;
  if (args.destination) props["destination"] = *args.destination;
  if (args.presetId) props["preset_id"] = *args.presetId;
  if (args.count) props["count"] = *args.count;
  send("split_rule_changed", std::move(props));
}

}  // namespace tolvan::services
