#include "app/services/connection_events.h"

#include <QDebug>

namespace tolvan::app {

ConnectionEvents& ConnectionEvents::instance() {
  static ConnectionEvents events;
  return events;
}

async::Task<> ConnectionEvents::appError(QString error, QString place, QString code,
                                         QString stack) {
  error.truncate(1000);
  place.truncate(120);
  qWarning("[APP_ERROR] %s: %s", qPrintable(place), qPrintable(error));
  for (AppErrorEvent& event : events_) {
    if (event.place == place && event.text == error) {
      ++event.occurrences;
      co_return;
    }
  }
  events_.push_back({std::move(error), std::move(place), std::move(code), std::move(stack), 1});
  co_return;
}

}  // namespace tolvan::app
