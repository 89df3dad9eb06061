#pragma once

// The wait for a server restart: one per service for the whole process, so a
// page closed mid-restart and opened again joins the same wait. A wait
// belongs to the account that started it; once that session is gone it stops
// polling and never touches the tunnel.

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/services/account_request_scope.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/server_operations.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class RestartOutcome { done, failed, rebootFailed, timedOut, abandoned };

// What a restart wait asks of the server, the clock and the connection
// manager; tests replace them.
struct RestartWaitPorts {
  std::function<async::Task<std::optional<services::RestartStatus>>(QString)> status;
  std::function<async::Task<>(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::milliseconds()> now;
  std::function<async::Task<bool>(std::string, ReconnectOptions)> reconnectIfActive;
  std::chrono::milliseconds pollInterval{3'000};
  std::chrono::milliseconds waitLimit{420'000};
  static RestartWaitPorts real();
};

class RestartWait {
 public:
  static constexpr long long kSlowSeconds = 150;

  bool slow() const { return slow_; }
  const std::optional<RestartOutcome>& outcome() const { return outcome_; }
  const services::ScopePtr& scope() const { return scope_; }
  // Listeners; the id forgets them. A completion listener added after the
  // end is not called.
  int onSlow(std::function<void()> fn);
  int onDone(std::function<void(RestartOutcome)> fn);
  void forget(int id);

 private:
  friend async::Task<> pollRestart(std::shared_ptr<RestartWait>, std::string, long long,
                                   RestartWaitPorts);
  void raiseSlow();
  void complete(RestartOutcome outcome);

  services::ScopePtr scope_;
  bool slow_ = false;
  std::optional<RestartOutcome> outcome_;
  int nextId_ = 0;
  std::map<int, std::function<void()>> slowListeners_;
  std::map<int, std::function<void(RestartOutcome)>> doneListeners_;
  friend std::shared_ptr<RestartWait> waitForRestart(long long, const std::string&,
                                                     services::ScopePtr, RestartWaitPorts);
};
using RestartWaitPtr = std::shared_ptr<RestartWait>;

// The running wait of the service under a still current account, else a new
// one that counts `alreadyElapsedSeconds` as spent (the seconds are ignored
// when joining).
RestartWaitPtr waitForRestart(long long alreadyElapsedSeconds, const std::string& serviceId,
                              services::ScopePtr scope, RestartWaitPorts ports);
// The running wait of the service, when its account is still signed in.
RestartWaitPtr runningRestartWait(const std::string& serviceId);
// Forgets every wait (tests); running polls end at their next step.
void resetRestartWaitsForTesting();

}  // namespace tolvan::app
