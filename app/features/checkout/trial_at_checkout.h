#pragma once

// Whether the account may start a trial at checkout, as its record said for
// one account revision; `changes` moves whenever the answer flips.

#include <optional>

#include "app/services/my_api.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class TrialAtCheckout {
 public:
  // A record for another revision than the current one changes nothing.
  static void record(bool allowed, int accountRevision) {
    if (accountRevision != currentRevision()) return;
    const bool before = TrialAtCheckout::allowed();
    flag_ = allowed;
    revision_ = accountRevision;
    if (TrialAtCheckout::allowed() != before) changes().setValue(changes().value() + 1);
  }
  // False only for a false flag recorded at the current revision.
  static bool allowed() { return !(known() && !*flag_); }
  static bool known() { return flag_.has_value() && revision_ == currentRevision(); }
  // No request of its own: the account read records the flag.
  static async::Task<> ensureKnown() { co_return; }
  static ValueNotifier<int>& changes() {
    static ValueNotifier<int> n{0};
    return n;
  }
  static void resetForTesting() {
    flag_.reset();
    revision_.reset();
  }

 private:
  static int currentRevision() { return services::MyAPI::accountRevision().value(); }
  static inline std::optional<bool> flag_;
  static inline std::optional<int> revision_;
};

}  // namespace tolvan::app
