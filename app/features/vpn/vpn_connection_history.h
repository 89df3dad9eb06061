#pragma once

// The remembered connections, loaded once at start. Only the start-up's
// load lives here so far; the history's records belong to the connection manager.

#include "platform/async/task.h"

namespace tolvan::app {

class VpnConnectionHistory {
 public:
  static VpnConnectionHistory& instance() {
    static VpnConnectionHistory history;
    return history;
  }
  async::Task<> load() {
    loaded_ = true;
    co_return;
  }
  bool loaded() const { return loaded_; }

 private:
  bool loaded_ = false;
};

}  // namespace tolvan::app
