#pragma once

// The tray integration as the shell uses it: set up once with the launch
// arguments, bring the window forward, re-translate the menu. The menu itself
// and its actions belong to the desktop integration.

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "platform/async/task.h"

class QObject;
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

  // The home page's handler of the menu's action words, and the page while it
  // is there to act on them.
  using ActionHandler = std::function<async::Task<>(std::string action)>;
  using ContextProvider = std::function<QObject*()>;
  void bind(ActionHandler handler, ContextProvider context);
  void unbind();
  bool bound() const { return static_cast<bool>(handler_); }
  QObject* context() const { return context_ ? context_() : nullptr; }
  // A menu action: the window comes forward, then the bound handler hears
  // every word but the tray's own ("quit", "check_updates", "open").
  async::Task<> dispatch(std::string action);
  // "tray_operation_failed" after a handler threw; empty otherwise.
  const QString& errorText() const { return errorText_; }

  // What the menu shows of the home page, kept in step by its every rebuild.
  struct HomeFacts {
    bool killSwitchBlocked = false;
    bool mainActionEnabled = false;
    bool hasError = false;
    QString location;  // the tunnel's service, else the selected one
    QString protocol;
    bool signedIn = false;
    bool operator==(const HomeFacts&) const = default;
  };
  // Stores the facts; a change raises the revision the menu follows.
  void update(const HomeFacts& facts);
  const HomeFacts& homeFacts() const { return facts_; }
  int factsRevision() const { return factsRevision_; }

  // The window the tray brings forward (the runner's main window).
  std::function<QWindow*()> window;
  int relabelCount() const { return relabels_; }
  int showCount() const { return shows_; }
  void resetForTesting();

 private:
  bool setUp_ = false;
  int relabels_ = 0;
  int shows_ = 0;
  ActionHandler handler_;
  ContextProvider context_;
  QString errorText_;
  HomeFacts facts_;
  int factsRevision_ = 0;
};

}  // namespace tolvan::app
