#pragma once

// The events a flow handed to the analytics recorder, newest last, seen
// through the recorder's tap (installed when the test program starts).

#include <deque>
#include <nlohmann/json.hpp>
#include <string>

#include "app/services/trial_offer_analytics.h"

namespace tolvan::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json properties;
  nlohmann::ordered_json fields;  // the same properties
};

inline std::deque<RecordedEvent>& recordedEventStore() {
  static std::deque<RecordedEvent> events;
  return events;
}

inline const bool kRecordedEventsTapped = [] {
  services::TrialOfferAnalytics::tap() = [](const std::string& name,
                                            const nlohmann::ordered_json& props) {
    auto& events = recordedEventStore();
    events.push_back({name, props, props});
    while (events.size() > 2000) events.pop_front();
  };
  return true;
}();

inline const std::deque<RecordedEvent>& recordedEvents() {
  return recordedEventStore();
}
inline void clearRecordedEvents() {
  recordedEventStore().clear();
}

}  // namespace tolvan::testing

namespace tolvan::testing {

// The events of the app's action facades: those without the diagnostics
// context, which the client diagnostics add to everything they record.
inline const std::deque<RecordedEvent>& recordedActions() {
  static std::deque<RecordedEvent> actions;
  actions.clear();
  for (const auto& e : recordedEventStore())
    if (!e.properties.contains("session_id")) actions.push_back(e);
  return actions;
}

}  // namespace tolvan::testing
