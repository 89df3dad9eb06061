/*
 * Keeps one language code and one listener list for the whole process, each in a function-local
 * static. Both update() overloads end in the string one, which canonicalizes the code, ignores a
 * repeat and then calls the listeners in the order they were added.
 */
#include "app/localization/app_locale.h"

#include <QDebug>
#include <QRegularExpression>

#include "app/localization/app_language.h"

namespace tolvan::app {

std::optional<QString>& AppLocale::current() {
  static std::optional<QString> code;
  return code;
}

std::vector<AppLocale::Listener>& AppLocale::listeners() {
  static std::vector<Listener> list;
  return list;
}

QString AppLocale::code() {
  if (current()) return *current();
  return QLocale().name().section(QRegularExpression(QStringLiteral("[-_]")), 0, 0).toLower();
}

void AppLocale::update(const QLocale& locale) {
  update(QLocale::languageToCode(locale.language(), QLocale::ISO639Part1));
}

void AppLocale::update(const QString& languageCode) {
  const QString code = canonicalLanguageCode(languageCode);
  if (current() == code) return;
  const bool first = !current().has_value();
  current() = code;
  // The first code is the starting value, so it is stored without a notification.
  if (first) return;
  // Looping over a copy lets a listener call addListener() or reset() without invalidating the
  // iteration.
  const std::vector<Listener> copy = listeners();
  for (const Listener& listener : copy) {
    try {
      listener();
    } catch (const std::exception& e) {
      qWarning("[LOCALE] a language listener failed: %s", e.what());
    } catch (...) {
      qWarning("[LOCALE] a language listener failed");
    }
  }
}

void AppLocale::addListener(Listener listener) {
  listeners().push_back(std::move(listener));
}

void AppLocale::reset() {
  current().reset();
  listeners().clear();
}

}  // namespace tolvan::app
