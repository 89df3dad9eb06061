#pragma once

// Start at login through the window program's "app.tolvanvpn/desktop_login": the
// window program's login entry, not a preference, is what counts.

#include <functional>

#include "platform/async/task.h"

namespace tolvan::channels {
class BinaryMessenger;
}

namespace tolvan::services {

class DesktopAutostart {
 public:
  static constexpr const char* kChannel = "app.tolvanvpn/desktop_login";

  // True only for an exact true; a channel error throws.
  static async::Task<bool> isEnabled();
  // Switches the entry and reads it back; throws std::runtime_error("Login
  // startup did not change") when it did not follow, and channel errors.
  static async::Task<> apply(bool enabled);

  // The window program's messenger; unset, the app host's.
  static inline std::function<channels::BinaryMessenger&()> messenger;
};

}  // namespace tolvan::services
