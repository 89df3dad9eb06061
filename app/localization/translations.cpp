#include "app/localization/translations.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "app/localization/app_language.h"
#include "app/localization/app_locale.h"
#include "app/services/shared_preferences.h"
#include "app/utils/app_errors.h"

namespace tolvan::app {

Translations& Translations::instance() {
  static Translations* translations = new Translations;
  return *translations;
}

namespace {

void readAssetFile(const QString& path, const QString& code, QVariantMap& into) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw FileSystemException("no translations for " + code.toStdString());
  }
  const QByteArray bytes = file.readAll();
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const nlohmann::json::exception& e) {
    throw FormatException("translations " + path.toStdString() + ": " + e.what());
  }
  if (!json.is_object())
    throw FormatException("translations " + path.toStdString() + ": not an object");
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.value().is_string()) {
      into.insert(QString::fromStdString(it.key()),
                  QString::fromStdString(it.value().get<std::string>()));
    }
  }
}

}  // namespace

QVariantMap Translations::loadAsset(const QString& code) {
  static const QString root = QStringLiteral(":/assets/translations");
  QVariantMap map;
  readAssetFile(root + QLatin1Char('/') + code + QStringLiteral(".json"), code, map);
  // Each area of the app keeps its texts in its own folder, one file per language.
  const QStringList areas = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString& area : areas) {
    const QString path =
        root + QLatin1Char('/') + area + QLatin1Char('/') + code + QStringLiteral(".json");
    if (QFile::exists(path)) readAssetFile(path, code, map);
  }
  return map;
}

QString Translations::systemLanguage() {
  for (const QString& name : QLocale::system().uiLanguages()) {
    const QString code = canonicalLanguageCode(primaryLanguage(name));
    if (isSupportedLanguage(code)) return code;
  }
  return QString::fromLatin1(kFallback);
}

async::Task<> Translations::initialize(std::optional<QString> startLocale) {
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  QString code;
  if (auto saved = prefs->getString(kLocaleKey); saved && isSupportedLanguage(*saved)) {
    code = *saved;
  } else if (startLocale && isSupportedLanguage(canonicalLanguageCode(*startLocale))) {
    code = canonicalLanguageCode(*startLocale);
  } else {
    code = systemLanguage();
  }
  apply(code);
}

bool Translations::useLocale(const QString& code) {
  if (!isSupportedLanguage(code)) return false;
  if (code != locale_ || !isInitialized()) apply(code);
  return true;
}

bool Translations::setLocale(const QString& code) {
  if (!useLocale(code)) return false;
  auto save = [](QString chosen) -> async::Task<> {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (const auto awaited = co_await prefs->setString(kLocaleKey, chosen); !awaited) {
      qWarning("[LOCALE] the language choice was not saved yet; the store retries");
    }
  };
  async::detach(save(code));
  return true;
}

void Translations::apply(const QString& code) {
  QVariantMap merged = loadAsset(QString::fromLatin1(kFallback));
  if (code != QLatin1String(kFallback)) {
    try {
      const QVariantMap own = loadAsset(code);
      for (auto it = own.begin(); it != own.end(); ++it) merged.insert(it.key(), it.value());
    } catch (const std::exception& e) {
      qWarning("[LOCALE] %s; English shown instead", e.what());
    }
  }
  locale_ = code;
  strings_ = std::move(merged);
  AppLocale::update(code);
  Q_EMIT localeChanged();
}

bool Translations::rightToLeft() const {
  return QLocale(locale_).textDirection() == Qt::RightToLeft;
}

QString Translations::t(const QString& key, const QVariantMap& args) const {
  const auto found = strings_.constFind(key);
  QString text = found == strings_.constEnd() ? key : found->toString();
  for (auto it = args.begin(); it != args.end(); ++it) {
    text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value().toString());
  }
  return text;
}

}  // namespace tolvan::app
