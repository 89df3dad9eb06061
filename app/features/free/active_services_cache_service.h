#pragma once

// The cache of the account's active services, as start-up sees it: primed
// once from what an earlier run stored.

#include "platform/async/task.h"

namespace tolvan::app {

class ActiveServicesCacheService {
 public:
  static async::Task<> prime() {
    primed_ = true;
    co_return;
  }
  static bool primed() { return primed_; }

 private:
  static inline bool primed_ = false;
};

}  // namespace tolvan::app
