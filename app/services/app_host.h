#pragma once

// What the window's program handed to the app at start: its launch arguments and the
// messenger under every method channel to the window's program, and the one on which
// the window's program calls the app.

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
  // Before the window's program attached one (tests), a messenger without handlers:
  // every call then fails with a missing-plugin error instead of crashing.
  channels::BinaryMessenger& messenger() const;
  // Null when the window's program offers none (tests).
  channels::BinaryMessenger* appMessenger() const { return appMessenger_; }

 private:
  std::vector<std::string> launchArgs_;
  channels::BinaryMessenger* messenger_ = nullptr;
  channels::BinaryMessenger* appMessenger_ = nullptr;
};

}  // namespace tolvan::app
