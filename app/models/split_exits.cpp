/*
 * Finds the exits that the split configuration and the app presets name but the account cannot
 * reach. Both list functions collect ids in a std::set, which removes duplicates and sorts as
 * text, so their results can be compared directly.
 */
#include "app/models/split_exits.h"

#include <algorithm>
#include <set>

namespace tolvan::models {

std::vector<std::string> cleanExitIds(const std::vector<std::string>& ids) {
  std::set<std::string> kept;
  for (const std::string& raw : ids) {
    std::string id = json::trim(raw);
    // The id is tested and stored in its trimmed form, so "10" and " 10 " end as one entry.
    if (AppRoutePreset::isServiceId(id)) kept.insert(std::move(id));
  }
  return {kept.begin(), kept.end()};
}

bool splitDestinationReachable(const ActiveService& service) {
  if (!service.isGuest()) return true;
  return service.access == "guest" && !service.isCorporate();
}

std::vector<std::string> splitMissingDestinations(const LocationSplitConfig& config,
                                                  const std::vector<ActiveService>& services,
                                                  const std::vector<AppRoutePreset>& presets) {
  if (config.entryServiceId.empty()) return {};
  std::set<std::string> reachable;
  for (const ActiveService& service : services) {
    if (splitDestinationReachable(service)) reachable.insert(service.id);
  }
  // Candidates are gathered unfiltered; the loop below drops those that are not service ids.
  std::vector<std::string> named{config.others};
  for (const TrafficRule& rule : config.rules) named.push_back(rule.destination);
  for (const AppRoutePreset& preset : presets) {
    if (auto exit = preset.exitServiceId()) named.push_back(*exit);
  }
  std::set<std::string> missing;
  for (const std::string& id : named) {
    // The entry is skipped even if it is unreachable itself. With entry 5, rules to 7 and 9, and
    // only 9 reachable, the result is 7.
    if (AppRoutePreset::isServiceId(id) && id != config.entryServiceId && !reachable.count(id)) {
      missing.insert(id);
    }
  }
  return {missing.begin(), missing.end()};
}

}  // namespace tolvan::models
