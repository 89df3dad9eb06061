#pragma once

// The free tier's second try: when a tunnel over the saved one-city free
// route fails, the next allocation goes through the pair route instead.

#include <functional>
#include <optional>
#include <string>

#include "platform/async/task.h"

namespace tolvan::services {

class FreePairFallback {
 public:
  // The pair route the free tier planned for its saved one-city route;
  // none when there is no such plan.
  static inline std::optional<std::string> pairRoute;
  // The free route that the next allocations use.
  static inline std::optional<std::string> savedRoute;
  // While set, the next free allocation goes through `pairRoute`.
  static inline bool throughPairNext = false;

  // None when the failure is no tunnel failure (a "free_error:" detail is
  // the allocation's own), no pair plan exists or `isCurrent` fails;
  // otherwise the answer of `connectAgain` run through the pair route,
  // which is saved when it connected.
  static async::Task<std::optional<bool>> retryOnHome(
      std::string detail, std::function<bool()> isCurrent,
      std::function<async::Task<bool>()> connectAgain);
  static void resetForTesting();
};

}  // namespace tolvan::services
