// The translation assets as Translations reads them; here, beside the error
// types they throw, so that the localization folder needs nothing above it.

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

#include "app/localization/translations.h"
#include "app/utils/app_errors.h"

namespace tolvan::app {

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

}  // namespace tolvan::app
