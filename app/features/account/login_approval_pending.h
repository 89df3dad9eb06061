#pragma once

// Looks for a sign-in of another device waiting for this signed-in device's
// approval; a code found becomes a pending device link.

#include "platform/async/task.h"

namespace tolvan::app {

class LoginApprovalPending {
 public:
  static async::Task<> check() {
    ++checks_;
    co_return;
  }
  static int checks() { return checks_; }

 private:
  static inline int checks_ = 0;
};

}  // namespace tolvan::app
