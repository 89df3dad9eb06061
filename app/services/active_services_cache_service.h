#pragma once

// The account's cached service list, as far as the shell needs it: a
// request to reload it, which the list's users listen for.

#include <functional>

#include "app/services/account_request_scope.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

class ActiveServicesCacheService {
 public:
  static ActiveServicesCacheService& instance();

  // Raised by one on every refresh request; the cache's users reload.
  ValueNotifier<int> refreshRequests;

  // While the scope (captured now when none is given) is still the signed-in
  // session and `isCurrent` holds, raises the configuration generation, asks
  // for a reload and clears the configuration cache; each step checks again,
  // so a request that goes stale stops where it is.
  async::Task<void> requestRefresh(ScopePtr accountScope = nullptr,
                                   std::function<bool()> isCurrent = {});

  // Loads the services an earlier run cached (start-up).
  async::Task<void> prime();
  bool primed() const { return primed_; }

 private:
  bool primed_ = false;
};

}  // namespace tolvan::services
