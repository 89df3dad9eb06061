#pragma once

// The rights the runner lacks to set up a tunnel (the network administration
// right), asked once at start: the home page says what is missing and how to
// start the program with it, and a connect is refused with the same text
// before it touches a tunnel.

#include <QString>
#include <string>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

class RunnerRights {
 public:
  RunnerRights() = delete;

  // The runner's error code of a connect it refused for a missing right.
  static constexpr const char* kRefusalCode = "NET_ADMIN_REQUIRED";

  // The runner's text of what is missing; empty while nothing is (or the
  // runner was not asked yet).
  static ValueNotifier<QString>& missing();
  // Asks the runner once per process; a runner that cannot answer leaves it empty.
  static async::Task<> load();
  // The text to show for a connect's failure `detail` when the runner refused
  // it for a missing right ("NET_ADMIN_REQUIRED: <text>"); empty otherwise.
  static QString refusalText(const std::string& detail);

  static void resetForTesting();

 private:
  static inline bool asked_ = false;
};

}  // namespace tolvan::services
