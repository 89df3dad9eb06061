/*
 * Combines the application state reported by Qt with the main window's visibility into one
 * published string. Signals from both sources end in update(), which works the value out afresh.
 * The application and the window can be followed in either order, but nothing is published until
 * the application is followed.
 */
#include "app/services/app_lifecycle.h"

#include <QGuiApplication>

namespace tolvan::services {

namespace {
const char* applicationStateName(Qt::ApplicationState state) {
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
  return "inactive";
}

bool windowLeft(const QWindow& window) {
  const QWindow::Visibility v = window.visibility();
  return v == QWindow::Hidden || v == QWindow::Minimized;
}
}  // namespace

AppLifecycle& AppLifecycle::instance() {
  static AppLifecycle lifecycle;
  return lifecycle;
}

void AppLifecycle::followApplication() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (followsApplication_ || app == nullptr) return;
  followsApplication_ = true;
  QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                   [this](Qt::ApplicationState) { update(); });
  update();
}

void AppLifecycle::followWindow(QWindow* window) {
  if (window == nullptr || window_ == window) return;
  // Drops the old window's handler. window_ is a QPointer, so a window already destroyed reads as
  // null and is skipped.
  if (window_) QObject::disconnect(window_, nullptr, window_, nullptr);
  window_ = window;
  windowShown_ = window->isVisible();
  QObject::connect(window, &QWindow::visibilityChanged, window, [this, window] {
    if (window != window_) return;
    if (window->isVisible()) windowShown_ = true;
    update();
  });
  update();
}

void AppLifecycle::update() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr || !followsApplication_) return;
  // With an inactive application and a minimised window that has been shown, this gives "inactive"
  // and the check below turns it into "hidden".
  std::string next = applicationStateName(app->applicationState());
  // A suspended application stays "paused"; otherwise a window the user
  // minimised or hid means the app is hidden, whatever its focus.
  if (next != "paused" && window_ && windowShown_ && windowLeft(*window_)) next = "hidden";
  state_.setValue(std::move(next));
}

}  // namespace tolvan::services
