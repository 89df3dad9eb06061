#pragma once

// The account's cached service list, as far as the shell needs it: a
// request to reload it, which the list's users listen for.

#include <functional>
#include <vector>

#include "app/models/active_services.h"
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

  // Whether a fresh answer lost configuration: a service that the cached
  // list knew with protocols comes back with none of them.
  static bool isResponseDegraded(const std::vector<models::ActiveService>& fresh,
                                 const std::vector<models::ActiveService>& cached);
  // Keeps the list under the account revision it was stored with.
  async::Task<void> save(std::vector<models::ActiveService> services);
  const std::vector<models::ActiveService>& saved() const { return saved_; }
  int savedRevision() const { return savedRevision_; }

  // Loads the services an earlier run cached (start-up).
  async::Task<void> prime();
  bool primed() const { return primed_; }

 private:
  bool primed_ = false;
  std::vector<models::ActiveService> saved_;
  int savedRevision_ = 0;
};

}  // namespace tolvan::services
