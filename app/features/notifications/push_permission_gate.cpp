/*
 * Remembers across accounts that the notification permission was asked for, and falls back to the
 * account's settings when the device has no such mark. Standard exceptions from the preferences
 * are logged and not passed on. The connect hook asks for nothing and at most writes a log line.
 */
#include "app/features/notifications/push_permission_gate.h"

#include <QDebug>

#include "app/features/notifications/notification_settings.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {

PushPermissionGate& PushPermissionGate::instance() {
  static PushPermissionGate gate;
  return gate;
}

async::Task<> PushPermissionGate::onVpnConnected(bool fresh) {
  (void)fresh;
  if (busy_) co_return;
  busy_ = true;
  try {
    // Without push there is nothing to ask for after a connect.
    if (pushSupported && pushSupported())
      qDebug().noquote() << "PushPermissionGate: push permission is not asked on this platform";
  } catch (const std::exception& e) {
    qDebug().noquote() << "PushPermissionGate: " + QString::fromUtf8(e.what());
  }
  // Reached after the catch as well, so a standard exception from pushSupported does not block
  // later calls.
  busy_ = false;
}

async::Task<bool> PushPermissionGate::wasAsked() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (prefs->getBool(kAskedKey).value_or(false)) co_return true;
  } catch (const std::exception& e) {
    qDebug().noquote() << "PushPermissionGate.wasAsked: " + QString::fromUtf8(e.what());
  }
  // Also reached when reading the mark failed. The empty scope is a named local because a
  // temporary in the co_await operand is what g++ 12 destroys twice.
  const std::optional<ReminderAccountScope> current;
  const NotificationSettings settings = co_await NotificationSettingsStore::load(current);
  co_return settings.permissionRequested;
}

async::Task<> PushPermissionGate::markAsked() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const std::string key = kAskedKey;
    co_await prefs->setBool(key, true);
  } catch (const std::exception& e) {
    qDebug().noquote() << "PushPermissionGate.markAsked: " + QString::fromUtf8(e.what());
  }
}

}  // namespace tolvan::app
