#pragma once

// The app's lifecycle state as the rest of the app sees it: "resumed",
// "inactive", "hidden" or "paused". It follows the application's
// state and, once the main window has been shown, that window's visibility:
// on a desktop session a minimised window, or one closed to the tray, leaves
// the application merely inactive, yet the user has left the screen.

#include <QPointer>
#include <QWindow>
#include <string>

#include "app/utils/value_notifier.h"

namespace tolvan::services {

class AppLifecycle {
 public:
  static AppLifecycle& instance();

  // The current state; empty until the application's state is known.
  ValueNotifier<std::string>& state() { return state_; }

  // Follows the GUI application's state; does nothing on a plain core
  // application or when it already follows it.
  void followApplication();
  // Follows the window's visibility too, from its first showing on (before
  // it, a hidden window is one not yet shown, not one the user left).
  void followWindow(QWindow* window);

 private:
  void update();

  ValueNotifier<std::string> state_;
  bool followsApplication_ = false;
  QPointer<QWindow> window_;
  bool windowShown_ = false;
};

}  // namespace tolvan::services
