/*
 * Keeps the table of UI languages and answers look-ups from it: the code list and the alphabetical
 * list are each derived from appLanguages() on first use and then returned by reference. The
 * website and primary-language helpers cut a tag to its language part with beforeSeparator(),
 * while canonicalLanguageCode() works on the whole string.
 */
#include "app/localization/app_language.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>

namespace tolvan::app {

namespace {
QString beforeSeparator(const QString& tag) {
  const QString lower = tag.trimmed().toLower();
  const qsizetype cut = lower.indexOf(QRegularExpression(QStringLiteral("[-_]")));
  return cut < 0 ? lower : lower.left(cut);
}
}  // namespace

const std::vector<AppLanguage>& appLanguages() {
  static const std::vector<AppLanguage> languages{
      {"en", "English", "GB"},          {"ru", "Русский", "RU"}, {"zh", "中文", "CN"},
      {"pt", "Português", "PT"},        {"es", "Español", "ES"}, {"de", "Deutsch", "DE"},
      {"fr", "Français", "FR"},         {"tr", "Türkçe", "TR"},  {"it", "Italiano", "IT"},
      {"id", "Bahasa Indonesia", "ID"}, {"ur", "اردو", "PK"},    {"ar", "العربية", "SA"},
  };
  return languages;
}

const std::vector<QString>& appSupportedLocales() {
  static const std::vector<QString> codes = [] {
    std::vector<QString> out;
    for (const AppLanguage& l : appLanguages()) out.push_back(l.code);
    return out;
  }();
  return codes;
}

const std::vector<AppLanguage>& appLanguagesAlphabetical() {
  static const std::vector<AppLanguage> sorted = [] {
    // Sorts a copy, so the order of appLanguages(), whose first entry is the fallback, stays as it
    // is.
    std::vector<AppLanguage> out = appLanguages();
    // QString's operator< compares UTF-16 code units.
    std::stable_sort(out.begin(), out.end(), [](const AppLanguage& a, const AppLanguage& b) {
      return a.nativeName.toLower() < b.nativeName.toLower();
    });
    return out;
  }();
  return sorted;
}

// The match is exact and case-sensitive: "pt" is found, "PT" and "pt-BR" are not.
bool isSupportedLanguage(const QString& code) {
  const auto& codes = appSupportedLocales();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

QString canonicalLanguageCode(const QString& code) {
  // The locale registry's deprecated language subtags and their replacements.
  static const QHash<QString, QString> deprecated{
      {"in", "id"}, {"iw", "he"}, {"ji", "yi"},  {"jw", "jv"}, {"mo", "ro"},
      {"no", "nb"}, {"sh", "sr"}, {"tl", "fil"}, {"tw", "ak"},
  };
  const QString lower = code.trimmed().toLower();
  // A code that is not listed comes back lower-cased. Only whole codes match, so "iw-IL" becomes
  // "iw-il".
  return deprecated.value(lower, lower);
}

QString primaryLanguage(const QString& tag) {
  const QString primary = beforeSeparator(tag);
  return primary == QLatin1String("cn") ? QStringLiteral("zh") : primary;
}

QString websiteLocalePrefix(const QString& tag) {
  const QString code = beforeSeparator(tag);
  if (code == QLatin1String("zh")) return QStringLiteral("/cn");
  // An unsupported language gets the same empty prefix as English; "pt-BR" gives "/pt".
  if (code == QLatin1String("en") || !isSupportedLanguage(code)) return QString();
  return QLatin1Char('/') + code;
}

}  // namespace tolvan::app
