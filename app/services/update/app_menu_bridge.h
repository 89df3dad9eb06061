#pragma once

// The hook of a native application menu, installed at start-up right after
// the updater starts: there is no such menu on this platform.

#include "platform/async/task.h"

namespace tolvan::app {

class AppMenuBridge {
 public:
  static async::Task<> install() {
    installed_ = true;
    co_return;
  }
  static bool installed() { return installed_; }
  static void resetForTesting() { installed_ = false; }

 private:
  static inline bool installed_ = false;
};

}  // namespace tolvan::app
