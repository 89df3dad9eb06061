#pragma once

// The route verdict of a fresh tunnel, which the held connect asks for. The
// service's bridge answers a start only once the best route leaves through the
// tunnel, so on this platform nothing is left to look at: the verdict is
// "unknown" at once, whatever the engine.

#include <functional>
#include <string>

#include "platform/async/task.h"

namespace tolvan::services {

class VpnRouteCheck {
 public:
  static async::Task<std::string> untilRouted(bool enforcing, std::function<bool()> isCurrent) {
    (void)enforcing;
    (void)isCurrent;
    co_return "unknown";
  }
  // Whether the hold's engine keeps its own routes.
  static bool enforcesEngine(const std::string& holdEngine) {
    return holdEngine == "orvix" || holdEngine == "hysteria";
  }
};

}  // namespace tolvan::services
