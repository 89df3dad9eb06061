#pragma once

// Asks the server whether a new device of this account waits for this
// signed-in device's approval; a code found becomes the pending device link,
// once per code and run. Checks are single-flight and at least 30 s apart.

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <set>

#include "platform/async/task.h"

namespace tolvan::app {

class LoginApprovalPending {
 public:
  static async::Task<std::optional<QString>> check();
  // The code was offered to the user by another road (a push message).
  static void markOffered(const QString& code) { offered_.insert(code); }

  // The clock that spaces the checks; tests set it.
  static inline std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  static void resetForTesting() {
    offered_.clear();
    busy_ = false;
    lastCheck_.reset();
  }

 private:
  static inline std::set<QString> offered_;
  static inline bool busy_ = false;
  static inline std::optional<QDateTime> lastCheck_;
};

}  // namespace tolvan::app
