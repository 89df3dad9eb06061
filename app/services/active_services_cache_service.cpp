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
  if (!scope->isCurrentNativeSession() || (isCurrent && !isCurrent())) co_return;
  // A forced refresh also forgets the downloaded configurations.
  co_await ServiceConfigurationCache::instance().clear(isCurrent);
  refreshRequests.setValue(refreshRequests.value() + 1);
}

async::Task<void> ActiveServicesCacheService::prime() {
  primed_ = true;
  co_return;
}

}  // namespace tolvan::services
