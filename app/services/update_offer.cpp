/*
 * Compares the running version with the one a release manifest lists for this system's package and
 * builds the offer from the result. Versions are parsed on each use, and text that does not parse
 * leads to no offer or, in a label, to the raw text. The functions keep no state, so the result
 * depends on the arguments and the package key alone.
 */
#include "app/services/update_offer.h"

namespace tolvan::services {

const char* updateTargetName(UpdateTarget target) {
  switch (target) {
    case UpdateTarget::appStore:
      return "appStore";
    case UpdateTarget::testFlight:
      return "testFlight";
    case UpdateTarget::googlePlay:
      return "googlePlay";
    case UpdateTarget::download:
      return "download";
  }
  // Reached only by a value outside the enumerators.
  return "download";
}

std::optional<update::AppVersion> parseVersion(const QString& text) {
  return update::AppVersion::tryParse(text.toStdString());
}

QString UpdateOffer::label(const QString& running) const {
  const auto offered = parseVersion(version);
  if (!offered) return version;
  const QString marketing = QString::fromStdString(offered->marketing());
  const auto current = parseVersion(running);
  // The build is added only when the marketing versions are equal: offering 1.4.0 build 58 to a
  // running 1.4.0 build 57 shows "1.4.0 (58)", while a running 1.3.9 sees "1.4.0".
  if (current && current->compareMarketing(*offered) == 0 && offered->build)
    return marketing + QStringLiteral(" (") + QString::number(*offered->build) + QLatin1Char(')');
  return marketing;
}

QString UpdateOffer::toString() const {
  return QStringLiteral("UpdateOffer(%1, %2, %3)")
      .arg(version, QLatin1String(updateTargetName(target)), url.toString());
}

std::optional<UpdateOffer> updateOffer(const std::optional<QString>& /*storeVersion*/, InstallChannel /*channel*/,
                                       const QString& running, const std::optional<QString>& /*installerStore*/,
                                       const update::ReleaseManifest* manifest, UpdatePlatform platform,
                                       const std::optional<QString>& /*build*/, const QString& siteBase) {
  // The store branches of the other platforms are not part of this system.
  if (platform != UpdatePlatform::windows) return std::nullopt;
  const auto current = parseVersion(running);
  if (!current) return std::nullopt;
  QString base = siteBase;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  if (manifest == nullptr) return std::nullopt;
  // Looks up the same key that directUpdateKey returns, so the version offered and the file to
  // download belong to one manifest entry.
  const auto it = manifest->fileVersions.find(update::linuxPackageKey());
  if (it == manifest->fileVersions.end()) return std::nullopt;
  const auto offered = update::AppVersion::tryParse(it->second);
  // An equal or older version gives no offer, so a manifest that was rolled back never proposes a
  // downgrade.
  if (!offered || offered->compareFull(*current) <= 0) return std::nullopt;
  // The version is trimmed because it is later shown and compared as text. The base lost its
  // trailing slashes above, so the joined address has a single one.
  return UpdateOffer{QString::fromStdString(update::trimmed(it->second)), UpdateTarget::download,
                     QUrl(base + QStringLiteral("/download/windows"))};
}

std::optional<QString> directUpdateKey(InstallChannel /*channel*/) {
  // This system updates with its Debian package, the entry of its architecture.
  return QString::fromStdString(update::linuxPackageKey());
}

}  // namespace tolvan::services
