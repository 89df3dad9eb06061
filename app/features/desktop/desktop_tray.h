#pragma once

// The tray integration as the shell uses it: set up once with the launch
// arguments, bring the window forward, re-translate the menu. The menu itself
// and its actions belong to the desktop integration.

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "platform/async/task.h"

class QWindow;

namespace tolvan::app {

class DesktopTray {
 public:
  static DesktopTray& instance();

  static bool supported() { return true; }
  bool isSetUp() const { return setUp_; }

  // Sets the tray up once.
  async::Task<> initialize(std::vector<std::string> launchArgs);
  // Shows the window in the task bar, restores it when minimised, raises and focuses it.
  async::Task<> show();
  // Re-translates the menu in the current language.
  void relabel();

  // The window the tray brings forward (the runner's main window).
  std::function<QWindow*()> window;
  int relabelCount() const { return relabels_; }
  int showCount() const { return shows_; }
  void resetForTesting();

 private:
  bool setUp_ = false;
  int relabels_ = 0;
  int shows_ = 0;
};

}  // namespace tolvan::app
