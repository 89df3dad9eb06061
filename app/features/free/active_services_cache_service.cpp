/*
 * Turns a refresh request into two counter steps, provided the asking session still holds.
 */
#include "app/features/free/active_services_cache_service.h"

#include "app/services/my_api.h"

namespace tolvan::app {

ActiveServicesCacheService& ActiveServicesCacheService::instance() {
  static ActiveServicesCacheService cache;
  return cache;
}

async::Task<void> ActiveServicesCacheService::requestRefresh(services::ScopePtr accountScope, std::function<bool()> isCurrent) {
  const services::ScopePtr scope = accountScope ? accountScope : services::MyAPI::captureAccountRequestScope();
  if (!scope->isCurrentNativeSession() || (isCurrent && !isCurrent())) co_return;
  // Raised before the notifier, so a listener that reacts to the request already reads the new
  // generation.
  ++configurationGeneration;
  refreshRequests.setValue(refreshRequests.value() + 1);
}

}  // namespace tolvan::app
