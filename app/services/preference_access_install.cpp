/*
 * Plugs two coroutines into the current PreferenceAccess; each waits for the SharedPreferences
 * instance and then reads or writes one text under the given key.
 */
#include "app/services/preference_access_install.h"

#include <stdexcept>

#include "app/services/preference_access.h"
#include "app/services/shared_preferences.h"

namespace tolvan::services {

void installSharedPreferencesAccess() {
  auto& access = PreferenceAccess::current();
  // Parameters by value: a coroutine must not keep references past its first wait.
  access.read = [](QString key) -> async::Task<std::optional<QString>> {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_return prefs->getString(key.toStdString());
  };
  access.write = [](QString key, QString value) -> async::Task<void> {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    const bool written = co_await prefs->setString(key.toStdString(), value);
    // The write task carries no value, so a false from setString reaches the caller only as this
    // exception.
    if (!written) throw std::runtime_error("preference write failed");
  };
}

}  // namespace tolvan::services
