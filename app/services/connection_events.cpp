#include "app/services/connection_events.h"

#include <QDebug>
#include <exception>

#include "app/services/client_diagnostics.h"
#include "app/utils/app_errors.h"

namespace tolvan::app {

ConnectionEvents& ConnectionEvents::instance() {
  static ConnectionEvents events;
  return events;
}

async::Task<> ConnectionEvents::appError(QString error, QString place, QString code,
                                         QString stack) {
  // Texts come from servers and errors: tokens, addresses and links are scrubbed.
  error = services::ClientDiagnostics::text(error, 1000);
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

void ConnectionEvents::installErrorHooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  static std::terminate_handler previous = std::set_terminate([] {
    if (std::exception_ptr error = std::current_exception()) {
      // appError records before its first wait, so the event exists when this returns.
      async::detach(instance().appError(QString::fromStdString(errorText(error)),
                                        QStringLiteral("uncaught"),
                                        QString::fromStdString(errorTypeName(error))));
    }
    if (previous) previous();
    std::abort();
  });
}

}  // namespace tolvan::app
