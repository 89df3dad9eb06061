#pragma once

// What the runner handed to the app at start: its launch arguments and the
// messenger under every method channel to the runner.

#include <string>
#include <vector>

#include "platform/channels/binary_messenger.h"

namespace tolvan::app {

class AppHost {
 public:
  static AppHost& instance();

  void set(std::vector<std::string> launchArgs, channels::BinaryMessenger* messenger);

  const std::vector<std::string>& launchArgs() const { return launchArgs_; }
  channels::BinaryMessenger& messenger() const { return *messenger_; }

 private:
  std::vector<std::string> launchArgs_;
  channels::BinaryMessenger* messenger_ = nullptr;
};

}  // namespace tolvan::app
