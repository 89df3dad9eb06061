#pragma once

// The deferred referral match, asked once per installation after the launch
// link has been handled.

#include <variant>

#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ReferralLinks {
 public:
  static async::Task<> matchDeferredOnce(SharedTask<std::monostate> initialLinkHandled) {
    co_await initialLinkHandled.get();
    matchAsked_ = true;
  }
  static bool matchAsked() { return matchAsked_; }

 private:
  static inline bool matchAsked_ = false;
};

}  // namespace tolvan::app
