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
  // Attaches a pending referral code once while signed in; no code is kept
  // on this platform yet.
  static async::Task<> attachIfPending() {
    ++attachAsked_;
    co_return;
  }
  static int attachAsked() { return attachAsked_; }
  static constexpr const char* kAttachedOnceKey = "referral_attached_once";
  // Forgets that a code was attached, so the next account attaches its own.
  static async::Task<> reset();

 private:
  static inline bool matchAsked_ = false;
  static inline int attachAsked_ = 0;
};

}  // namespace tolvan::app
