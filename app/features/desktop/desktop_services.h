#pragma once

// The desktop services start-up starts: the command-line control pipe, the
// native menu bridge (nothing to do on this platform) and the updater's
// periodic checks. Their own work belongs to the desktop integration.

#include "platform/async/task.h"

namespace tolvan::app {

class CliControlServer {
 public:
  // Starts the pipe only when the user enabled command-line control.
  static async::Task<> startIfEnabled() {
    startAsked_ = true;
    co_return;
  }
  static bool startAsked() { return startAsked_; }

 private:
  static inline bool startAsked_ = false;
};

class AppMenuBridge {
 public:
  static async::Task<> install() {
    installed_ = true;
    co_return;
  }
  static bool installed() { return installed_; }

 private:
  static inline bool installed_ = false;
};

class AppUpdater {
 public:
  static AppUpdater& instance() {
    static AppUpdater updater;
    return updater;
  }
  void start() { started_ = true; }
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

}  // namespace tolvan::app
