#pragma once

// What the runner handed to the app at start: its launch arguments and the
// messenger under every method channel to the runner, and the one on which
// the runner calls the app.

#include <string>
#include <vector>

#include "platform/channels/binary_messenger.h"

namespace tolvan::app {

class AppHost {
 public:
  static AppHost& instance();

  void set(std::vector<std::string> launchArgs, channels::BinaryMessenger* messenger,
           channels::BinaryMessenger* appMessenger = nullptr);

  const std::vector<std::string>& launchArgs() const { return launchArgs_; }
  // Before the runner attached one (tests), a messenger without handlers:
  // every call then fails with a missing-plugin error instead of crashing.
  channels::BinaryMessenger& messenger() const;
  // Null when the runner offers none (tests).
  channels::BinaryMessenger* appMessenger() const { return appMessenger_; }

 private:
  std::vector<std::string> launchArgs_;
  channels::BinaryMessenger* messenger_ = nullptr;
  channels::BinaryMessenger* appMessenger_ = nullptr;
};

}  // namespace tolvan::app
