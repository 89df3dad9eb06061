#pragma once

// The free tier's analytics events: kept only while signed in; a failure to
// record one never reaches the caller.

#include <string>

#include "app/services/trial_offer_analytics.h"

namespace tolvan::services {

class FreeAnalytics {
 public:
  static void track(const std::string& name,
                    nlohmann::ordered_json props = nlohmann::ordered_json::object()) {
    async::detach([](std::string n, nlohmann::ordered_json p) -> async::Task<> {
      try {
        co_await TrialOfferAnalytics::recordEvent(n, std::move(p));
      } catch (...) {
      }
    }(name, std::move(props)));
  }
};

}  // namespace tolvan::services
