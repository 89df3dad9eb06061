#pragma once

// Reading the backend's service dates (paid-until, history times) and
// writing them for the user in the UI language.

#include <QDateTime>
#include <QString>
#include <optional>

#include <nlohmann/json.hpp>

namespace tolvan::app {

// Local time of an ISO 8601 text ("2025-03-05T10:00:00Z", also with a space
// for the "T"); none for empty or unparseable text.
std::optional<QDateTime> parseServiceDate(const QString& value);
// The same for a JSON value, read as its text form.
std::optional<QDateTime> parseServiceDate(const nlohmann::json& value);

// The date in the locale's best pattern for an ICU skeleton such as "yMMMd".
QString formatSkeleton(const QDateTime& date, const QString& localeName, const char* skeleton);

// Day, abbreviated month and year in the locale's order, without the Russian "г.".
QString formatServiceDate(const QDateTime& date, const QString& localeName);
// formatServiceDate, ", ", then 24-hour hours and minutes.
QString formatServiceDateTime(const QDateTime& date, const QString& localeName);
// The UI language's locale name, or the formatter's default when none is set yet.
QString serviceDateLocale();
// The paid-until date for display: "Forever" from 2100 on, the raw text's
// first word when it is no date.
QString paidUntilLabel(const QString& raw, const QString& localeName);
// True from the year 2100 on, in local time or in UTC.
bool isForeverDate(const std::optional<QDateTime>& date);

}  // namespace tolvan::app
