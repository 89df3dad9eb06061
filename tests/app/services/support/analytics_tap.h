#pragma once

// A tap on the analytics' records for one scope: the one it replaced (the
// program's recorder, say) is back when the scope ends, however the case
// ends, so a failed assertion leaves no tap on a dead case's locals and
// the next suite of the program still records.

#include <functional>
#include <string>
#include <utility>

#include "app/services/trial_offer_analytics.h"

namespace tolvan::testing {

class ScopedAnalyticsTap {
 public:
  using Json = services::TrialOfferAnalytics::Json;
  using Tap = std::function<void(const std::string& name, const Json& props)>;
  explicit ScopedAnalyticsTap(Tap tap)
      : saved_(std::exchange(services::TrialOfferAnalytics::tap(), std::move(tap))) {}
  ~ScopedAnalyticsTap() { services::TrialOfferAnalytics::tap() = std::move(saved_); }
  ScopedAnalyticsTap(const ScopedAnalyticsTap&) = delete;
  ScopedAnalyticsTap& operator=(const ScopedAnalyticsTap&) = delete;

 private:
  Tap saved_;
};

}  // namespace tolvan::testing
