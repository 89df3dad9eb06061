#include <QGuiApplication>

#include "app/services/client_diagnostics.h"

namespace tolvan::services {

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
  QObject::connect(app, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
    static const char* names[] = {"suspended", "hidden", "inactive", "active"};
    const int index = state == Qt::ApplicationSuspended  ? 0
                      : state == Qt::ApplicationHidden   ? 1
                      : state == Qt::ApplicationInactive ? 2
                                                         : 3;
    record("lifecycle_state", {{"state", names[index]}});
  });
}

async::Task<void> ClientDiagnostics::handOverBeforeExit() {
  // The events are in memory; the pipeline that takes them over belongs to
  // the diagnostics subsystem, so there is nothing to wait for yet.
  co_return;
}

}  // namespace tolvan::services
