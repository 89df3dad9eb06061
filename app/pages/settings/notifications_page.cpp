/*
 * Keeps the state of the notification settings page: the account's settings, the system permission
 * and the last error. Loads and updates each take a new generation and capture the account, and
 * after a wait they go on only if both still hold, so the latest one wins. The setters copy the
 * settings, change one value and pass the copy to update(), which shows it at once and then stores
 * it. Permission requests have a counter of their own, so a load in between does not cancel them.
 */
#include "app/pages/settings/notifications_page.h"

#include <QDebug>

#include "app/features/notifications/push.h"
#include "app/features/notifications/push_permission_gate.h"
#include "app/features/notifications/reminder_scheduler.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/notice_origin.h"

namespace tolvan::app {

using services::MyAPI;

// Listens to the account and to the settings store, then starts the first load. Both listeners
// hold the life flag and test it before they touch the page.
NotificationsPageState::NotificationsPageState(QObject* parent) : QObject(parent) {
  const auto life = life_;
  accountListener_ = MyAPI::accountRevision().addListener([this, life](const int&) {
    if (*life) accountChanged();
  });
  // A load started during a save would raise generation_, and the save would then drop its own
  // result and leave saving_ set.
  revisionListener_ = NotificationSettingsStore::revision().addListener([this, life](const int&) {
    // A save of this page advances the revision too: that is no change from elsewhere.
    if (*life && !saving_) async::detach(load());
  });
  async::detach(load());
}

NotificationsPageState::~NotificationsPageState() {
  *life_ = false;
  ++generation_;
  MyAPI::accountRevision().removeListener(accountListener_);
  NotificationSettingsStore::revision().removeListener(revisionListener_);
}

QString NotificationsPageState::permission() const {
  switch (permission_) {
    case NotificationPermission::granted:
      return QStringLiteral("granted");
    case NotificationPermission::denied:
      return QStringLiteral("denied");
    case NotificationPermission::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

int NotificationsPageState::plannedCount() const {
  return static_cast<int>(ReminderScheduler::instance().lastPlan().size());
}

// Reads a member, so a coroutine has to test its life flag before calling this after a wait.
bool NotificationsPageState::owns(int generation, const ReminderAccountScope& scope) const {
  return generation == generation_ && scope.isCurrent();
}

// Puts the page back to defaults before the new account's settings arrive, so that the former
// account's values are not shown in the meantime.
void NotificationsPageState::accountChanged() {
  ++generation_;
  settings_ = NotificationSettings{};
  permission_ = NotificationPermission::unknown;
  loading_ = true;
  // Cleared here because an outdated update() returns before it reaches its own reset.
  saving_ = false;
  message_.clear();
  errorReason_.clear();
  Q_EMIT changed();
  async::detach(load());
}

async::Task<> NotificationsPageState::load() {
  const auto life = life_;
  const ReminderAccountScope scope = ReminderAccount::capture();
  const int generation = ++generation_;
  if (beforeLoad) co_await beforeLoad();
  if (!*life || !owns(generation, scope)) co_return;
  const std::optional<ReminderAccountScope> given = scope;
  const NotificationSettings loaded = co_await NotificationSettingsStore::load(given);
  if (!*life || !owns(generation, scope)) co_return;
  const NotificationPermission permission = co_await LocalNotifier::instance().checkPermission();
  if (!*life || !owns(generation, scope)) co_return;
  // Settings and permission are assigned together after the last check, so an outdated load
  // changes neither of them.
  settings_ = loaded;
  permission_ = permission;
  loading_ = false;
  qDebug().noquote() << QStringLiteral(
                            "[NOTIFICATIONS] loaded enabled=%1 frequency=%2 permission=%3")
                            .arg(settings_.enabled ? "true" : "false", frequency(),
                                 this->permission());
  Q_EMIT changed();
}

// Sends one event for each value that differs. Turning one category off and changing the frequency
// gives two events; an update that changes nothing gives none.
void NotificationsPageState::reportChanges(const NotificationSettings& before,
                                           const NotificationSettings& after) {
  const auto send = [](const std::string& setting, const std::string& value) {
    services::AppActionEvents::send("setting_changed", {{"setting", setting}, {"value", value}});
  };
  const auto flag = [](bool on) { return std::string(on ? "on" : "off"); };
  if (before.enabled != after.enabled) send("notifications", flag(after.enabled));
  for (const auto c : NotificationSettings::kAllCategories)
    if (before.categories.contains(c) != after.categories.contains(c))
      send("notifications_" + reminderCategoryName(c).toStdString(),
           flag(after.categories.contains(c)));
  if (before.frequency != after.frequency)
    send("notifications_frequency", reminderFrequencyName(after.frequency).toStdString());
  if (before.quietHours != after.quietHours)
    send("notifications_quiet_hours", flag(after.quietHours));
}

// Shows the new settings first and stores them after. The earlier values are kept so that the
// changes can be reported once the save has succeeded.
async::Task<> NotificationsPageState::update(NotificationSettings next) {
  const auto life = life_;
  const ReminderAccountScope scope = ReminderAccount::capture();
  const int generation = ++generation_;
  if (!scope.mayStore()) co_return;
  const NotificationSettings before = settings_;
  settings_ = next;
  saving_ = true;
  Q_EMIT changed();
  const std::optional<ReminderAccountScope> given = scope;
  bool saved = false;
  try {
    // An exception leaves saved false, so it is handled just like a save that returned false.
    saved = co_await NotificationSettingsStore::save(next, true, given);
  } catch (const std::exception&) {
  }
  if (!*life || !owns(generation, scope)) co_return;
  saving_ = false;
  qDebug().noquote() << QStringLiteral("[NOTIFICATIONS] %1 enabled=%2 frequency=%3")
                            .arg(saved ? "saved" : "save failed", next.enabled ? "true" : "false",
                                 reminderFrequencyName(next.frequency));
  if (saved) {
    reportChanges(before, next);
  } else {
    message_ = Translations::instance().t(QStringLiteral("unexpected_error"));
    errorReason_ = QStringLiteral("notification_settings_save_failed");
    // Gives each error its own number, so that two errors with the same text can be told apart;
    // sendTest_() relies on it.
    ++errorIdentity_;
  }
  Q_EMIT changed();
}

void NotificationsPageState::setEnabled(bool on) {
  NotificationSettings next = settings_;
  next.enabled = on;
  async::detach(update(next));
}

void NotificationsPageState::setCategory(const QString& name, bool on) {
  const auto category = reminderCategoryFromName(name);
  // An unknown name is ignored, and so is a change while notifications are switched off.
  if (!category || !settings_.enabled) return;
  NotificationSettings next = settings_;
  if (on)
    next.categories.insert(*category);
  else
    next.categories.erase(*category);
  async::detach(update(next));
}

void NotificationsPageState::setFrequency(const QString& name) {
  if (!settings_.enabled) return;
  NotificationSettings next = settings_;
  for (const auto f :
       {ReminderFrequency::rare, ReminderFrequency::normal, ReminderFrequency::frequent})
    if (reminderFrequencyName(f) == name) next.frequency = f;
  // A name that matches no frequency leaves the copy unchanged and ends here too, without a save.
  if (next.frequency == settings_.frequency) return;
  async::detach(update(next));
}

void NotificationsPageState::setQuietHours(bool on) {
  if (!settings_.enabled) return;
  NotificationSettings next = settings_;
  next.quietHours = on;
  async::detach(update(next));
}

void NotificationsPageState::permissionAction() {
  // After a denial the way leads to the system settings; when granted or unknown, the permission
  // is requested.
  if (permission_ == NotificationPermission::denied)
    async::detach(openSystemSettings(currentRoute()));
  else
    async::detach(requestPermission());
}

std::optional<QString> NotificationsPageState::currentRoute() const {
  if (!navigator_) return std::nullopt;
  return navigator_->property("currentRoute").toString();
}

// Without a captured route there is nothing to compare, and the test passes. With one, the
// navigator must still exist and show the same route.
bool NotificationsPageState::routeCurrent(const std::optional<QString>& route) const {
  return !route || (navigator_ && navigator_->property("currentRoute").toString() == *route);
}

void NotificationsPageState::saveError(const QString& reason) {
  message_ = Translations::instance().t(QStringLiteral("unexpected_error"));
  errorReason_ = reason;
  ++errorIdentity_;
  Q_EMIT changed();
}

// Asks for the permission, stores that it was asked, and acts on the answer. Leaving the route
// before the save stops the rest; leaving it during the save only skips the push registration and
// the system settings.
async::Task<> NotificationsPageState::requestPermission() {
  const auto life = life_;
  const std::shared_ptr<services::NoticeOrigin> origin(services::NoticeOrigin::capture());
  const std::optional<QString> route = currentRoute();
  const ReminderAccountScope scope = ReminderAccount::capture();
  const int request = ++permissionRequest_;
  if (!scope.mayStore()) co_return;
  // Only the latest request of this page, for the same account, on top, may go on.
  const auto owned = [this, life, scope, request] {
    // Compares permissionRequest_ instead of generation_, so a load or a changed setting during
    // the system prompt does not end the request.
    return *life && scope.isCurrent() && request == permissionRequest_;
  };
  const auto current = [&] { return owned() && origin->isCurrent() && routeCurrent(route); };
  const NotificationPermission answer = co_await LocalNotifier::instance().requestPermission();
  if (!current()) co_return;
  co_await PushPermissionGate::instance().markAsked();
  if (!current()) co_return;
  NotificationSettings next = settings_;
  next.permissionRequested = true;
  saving_ = true;
  Q_EMIT changed();
  const std::optional<ReminderAccountScope> given = scope;
  bool saved = false;
  try {
    saved = co_await NotificationSettingsStore::save(next, true, given);
  } catch (const std::exception& e) {
    if (*life) qWarning().noquote() << "NotificationsPage: permission save failed: " << e.what();
  }
  if (!*life) co_return;
  // Cleared before the ownership test, because a request that no longer owns the page would
  // otherwise return with saving_ still set.
  saving_ = false;
  Q_EMIT changed();
  if (!owned() || !origin->isCurrent()) co_return;
  if (!saved) {
    saveError(QStringLiteral("notification_permission_save_failed"));
    co_return;
  }
  // Only this flag is copied back. Assigning next would overwrite settings changed while the save
  // was running.
  settings_.permissionRequested = true;
  if (answer == NotificationPermission::granted && routeCurrent(route))
    co_await PushRegistrar::registerIfSignedIn();
  if (!*life) co_return;
  const QString name = answer == NotificationPermission::granted  ? QStringLiteral("granted")
                       : answer == NotificationPermission::denied ? QStringLiteral("denied")
                                                                  : QStringLiteral("unknown");
  services::AppActionEvents::send(
      "setting_changed", {{"setting", "notifications_permission"}, {"value", name.toStdString()}});
  qDebug().noquote() << QStringLiteral("[NOTIFICATIONS] permission %1").arg(name);
  // The answer is event data in any case, but it becomes the shown permission only if this is
  // still the latest request for the same account.
  if (owned()) {
    permission_ = answer;
    Q_EMIT changed();
  }
  if (answer == NotificationPermission::denied && routeCurrent(route))
    co_await openSystemSettings(route);
}

async::Task<> NotificationsPageState::openSystemSettings(std::optional<QString> route) {
  if (!*life_ || !routeCurrent(route)) co_return;
  co_await openSystemNotificationSettings();
}

async::Task<> NotificationsPageState::sendTest_() {
  const auto life = life_;
  const int generation = generation_;
  // Remembered so that the test notice clears only an error that was there before it. If the
  // number was 3 and a failed save makes it 4 during the wait, the new message stays.
  const int error = errorIdentity_;
  const ReminderAccountScope scope = ReminderAccount::capture();
  const Translations& t = Translations::instance();
  co_await LocalNotifier::instance().showNow(t.t(QStringLiteral("notifications_test_title")),
                                             t.t(QStringLiteral("notifications_test_body")));
  qDebug().noquote() << QStringLiteral("[NOTIFICATIONS] test notice sent");
  if (!*life || !owns(generation, scope) || error != errorIdentity_) co_return;
  message_.clear();
  errorReason_.clear();
  Q_EMIT changed();
}

void NotificationsPageState::sendTest() {
  // The lambda captures nothing and takes the page and the flag as parameters. Parameters are kept
  // in the coroutine frame, while captures would be gone with the temporary lambda at the first
  // suspension.
  async::detach([](NotificationsPageState* self, std::shared_ptr<bool> life) -> async::Task<> {
    try {
      co_await self->sendTest_();
    } catch (const std::exception& e) {
      if (*life) qWarning().noquote() << "NotificationsPage: test notice failed: " << e.what();
    }
  }(this, life_));
}

}  // namespace tolvan::app
