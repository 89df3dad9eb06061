#pragma once

// Whether the system's notification permission was asked for already, for
// every account of this device, and the hook a connect calls. This platform
// has no push permission to ask for after a connect.

#include <functional>

#include "platform/async/task.h"

namespace tolvan::app {

class PushPermissionGate {
 public:
  static constexpr const char* kAskedKey = "notifications.push_permission_asked.v1";

  static PushPermissionGate& instance();
  async::Task<> onVpnConnected(bool fresh);
  // The device-wide mark, else the current account's settings.
  async::Task<bool> wasAsked();
  async::Task<> markAsked();

  // Whether push permission can be asked here: never on this platform.
  std::function<bool()> pushSupported = [] { return false; };

 private:
  bool busy_ = false;
};

}  // namespace tolvan::app
