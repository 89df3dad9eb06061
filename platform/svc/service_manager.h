#pragma once

// Tunnel services: named long-running engine programs that the service
// installs, queries and removes by name, like the system's service manager
// does on other platforms. A service runs in a process group of its own and
// ends with the service (through the kill-on-close job); its record stays on
// disk, so a later run finds what an earlier one left: an installed service
// whose processes are gone reads as stopped until it is removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/svc/process.h"

namespace tolvan::svc {

enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

struct ServiceStatus {
  bool queried = false;  // the query reached a verdict
  bool exists = false;   // the service is installed
  uint32_t state = kServiceStopped;
  int error = 0;  // errno when not queried
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceStatus query(const std::string& name) = 0;
  // Installs the service and starts it. EEXIST when one of that name is
  // installed; else 0 or the errno of the failure.
  virtual int install(const std::string& name, const SpawnOptions& spawn) = 0;
  // Stops the service's processes (SIGTERM to the group, SIGKILL after
  // `stopWait`) and uninstalls it. 0 also when none was installed.
  virtual int remove(const std::string& name, std::chrono::milliseconds stopWait) = 0;
};

// Records under `stateDir` (made 0700). `job` ends the services with the
// service; none: they outlive it.
std::shared_ptr<ServiceManager> processServiceManager(std::filesystem::path stateDir,
                                                      std::shared_ptr<KillOnCloseJob> job);

// For tests: services are entries that the test sets and inspects.
class MemoryServiceManager : public ServiceManager {
 public:
  ServiceStatus query(const std::string& name) override;
  int install(const std::string& name, const SpawnOptions& spawn) override;
  int remove(const std::string& name, std::chrono::milliseconds stopWait) override;

  void set(const std::string& name, uint32_t state);
  // Queries fail with `error` (0 to answer again).
  void failQueries(int error);
  // Removals report `error`; `takesEffect`: the service goes all the same.
  void failRemovals(int error, bool takesEffect);
  int removals() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint32_t> services_;
  int queryError_ = 0;
  int removalError_ = 0;
  bool removalTakesEffect_ = true;
  int removals_ = 0;
};

}  // namespace tolvan::svc
