#pragma once

// When a connection last failed or stalled, across restarts; a failure
// counts as recent for 72 hours, the boundary included.

#include <QDateTime>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class ConnectionFailureMemory {
 public:
  static constexpr const char* kKey = "connection_failure_memory.last.v1";
  static constexpr std::chrono::hours kRecent{72};

  static async::Task<> recordFailure();
  static async::Task<bool> hadRecentFailure();
  // Reads the store once per process.
  static async::Task<> load();

  static inline std::function<qint64()> clockMs = [] {
    return QDateTime::currentMSecsSinceEpoch();
  };
  static void resetForTesting();

 private:
  static inline std::optional<qint64> last_;
  static inline bool loaded_ = false;
};

}  // namespace tolvan::app
