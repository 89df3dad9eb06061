#include <QGuiApplication>

#include "app/services/client_diagnostics.h"

namespace tolvan::services {

namespace {
const char* stateName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationSuspended:
      return "paused";
    case Qt::ApplicationHidden:
      return "hidden";
    case Qt::ApplicationInactive:
      return "inactive";
    case Qt::ApplicationActive:
      return "resumed";
  }
  return "resumed";
}
}  // namespace

const async::TaskLocal<bool>& ClientDiagnostics::backgroundMark() {
  static const async::TaskLocal<bool> mark{"diagnosticsBackground"};
  return mark;
}

void ClientDiagnostics::installLifecycleTracking() {
  static bool installed = false;
  // A plain QCoreApplication (the runner, some tests) has no application state.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (installed || app == nullptr) return;
  installed = true;
  if (!lifecycleState()) lifecycleChanged(stateName(app->applicationState()));
  QObject::connect(app, &QGuiApplication::applicationStateChanged,
                   [](Qt::ApplicationState state) { lifecycleChanged(stateName(state)); });
}

}  // namespace tolvan::services
