/*
 * Picks the plural category for a count and appends it to a key, so that trPlural() can fetch the
 * matching text. Fixed rules come first, then ICU.
 */
#include "app/localization/plural_form.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <memory>

#include "app/localization/translations.h"

namespace tolvan::app {

QString pluralForm(const QString& locale, double count) {
  if (count == 1) return QStringLiteral("one");
  const bool arabic = locale.startsWith(QLatin1String("ar"));
  if (arabic && count == 0) return QStringLiteral("zero");
  if (arabic && count == 2) return QStringLiteral("two");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(
      icu::PluralRules::forLocale(icu::Locale(locale.toStdString().c_str()), status));
  if (U_FAILURE(status) || !rules) return QStringLiteral("other");
  const icu::UnicodeString chosen = rules->select(count);
  std::string form;
  chosen.toUTF8String(form);
  // ICU can answer "zero" or "two" for languages besides Arabic; those are folded into "other" and
  // "few".
  if (form == "zero") return QStringLiteral("other");
  if (form == "two") return arabic ? QStringLiteral("two") : QStringLiteral("few");
  return QString::fromStdString(form);
}

QString trPlural(const QString& baseKey, long long count, QVariantMap extra) {
  // Replaces any "count" the caller put in extra.
  extra.insert(QStringLiteral("count"), QString::number(count));
  const QString locale = Translations::instance().locale();
  // In Russian, the key "days" with count 5 becomes "days.many".
  return Translations::instance().t(baseKey + '.' + pluralForm(locale, double(count)), extra);
}

}  // namespace tolvan::app
