// ServiceConfigurationCache: the last downloaded configuration of each
// service, per account owner, protocol and QR choice, in memory and in one
// file, so that a connect within 24 hours can start without a download.
//
// The records hold private keys and configuration texts, so the file is
// sealed (AES-256-GCM) with a key kept in the secure store, written 0600
// through a temporary file and a rename. A file that cannot be opened (its
// key is gone, it is damaged or truncated) counts as an empty cache and is
// replaced by the next write; no operation ever fails to its caller.
//
// Staleness: `clear` and `invalidate` raise a generation counter, and every
// operation re-checks it and its caller's `isCurrent` after each wait, so
// work for a signed-out or switched account never lands in memory or on disk.
// Disk work runs through one first-in, first-out queue.

#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "platform/async/task.h"
#include "platform/sys/secure_store.h"

namespace tolvan::services {

class ServiceConfigurationCache {
 public:
  static constexpr size_t kMaxRecords = 32;
  static constexpr size_t kMaxBytes = 2'097'152;
  static constexpr std::chrono::hours kServedFor{24};
  static constexpr const char* kFileName = "service_configurations_v1.json";
  static constexpr const char* kKeyName = "service_configurations_v1.key";

  using IsCurrent = std::function<bool()>;

  struct Options {
    // The application-support folder; none when it cannot be found.
    std::function<std::optional<QString>()> supportFolder;
    std::shared_ptr<sys::SecureStore> secureStore;
    std::function<QDateTime()> now;  // UTC
    // Keeps everything in memory and touches no file.
    bool memoryOnly = false;
    // Moves the temporary file over the target; true on success.
    std::function<bool(const QString& from, const QString& to)> rename;
  };

  static ServiceConfigurationCache& instance();
  // Replaces the process-wide cache (start-up wiring and tests).
  static void install(Options options);

  async::Task<void> put(std::string owner, models::ActiveService service, std::string protocol,
                        bool includeQr, IsCurrent isCurrent);
  async::Task<std::optional<models::ActiveService>> get(std::string owner,
                                                        models::ActiveService service,
                                                        std::string protocol, bool includeQr,
                                                        IsCurrent isCurrent);
  // Drops this owner's records of services that are gone or have another version.
  async::Task<void> reconcile(std::string owner, std::vector<models::ActiveService> services,
                              IsCurrent isCurrent);
  // Drops the service's records of every owner.
  async::Task<void> invalidate(std::string serviceId, IsCurrent isCurrent);
  async::Task<void> clear(IsCurrent isCurrent = {});

  struct State;

 private:
  explicit ServiceConfigurationCache(Options options);
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::services
