#pragma once

// The update the app proposes, and the decision whether a release manifest
// offers one to the running app. Pure: no preferences, network or UI.

#include <QString>
#include <QUrl>
#include <optional>

#include "app/services/install_channel_service.h"
#include "common/release/release_manifest.h"

namespace tolvan::services {

// Value names are the analytics property "target".
enum class UpdateTarget { appStore, testFlight, googlePlay, download };
const char* updateTargetName(UpdateTarget target);

// "linux" is a macro to some preprocessors (moc among them).
enum class UpdatePlatform { android, ios, macos, windows, linuxDesktop };

struct UpdateOffer {
  QString version;
  UpdateTarget target = UpdateTarget::download;
  QUrl url;

  // The version to show while `running` runs: "1.4.0 (58)" when only the
  // build tells the two apart, else the marketing version.
  QString label(const QString& running) const;
  QString toString() const;
  bool operator==(const UpdateOffer&) const = default;
};

// The offer for the running app, or none. Only the Windows branch offers
// anything on this system: the manifest's installer version against the
// running one, to the site's download page. Throws update::VersionOverflow
// for a version number beyond 64 bits.
std::optional<UpdateOffer> updateOffer(const std::optional<QString>& storeVersion, InstallChannel channel,
                                       const QString& running, const std::optional<QString>& installerStore,
                                       const update::ReleaseManifest* manifest, UpdatePlatform platform,
                                       const std::optional<QString>& build, const QString& siteBase);

// The file key of the installer the in-app updater downloads; none when the
// channel has none.
std::optional<QString> directUpdateKey(InstallChannel channel);

std::optional<update::AppVersion> parseVersion(const QString& text);

}  // namespace tolvan::services
