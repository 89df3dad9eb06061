#pragma once

// When the user dismissed the suspended-services notice, per service
// ("suspended_notice_dismissed", service id → epoch milliseconds). The home
// page rebuilds on every change of the revision.

#include <QDateTime>
#include <functional>
#include <map>
#include <string>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

class SuspendedNoticeDismissals {
 public:
  static constexpr const char* kPreferenceKey = "suspended_notice_dismissed";

  static SuspendedNoticeDismissals& instance() {
    static SuspendedNoticeDismissals store;
    return store;
  }

  ValueNotifier<int>& revision() { return revision_; }
  bool loaded() const { return loaded_; }
  const std::map<std::string, QDateTime>& dismissals() const { return dismissals_; }
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

  // Once per run; the loaded flag is set and the revision bumped either way.
  async::Task<> load() {
    if (loaded_) co_return;
    loaded_ = true;
    revision_.setValue(revision_.value() + 1);
  }

 private:
  SuspendedNoticeDismissals() = default;
  ValueNotifier<int> revision_{0};
  std::map<std::string, QDateTime> dismissals_;
  bool loaded_ = false;
};

}  // namespace tolvan::services
