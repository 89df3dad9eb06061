/*
 * Reads the kill-switch preference from the shared store, giving off when it is unset.
 */
#include "app/services/kill_switch_settings.h"

#include <QDebug>

#include "app/services/shared_preferences.h"

namespace tolvan::app {

async::Task<bool> KillSwitchSettings::isEnabled() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_return prefs->getBool("kill_switch_enabled").value_or(false);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("KillSwitchSettings.isEnabled error: ") +
                              QString::fromUtf8(e.what());
  }
  // Reached only after a logged error, so the caller sees off instead of the exception.
  co_return false;
}

}  // namespace tolvan::app
