// The user's language choice, kept in the preferences: read at start and
// saved when it changes. Here, beside the preferences, so that the
// localization folder needs nothing above it.

#include <QDebug>

#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {

async::Task<> Translations::initialize(std::optional<QString> startLocale) {
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  QString code;
  if (auto saved = prefs->getString(kLocaleKey); saved && isSupportedLanguage(*saved)) {
    code = *saved;
  } else if (startLocale && isSupportedLanguage(canonicalLanguageCode(*startLocale))) {
    code = canonicalLanguageCode(*startLocale);
  } else {
    code = systemLanguage();
  }
  apply(code);
}

bool Translations::setLocale(const QString& code) {
  if (!useLocale(code)) return false;
  auto save = [](QString chosen) -> async::Task<> {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (const auto awaited = co_await prefs->setString(kLocaleKey, chosen); !awaited) {
      qWarning("[LOCALE] the language choice was not saved yet; the store retries");
    }
  };
  async::detach(save(code));
  return true;
}

}  // namespace tolvan::app
