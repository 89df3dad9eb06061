/*
 * Turns backend date texts into local times and writes them with ICU in a given locale.
 * paidUntilLabel runs the whole path: it parses, handles unreadable and far-future dates, and
 * passes the rest to formatServiceDate, which builds on formatSkeleton. Unreadable text travels as
 * an empty optional.
 */
#include "app/utils/service_dates.h"

#include <QRegularExpression>
#include <memory>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "app/localization/translations.h"
#include "app/utils/date_time.h"

namespace tolvan::app {

QString formatSkeleton(const QDateTime& date, const QString& localeName, const char* skeleton) {
  const icu::Locale locale(localeName.toStdString().c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  // ICU reports failure through status instead of throwing, so each step is checked before its
  // result is used, with the ISO text as fallback.
  if (U_FAILURE(status)) return date.toString(Qt::ISODate);
  const icu::UnicodeString pattern =
      generator->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), status);
  if (U_FAILURE(status)) return date.toString(Qt::ISODate);
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return date.toString(Qt::ISODate);
  icu::UnicodeString out;
  // The formatter gets only the instant and writes it in ICU's default time zone; the QDateTime's
  // own zone plays no part.
  format.format(static_cast<UDate>(date.toMSecsSinceEpoch()), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return QString::fromStdString(utf8);
}

std::optional<QDateTime> parseServiceDate(const QString& value) {
  const QString text = value.trimmed();
  if (text.isEmpty()) return std::nullopt;
  // The data model's one ISO 8601 reader; it takes a blank in place of the
  // "T" as well, so the second try with the first space replaced needs no code.
  const auto parsed = models::DateTime::parse(text.toStdString());
  if (!parsed) return std::nullopt;
  // floor rounds towards the past on both sides of 1970: -1.5 ms becomes -2, where a plain cast
  // would give -1.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(parsed->sinceEpoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC).toLocalTime();
}

std::optional<QDateTime> parseServiceDate(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  // Strings are read apart because dump() would keep their quotes.
  if (value.is_string()) return parseServiceDate(QString::fromStdString(value.get<std::string>()));
  return parseServiceDate(QString::fromStdString(value.dump()));
}

QString formatServiceDate(const QDateTime& date, const QString& localeName) {
  // Takes the year mark off the end together with the plain or no-break space before it: "5 мар.
  // 2025 г." becomes "5 мар. 2025".
  static const QRegularExpression russianYear(QStringLiteral("[ \u00a0\u202f]г\\.$"));
  QString text = formatSkeleton(date, localeName, "yMMMd");
  text.remove(russianYear);
  return text;
}

QString formatServiceDateTime(const QDateTime& date, const QString& localeName) {
  return formatServiceDate(date, localeName) + QStringLiteral(", ") +
         formatSkeleton(date, localeName, "Hm");
}

QString serviceDateLocale() {
  const Translations& translations = Translations::instance();
  if (translations.isInitialized()) return translations.locale();
  return QString::fromLatin1(icu::Locale::getDefault().getName());
}

QString paidUntilLabel(const QString& raw, const QString& localeName) {
  const std::optional<QDateTime> date = parseServiceDate(raw);
  if (!date) return raw.trimmed().section(QLatin1Char(' '), 0, 0);
  if (isForeverDate(date)) return tr(QStringLiteral("service_forever"));
  return formatServiceDate(*date, localeName);
}

bool isForeverDate(const std::optional<QDateTime>& date) {
  if (!date) return false;
  // Either calendar is enough: 2100-01-01T00:00Z is still 2099 in local time west of Greenwich,
  // yet counts.
  return date->toLocalTime().date().year() >= 2100 || date->toUTC().date().year() >= 2100;
}

}  // namespace tolvan::app
