#pragma once

// The kill-switch settings start-up touches. This platform keeps no
// on-demand flag on the system side, so there is nothing to read back.

#include <QDebug>
#include <QString>

#include "platform/async/task.h"

namespace tolvan::app {

class KillSwitchSettings {
 public:
  static async::Task<> syncFromNative() { co_return; }
  static void trace(const QString& message) { qDebug().noquote() << "[TolvanTrace] " + message; }
};

// The control-socket server another platform runs; on this one the command
// line reaches the runner's pipe instead, so both complete at once.
class MacosCliControlServer {
 public:
  static async::Task<> applyPreference() { co_return; }
  static async::Task<> stop() { co_return; }
};

}  // namespace tolvan::app
