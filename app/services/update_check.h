#pragma once

// Is there a newer release, and where. The check reads the release manifest
// unsigned, only to decide whether to offer an update, and keeps the last
// good answer in the preferences for four hours; the download fetches it
// again with its signature before anything is trusted. UpdateMirrors holds
// the two update places and the order in which to try them.

#include <QDateTime>
#include <QList>
#include <QUrl>
#include <functional>
#include <optional>

#include "app/services/update_offer.h"
#include "platform/async/task.h"

namespace tolvan::services {

class UpdateMirrors {
 public:
  // The build bucket's "latest/release.json".
  static QUrl manifestUri();
  // The same file under "/__builds" on the API mirror; none for a location
  // that is not https on the bucket's host.
  static std::optional<QUrl> mirrorOf(const QUrl& uri);
  // The locations and their mirror copies, the mirror's first when preferred; repeats dropped.
  static QList<QUrl> candidates(const QList<QUrl>& locations, bool preferMirror);
  // A web-site base on the mirror's domain prefers the mirror.
  static bool onMirrorDomain(const QString& siteBase);
};

struct UpdateCheckResult {
  std::optional<UpdateOffer> offer;
  bool ok = true;
  bool supported = true;
  // A failed check whose release server answered (a 404, a body that is no
  // manifest): the connection is not what failed.
  bool serverAnswered = false;
};

class UpdateCheck {
 public:
  static inline const std::string kSourcesKey = "update_check_sources_v1";
  static inline const std::string kDismissedKey = "update_banner_dismissed_version";
  // Set in a test run of the whole program: every update operation is off.
  static inline const char* kDisabledVariable = "TOLVAN_UPDATES_DISABLED";
  static constexpr std::chrono::seconds kCacheFor{14400};
  static constexpr std::chrono::milliseconds kTimeout{6000};
  static constexpr std::chrono::milliseconds kFetchLimit{12000};
  static constexpr qint64 kMaxManifestBytes = 1024 * 1024;

  // Never throws; `force` skips the cached sources.
  static async::Task<UpdateCheckResult> check(bool force = false);
  static async::Task<bool> isDismissed(QString version);
  static async::Task<> dismiss(QString version);
  static async::Task<bool> isSupported();
  // Read once per process.
  static bool disabled();
  // Whether the deployment names the release key (the build's).
  static bool releaseKeyKnown();

  // The local wall clock; replaceable by tests.
  static inline std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  static void resetForTesting();

 private:
  static async::Task<UpdateCheckResult> compute(bool force);
  static async::Task<nlohmann::json> sources(bool force, bool preferMirror);
  static inline std::optional<bool> disabled_;
};

}  // namespace tolvan::services
