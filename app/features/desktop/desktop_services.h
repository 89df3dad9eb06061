#pragma once

// The desktop services start-up starts: the command-line control pipe, the
// native menu bridge (nothing to do on this platform) and the updater's
// periodic checks. Their own work belongs to the desktop integration.

#include <QDateTime>
#include <functional>

#include "app/utils/value_notifier.h"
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

  // The version of a downloaded update ready to install; empty: none.
  ValueNotifier<QString> readyVersion{QString()};
  static constexpr const char* kReconnectAfterKey = "update_reconnect_after_ms";
  // Raised after the reconnect-after-update flag was consumed because an
  // install did not start.
  ValueNotifier<int> reconnectRequests{0};
  // Reads and removes the flag: true when it was set less than 900 s ago
  // and not in the future; false on any error.
  async::Task<bool> consumeReconnectAfterUpdate();
  std::function<qint64()> nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };

 private:
  bool started_ = false;
};

}  // namespace tolvan::app
