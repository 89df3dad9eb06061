/*
 * Reads and clears the updater's reconnect flag, a time in milliseconds.
 */
#include "app/features/desktop/desktop_services.h"

#include <QDebug>

#include "app/services/shared_preferences.h"

namespace tolvan::app {

async::Task<bool> AppUpdater::consumeReconnectAfterUpdate() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const std::optional<qint64> at = prefs->getInt(kReconnectAfterKey);
    if (!at) co_return false;
    // Removed before its age is judged, so a flag counts once. Ages from 0 to 899,999 ms pass; a
    // time in the future does not.
    co_await prefs->remove(kReconnectAfterKey);
    const qint64 age = nowMs() - *at;
    co_return age >= 0 && age < 900'000;
  } catch (const std::exception& e) {
    qDebug("[UPDATE] reconnect flag unreadable: %s", e.what());
    co_return false;
  }
}

}  // namespace tolvan::app
