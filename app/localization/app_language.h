#pragma once

// The twelve UI languages, their order and the small tag helpers built on them.

#include <QLocale>
#include <QString>
#include <vector>

namespace tolvan::app {

struct AppLanguage {
  QString code;         // two lower-case letters
  QString nativeName;   // the language's name in itself
  QString flagCountry;  // upper-case country code of the flag shown beside it

  QLocale locale() const { return QLocale(code); }
};

// In the localization host's supported-locale order; the first is the fallback.
const std::vector<AppLanguage>& appLanguages();
const std::vector<QString>& appSupportedLocales();
// Sorted by lower-cased native name, comparing UTF-16 code units.
const std::vector<AppLanguage>& appLanguagesAlphabetical();
bool isSupportedLanguage(const QString& code);

// A language code with deprecated subtags replaced ("iw" → "he"), lower-cased.
QString canonicalLanguageCode(const QString& code);
// Trimmed, lower-cased, the part before the first "-" or "_"; "cn" counts as "zh".
QString primaryLanguage(const QString& tag);
// The web site's path prefix for a language tag: "" for English, "/cn" for Chinese, "/ru" …
QString websiteLocalePrefix(const QString& tag);

}  // namespace tolvan::app
