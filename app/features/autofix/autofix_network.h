#pragma once

// The autofix network measurement as the home screen calls it. The
// measurement itself belongs to the autofix feature, which installs
// `measure`; until then a check fails with a clear error instead of
// answering made-up facts.

#include <functional>
#include <optional>
#include <stdexcept>

#include "app/features/autofix/autofix_controller.h"
#include "app/services/account_request_scope.h"
#include "app/services/connection_check.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct AutofixMeasureArgs {
  services::ScopePtr accountScope;
  std::function<bool()> isCurrent;
  bool tunnelUp = false;
  bool tunnelConnecting = false;
  // Stops the tunnel for the check; a throw means it would not stop.
  std::function<async::Task<bool>()> disconnect;
  // The app is held inside the check hold.
  std::function<bool()> heldInsideCheckHold;
};

class AutofixNetwork {
 public:
  static inline std::function<async::Task<AutofixNetworkFacts>(AutofixMeasureArgs)> measure;
  // Whether traffic passes now: the current API base answers its probe, or
  // else the public trace (of `probes`, else of live probes that take the
  // tunnel as connected) gives a trace.
  static async::Task<bool> trafficProbe(
      std::optional<services::ConnectionProbes> probes = std::nullopt);
};

}  // namespace tolvan::app
