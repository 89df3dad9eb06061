// Which split exits the account can still reach, and the cleaned lists of
// exit ids the split-exit notices work with.

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/app_route_preset.h"
#include "app/models/location_split_config.h"

namespace tolvan::models {

// One repair step of the split-exit panel: "split-exit-restart",
// "split-exit-change-ip" or "split-exit-change-location".
struct SplitExitStep {
  std::string title;
  std::string text;
  std::string buttonLabel;
  std::function<void()> action;  // empty while the step cannot run
  std::string key;
};

// Trimmed, service ids only, each once, sorted as text ("10" before "9").
std::vector<std::string> cleanExitIds(const std::vector<std::string>& ids);

// Own services are exits; of the guest services only a plain guest seat is,
// never a company service.
bool splitDestinationReachable(const ActiveService& service);

// The exits the configuration (its fallback, its rules) or the app route
// presets name, other than the entry, that no reachable service has; cleaned.
// Empty when the configuration has no entry.
std::vector<std::string> splitMissingDestinations(const LocationSplitConfig& config,
                                                  const std::vector<ActiveService>& services,
                                                  const std::vector<AppRoutePreset>& presets);

}  // namespace tolvan::models
