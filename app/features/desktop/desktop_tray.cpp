#include "app/features/desktop/desktop_tray.h"

#include <QDebug>
#include <QWindow>
#include <typeinfo>

namespace tolvan::app {

DesktopTray& DesktopTray::instance() {
  static DesktopTray tray;
  return tray;
}

async::Task<> DesktopTray::initialize(std::vector<std::string>) {
  setUp_ = true;
  co_return;
}

async::Task<> DesktopTray::show() {
  ++shows_;
  if (QWindow* w = window ? window() : nullptr) {
    if (w->windowStates() & Qt::WindowMinimized)
      w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->requestActivate();
  }
  co_return;
}

void DesktopTray::bind(ActionHandler handler, ContextProvider context) {
  handler_ = std::move(handler);
  context_ = std::move(context);
  relabel();
}

void DesktopTray::unbind() {
  handler_ = nullptr;
  context_ = nullptr;
}

async::Task<> DesktopTray::dispatch(std::string action) {
  co_await show();
  if (action == "quit" || action == "check_updates" || action == "open" || !handler_) co_return;
  const ActionHandler handler = handler_;
  try {
    co_await handler(action);
    errorText_.clear();
  } catch (const std::exception& e) {
    errorText_ = QStringLiteral("tray_operation_failed");
    qDebug().noquote() << "[tray] action: " << typeid(e).name();
  } catch (...) {
    errorText_ = QStringLiteral("tray_operation_failed");
    qDebug().noquote() << "[tray] action: unknown";
  }
}

void DesktopTray::relabel() {
  ++relabels_;
}

void DesktopTray::resetForTesting() {
  setUp_ = false;
  relabels_ = 0;
  shows_ = 0;
  unbind();
  errorText_.clear();
  facts_ = {};
  factsRevision_ = 0;
}

void DesktopTray::update(const HomeFacts& facts) {
  if (facts == facts_) return;
  facts_ = facts;
  ++factsRevision_;
}

}  // namespace tolvan::app
