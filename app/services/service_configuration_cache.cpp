// The configuration cache as the service operations use it: records per
// owner, service, protocol and QR choice, matched by configuration version.
// This build keeps them in memory; the file behind it comes with the
// protocol layer.

#include "app/services/service_configuration_cache.h"

#include <map>
#include <tuple>

namespace tolvan::services {

struct ServiceConfigurationCache::State {
  Options options;
  int generation = 0;
  std::map<std::tuple<std::string, std::string, std::string, bool>, models::ActiveService> records;
};

namespace {
std::unique_ptr<ServiceConfigurationCache>& slot() {
  static std::unique_ptr<ServiceConfigurationCache> cache;
  return cache;
}
bool holds(const ServiceConfigurationCache::IsCurrent& isCurrent) {
  return !isCurrent || isCurrent();
}
}  // namespace

ServiceConfigurationCache::ServiceConfigurationCache(Options options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

ServiceConfigurationCache& ServiceConfigurationCache::instance() {
  if (!slot()) {
    Options options;
    options.memoryOnly = true;
    slot().reset(new ServiceConfigurationCache(std::move(options)));
  }
  return *slot();
}

void ServiceConfigurationCache::install(Options options) {
  slot().reset(new ServiceConfigurationCache(std::move(options)));
}

async::Task<void> ServiceConfigurationCache::put(std::string owner, models::ActiveService service,
                                                 std::string protocol, bool includeQr,
                                                 IsCurrent isCurrent) {
  if (owner.empty() || !service.configurationVersion || service.configurationVersion->empty() ||
      !holds(isCurrent))
    co_return;
  state_->records.insert_or_assign({owner, service.id, protocol, includeQr}, service);
}

async::Task<std::optional<models::ActiveService>> ServiceConfigurationCache::get(
    std::string owner, models::ActiveService service, std::string protocol, bool includeQr,
    IsCurrent isCurrent) {
  if (!holds(isCurrent) || owner.empty() || !service.configurationVersion) co_return std::nullopt;
  const auto it = state_->records.find({owner, service.id, protocol, includeQr});
  if (it == state_->records.end() ||
      it->second.configurationVersion != service.configurationVersion)
    co_return std::nullopt;
  co_return it->second;
}

async::Task<void> ServiceConfigurationCache::reconcile(std::string owner,
                                                       std::vector<models::ActiveService> services,
                                                       IsCurrent isCurrent) {
  if (!holds(isCurrent)) co_return;
  for (auto it = state_->records.begin(); it != state_->records.end();) {
    bool keep = std::get<0>(it->first) != owner;
    for (const auto& s : services)
      keep = keep || (s.id == std::get<1>(it->first) &&
                      s.configurationVersion == it->second.configurationVersion);
    it = keep ? std::next(it) : state_->records.erase(it);
  }
}

async::Task<void> ServiceConfigurationCache::invalidate(std::string serviceId,
                                                        IsCurrent isCurrent) {
  if (!holds(isCurrent)) co_return;
  std::erase_if(state_->records, [&](const auto& r) { return std::get<1>(r.first) == serviceId; });
}

async::Task<void> ServiceConfigurationCache::clear(IsCurrent isCurrent) {
  ++state_->generation;
  if (holds(isCurrent)) state_->records.clear();
  co_return;
}

}  // namespace tolvan::services
