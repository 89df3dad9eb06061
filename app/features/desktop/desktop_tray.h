#pragma once

// The desktop shell around the main window: the tray icon with the VPN's
// state and its menu, hiding to the tray on close or minimize, and the
// question before quitting with the VPN up. The icon and the window are
// platform facilities (sys::TrayIcon, sys::WindowShell) the program installs;
// without them the tray has nothing to show and the window nothing to hide.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/desktop_tray_settings.h"
#include "app/services/store_clock.h"
#include "app/utils/value_notifier.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"
#include "platform/sys/tray_icon.h"
#include "platform/sys/window_shell.h"

class QObject;

namespace tolvan::vpn {
enum class ConnectionStatus;
}

namespace tolvan::app {
class AppUpdater;
}

namespace tolvan::app {

class DesktopTray {
 public:
  static DesktopTray& instance();
  static bool supported() { return true; }

  // The lines a running free test puts into the menu, and its disconnect.
  struct TrialLines {
    std::optional<QString> status;
    QString location;
    QString protocol;
    std::function<void()> disconnect;
  };
  // What the tray asks of the rest of the app; each default calls the real service.
  struct Hooks {
    std::function<async::Task<vpn::ConnectionStatus>()> status;
    std::function<async::Task<bool>()> killSwitchBlocked;
    std::function<QString()> protocolTitle;  // the selected protocol's display title
    std::function<async::Task<bool>()> updatesSupported;
    // The updater the "check for updates" entry asks.
    std::function<AppUpdater*()> updater;
    std::function<async::Task<bool>()> autoRestoreOnLaunch;
    // Shows the connection alert when the user's notification settings allow it.
    std::function<async::Task<>(QString title, QString text)> connectionAlert;
    std::function<int()> unreadCount;
    std::function<std::optional<TrialLines>()> trialLines;
    // The quit question over `context`: true disconnect and quit, false keep
    // the VPN, none dismissed. `offerKeep` adds the keep button.
    std::function<async::Task<std::optional<bool>>(QObject* context, bool offerKeep)> confirmQuit;
    // Diagnostics and preferences written out before the window goes.
    std::function<async::Task<>()> beforeExit;
    std::function<async::Task<services::DesktopTraySettings>()> loadSettings;
    std::function<async::Task<bool>(const services::DesktopTraySettings&)> saveSettings;
    std::function<async::Task<bool>()> autostartEnabled;
    std::function<async::Task<>(bool)> applyAutostart;
    static Hooks defaults();
  };

  // The program's window and tray icon; replaced by tests.
  void install(std::shared_ptr<sys::WindowShell> shell, std::shared_ptr<sys::TrayIcon> icon);
  Hooks hooks = Hooks::defaults();
  // The poll's period and every time limit run on this clock.
  void useClock(std::shared_ptr<services::StoreClock> clock) { clock_ = std::move(clock); }
  // Takes the VPN down before a quit; at most 10 s.
  static inline std::function<async::Task<>()> quitDisconnect;

  // Once, after the first frame.
  async::Task<> initialize(std::vector<std::string> launchArgs);
  bool isSetUp() const { return initialized_; }
  async::Task<> show();
  // The UI language changed: the menu is built again.
  void relabel();
  async::Task<bool> apply(services::DesktopTraySettings next);
  async::Task<> quit();
  void dispose();

  using ActionHandler = std::function<async::Task<>(std::string action)>;
  using ContextProvider = std::function<QObject*()>;
  void bind(ActionHandler handler, ContextProvider context);
  void unbind();
  bool bound() const { return static_cast<bool>(handler_); }
  QObject* context() const { return context_ ? context_() : nullptr; }
  // A menu entry's key, as a click on it gives.
  async::Task<> dispatch(std::string action);

  struct HomeFacts {
    bool killSwitchBlocked = false;
    bool mainActionEnabled = false;
    bool hasError = false;
    QString location;  // the tunnel's service, else the selected one
    QString protocol;
    bool signedIn = false;
    // The connection state the window shows. While a home page tells it,
    // the icon, the menu and the alerts follow it rather than the engine's
    // own status, so that the tray never says what the window does not.
    std::optional<vpn::ConnectionStatus> shown;
    bool operator==(const HomeFacts&) const = default;
  };
  // The home page's facts of its every build.
  void update(const HomeFacts& facts);
  // The home page went: the poll reads the engine's status again.
  void homeGone();
  // A connect failed with `text` on the home page: while the window is
  // hidden or minimised the user learns it from a desktop notification.
  void connectFailed(const QString& text);
  bool windowHidden() const;
  const HomeFacts& homeFacts() const { return facts_; }
  // Raised by every update that changed a fact.
  int factsRevision() const { return factsRevision_; }

  // The 5 s look at the tunnel; the timer calls it, tests too.
  async::Task<> poll();

  static void checkForUpdatesFromMenu(const std::string& surface);

  // Raised whenever something the tray settings page shows changed.
  ValueNotifier<int> changes{0};
  const services::DesktopTraySettings& settings() const { return settings_; }
  bool iconShown() const { return iconShown_; }
  bool autostartSupported() const { return true; }
  bool applying() const { return applying_; }
  const QString& errorText() const { return errorText_; }
  const QString& iconState() const { return iconState_; }
  bool closed() const { return closed_; }
  // The menu's entries with the key each click gives (empty for lines and separators).
  struct MenuEntry {
    sys::TrayMenuEntry entry;
    std::string key;
  };
  const std::vector<MenuEntry>& menu() const { return menu_; }
  static QString iconFile(const QString& state);

  int relabelCount() const { return labelGeneration_; }
  int showCount() const { return shows_; }
  void resetForTesting();

 private:
  async::Task<> withIconLock(const std::function<async::Task<>()>& queued);
  async::Task<> ensureIcon();
  async::Task<> syncIcon();
  async::Task<bool> hasIconBounds(bool fresh);
  async::Task<> refreshStateIcon();
  // Takes `next` as the icon's state: the icon, the log line and, on a real
  // change, the connection alert. `stopping`: a disconnect on its way.
  async::Task<> enterState(QString next, bool stopping);
  void refreshMenu();
  async::Task<> buildMenu();
  async::Task<> hide();
  QString statusLabel() const;
  void notify() { changes.setValue(changes.value() + 1); }
  void listenToPlatform();
  void onWindowMinimize();
  void onWindowClose();
  void onWindowFocus();
  void onMenuClicked(int id);

  std::shared_ptr<sys::WindowShell> shell_;
  std::shared_ptr<sys::TrayIcon> icon_;
  services::DesktopTraySettings settings_;
  bool initialized_ = false;
  bool iconShown_ = false;
  bool iconCreated_ = false;
  bool applying_ = false;
  QString errorText_;
  ActionHandler handler_;
  ContextProvider context_;
  QString iconState_ = QStringLiteral("unknown");
  // The last state that no stop was passing through.
  QString settledState_ = QStringLiteral("unknown");
  HomeFacts facts_;
  QString menuSignature_;
  int labelGeneration_ = 0;
  int factsRevision_ = 0;
  bool polling_ = false;
  bool menuBuilding_ = false;
  bool menuPending_ = false;
  bool quitting_ = false;
  bool closed_ = false;
  bool hiding_ = false;
  // Hidden to the tray by hide(), until show().
  bool hiddenToTray_ = false;
  bool updatesOffered_ = false;
  int shows_ = 0;
  std::shared_ptr<async::Completer<>> iconTail_;
  void schedulePoll();
  std::shared_ptr<services::StoreClock> clock_ = services::StoreClock::system();
  std::optional<int> pollTimer_;
  std::optional<int> unreadListener_;
  std::vector<MenuEntry> menu_;
  // Dropped by resetForTesting, so late work of a reset tray does nothing.
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
