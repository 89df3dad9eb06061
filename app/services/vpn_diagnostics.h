#pragma once

// Reports a failed connect attempt to the backend ("/vpn/diagnostics") and
// to analytics ("tunnel_dead"), makes connect attempt ids, and names the
// kind of network the computer is on.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

#include "app/services/account_request_scope.h"
#include "app/services/my_vpn/my_vpn.h"
#include "platform/async/task.h"

namespace tolvan::app {

class VpnDiagnostics {
 public:
  using Check = std::function<bool()>;
  struct Attempt {
    services::ScopePtr scope;
    std::string attemptId;
    VpnBridgeOutcome outcome = VpnBridgeOutcome::errored;
    std::optional<QString> owner;
    int port = 0;
    std::optional<std::string> detail;
    Check isCurrent;
    std::string protocol;
    std::string serviceId;
    std::function<std::optional<bool>()> further;
  };

  // Starts `observeAttempt` and does not wait for it.
  static void reportAttempt(Attempt attempt);
  static async::Task<> observeAttempt(Attempt attempt);
  // A UUID version 4 text from a cryptographically secure source.
  static std::string newAttemptId();
  static async::Task<QString> detectNetworkType();
  static QString classifyNetworkType(const QStringList& names);
  // The interfaces' names with an address other than loopback and link-local ones; tests replace
  // it.
  static std::function<QStringList()>& interfaceNames();
  // The connection manager's attempt report, handed to `reportAttempt`.
  static void install();
};

}  // namespace tolvan::app
