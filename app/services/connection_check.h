#pragma once

// Quick facts about the device's own network that home flows check before
// they touch a tunnel.

#include <filesystem>

#include "platform/async/task.h"

namespace tolvan::services {

class ConnectionCheck {
 public:
  // True only when the device's link state is known and down: every
  // interface but loopback reports itself down, or there is none. Any
  // doubt (an unreadable listing, an interface of unknown state) is false.
  static async::Task<bool> definitelyOffline();

  // Where the kernel lists the interfaces; tests point it at a fixture.
  static inline std::filesystem::path interfacesRoot = "/sys/class/net";
};

}  // namespace tolvan::services
