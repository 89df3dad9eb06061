#pragma once

// Plural texts: keys made of a base key, a point and the CLDR plural form of
// a count ("qel_duration.month.few"). An exact 1 is always "one"; the forms
// "zero" and "two" are offered in Arabic only, elsewhere they read as
// "other" and "few".

#include <QString>
#include <QVariantMap>

namespace tolvan::app {

// The plural form of `count` in `locale` ("ru", "en_US").
QString pluralForm(const QString& locale, double count);
// The translation of `baseKey` "." form, with "count" and `extra` filled in.
QString trPlural(const QString& baseKey, long long count, QVariantMap extra = {});

}  // namespace tolvan::app
