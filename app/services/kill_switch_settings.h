#pragma once

// The kill-switch settings start-up and the connection manager touch. This
// platform keeps no on-demand flag on the system side, so there is nothing
// to read back or to drain.

#include <QDebug>
#include <QString>

#include "app/services/shared_preferences.h"
#include "platform/async/task.h"

namespace tolvan::app {

// Who asked for a tunnel stop, or noticed that the tunnel went down.
enum class DisconnectSource { app, autofix, checkReconnect, cli, qel, switching, system, user };

// The word events and the desired-state reason carry.
inline const char* wire(DisconnectSource source) {
  switch (source) {
    case DisconnectSource::app:
      return "app";
    case DisconnectSource::autofix:
      return "autofix";
    case DisconnectSource::checkReconnect:
      return "check_reconnect";
    case DisconnectSource::cli:
      return "cli";
    case DisconnectSource::qel:
      return "qel";
    case DisconnectSource::switching:
      return "switch";
    case DisconnectSource::system:
      return "system";
    case DisconnectSource::user:
      return "user";
  }
  return "app";
}

class KillSwitchSettings {
 public:
  // The preference "kill_switch_enabled"; false when absent or unreadable.
  static async::Task<bool> isEnabled();
  static async::Task<> syncFromNative() { co_return; }
  // No on-demand rules exist here.
  static async::Task<> clearOnDemand() { co_return; }
  // No kill-switch preference request is ever sent to the system here.
  static async::Task<bool> nativePreferencesDrained() { co_return true; }
  static void trace(const QString& message) { qDebug().noquote() << "[TolvanTrace] " + message; }
};

// The control-socket server another platform runs; on this one the command
// line reaches the window program's pipe instead, so both complete at once.
class MacosCliControlServer {
 public:
  static async::Task<> applyPreference() { co_return; }
  static async::Task<> stop() { co_return; }
};

}  // namespace tolvan::app
