#pragma once

// The report of the app-instance id; this platform has no such SDK, so the
// report completes at once. One report runs at a time.

#include <memory>

#include "platform/async/task.h"

namespace tolvan::app {

class Ga4AppInstance {
 public:
  static async::Task<> reportIfSignedIn() {
    // Nothing to report here; joining a running report is therefore moot.
    co_return;
  }
};

}  // namespace tolvan::app
