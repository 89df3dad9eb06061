#pragma once

#include <QString>
#include <QVariantMap>

namespace tolvan::nopay {

// "nopay.a2c." + key in the app's language: the texts only flows B and C show.
QString npBcTr(const QString& key, const QVariantMap& args = {});

}  // namespace tolvan::nopay
