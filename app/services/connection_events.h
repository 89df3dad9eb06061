#pragma once

// Application error events: what went wrong, where, and how often.

#include <QString>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::app {

struct AppErrorEvent {
  QString text;   // at most 1000 characters
  QString place;  // at most 120 characters
  QString code;
  QString stack;
  int occurrences = 1;
};

class ConnectionEvents {
 public:
  static ConnectionEvents& instance();
  // Reports an error that would end the process ("uncaught") before it does.
  static void installErrorHooks();

  // Records one event; a repeat of the same place and text counts up instead.
  async::Task<> appError(QString error, QString place, QString code = QStringLiteral("unknown"),
                         QString stack = {});

  const std::vector<AppErrorEvent>& recorded() const { return events_; }
  void clear() { events_.clear(); }

 private:
  std::vector<AppErrorEvent> events_;
};

}  // namespace tolvan::app
