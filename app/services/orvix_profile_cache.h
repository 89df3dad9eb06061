#pragma once

// The last signed profile of each service on disk, and an offline copy of
// the last started one, in the application cache directory's
// "orvix_profile_cache" folder; plus which services the server confirmed as
// serving profile revisions ("canary.json"). The files hold the signed
// envelope and its public facts only: no key seed or token. Writes are
// atomic and run one after another; cache trouble never fails a connect.

#include <QDateTime>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/async/task.h"

namespace tolvan::orvix {

// False stops a write or a deletion.
using CacheCurrency = std::function<bool()>;

struct OrvixCachedProfile {
  QString serviceId;
  QString owner;
  QString keyId;
  QString deviceId;
  std::string envelope;
  QDateTime expiresAt;  // UTC
  QDateTime storedAt;   // UTC
  QString host;
  QString ipv6;
  QString hostKey;  // normalised
  QString routingSha256;

  // None unless the envelope's payload has an endpoint, a credential (whose key id equals `keyId`
  // when given), a device id and an expiry.
  static std::optional<OrvixCachedProfile> fromEnvelope(const std::string& envelope,
                                                        const QString& owner,
                                                        const QString& serviceId,
                                                        const std::optional<QString>& keyId = {});
  static std::optional<OrvixCachedProfile> fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

// The server's view of a service's current profile, from the revision reply's data.
struct OrvixRevision {
  QString deviceId;
  bool leaseActive = false;
  QString host;
  QString ipv6;
  QString hostKey;
  QString routingSha256;

  static std::optional<OrvixRevision> fromJson(const nlohmann::json& data);
};

enum class OrvixCacheVerdict { enroll, use, useAndRenew };

struct OrvixCacheRevision {
  int global = 0;
  int service = 0;
  bool operator==(const OrvixCacheRevision&) const = default;
  auto operator<=>(const OrvixCacheRevision&) const = default;
};

class OrvixProfileCache {
 public:
  static async::Task<void> store(OrvixCachedProfile profile, CacheCurrency isCurrent = {});
  static async::Task<void> storeOffline(OrvixCachedProfile profile, CacheCurrency isCurrent = {});
  static std::optional<OrvixCachedProfile> load(const QString& serviceId);
  static std::optional<OrvixCachedProfile> loadOffline(const QString& serviceId);
  static async::Task<void> invalidate(QString serviceId, CacheCurrency isCurrent = {},
                                      bool keepOffline = false);
  static async::Task<void> invalidateAll(CacheCurrency isCurrent = {});

  static bool isCanary(const QString& serviceId);
  static bool shouldProbe(const QString& serviceId);
  static void setCanary(const QString& serviceId, bool on);

  static OrvixCacheVerdict verdict(const std::optional<OrvixCachedProfile>& profile,
                                   const QString& keyId, const QString& owner);
  static bool matches(const OrvixCachedProfile& profile, const OrvixRevision& revision);
  static bool needsReconnect(const OrvixCachedProfile& profile, const OrvixRevision& revision);
  static OrvixCacheRevision revisionFor(const QString& serviceId);

  static QString normalizedHostKey(const QString& hostKey);
  static QString safeId(const QString& serviceId);
  static QString folder();
  // Tests point the cache at their own folder; it also resets the once-per-process clean-up.
  static void setFolderForTesting(const QString& folder);

 private:
  static async::Task<void> writeAtomically(QString path, std::string text, CacheCurrency isCurrent);
};

}  // namespace tolvan::orvix
