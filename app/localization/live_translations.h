#pragma once

// What QML sees as `I18n`, one per engine. Its `t` is a property holding a
// function, and the property's change signal fires with the language: a
// binding that calls `I18n.t("key")` reads that property, so it is evaluated
// again when the language changes, as the `I18n.strings[...]` ones are. A
// plain method called from a binding would leave the old text in place until
// the page is built again.

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QJSEngine;

namespace tolvan::app {

class LiveTranslations : public QObject {
  Q_OBJECT
  Q_PROPERTY(QJSValue t READ t NOTIFY localeChanged)
  Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)
  Q_PROPERTY(QVariantMap strings READ strings NOTIFY localeChanged)
  Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY localeChanged)

 public:
  // The one of `engine`, made on first use and owned by the engine.
  static LiveTranslations* of(QJSEngine* engine);

  QJSValue t() const { return t_; }
  QString locale() const;
  QVariantMap strings() const;
  bool rightToLeft() const;
  Q_INVOKABLE bool setLocale(const QString& code);
  // What `t` calls: the text of `key` in the current language.
  Q_INVOKABLE QString translate(const QString& key, const QVariantMap& args = {}) const;

 Q_SIGNALS:
  void localeChanged();

 private:
  explicit LiveTranslations(QJSEngine* engine);
  QJSValue t_;
};

}  // namespace tolvan::app
