#pragma once

// Whether the account may start a trial at checkout, as its record said for
// one account revision; `changed` is raised when the answer flips.

#include <optional>

#include "app/utils/value_notifier.h"

namespace tolvan::app {

class TrialAtCheckout {
 public:
  static void record(bool allowed, int accountRevision) {
    const bool flipped = allowed != allowed_;
    allowed_ = allowed;
    revision_ = accountRevision;
    if (flipped) changed().setValue(changed().value() + 1);
  }
  // The flag while it belongs to `accountRevision`; true (the default) otherwise.
  static bool allowedFor(int accountRevision) { return revision_ != accountRevision || allowed_; }
  static ValueNotifier<int>& changed() {
    static ValueNotifier<int> n{0};
    return n;
  }

 private:
  static inline bool allowed_ = true;
  static inline std::optional<int> revision_;
};

}  // namespace tolvan::app
