#include "app/services/active_services_cache_service.h"

#include <algorithm>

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

namespace {

std::string protocolKey(const models::ServiceProtocol& p) {
  return p.id.value_or(p.name);
}

}  // namespace

bool ActiveServicesCacheService::isResponseDegraded(
    const std::vector<models::ActiveService>& fresh,
    const std::vector<models::ActiveService>& cached) {
  for (const auto& service : fresh) {
    const auto old =
        std::find_if(cached.begin(), cached.end(),
                     [&](const models::ActiveService& c) { return c.id == service.id; });
    if (old == cached.end() || old->protocols.empty()) continue;
    const bool keptOne = std::any_of(
        old->protocols.begin(), old->protocols.end(), [&](const models::ServiceProtocol& was) {
          return std::any_of(service.protocols.begin(), service.protocols.end(),
                             [&](const models::ServiceProtocol& now) {
                               return protocolKey(now) == protocolKey(was);
                             });
        });
    if (!keptOne) return true;
  }
  return false;
}

async::Task<void> ActiveServicesCacheService::save(std::vector<models::ActiveService> services) {
  saved_ = std::move(services);
  savedRevision_ = MyAPI::accountRevision().value();
  co_return;
}

async::Task<void> ActiveServicesCacheService::prime() {
  primed_ = true;
  co_return;
}

}  // namespace tolvan::services
