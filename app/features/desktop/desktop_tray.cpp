#include "app/features/desktop/desktop_tray.h"

#include <QWindow>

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

void DesktopTray::relabel() {
  ++relabels_;
}

void DesktopTray::resetForTesting() {
  setUp_ = false;
  relabels_ = 0;
  shows_ = 0;
}

}  // namespace tolvan::app
