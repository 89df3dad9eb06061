#pragma once

// The home cards the user dismissed ("home_card_dismissed", a sorted list of
// card ids). The home page rebuilds on every change of the revision.

#include <set>
#include <string>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

class HomeCardDismissals {
 public:
  static constexpr const char* kPreferenceKey = "home_card_dismissed";

  static HomeCardDismissals& instance() {
    static HomeCardDismissals store;
    return store;
  }

  ValueNotifier<int>& revision() { return revision_; }
  bool loaded() const { return loaded_; }
  const std::set<std::string>& dismissed() const { return dismissed_; }

  // Once per run; the loaded flag is set and the revision bumped either way.
  async::Task<> load() {
    if (loaded_) co_return;
    loaded_ = true;
    revision_.setValue(revision_.value() + 1);
  }

 private:
  HomeCardDismissals() = default;
  ValueNotifier<int> revision_{0};
  std::set<std::string> dismissed_;
  bool loaded_ = false;
};

}  // namespace tolvan::services
