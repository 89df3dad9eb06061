#pragma once

// The UI texts: JSON translation assets (":/assets/translations/<code>.json"
// and ":/assets/translations/<area>/<code>.json") for the twelve languages, English under every
// other language for keys it lacks, and the user's choice kept in the preference "locale".
//
// QML reads `I18n.strings["key"]` or `I18n.t("key", {name: value})` for
// texts with "{name}" fields, through LiveTranslations: both re-evaluate when
// the language changes.

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class Translations : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)
  Q_PROPERTY(QVariantMap strings READ strings NOTIFY localeChanged)
  Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY localeChanged)

 public:
  static constexpr const char* kFallback = "en";
  static constexpr const char* kLocaleKey = "locale";

  static Translations& instance();

  // The first locale: the saved choice; else `startLocale`; else the system
  // locale matched against the supported ones; else English. Throws when the
  // English texts cannot be loaded.
  async::Task<> initialize(std::optional<QString> startLocale = std::nullopt);
  // Switches the language and saves the choice; false for an unsupported code.
  Q_INVOKABLE bool setLocale(const QString& code);
  // Switches the language without saving it; false for an unsupported code.
  bool useLocale(const QString& code);

  QString locale() const { return locale_; }
  QVariantMap strings() const { return strings_; }
  bool rightToLeft() const;
  bool isInitialized() const { return !strings_.isEmpty(); }
  // Back to no language, where a key stands for itself: for tests of one
  // program that compare texts as keys after others loaded the texts.
  void resetForTesting();

  // The text of `key` with "{name}" fields filled from `args`; the key itself
  // when no language has it.
  Q_INVOKABLE QString t(const QString& key, const QVariantMap& args = {}) const;

  // The language the system asks for, matched against the supported ones.
  static QString systemLanguage();
  // The texts of one language's asset; throws FormatException when it is unreadable.
  static QVariantMap loadAsset(const QString& code);

 Q_SIGNALS:
  void localeChanged();

 private:
  void apply(const QString& code);

  QString locale_;
  QVariantMap strings_;
};

// Shorthand for C++ callers.
inline QString tr(const QString& key, const QVariantMap& args = {}) {
  return Translations::instance().t(key, args);
}

}  // namespace tolvan::app
