#pragma once

// Whether the user opened the control pipe: the preference
// "cli_control_enabled", off when absent or unreadable.

#include "platform/async/task.h"

namespace tolvan::services {

class CliControlSettings {
 public:
  static constexpr const char* kKey = "cli_control_enabled";
  static async::Task<bool> isEnabled();
  // Whether the value was stored.
  static async::Task<bool> setEnabled(bool value);
};

}  // namespace tolvan::services
