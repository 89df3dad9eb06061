#pragma once

// The pace of the home page's 5 s poll: a fast window for services that are
// still being provisioned, and the spacing of the suspended-services reload.

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace tolvan::app {

class HomePollPolicy {
 public:
  using Time = std::chrono::milliseconds;
  static constexpr Time provisioningWindow{180'000};
  static constexpr Time suspendedSpacing{300'000};

  // True for 3 min from the moment this set of unconfigured ids was first
  // seen; a changed set opens a new window, an empty one resets it.
  bool provisioningFast(const std::set<std::string>& ids, Time now);
  // True at most once per 300 s, and always after resetSuspendedCheck.
  bool suspendedDue(Time now);
  void resetSuspendedCheck() { lastSuspendedCheck_.reset(); }

 private:
  std::set<std::string> unconfiguredIds_;
  std::optional<Time> windowStart_;
  std::optional<Time> lastSuspendedCheck_;
};

}  // namespace tolvan::app
