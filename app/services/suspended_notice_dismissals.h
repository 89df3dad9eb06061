#pragma once

// The suspended-services notices the user closed, by service id with the
// time of the closing, kept in the preferences across runs. A closing lasts
// 24 h, and ends early once the service's restore deadline comes within
// 24 h, unless it was closed in that last day already.

#include <QDateTime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/models/suspended_service.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

class SuspendedNoticeDismissals {
 public:
  static constexpr const char* kPreferenceKey = "suspended_notice_dismissed";

  static SuspendedNoticeDismissals& instance();
  // A store of its own over the same preferences (the singleton for the app).
  SuspendedNoticeDismissals() = default;

  // The local time; tests replace it.
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

  // Raised on every dismissal and when the load ends.
  ValueNotifier<int> revision{0};
  const std::map<std::string, QDateTime>& dismissedAt() const { return dismissedAt_; }
  bool loaded() const { return loaded_; }

  bool isHidden(const models::SuspendedService& service) const;
  // The services a notice lists: all that are not being restored while at
  // least one of them is not hidden, else none.
  std::vector<models::SuspendedService> visible(
      const std::vector<models::SuspendedService>& services) const;
  async::Task<void> dismiss(std::vector<models::SuspendedService> services);
  // Once per run: the stored closings under those made meanwhile.
  async::Task<void> load();
  // Tests: forgets the closings and the load, as at a new run.
  void resetForTesting();

 private:
  async::Task<std::monostate> read_();
  async::Task<void> save_();
  void bump_() { revision.setValue(revision.value() + 1); }

  std::map<std::string, QDateTime> dismissedAt_;
  bool loaded_ = false;
  SharedTask<std::monostate> loading_;
};

}  // namespace tolvan::services
