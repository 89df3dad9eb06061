#pragma once

// The connection manager as start-up sees it: the preferred protocol is
// loaded once, and the server-family watch is installed once per process.

#include <QString>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class MyVPN {
 public:
  static async::Task<> loadPreferredProtocol() {
    preferredProtocolLoaded_ = true;
    co_return;
  }
  static void installServerFamilyWatch() { serverFamilyWatchInstalled_ = true; }
  static bool preferredProtocolLoaded() { return preferredProtocolLoaded_; }
  static bool serverFamilyWatchInstalled() { return serverFamilyWatchInstalled_; }

 private:
  static inline bool preferredProtocolLoaded_ = false;
  static inline bool serverFamilyWatchInstalled_ = false;
};

}  // namespace tolvan::app
