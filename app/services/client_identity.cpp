#include "app/services/client_identity.h"

#include <QCoreApplication>
#include <QDebug>

namespace tolvan::services {

namespace {
async::Task<PackageInfo> applicationPackage() {
  const QString v = QCoreApplication::applicationVersion();
  if (v.isEmpty()) throw std::runtime_error("no application version");
  // "1.2.3+45": the part after "+" is the build number.
  const auto parts = v.split('+');
  co_return PackageInfo{parts.value(0), parts.value(1)};
}
}  // namespace

async::Task<PackageInfo> ClientIdentity::readPackage() {
  async::Task<PackageInfo> read = packageInfo ? packageInfo() : applicationPackage();
  PackageInfo info = co_await std::move(read);
  co_return info;
}

async::Task<void> ClientIdentity::load() {
  if (loaded_) co_return;
  loaded_ = true;
  try {
    async::Task<PackageInfo> read = packageInfo ? packageInfo() : applicationPackage();
    const PackageInfo info = co_await std::move(read);
    version = info.buildNumber.isEmpty() ? info.version : info.version + '+' + info.buildNumber;
    installKind = QStringLiteral("setup");
  } catch (const std::exception& e) {
    qDebug().noquote() << "[ClientIdentity] unavailable: " + QString::fromUtf8(e.what());
  }
}

QString ClientIdentity::deviceLabelFor(const QString& key, const QString& suffix) {
  static const std::pair<const char*, const char*> table[] = {
      {"windows", "Windows PC"}, {"linux", "Linux"}, {"macos", "Mac"}, {"ios", "iPhone / iPad"}, {"android", "Android"}};
  QString label = QStringLiteral("Device");
  for (const auto& [k, v] : table)
    if (key == QLatin1String(k)) label = QString::fromLatin1(v);
  QString clean;
  for (QChar c : suffix)
    if (c.unicode() >= 0x20 && c.unicode() <= 0x7e) clean += c;
  clean = clean.trimmed();
  if (!clean.isEmpty()) label += QStringLiteral(" - ") + clean;
  return label.left(80);
}

QString ClientIdentity::deviceLabel() { return deviceLabelFor(platformKey, deviceNameSuffix); }

void ClientIdentity::resetForTesting() {
  loaded_ = false;
  version.clear();
  installKind.clear();
}

}  // namespace tolvan::services
