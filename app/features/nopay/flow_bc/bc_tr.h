#pragma once

#include <QString>
#include <QVariantMap>

namespace tolvan::nopay {

// "nopay.a2c." + key in the app's language: the texts only flows B and C show.
QString npBcTr(const QString& key, const QVariantMap& args = {});

// The screens' short form of npBcTr for keys written as literals.
namespace screen_text {
inline QString b(const char* key, const QVariantMap& args = {}) {
  return npBcTr(QString::fromLatin1(key), args);
}
}  // namespace screen_text

}  // namespace tolvan::nopay
