/*
 * Keeps a tray icon, its menu and the main window in step with the VPN's state. initialize() loads
 * the settings, creates the icon and starts the regular polls; polls and update() feed
 * enterState(), which changes the icon and raises alerts, while buildMenu() rewrites the menu.
 * Clicks come back through dispatch() to the bound handler, the updater or quit(). Icon work
 * queues in withIconLock(). The coroutines share the object's fields, so many check life_ after a
 * wait and stop once a reset has ended it. The window is hidden only while the icon counts as
 * shown.
 */
#include "app/features/desktop/desktop_tray.h"

#include <QCoreApplication>
#include <QDebug>
#include <QQuickItem>
#include <algorithm>
#include <chrono>
#include <map>

#include "app/features/desktop/tray_trial_lines.h"
#include "app/features/notifications/inbox_sync.h"
#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/notification_settings.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/client_diagnostics.h"
#include "app/services/desktop_autostart.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/update/app_updater.h"
#include "app/services/update_check.h"
#include "app/services/vpn_desired_state/vpn_desired_state.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_type.h"
#include "app/widgets/app_dialogs.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using namespace std::chrono_literals;
using vpn::ConnectionStatus;

namespace {

constexpr int kConnectionAlertId = 92010;
constexpr auto kPollEvery = 5s;
// The two questions of one poll may take 4 s + 2 s = 6 s, longer than the 5 s between polls;
// poll() drops a round that falls due meanwhile.
constexpr auto kStatusLimit = 4s;
constexpr auto kKillSwitchLimit = 2s;
constexpr auto kQuitDisconnectLimit = 10s;
constexpr int kFreshIconTries = 10;
constexpr auto kBoundsPause = 50ms;

// What failed, in words ("timed out after 4000 ms"), never a type's name.
void debugLine(const char* where, const std::exception& e) {
  const char* what = e.what();
  qDebug().noquote() << "[tray]" << where
                     << (*what ? QString::fromUtf8(what)
                               : QStringLiteral("an error without words"));
}

// Fixed ids from 10 to 30, clear of the text lines (1 to 4) and the separators (91 to 93). A key
// missing here makes at() throw; buildMenu() then logs it and keeps the old menu.
int menuIdOf(const std::string& key) {
  static const std::map<std::string, int> kIds{
      {"vpn", 10},      {"vpn_connect", 11}, {"vpn_disconnect", 12}, {"vpn_cancel", 13},
      {"choose", 14},   {"open", 20},        {"settings", 21},       {"inbox", 22},
      {"check_updates", 23}, {"help", 24},   {"quit", 30}};
  return kIds.at(key);
}

// The icon's state for a connection state.
QString stateName(ConnectionStatus status, bool blocked, bool failed) {
  // Disconnecting shares the name of connecting; enterState() learns the difference from its
  // stopping flag.
  switch (status) {
    case ConnectionStatus::connected:
      return QStringLiteral("connected");
    case ConnectionStatus::connecting:
    case ConnectionStatus::disconnecting:
      return QStringLiteral("connecting");
    case ConnectionStatus::unknown:
      return QStringLiteral("unknown");
    case ConnectionStatus::disconnected:
      break;
  }
  // Only a disconnected VPN gets here. A block outranks an error, so both together give "blocked".
  return blocked  ? QStringLiteral("blocked")
         : failed ? QStringLiteral("error")
                  : QStringLiteral("disconnected");
}

// True from "connected" to a down state, and from a down state or "connecting" to "connected".
// "connecting" to "error" gives false, and so does each change from or to "unknown".
bool alertFor(const QString& from, const QString& to) {
  static const QStringList kDown{"disconnected", "error", "blocked"};
  if (from == QLatin1String("connected")) return kDown.contains(to);
  if (to == QLatin1String("connected"))
    return kDown.contains(from) || from == QLatin1String("connecting");
  return false;
}

// Only the disconnect is under the 10 s limit; the desired state is forgotten before it. An
// exception is logged and goes no further, so quit() carries on with closing.
async::Task<> defaultQuitDisconnect(std::shared_ptr<services::StoreClock> clock) {
  try {
    auto forget = VpnDesiredState::forget("tray_quit");
    co_await std::move(forget);
    auto stop = clock->within(MyVPN::disconnect({}, false, DisconnectSource::user),
                              kQuitDisconnectLimit);
    co_await std::move(stop);
    qInfo("[tray] quit: the VPN is down");
  } catch (const std::exception& e) {
    debugLine("quit disconnect:", e);
  }
}

}  // namespace

// trialLines and unreadCount may be left empty, because each use tests them first.
DesktopTray::Hooks DesktopTray::Hooks::defaults() {
  Hooks h;
  h.status = [] { return MyVPN::status(); };
  h.killSwitchBlocked = [] { return MyVPN::isKillSwitchBlocked(); };
  h.protocolTitle = [] {
    const auto type = MyVPN::selectedProtocol_.value_or(vpn::VPNProtocolType::tolvanOrvix);
    return QString::fromStdString(vpn::displayName(type));
  };
  h.updatesSupported = [] { return services::UpdateCheck::isSupported(); };
  h.updater = [] { return &AppUpdater::instance(); };
  h.autoRestoreOnLaunch = [] { return MyVPN::reconcileAutoRestoreOnLaunch(); };
  h.connectionAlert = [](QString title, QString text) -> async::Task<> {
    const std::optional<ReminderAccountScope> current;
    // Loaded anew for each alert, so a switch turned off in the meantime counts. Both the general
    // and the connection switch must be on.
    const NotificationSettings settings = co_await NotificationSettingsStore::load(current);
    if (!settings.enabled || !settings.connectionAlerts) co_return;
    LocalNotifier::ShowOptions options;
    options.id = kConnectionAlertId;
    co_await LocalNotifier::instance().showNow(title, text, options);
  };
  h.unreadCount = [] { return currentInboxUnread(); };
  h.trialLines = []() -> std::optional<TrialLines> {
    auto lines = TrayTrialLines::lines();
    if (!lines) return std::nullopt;
    return TrialLines{lines->status, lines->places, lines->title, lines->turnOff};
  };
  h.confirmQuit = [](QObject* context, bool offerKeep) -> async::Task<std::optional<bool>> {
    // A dialog needs a Qt Quick item to appear on; without one there is no answer, and quit()
    // gives up the attempt.
    auto* item = qobject_cast<QQuickItem*>(context);
    if (item == nullptr) co_return std::nullopt;
    ConfirmDialogOptions options;
    options.cancelText = tr(QStringLiteral("tray_keep"));
    options.showCancel = offerKeep;
    auto asked = showAppConfirmDialog(item, tr(QStringLiteral("tray_exit_body")),
                                      QStringLiteral("tray_disconnect_quit"),
                                      tr(QStringLiteral("tray_disconnect_quit")),
                                      tr(QStringLiteral("tray_exit_title")), options);
    co_return co_await std::move(asked);
  };
  h.beforeExit = []() -> async::Task<> {
    co_await services::ClientDiagnostics::handOverBeforeExit();
    co_await AtomicPrefsStore::flushInstalled();
  };
  h.loadSettings = [] { return services::DesktopTraySettings::load(); };
  h.saveSettings = [](const services::DesktopTraySettings& s) { return s.save(); };
  h.autostartEnabled = [] { return services::DesktopAutostart::isEnabled(); };
  h.applyAutostart = [](bool on) { return services::DesktopAutostart::apply(on); };
  return h;
}

DesktopTray& DesktopTray::instance() {
  static DesktopTray tray;
  return tray;
}

// "connected" gives ":/assets/icons/tray/connected.png". A state added to stateName() needs a
// picture here and a text for statusLabel().
QString DesktopTray::iconFile(const QString& state) {
  return QStringLiteral(":/assets/icons/tray/") + state + QStringLiteral(".png");
}

void DesktopTray::install(std::shared_ptr<sys::WindowShell> shell,
                          std::shared_ptr<sys::TrayIcon> icon) {
  // The old shell and icon are silenced before they are let go, so their events no longer arrive
  // here. Before initialize() the new ones stay without listeners; it attaches them itself.
  if (shell_) shell_->setListener({});
  if (icon_) icon_->setListener({});
  shell_ = std::move(shell);
  icon_ = std::move(icon);
  if (initialized_) listenToPlatform();
}

void DesktopTray::listenToPlatform() {
  // The listeners hold the life flag weakly, so they do not keep it alive themselves, and an event
  // that comes after it is gone does nothing.
  std::weak_ptr<bool> life = life_;
  auto alive = [life] { return !life.expired(); };
  if (shell_) {
    shell_->setListener(sys::WindowListener{
        [this, alive] { if (alive()) onWindowMinimize(); },
        [this, alive] { if (alive()) onWindowClose(); },
        [this, alive] { if (alive()) onWindowFocus(); }});
  }
  if (icon_) {
    icon_->setListener(sys::TrayListener{
        [this, alive] { if (alive()) async::detach(show()); },
        [this, alive] { if (alive() && icon_) async::detach(icon_->popUpContextMenu()); },
        [this, alive](int id) { if (alive()) onMenuClicked(id); }});
  }
}

async::Task<> DesktopTray::initialize(std::vector<std::string> launchArgs) {
  if (!supported() || initialized_) co_return;
  auto life = life_;
  try {
    // From here on a close request goes to onWindowClose(), which hides the window or quits.
    if (shell_) shell_->setPreventClose(true);
    listenToPlatform();
    updatesOffered_ = false;
    // Tray and flag are passed as arguments, not captured: captures live in the lambda object,
    // which is gone after this statement, while arguments live on in the coroutine. The answer may
    // come late; until then the menu has no update entry.
    async::detach([](DesktopTray* self, std::weak_ptr<bool> life) -> async::Task<> {
      bool offered = false;
      try {
        offered = co_await self->hooks.updatesSupported();
      } catch (const std::exception&) {
      }
      if (life.expired()) co_return;
      self->updatesOffered_ = offered;
      self->refreshMenu();
    }(this, life));

    services::DesktopTraySettings loaded = co_await hooks.loadSettings();
    const bool autostart = co_await hooks.autostartEnabled();
    if (!*life) co_return;
    // The logon entry as it really stands replaces the saved autostart value.
    settings_ = loaded.copyWith(std::nullopt, std::nullopt, std::nullopt, autostart);

    // Set before the icon is made, because refreshMenu() ignores requests while it is false.
    initialized_ = true;
    co_await ensureIcon();
    if (!*life) co_return;
    unreadListener_ = inboxUnreadListenable().addListener([this](const int&) { refreshMenu(); });
    schedulePoll();

    const bool atLogin = std::find(launchArgs.begin(), launchArgs.end(), "--tolvan-login") !=
                         launchArgs.end();
    // A start from the logon entry does not ask for the automatic restore. An ordinary start does,
    // and a restore under way lets it stay hidden just like a logon start.
    const bool restoring = atLogin ? false : co_await hooks.autoRestoreOnLaunch();
    if (!*life) co_return;
    // The icon must have been seen, or the start would leave neither a window nor an icon to open
    // it with.
    if ((atLogin || restoring) && settings_.startHidden && iconShown_) {
      if (shell_) shell_->hide();
      co_await poll();
      co_return;
    }
    co_await show();
    co_await poll();
  } catch (const std::exception& e) {
    if (!*life) co_return;
    iconShown_ = false;
    errorText_ = tr(QStringLiteral("tray_operation_failed"));
    debugLine("initialize:", e);
    // A handler may not co_await, so the shell is asked directly and not through show().
    try {
      if (shell_) shell_->show();
    } catch (const std::exception&) {
    }
    notify();
  }
}

// Runs icon work one piece at a time, in order of arrival: each caller leaves its own completer as
// the new tail and waits for the one before. With A running, B waits for A and C for B. An action
// must not come back here, or it would wait for its own completer. So syncIcon() may call show()
// and buildMenu(), which take no turn, but not hide(), which does.
async::Task<> DesktopTray::withIconLock(const std::function<async::Task<>()>& queued) {
  const std::function<async::Task<>()> action = queued;
  auto previous = std::exchange(iconTail_, async::Completer<>::create());
  auto mine = iconTail_;
  if (previous) co_await *previous;
  try {
    co_await action();
  } catch (...) {
    // Completed after a failure too, or the icon work queued behind it would wait for ever.
    mine->complete();
    throw;
  }
  mine->complete();
}

async::Task<> DesktopTray::ensureIcon() {
  const std::function<async::Task<>()> sync = [this] { return syncIcon(); };
  co_await withIconLock(sync);
}

// Brings the icon in line with settings_.icon, under the icon lock. iconCreated_ says that a
// picture was handed to the platform, iconShown_ that the icon was then really seen; only the
// second allows hiding the window.
async::Task<> DesktopTray::syncIcon() {
  if (settings_.icon) {
    if (!icon_) {
      iconShown_ = false;
      notify();
      co_return;
    }
    const bool fresh = !iconCreated_;
    if (fresh) {
      const QString file = iconFile(iconState_);
      co_await icon_->setIcon(file);
      iconCreated_ = true;
      // A new icon has no menu yet. With the signature emptied, buildMenu() sends one even if its
      // text is the same as before.
      menuSignature_.clear();
    }
    // Looked at in every sync, so a poll notices an icon that has vanished. It is then destroyed,
    // and the next sync starts over with a new one.
    iconShown_ = co_await hasIconBounds(fresh);
    if (!iconShown_) {
      // Never hidden without an icon to come back through.
      co_await show();
      if (iconCreated_) co_await icon_->destroy();
      iconCreated_ = false;
    }
    notify();
    co_await buildMenu();
    co_return;
  }
  // The window comes back before the icon goes, so one of them stays in reach.
  if (iconShown_) co_await show();
  iconShown_ = false;
  if (iconCreated_ && icon_) co_await icon_->destroy();
  iconCreated_ = false;
  notify();
}

async::Task<bool> DesktopTray::hasIconBounds(bool fresh) {
  // A new icon may need a moment to appear: ten looks with nine pauses of 50 ms, 450 ms of pauses
  // at most. An older icon gets a single look.
  const int tries = fresh ? kFreshIconTries : 1;
  for (int i = 0; i < tries; ++i) {
    const bool shown = co_await icon_->shown();
    if (shown) co_return true;
    if (i + 1 < tries) co_await clock_->sleep(kBoundsPause);
  }
  co_return false;
}

async::Task<> DesktopTray::refreshStateIcon() {
  const std::function<async::Task<>()> refresh = [this]() -> async::Task<> {
    // Checked when the turn comes, since work queued earlier may have removed the icon. The state
    // is read then as well, so the last of several waiting refreshes draws the newest one.
    if (!settings_.icon || !iconShown_ || !iconCreated_ || !icon_) co_return;
    const QString file = iconFile(iconState_);
    co_await icon_->setIcon(file);
  };
  co_await withIconLock(refresh);
}

// One round checks the icon, finds out the state, enters it and rebuilds the menu. A round asked
// for while another runs is dropped, not queued.
async::Task<> DesktopTray::poll() {
  if (polling_ || closed_) co_return;
  auto life = life_;
  polling_ = true;
  const bool wasShown = iconShown_;
  // Carries a failure out of the handler, where co_await is not allowed, to the icon refresh
  // below.
  bool failed = false;
  try {
    co_await ensureIcon();
    if (!*life) co_return;
    if (wasShown && !iconShown_) co_await show();
    ConnectionStatus status;
    bool blocked = facts_.killSwitchBlocked;
    // While update() supplies a shown state, it is used as it is and the VPN is not asked.
    if (facts_.shown) {
      status = *facts_.shown;
    } else {
      auto asked = clock_->within(hooks.status(), kStatusLimit);
      status = co_await std::move(asked);
      if (!*life) co_return;
      // The block matters only for a disconnected VPN, so only then is it asked for; in other
      // states an old true is cleared.
      blocked = false;
      if (status == ConnectionStatus::disconnected) {
        auto blocking = clock_->within(hooks.killSwitchBlocked(), kKillSwitchLimit);
        blocked = co_await std::move(blocking);
      }
      if (!*life) co_return;
      facts_.killSwitchBlocked = blocked;
    }
    // Other states leave the last title in place.
    if (status == ConnectionStatus::connected || status == ConnectionStatus::connecting)
      facts_.protocol = hooks.protocolTitle();
    co_await enterState(stateName(status, blocked, facts_.hasError),
                        status == ConnectionStatus::disconnecting);
    if (!*life) co_return;
    co_await buildMenu();
  } catch (const std::exception& e) {
    failed = true;
    debugLine("status:", e);
  }
  if (!*life) co_return;
  if (failed) {
    // Written directly and not through enterState(), so a failed reading raises no alert and
    // settledState_ keeps its value. If the VPN was connected before and the next reading says
    // disconnected, the alert still comes.
    iconState_ = QStringLiteral("unknown");
    try {
      if (iconShown_) co_await refreshStateIcon();
    } catch (const std::exception&) {
    }
    if (!*life) co_return;
    refreshMenu();
  }
  polling_ = false;
}

async::Task<> DesktopTray::enterState(QString next, bool stopping) {
  // Both states are set before the first wait, so a call that arrives meanwhile compares itself
  // with this one.
  const QString before = std::exchange(iconState_, next);
  const QString settled = settledState_;
  // A stop does not settle. Connected, disconnecting, disconnected shows as "connected",
  // "connecting", "disconnected"; the settled state stays "connected" through the middle step, so
  // the last one raises an alert. A connect that fails has settled on "connecting" and raises
  // none.
  if (!stopping) settledState_ = next;
  if (next == before) co_return;
  auto life = life_;
  qInfo("[tray] state %s -> %s", qPrintable(before), qPrintable(next));
  if (iconShown_) co_await refreshStateIcon();
  // A stop shows as connecting on its way down; what it ends is what was connected.
  const bool changed =
      alertFor(before, next) || (settled == QLatin1String("connected") && alertFor(settled, next));
  if (!*life || !changed) co_return;
  try {
    auto alert = hooks.connectionAlert(QStringLiteral("TolvanVPN"), statusLabel());
    co_await std::move(alert);
  } catch (const std::exception& e) {
    debugLine("connection alert not shown:", e);
  }
}

QString DesktopTray::statusLabel() const {
  // One key per state: "tray_state_connected" and its five siblings.
  const QString prefix = QStringLiteral("tray_state_");
  return tr(prefix + iconState_);
}

// Before initialize() has loaded the settings this does nothing; the first menu comes with the
// icon from syncIcon().
void DesktopTray::refreshMenu() {
  if (initialized_) async::detach(buildMenu());
}

async::Task<> DesktopTray::buildMenu() {
  if (!iconShown_ || !icon_) co_return;
  // One build at a time. Requests that come during a build only set the flag, and however many
  // they are, one more build follows.
  if (menuBuilding_) {
    menuPending_ = true;
    co_return;
  }
  auto life = life_;
  menuBuilding_ = true;
  try {
    // Trial lines replace location and protocol together, but the status only when they carry one
    // of their own.
    const std::optional<TrialLines> trial = hooks.trialLines ? hooks.trialLines() : std::nullopt;
    const QString status = trial && trial->status ? *trial->status : statusLabel();
    const QString location = trial ? trial->location : facts_.location;
    const QString protocol = trial ? trial->protocol : facts_.protocol;
    const int unread = hooks.unreadCount ? hooks.unreadCount() : 0;
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    // Joins what the entries depend on. An equal signature skips the platform calls, so the polls
    // do not rewrite an unchanged menu every five seconds. Whatever new value the menu comes to
    // depend on must be added here, or a change of it alone will not show.
    const QString signature =
        QStringList{QString::number(labelGeneration_), iconState_, status, location, protocol,
                    flag(facts_.signedIn), flag(facts_.mainActionEnabled), flag(bound()),
                    QString::number(unread), tr(QStringLiteral("tray_open")),
                    flag(updatesOffered_)}
            .join(QLatin1Char('|'));
    if (signature != menuSignature_) {
      std::vector<MenuEntry> menu;
      // Ids follow the key, never the position: a host clicking an entry of
      // a menu that changed meanwhile reaches that entry's action or none.
      const auto line = [&](int id, QString label) {
        // Text lines are disabled and have no key, and onMenuClicked() passes over them for either
        // reason.
        menu.push_back({{id, false, std::move(label), true}, {}});
      };
      const auto item = [&](std::string key, const QString& label, bool enabled) {
        // Braces are evaluated from left to right, so the id is looked up before the key is moved
        // away.
        menu.push_back({{menuIdOf(key), false, label, !enabled}, std::move(key)});
      };
      int separators = 0;
      const auto separator = [&] { menu.push_back({{90 + ++separators, true, {}, true}, {}}); };
      line(1, QStringLiteral("TolvanVPN"));
      line(2, status);
      if (!location.isEmpty()) line(3, location);
      if (!protocol.isEmpty()) line(4, protocol);
      separator();
      const bool connected = iconState_ == QLatin1String("connected");
      const bool connecting = iconState_ == QLatin1String("connecting");
      std::string mainKey = "vpn";
      QString mainLabel = tr(QStringLiteral("tray_login"));
      bool mainEnabled = bound();
      // Signed out, the main entry keeps the key "vpn" with the login label and needs nothing but
      // a bound handler.
      if (facts_.signedIn) {
        mainKey = connected ? "vpn_disconnect" : connecting ? "vpn_cancel" : "vpn_connect";
        mainLabel = tr(connected                                ? QStringLiteral("tray_disconnect")
                       : connecting                             ? QStringLiteral("tray_cancel")
                       : iconState_ == QLatin1String("error") ? QStringLiteral("tray_retry")
                                                                : QStringLiteral("tray_connect"));
        // Disconnect and cancel stay available even when the facts switch the main action off.
        // That switch governs connect and retry, which also need a state other than "unknown".
        mainEnabled = bound() && (connected || connecting ||
                                  (facts_.mainActionEnabled &&
                                   iconState_ != QLatin1String("unknown")));
      }
      item(mainKey, mainLabel, mainEnabled);
      item("choose", tr(QStringLiteral("tray_choose")), facts_.signedIn && bound());
      separator();
      item("open", tr(QStringLiteral("tray_open")), true);
      item("settings", tr(QStringLiteral("tray_settings")), true);
      QString inbox = tr(QStringLiteral("tray_inbox"));
      if (unread >= 1) inbox += QStringLiteral(" (%1)").arg(unread);
      item("inbox", inbox, true);
      if (updatesOffered_) item("check_updates", tr(QStringLiteral("update_menu_check")), true);
      item("help", tr(QStringLiteral("tray_help")), true);
      separator();
      item("quit",
           tr(iconState_ == QLatin1String("disconnected") ? QStringLiteral("tray_quit")
                                                           : QStringLiteral("tray_disconnect_quit")),
           true);
      std::vector<sys::TrayMenuEntry> entries;
      for (const auto& m : menu) entries.push_back(m.entry);
      co_await icon_->setContextMenu(entries);
      if (!*life) co_return;
      const QString tip = QStringLiteral("TolvanVPN · ") + status;
      co_await icon_->setToolTip(tip);
      if (!*life) co_return;
      // Clicks are matched against menu_, so it changes only after the platform has taken the
      // entries. After a failure the old signature stays, and the next build tries again.
      menu_ = std::move(menu);
      menuSignature_ = signature;
    }
  } catch (const std::exception& e) {
    if (!*life) co_return;
    debugLine("menu:", e);
  }
  menuBuilding_ = false;
  if (std::exchange(menuPending_, false)) refreshMenu();
}

// Looks only in the menu last delivered; an id that is not there does nothing.
void DesktopTray::onMenuClicked(int id) {
  for (const auto& m : menu_)
    if (m.entry.id == id && !m.key.empty() && !m.entry.disabled)
      return async::detach(dispatch(m.key));
}

async::Task<> DesktopTray::dispatch(std::string action) {
  // quit() decides for itself whether the window must come forward. Other actions show it first,
  // and "open" is finished with that.
  if (action == "quit") {
    co_await quit();
    co_return;
  }
  auto life = life_;
  try {
    co_await show();
    if (!*life) co_return;
    if (action == "check_updates") {
      checkForUpdatesFromMenu("tray");
      co_return;
    }
    // Asked again at the click, since the trial may have ended after the menu was built. Without a
    // trial the disconnect goes on to the handler like other actions.
    if (action == "vpn_disconnect" && hooks.trialLines) {
      if (auto trial = hooks.trialLines(); trial && trial->disconnect) {
        trial->disconnect();
        co_return;
      }
    }
    if (action == "open" || !handler_) co_return;
    // A copy, because unbind() may clear handler_ while the handler is still running.
    const ActionHandler handler = handler_;
    co_await handler(action);
  } catch (const std::exception& e) {
    if (!*life) co_return;
    errorText_ = tr(QStringLiteral("tray_operation_failed"));
    notify();
    debugLine("action:", e);
  }
}

// Static, so it uses the shared tray's updater. The surface goes into the event and does not
// affect the check.
void DesktopTray::checkForUpdatesFromMenu(const std::string& surface) {
  services::AppActionEvents::send("update_menu_clicked", {{"surface", surface}}, true);
  async::detach(instance().hooks.updater()->check(UpdateTrigger::menu));
}

async::Task<> DesktopTray::show() {
  // Counted even when there is no shell to show.
  ++shows_;
  if (!shell_) co_return;
  hiddenToTray_ = false;
  shell_->setSkipTaskbar(false);
  if (shell_->isMinimized()) shell_->restore();
  shell_->show();
  shell_->focus();
  co_return;
}

async::Task<> DesktopTray::hide() {
  // A second request during the icon check below is dropped.
  if (hiding_) co_return;
  auto life = life_;
  hiding_ = true;
  try {
    // The icon is checked again right before hiding, as it may have gone since the last poll. A
    // failed check counts as no icon, and the window is shown instead.
    co_await ensureIcon();
  } catch (const std::exception& e) {
    if (!*life) co_return;
    iconShown_ = false;
    debugLine("hide:", e);
  }
  if (!*life) co_return;
  if (iconShown_ && shell_) {
    shell_->hide();
    hiddenToTray_ = true;
    shell_->setSkipTaskbar(true);
  } else {
    co_await show();
  }
  if (*life) hiding_ = false;
}

void DesktopTray::onWindowMinimize() {
  // Without a visible icon the minimize stays an ordinary one.
  if (settings_.minimize && iconShown_) async::detach(hide());
}

void DesktopTray::onWindowClose() {
  // Once quit() has begun to close, a further close request is left to it.
  if (closed_) return;
  // Without an icon there is no tray to hide to: the close quits, or the
  // window could not be closed at all.
  if (settings_.close && settings_.icon && iconShown_) return async::detach(hide());
  async::detach(quit());
}

void DesktopTray::onWindowFocus() {
  // A window brought forward by other means than show() gets its taskbar entry back here.
  if (shell_) shell_->setSkipTaskbar(false);
  refreshMenu();
}

// No answer ends the attempt, false hides the window and keeps the app, true disconnects and
// closes. quitting_ prevents a second dialog, and it is dropped wherever the tray stays in use, so
// that quitting can be asked for again.
async::Task<> DesktopTray::quit() {
  qInfo("[tray] quit asked in state %s", qPrintable(iconState_));
  if (quitting_ || closed_) co_return;
  auto life = life_;
  quitting_ = true;
  try {
    // "unknown", "error" and "blocked" ask as well; only "disconnected" closes without a question.
    if (iconState_ != QLatin1String("disconnected")) {
      co_await show();
      QObject* page = context();
      if (!*life) co_return;
      if (page == nullptr) {
        quitting_ = false;
        co_return;
      }
      qInfo("[tray] quit asks, keep offered: %s", iconShown_ ? "yes" : "no");
      // Keeping is offered only with an icon in the tray, as the app would then go on without its
      // window.
      const std::optional<bool> answer = co_await hooks.confirmQuit(page, iconShown_);
      if (!*life) co_return;
      qInfo("[tray] quit answered: %s", !answer ? "none" : *answer ? "quit" : "keep");
      if (!answer) {
        quitting_ = false;
        co_return;
      }
      if (!*answer) {
        co_await hide();
        if (*life) quitting_ = false;
        co_return;
      }
      auto stop = quitDisconnect ? quitDisconnect() : defaultQuitDisconnect(clock_);
      co_await std::move(stop);
      if (!*life) co_return;
    }
    // Set before the icon is destroyed: a poll started later returns on it, so it does not create
    // the icon again.
    closed_ = true;
    if (pollTimer_) clock_->cancel(*pollTimer_);
    pollTimer_.reset();
    if (iconCreated_ && icon_) co_await icon_->destroy();
    iconCreated_ = false;
    co_await hooks.beforeExit();
    if (!*life) co_return;
    qInfo("[tray] quit: the window closes");
    if (shell_) {
      // Takes back the setting made in initialize() before the window goes.
      shell_->setPreventClose(false);
      shell_->destroy();
    }
  } catch (...) {
    if (*life) quitting_ = false;
    throw;
  }
  quitting_ = false;
}

void DesktopTray::schedulePoll() {
  std::weak_ptr<bool> life = life_;
  // The timer fires once, so each round sets up the next. It does so before its own poll, and a
  // slow poll does not hold up the series.
  pollTimer_ = clock_->schedule(kPollEvery, [this, life] {
    if (life.expired() || closed_) return;
    schedulePoll();
    async::detach(poll());
  });
}

// Stops the timer and the events; window, icon and settings stay as they are.
void DesktopTray::dispose() {
  if (pollTimer_) clock_->cancel(*pollTimer_);
  pollTimer_.reset();
  if (shell_) shell_->setListener({});
  if (icon_) icon_->setListener({});
  if (unreadListener_) inboxUnreadListenable().removeListener(*unreadListener_);
  unreadListener_.reset();
}

// Puts the new settings into effect first and saves them last, so preferences are not written when
// the logon entry or the icon fails. On failure the former settings return and the answer is
// false, as it is for a call made while another one runs.
async::Task<bool> DesktopTray::apply(services::DesktopTraySettings next) {
  if (applying_) co_return false;
  auto life = life_;
  applying_ = true;
  errorText_.clear();
  notify();
  const services::DesktopTraySettings previous = settings_;
  const bool autostartChanged = next.autostart != previous.autostart;
  std::string failure;
  try {
    if (!next.icon) co_await show();
    if (autostartChanged) {
      co_await hooks.applyAutostart(next.autostart);
      // The logon entry must really have changed.
      const bool nowEnabled = co_await hooks.autostartEnabled();
      if (nowEnabled != next.autostart)
        throw std::runtime_error("Login startup did not change");
    }
    // syncIcon() reads settings_, so the new values must be in place before it runs.
    settings_ = next;
    co_await ensureIcon();
    if (next.icon && !iconShown_) throw std::runtime_error("Icon unavailable");
    const bool saved = co_await hooks.saveSettings(next);
    if (!saved) throw std::runtime_error("Preference write failed");
  } catch (const std::exception& e) {
    // Only the words are kept here; the undoing has to co_await and so happens after the handler.
    failure = e.what();
  }
  if (!*life) co_return false;
  if (failure.empty()) {
    applying_ = false;
    notify();
    co_return true;
  }
  qDebug().noquote() << "[tray] apply:" << QString::fromStdString(failure);
  settings_ = previous;
  // The logon entry is set back only if it was to change. A failure in the undoing is passed over,
  // and the message below reports the first one.
  try {
    if (autostartChanged) co_await hooks.applyAutostart(previous.autostart);
    co_await ensureIcon();
  } catch (const std::exception&) {
  }
  if (!*life) co_return false;
  errorText_ = tr(QStringLiteral("tray_operation_failed"));
  applying_ = false;
  notify();
  co_return false;
}

void DesktopTray::bind(ActionHandler handler, ContextProvider context) {
  handler_ = std::move(handler);
  context_ = std::move(context);
  // Being bound is part of the menu's signature, so entries that need a handler are switched on
  // here, and off again by unbind().
  refreshMenu();
}

void DesktopTray::unbind() {
  handler_ = nullptr;
  context_ = nullptr;
  refreshMenu();
}

// The raised number alone alters the signature, so all labels are written again even where the
// compared texts are equal.
void DesktopTray::relabel() {
  ++labelGeneration_;
  refreshMenu();
}

void DesktopTray::update(const HomeFacts& facts) {
  // Equal facts leave the revision alone.
  if (facts != facts_) ++factsRevision_;
  facts_ = facts;
  // Without a shown state only the menu is refreshed, and the icon waits for the next poll. The
  // state's name is worked out now and passed on, so later facts do not alter this change.
  if (initialized_ && facts_.shown && !closed_) {
    // At once, not at the next poll: the window and the tray change together.
    async::detach([](DesktopTray* self, std::weak_ptr<bool> life, QString next,
                     bool stopping) -> async::Task<> {
      if (life.expired()) co_return;
      co_await self->enterState(std::move(next), stopping);
      if (!life.expired()) self->refreshMenu();
    }(this, life_, stateName(*facts_.shown, facts_.killSwitchBlocked, facts_.hasError),
                                    *facts_.shown == ConnectionStatus::disconnecting));
    return;
  }
  refreshMenu();
}

// Only the shown state goes. The other facts stay for the menu, and the next poll asks the VPN
// itself.
void DesktopTray::homeGone() {
  facts_.shown.reset();
}

bool DesktopTray::windowHidden() const {
  // A minimized window counts as hidden too, even if it never went to the tray.
  return shell_ && (hiddenToTray_ || shell_->isMinimized());
}

void DesktopTray::connectFailed(const QString& text) {
  // With the window in view, or without words to show, there is no alert.
  if (text.isEmpty() || !windowHidden() || !hooks.connectionAlert) return;
  qInfo("[tray] connect failed while hidden: %s", qPrintable(text));
  // Alert and text are passed as copies, so this coroutine touches no field of the tray and needs
  // no life check.
  async::detach([](std::function<async::Task<>(QString, QString)> alert,
                   QString body) -> async::Task<> {
    try {
      co_await alert(QStringLiteral("TolvanVPN"), std::move(body));
    } catch (const std::exception& e) {
      debugLine("connection alert not shown:", e);
    }
  }(hooks.connectionAlert, text));
}

void DesktopTray::resetForTesting() {
  // Comes first, while clock, shell and icon are still those that the timer and the listeners
  // belong to.
  dispose();
  *life_ = false;
  // Coroutines still waiting hold the old flag, now false, and stop at their next check. The new
  // run needs a new object; setting the old one back to true would let them go on with the cleared
  // fields.
  life_ = std::make_shared<bool>(true);
  shell_.reset();
  icon_.reset();
  hooks = Hooks::defaults();
  clock_ = services::StoreClock::system();
  quitDisconnect = nullptr;
  settings_ = {};
  initialized_ = iconShown_ = iconCreated_ = applying_ = hiddenToTray_ = false;
  polling_ = menuBuilding_ = menuPending_ = quitting_ = closed_ = hiding_ = false;
  updatesOffered_ = false;
  errorText_.clear();
  handler_ = nullptr;
  context_ = nullptr;
  iconState_ = QStringLiteral("unknown");
  settledState_ = QStringLiteral("unknown");
  facts_ = {};
  menuSignature_.clear();
  labelGeneration_ = 0;
  factsRevision_ = 0;
  shows_ = 0;
  // Dropped, so new icon work does not wait for a turn left over from the old run.
  iconTail_.reset();
  menu_.clear();
}

}  // namespace tolvan::app
