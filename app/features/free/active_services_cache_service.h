#pragma once

// The cache of the account's active services, as far as the shell needs
// it: primed once from what an earlier run stored, and asked to reload.

#include <functional>

#include "app/services/account_request_scope.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ActiveServicesCacheService {
 public:
  static ActiveServicesCacheService& instance();

  static async::Task<> prime() {
    primed_ = true;
    co_return;
  }
  static bool primed() { return primed_; }

  // Raised by one on every refresh request; the cache's users reload.
  ValueNotifier<int> refreshRequests;
  // Raised whenever cached configurations may be outdated; the
  // configuration requests only read it.
  static inline int configurationGeneration = 0;

  // While the scope (captured now when none is given) is still the signed-in
  // session and `isCurrent` holds, asks for a reload. A stale request does nothing.
  async::Task<void> requestRefresh(services::ScopePtr accountScope = nullptr, std::function<bool()> isCurrent = {});

 private:
  static inline bool primed_ = false;
};

}  // namespace tolvan::app
