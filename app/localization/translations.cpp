/*
 * Keeps one merged map of keys to texts for the current language. English is loaded first and the
 * chosen language's entries overwrite it, so lookups read a single map. The localeChanged signal
 * then makes bound QML read again.
 */
#include "app/localization/translations.h"

#include <QDebug>
#include <QLocale>
#include <QRegularExpression>

#include "app/localization/app_language.h"
#include "app/localization/app_locale.h"

namespace tolvan::app {

Translations& Translations::instance() {
  // Created on first use and never deleted, so texts can still be looked up while other statics
  // are destroyed at exit.
  static Translations* translations = new Translations;
  return *translations;
}

QString Translations::systemLanguage() {
  for (const QString& name : QLocale::system().uiLanguages()) {
    const QString code = canonicalLanguageCode(primaryLanguage(name));
    if (isSupportedLanguage(code)) return code;
  }
  return QString::fromLatin1(kFallback);
}

bool Translations::useLocale(const QString& code) {
  if (!isSupportedLanguage(code)) return false;
  // The current code is applied again while the map is empty, as after resetForTesting.
  if (code != locale_ || !isInitialized()) apply(code);
  return true;
}

void Translations::apply(const QString& code) {
  QVariantMap merged = loadAsset(QString::fromLatin1(kFallback));
  if (code != QLatin1String(kFallback)) {
    try {
      const QVariantMap own = loadAsset(code);
      for (auto it = own.begin(); it != own.end(); ++it) merged.insert(it.key(), it.value());
    } catch (const std::exception& e) {
      qWarning("[LOCALE] %s; English shown instead", e.what());
    }
  }
  // Members change only after both loads: if the English asset throws, the old language and texts
  // stay.
  locale_ = code;
  strings_ = std::move(merged);
  AppLocale::update(code);
  Q_EMIT localeChanged();
}

void Translations::resetForTesting() {
  locale_.clear();
  strings_.clear();
  Q_EMIT localeChanged();
}

bool Translations::rightToLeft() const {
  return QLocale(locale_).textDirection() == Qt::RightToLeft;
}

QString Translations::t(const QString& key, const QVariantMap& args) const {
  const auto found = strings_.constFind(key);
  QString text = found == strings_.constEnd() ? key : found->toString();
  for (auto it = args.begin(); it != args.end(); ++it) {
    text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value().toString());
  }
  return text;
}

}  // namespace tolvan::app
