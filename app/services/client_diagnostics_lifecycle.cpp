#include "app/services/app_lifecycle.h"
#include "app/services/client_diagnostics.h"

namespace tolvan::services {

const async::TaskLocal<bool>& ClientDiagnostics::backgroundMark() {
  static const async::TaskLocal<bool> mark{"diagnosticsBackground"};
  return mark;
}

void ClientDiagnostics::installLifecycleTracking() {
  static bool installed = false;
  AppLifecycle& app = AppLifecycle::instance();
  app.followApplication();
  // A plain QCoreApplication (some tests) has no application state.
  if (installed || app.state().value().empty()) return;
  installed = true;
  lifecycleStarted(app.state().value());
  app.state().addListener([](const std::string& state) { lifecycleChanged(state); });
}

}  // namespace tolvan::services
