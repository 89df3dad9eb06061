#pragma once

// The past-due sheets the user put off ("later"), by service id with the
// time of the choice, kept in the preferences across runs. A dismissal
// lasts 24 h.

#include <QDateTime>
#include <functional>
#include <string>
#include <vector>

#include "app/services/dismissal_times.h"
#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct PastDueEntry;

class PastDueDismissals {
 public:
  static constexpr const char* kPreferenceKey = "pastdue_sheet_dismissed";

  static PastDueDismissals& instance();
  // A store of its own over the same preferences (the singleton for the app).
  PastDueDismissals() = default;

  // The local time; tests replace it.
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

  bool loaded() const { return loaded_; }
  bool isHidden(const std::string& serviceId) const;
  // All entries while at least one of them is not hidden, else none.
  std::vector<PastDueEntry> visible(const std::vector<PastDueEntry>& entries) const;
  // Puts every entry's service off for 24 h and drops the expired ones.
  async::Task<void> dismiss(std::vector<PastDueEntry> entries);
  // Once per run: the stored dismissals under those made meanwhile.
  async::Task<void> load();

 private:
  async::Task<std::monostate> read_();

  services::DismissalTimes dismissedAt_;
  bool loaded_ = false;
  SharedTask<std::monostate> loading_;
};

}  // namespace tolvan::app
