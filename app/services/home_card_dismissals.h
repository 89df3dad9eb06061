#pragma once

// The home cards the user closed (a server operation's or a setup's card),
// by card key, kept in the preferences across runs. A closing lasts until
// the card's key leaves the home list: the operation ended or changed kind.

#include <set>
#include <string>

#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

class HomeCardDismissals {
 public:
  static constexpr const char* kPreferenceKey = "home_card_dismissed";

  static HomeCardDismissals& instance();
  // A store of its own over the same preferences (the singleton for the app).
  HomeCardDismissals() = default;

  // Raised on every change of the set and when the load ends.
  ValueNotifier<int> revision{0};
  const std::set<std::string>& dismissed() const { return dismissed_; }
  bool loaded() const { return loaded_; }

  bool isDismissed(const std::string& key) const { return dismissed_.count(key) > 0; }
  async::Task<void> dismiss(std::string key);
  // Keeps only the closings whose keys are still present.
  async::Task<void> reconcile(std::set<std::string> present);
  // Once per run: the stored keys joined with those closed meanwhile.
  async::Task<void> load();

 private:
  async::Task<std::monostate> read_();
  async::Task<void> save_();
  void bump_() { revision.setValue(revision.value() + 1); }

  std::set<std::string> dismissed_;
  bool loaded_ = false;
  SharedTask<std::monostate> loading_;
};

}  // namespace tolvan::services
