#pragma once

// The account's last known service list, in memory and in
// active_services_cache.json (or the secure store when no support folder
// is found), so the home screen shows services before the first fetch of a
// run; and the request to reload the list, which the list's users listen for.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/active_services.h"
#include "app/services/account_request_scope.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::sys {
class SecureStore;
}

namespace tolvan::services {

struct CachedActiveServices {
  std::vector<models::ActiveService> services;
};

class ActiveServicesCacheService {
 public:
  static constexpr const char* kFileName = "active_services_cache.json";
  static constexpr const char* kSecureKey = "active_services_cache";

  struct Options {
    // The application-support folder (empty: the platform's); a folder that
    // cannot be found selects the secure store.
    std::function<std::optional<QString>()> supportFolder;
    std::shared_ptr<sys::SecureStore> secureStore;
  };

  static ActiveServicesCacheService& instance();
  // Points the cache at other storage and forgets the memory copy (tests;
  // empty options give the platform's storage back).
  static void install(Options options);

  // Raised by one on every refresh request; the cache's users reload.
  ValueNotifier<int> refreshRequests;

  // While the scope (captured now when none is given) is still the signed-in
  // session and `isCurrent` holds, raises the configuration generation, asks
  // for a reload and clears the configuration cache; each step checks again,
  // so a request that goes stale stops where it is.
  async::Task<void> requestRefresh(ScopePtr accountScope = nullptr,
                                   std::function<bool()> isCurrent = {});
  // After a reinstall or a change of location: while the same guard holds,
  // raises the configuration generation, drops that service's stored
  // configurations and requests a refresh.
  async::Task<void> invalidateAfterReinstallOrChangeLocation(std::string serviceId,
                                                             ScopePtr accountScope = nullptr,
                                                             std::function<bool()> isCurrent = {});

  // Whether a fresh answer lost configuration: a service that is not a
  // summary and that the cached list knew with protocols comes back with none.
  static bool isResponseDegraded(const std::vector<models::ActiveService>& fresh,
                                 const std::vector<models::ActiveService>& cached);
  // A copy of `fresh` in which each service that came back bare (no
  // protocols, not a summary, nothing being built or run on it) is the
  // previous copy with protocols instead.
  static std::vector<models::ActiveService> reconcile(
      const std::vector<models::ActiveService>& fresh,
      const std::vector<models::ActiveService>& previous);
  // Keeps the list in memory under the account revision and stores it;
  // a failed write is logged and swallowed.
  async::Task<void> save(std::vector<models::ActiveService> services);
  const std::vector<models::ActiveService>& saved() const { return saved_; }
  bool hasSaved() const { return inMemory_; }
  int savedRevision() const { return savedRevision_; }
  // The stored list; none when absent, empty text or unusable.
  async::Task<std::optional<CachedActiveServices>> getCached();
  // Forgets the memory copy and the stored list.
  async::Task<void> clear();

  // Loads the services an earlier run cached (start-up).
  async::Task<void> prime();
  bool primed() const { return primed_; }

 private:
  ActiveServicesCacheService();
  std::optional<QString> filePath() const;
  sys::SecureStore& secure();

  Options options_;
  bool primed_ = false;
  bool inMemory_ = false;
  std::vector<models::ActiveService> saved_;
  int savedRevision_ = 0;
};

}  // namespace tolvan::services
