#pragma once

// The free tier's analytics events, sent like the app's own actions; a
// failure to record one never reaches the caller.

#include <string>

#include "app/services/app_action_events.h"

namespace tolvan::services {

class FreeAnalytics {
 public:
  static void track(const std::string& name, nlohmann::ordered_json props = {}) {
    try {
      AppActionEvents::send(name, std::move(props));
    } catch (const std::exception&) {
    }
  }
};

}  // namespace tolvan::services
