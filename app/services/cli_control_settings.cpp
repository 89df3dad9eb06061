/*
 * Reads and stores the on/off choice for the control pipe in the shared preferences, turning a
 * thrown std::exception into a logged message and a false answer.
 */
#include "app/services/cli_control_settings.h"

#include <QDebug>

#include "app/services/shared_preferences.h"

namespace tolvan::services {

async::Task<bool> CliControlSettings::isEnabled() {
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_return prefs->getBool(kKey).value_or(false);
  } catch (const std::exception& e) {
    qDebug().noquote() << "CliControlSettings.isEnabled error: " + QString::fromUtf8(e.what());
  }
  co_return false;
}

async::Task<bool> CliControlSettings::setEnabled(bool value) {
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    // Awaiting here, rather than handing the task back, keeps the write inside this try, so its
    // failure also ends as false.
    co_return co_await prefs->setBool(kKey, value);
  } catch (const std::exception& e) {
    qDebug().noquote() << "CliControlSettings.setEnabled error: " + QString::fromUtf8(e.what());
  }
  co_return false;
}

}  // namespace tolvan::services
