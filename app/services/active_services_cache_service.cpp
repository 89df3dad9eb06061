#include "app/services/active_services_cache_service.h"

#include "app/services/my_api.h"
#include "app/services/service_configuration_cache.h"

namespace tolvan::services {

ActiveServicesCacheService& ActiveServicesCacheService::instance() {
  static ActiveServicesCacheService cache;
  return cache;
}

async::Task<void> ActiveServicesCacheService::requestRefresh(ScopePtr accountScope,
                                                             std::function<bool()> isCurrent) {
  const ScopePtr scope = accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  const std::function<bool()> guard = [scope, isCurrent] {
    return scope->isCurrentNativeSession() && (!isCurrent || isCurrent());
  };
  if (!guard()) co_return;
  // Supersedes every configuration download still in flight.
  ++MyAPI::configurationGeneration;
  if (!guard()) co_return;
  refreshRequests.setValue(refreshRequests.value() + 1);
  if (!guard()) co_return;
  // A forced refresh also forgets the downloaded configurations.
  co_await ServiceConfigurationCache::instance().clear(guard);
}

async::Task<void> ActiveServicesCacheService::prime() {
  primed_ = true;
  co_return;
}

}  // namespace tolvan::services
