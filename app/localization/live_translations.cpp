/*
 * Gives each QML engine one object that forwards to the shared Translations instance and passes on
 * its localeChanged signal. A script call to t runs the closure built in the constructor, which
 * calls translate().
 */
#include "app/localization/live_translations.h"

#include <QHash>
#include <QJSEngine>
#include <QPointer>

#include "app/localization/translations.h"

namespace tolvan::app {

LiveTranslations* LiveTranslations::of(QJSEngine* engine) {
  static QHash<QJSEngine*, QPointer<LiveTranslations>> faces;
  QPointer<LiveTranslations>& face = faces[engine];
  if (!face) {
    face = new LiveTranslations(engine);
    // Dropping the entry with its engine keeps the map from collecting dead keys.
    QObject::connect(engine, &QObject::destroyed, [engine] { faces.remove(engine); });
  }
  return face;
}

LiveTranslations::LiveTranslations(QJSEngine* engine) : QObject(engine) {
  // The engine is the QObject parent and deletes this object; C++ ownership keeps the script
  // garbage collector from doing so too.
  QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
  connect(&Translations::instance(), &Translations::localeChanged, this,
          &LiveTranslations::localeChanged);
  // The outer function binds the face; the inner one turns missing or null arguments into an empty
  // map.
  const QJSValue make = engine->evaluate(QStringLiteral(
      "(function (face) { return function (key, args) {"
      " return face.translate(key, args === undefined || args === null ? ({}) : args) } })"));
  t_ = make.call({engine->newQObject(this)});
}

QString LiveTranslations::locale() const {
  return Translations::instance().locale();
}

QVariantMap LiveTranslations::strings() const {
  return Translations::instance().strings();
}

bool LiveTranslations::rightToLeft() const {
  return Translations::instance().rightToLeft();
}

bool LiveTranslations::setLocale(const QString& code) {
  return Translations::instance().setLocale(code);
}

QString LiveTranslations::translate(const QString& key, const QVariantMap& args) const {
  return Translations::instance().t(key, args);
}

}  // namespace tolvan::app
