/*
 * Stores signed profiles and canary marks as JSON files and judges whether a stored profile may
 * still be used. A profile goes from its envelope through fromEnvelope and toJson into a temporary
 * file that is renamed into place, and comes back through loadFrom and fromJson, which refuse
 * incomplete data. Storing and invalidating take turns on the one queue in CacheState, and a
 * currency check given by the caller is asked again after a pause. Invalidation also raises
 * counters, so a caller can compare revisionFor results from before and after its own work.
 */
#include "app/services/orvix_profile_cache.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cstdio>

#include <sys/stat.h>

#include "app/services/my_api.h"
#include "app/utils/serial_queue.h"
#include "common/crypto/crypto.h"
#include "common/json/json_decode.h"
#include "common/profile/signed_profile.h"
#include "platform/sys/private_file.h"

namespace tolvan::orvix {

using services::MyAPI;
using Ordered = nlohmann::ordered_json;
namespace protocol = ::orvix::protocol;

namespace {

// Process-wide state behind the static methods. The revision counters live in memory and start at
// 0, so they can be compared within one run but not across runs.
struct CacheState {
  std::optional<QString> folderOverride;
  bool cleanedUp = false;
  int globalRevision = 0;
  std::map<QString, int> serviceRevisions;
  uint64_t writes = 0;
  SerialQueue queue;
};

CacheState& state() {
  static CacheState s;
  return s;
}

// Suspends on a zero-length timer so that the event loop can do other work; a currency check made
// before it has to be repeated after it.
async::Task<void> cacheYield() {
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

// An empty function means there is no condition and the work goes on. It is tested first because
// calling an empty std::function throws.
bool holds(const CacheCurrency& isCurrent) {
  return !isCurrent || isCurrent();
}

QString iso(const QDateTime& t) {
  return t.toUTC().toString(Qt::ISODateWithMs);
}

// Cuts the time to whole milliseconds, the finest step QDateTime keeps and the one iso writes, so
// an expiry survives the trip to disk unchanged.
std::optional<QDateTime> rfc3339(const std::string& text) {
  auto parsed = protocol::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(parsed.value().time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

// A missing key and a value of another type both give an empty string, so two absent ipv6 fields
// compare equal in matches.
QString text(const nlohmann::json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                            : QString();
}

QString profilePath(const QString& serviceId, bool offline) {
  return OrvixProfileCache::folder() +
         (offline ? QStringLiteral("/profile_offline_") : QStringLiteral("/profile_")) +
         OrvixProfileCache::safeId(serviceId) + QStringLiteral(".json");
}

QString canaryPath() {
  return OrvixProfileCache::folder() + QStringLiteral("/canary.json");
}

std::optional<QByteArray> readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

// The temporary twin, written and flushed; throws when the disk refuses.
QString writeTemporary(const QString& path, const std::string& body) {
  // The counter gives each write of this process its own name, such as profile_7.json.3.tmp, so
  // two unfinished writes for one path do not share a file.
  const QString temporary =
      path + QLatin1Char('.') + QString::number(++state().writes) + QStringLiteral(".tmp");
  QFile f(temporary);
  // Node endpoints, host keys and session ids: for this user alone.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || ::fchmod(f.handle(), 0600) != 0 ||
      f.write(body.data(), qint64(body.size())) != qint64(body.size()) || !f.flush()) {
    // A refused step leaves no partial file, and the target path has not been touched yet.
    f.remove();
    throw std::runtime_error("cache write failed");
  }
  f.close();
  return temporary;
}

// On POSIX systems rename replaces an existing target in one step, so a reader finds either the
// old file or the complete new one. That holds within one file system, which is why the temporary
// lies beside its target.
void moveInto(const QString& temporary, const QString& path) {
  if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) !=
      0) {
    QFile::remove(temporary);
    throw std::runtime_error("cache rename failed");
  }
  // When both names already refer to the same file, rename reports success and does nothing, so
  // the temporary would remain.
  if (QFile::exists(temporary)) QFile::remove(temporary);
}

nlohmann::json readCanary() {
  const auto bytes = readFile(canaryPath());
  if (!bytes) return nlohmann::json::object();
  nlohmann::json doc = ::orvix::json::DecodeBytes<nlohmann::json>(*bytes);
  return doc.is_object() ? doc : nlohmann::json::object();
}

std::optional<OrvixCachedProfile> loadFrom(const QString& path, const QString& serviceId) {
  const auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  const Ordered doc = ::orvix::json::DecodeBytes<Ordered>(*bytes);
  auto profile = OrvixCachedProfile::fromJson(doc);
  // Different ids can share a file name: safeId turns both "a/b" and "a_b" into "a_b". The id
  // stored inside the file decides, so a service is not handed the other one's profile.
  if (!profile || profile->serviceId != serviceId) return std::nullopt;
  return profile;
}

async::Task<void> deleteFile(QString path) {
  if (QFile::exists(path)) QFile::remove(path);
  co_return;
}

}  // namespace

// Replaces characters outside ASCII letters, digits, '_' and '-', so that separators and dots in
// an id cannot change the path. "a.b/c" becomes "a_b_c"; an empty id stays empty.
QString OrvixProfileCache::safeId(const QString& serviceId) {
  QString out = serviceId;
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                      u == '_' || u == '-';
    if (!keep) c = QLatin1Char('_');
  }
  return out;
}

QString OrvixProfileCache::folder() {
  CacheState& s = state();
  if (!s.cleanedUp) {
    // Set before the removal, so the clean-up is tried once per process whether or not it
    // succeeds.
    s.cleanedUp = true;
    // An older build kept the cache in the application-support folder.
    if (!s.folderOverride) {
      const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
      if (!support.isEmpty())
        QDir(support + QStringLiteral("/orvix_profile_cache")).removeRecursively();
    }
  }
  const QString dir =
      s.folderOverride.value_or(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                                QStringLiteral("/orvix_profile_cache"));
  // Its file names are the user's service ids.
  sys::makePrivateFolder(dir);
  return dir;
}

// An empty name returns to the default folder, where the next folder() call runs the clean-up
// again. The revision counters go back to 0, while the counter for temporary names runs on.
void OrvixProfileCache::setFolderForTesting(const QString& folder) {
  CacheState& s = state();
  s.folderOverride = folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
  s.cleanedUp = false;
  s.globalRevision = 0;
  s.serviceRevisions.clear();
}

// Keeps the first two fields, so keys that differ in spacing or in a trailing comment compare
// equal: "  type  key  note" becomes "type key". Fewer than two fields give an empty string, which
// matches() refuses.
QString OrvixProfileCache::normalizedHostKey(const QString& hostKey) {
  const QStringList fields =
      hostKey.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  if (fields.size() < 2) return {};
  return fields[0] + QLatin1Char(' ') + fields[1];
}

// Copies the facts out of the base64 payload and keeps the envelope text itself unchanged. A part
// that at() does not find throws, and the catch turns that into none, the same result as the
// explicit checks.
std::optional<OrvixCachedProfile> OrvixCachedProfile::fromEnvelope(
    const std::string& envelope, const QString& owner, const QString& serviceId,
    const std::optional<QString>& keyId) {
  try {
    const nlohmann::json e = ::orvix::json::DecodeOrThrow<nlohmann::json>(envelope);
    const auto bytes = protocol::DecodeBase64Strict(e.at("payload").get<std::string>());
    if (!bytes) return std::nullopt;
    const nlohmann::json payload = ::orvix::json::DecodeBytesOrThrow<nlohmann::json>(bytes.value());
    const nlohmann::json& endpoint = payload.at("endpoint");
    const nlohmann::json& credential = payload.at("credential");
    if (!endpoint.is_object() || !credential.is_object()) return std::nullopt;
    const auto credentialKey = credential.find("key_id");
    if (credentialKey == credential.end() || !credentialKey->is_string()) return std::nullopt;
    const QString credentialKeyId = QString::fromStdString(credentialKey->get<std::string>());
    // Without a keyId from the caller the credential's own id is accepted and stored; verdict
    // later compares it with the current key.
    if (keyId && credentialKeyId != *keyId) return std::nullopt;
    const auto deviceId = payload.find("device_id");
    const auto expires = payload.find("expires_at");
    if (deviceId == payload.end() || !deviceId->is_string() || expires == payload.end() ||
        !expires->is_string())
      return std::nullopt;
    const auto expiresAt = rfc3339(expires->get<std::string>());
    if (!expiresAt) return std::nullopt;
    OrvixCachedProfile p;
    p.serviceId = serviceId;
    p.owner = owner;
    p.keyId = credentialKeyId;
    p.deviceId = QString::fromStdString(deviceId->get<std::string>());
    p.envelope = envelope;
    p.expiresAt = *expiresAt;
    p.storedAt = MyAPI::nowUtc().toUTC();
    p.host = text(endpoint, "host");
    p.ipv6 = text(endpoint, "ipv6");
    p.hostKey = OrvixProfileCache::normalizedHostKey(text(endpoint, "host_key"));
    p.routingSha256 = text(payload, "routing_sha256");
    return p;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<OrvixCachedProfile> OrvixCachedProfile::fromJson(const Ordered& json) {
  if (!json.is_object()) return std::nullopt;
  const auto version = json.find("schema_version");
  // Another version reads as no profile, which verdict answers with enroll, so a different layout
  // is not half understood.
  if (version == json.end() || !version->is_number_integer() || version->get<int64_t>() != 1)
    return std::nullopt;
  // Each field must be present as text, though it may be empty. The reads below depend on this,
  // because operator[] on a const JSON object must not be given a missing key.
  for (const char* key : {"service_id", "owner", "key_id", "device_id", "envelope", "expires_at",
                          "stored_at", "host", "ipv6", "host_key", "routing_sha256"}) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
  }
  const auto s = [&](const char* key) {
    return QString::fromStdString(json[key].get<std::string>());
  };
  OrvixCachedProfile p;
  p.serviceId = s("service_id");
  p.owner = s("owner");
  p.keyId = s("key_id");
  p.deviceId = s("device_id");
  p.envelope = json["envelope"].get<std::string>();
  p.expiresAt = QDateTime::fromString(s("expires_at"), Qt::ISODateWithMs).toUTC();
  p.storedAt = QDateTime::fromString(s("stored_at"), Qt::ISODateWithMs).toUTC();
  // verdict does arithmetic on the expiry, so an unreadable date refuses the whole entry.
  if (!p.expiresAt.isValid() || !p.storedAt.isValid()) return std::nullopt;
  p.host = s("host");
  p.ipv6 = s("ipv6");
  p.hostKey = s("host_key");
  p.routingSha256 = s("routing_sha256");
  return p;
}

// Field names, types and the date format must change here and in fromJson together, or stored
// profiles read back as none.
Ordered OrvixCachedProfile::toJson() const {
  return Ordered{{"schema_version", 1},
                 {"service_id", serviceId.toStdString()},
                 {"owner", owner.toStdString()},
                 {"key_id", keyId.toStdString()},
                 {"device_id", deviceId.toStdString()},
                 {"envelope", envelope},
                 {"expires_at", iso(expiresAt).toStdString()},
                 {"stored_at", iso(storedAt).toStdString()},
                 {"host", host.toStdString()},
                 {"ipv6", ipv6.toStdString()},
                 {"host_key", hostKey.toStdString()},
                 {"routing_sha256", routingSha256.toStdString()}};
}

std::optional<OrvixRevision> OrvixRevision::fromJson(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto cache = data.find("profile_cache");
  const auto endpoint = data.find("endpoint");
  const auto deviceId = data.find("device_id");
  // profile_cache has to be the JSON value true; 1 or the text "true" is refused like a missing
  // field.
  if (cache == data.end() || *cache != true || endpoint == data.end() || !endpoint->is_object() ||
      deviceId == data.end() || !deviceId->is_string())
    return std::nullopt;
  OrvixRevision r;
  r.deviceId = QString::fromStdString(deviceId->get<std::string>());
  // A missing or non-boolean value counts as inactive, and matches is then false.
  r.leaseActive = data.value("lease_active", nlohmann::json()) == true;
  r.host = text(*endpoint, "host");
  r.ipv6 = text(*endpoint, "ipv6");
  r.hostKey = OrvixProfileCache::normalizedHostKey(text(*endpoint, "host_key"));
  r.routingSha256 = text(data, "routing_sha256");
  return r;
}

// Writes the new content beside the target and renames it last. The check is repeated after the
// pause because an invalidation can arrive while this coroutine is suspended; in that case the
// temporary goes and the old file stays.
async::Task<void> OrvixProfileCache::writeAtomically(QString path, std::string body,
                                                     CacheCurrency isCurrent) {
  if (!holds(isCurrent)) co_return;
  const QString temporary = writeTemporary(path, body);
  if (path.contains(QLatin1String("/profile_"))) co_await cacheYield();
  if (!holds(isCurrent)) {
    QFile::remove(temporary);
    co_return;
  }
  moveInto(temporary, path);
}

// Arguments are taken by value because the coroutine may still be waiting for its turn when the
// caller's objects are gone. The turn lives until the coroutine ends and so covers the pause
// inside the write. An exception is dropped here, leaving the previous file in place.
async::Task<void> OrvixProfileCache::store(OrvixCachedProfile profile, CacheCurrency isCurrent) {
  SerialQueue::Turn turn = co_await state().queue.enter();
  try {
    co_await writeAtomically(profilePath(profile.serviceId, false), profile.toJson().dump(),
                             isCurrent);
  } catch (...) {
  }
}

// Works like store under a separate file name, so the offline copy can outlive the removal of the
// online one.
async::Task<void> OrvixProfileCache::storeOffline(OrvixCachedProfile profile,
                                                  CacheCurrency isCurrent) {
  SerialQueue::Turn turn = co_await state().queue.enter();
  try {
    co_await writeAtomically(profilePath(profile.serviceId, true), profile.toJson().dump(),
                             isCurrent);
  } catch (...) {
  }
}

std::optional<OrvixCachedProfile> OrvixProfileCache::load(const QString& serviceId) {
  return loadFrom(profilePath(serviceId, false), serviceId);
}

std::optional<OrvixCachedProfile> OrvixProfileCache::loadOffline(const QString& serviceId) {
  return loadFrom(profilePath(serviceId, true), serviceId);
}

async::Task<void> OrvixProfileCache::invalidate(QString serviceId, CacheCurrency isCurrent,
                                                bool keepOffline) {
  if (!holds(isCurrent)) co_return;
  // At once: every enrolment key of the service is stale from here on.
  ++state().serviceRevisions[serviceId];
  // A store that entered the queue earlier finishes first and its file is then deleted; in the
  // reverse order it would bring the old profile back.
  SerialQueue::Turn turn = co_await state().queue.enter();
  try {
    co_await deleteFile(profilePath(serviceId, false));
    co_await cacheYield();
    // If the condition lapsed during the pause, the offline copy stays.
    if (holds(isCurrent) && !keepOffline) co_await deleteFile(profilePath(serviceId, true));
  } catch (...) {
  }
}

async::Task<void> OrvixProfileCache::invalidateAll(CacheCurrency isCurrent) {
  if (!holds(isCurrent)) co_return;
  ++state().globalRevision;
  SerialQueue::Turn turn = co_await state().queue.enter();
  try {
    const QString dir = folder();
    for (const QString& name : QDir(dir).entryList(QDir::Files)) {
      const QString path = dir + QLatin1Char('/') + name;
      // Spares canary.json, but takes online and offline profiles as well as leftover temporaries,
      // whose names begin the same way.
      if (!path.contains(QLatin1String("/profile_"))) continue;
      if (!holds(isCurrent)) break;
      QFile::remove(path);
    }
  } catch (...) {
  }
}

bool OrvixProfileCache::isCanary(const QString& serviceId) {
  const nlohmann::json all = readCanary();
  const auto entry = all.find(serviceId.toStdString());
  return entry != all.end() && entry->is_object() && entry->value("on", nlohmann::json()) == true;
}

// A service that is on, unknown or badly recorded is due for a probe. One recorded as off is due
// again after 43,200,000 ms, or 12 hours: marked off 11 hours ago gives false, 13 hours ago gives
// true.
bool OrvixProfileCache::shouldProbe(const QString& serviceId) {
  const nlohmann::json all = readCanary();
  const auto entry = all.find(serviceId.toStdString());
  if (entry == all.end() || !entry->is_object()) return true;
  if (entry->value("on", nlohmann::json()) == true) return true;
  const auto at = entry->find("at");
  if (at == entry->end() || !at->is_string()) return true;
  const QDateTime when =
      QDateTime::fromString(QString::fromStdString(at->get<std::string>()), Qt::ISODateWithMs);
  if (!when.isValid()) return true;
  return when.msecsTo(MyAPI::nowUtc()) > 43'200'000;
}

// Reads and rewrites the whole map, so the entries of other services are carried over. The time is
// saved for both states, but shouldProbe looks at it when the service is off.
void OrvixProfileCache::setCanary(const QString& serviceId, bool on) {
  try {
    nlohmann::json all = readCanary();
    all[serviceId.toStdString()] = {{"on", on}, {"at", iso(MyAPI::nowUtc()).toStdString()}};
    const QString path = canaryPath();
    moveInto(writeTemporary(path, all.dump()), path);
  } catch (...) {
  }
  // Switching off drops the online profile and keeps the offline copy. The deletion is detached,
  // so it may end after this method has returned.
  if (!on) async::detach(invalidate(serviceId, {}, true));
}

// Another owner, another key or an empty envelope leads to enrolment whatever the expiry.
// Otherwise the time left decides: 3 hours gives use, 1 hour gives useAndRenew, 10 minutes gives
// enroll. Exactly 2 hours already means renewing, and an expired profile has a negative rest and
// enrols.
OrvixCacheVerdict OrvixProfileCache::verdict(const std::optional<OrvixCachedProfile>& profile,
                                             const QString& keyId, const QString& owner) {
  if (!profile || profile->owner != owner || profile->keyId != keyId || profile->envelope.empty())
    return OrvixCacheVerdict::enroll;
  const qint64 left = MyAPI::nowUtc().msecsTo(profile->expiresAt);
  if (left > 7'200'000) return OrvixCacheVerdict::use;
  if (left > 900'000) return OrvixCacheVerdict::useAndRenew;
  return OrvixCacheVerdict::enroll;
}

// Stricter than the negation of needsReconnect: it also wants an active lease, the same device and
// a host key that is not empty. With a lease that has ended and an unchanged endpoint, both
// methods return false.
bool OrvixProfileCache::matches(const OrvixCachedProfile& profile, const OrvixRevision& revision) {
  return revision.leaseActive && profile.deviceId == revision.deviceId &&
         profile.host == revision.host && profile.ipv6 == revision.ipv6 &&
         !profile.hostKey.isEmpty() && profile.hostKey == revision.hostKey &&
         profile.routingSha256 == revision.routingSha256;
}

bool OrvixProfileCache::needsReconnect(const OrvixCachedProfile& profile,
                                       const OrvixRevision& revision) {
  return profile.host != revision.host || profile.ipv6 != revision.ipv6 ||
         profile.hostKey != revision.hostKey || profile.routingSha256 != revision.routingSha256;
}

// Uses find so that asking does not create an entry; an unknown service counts as 0. From {0, 0},
// invalidate gives {0, 1} and a following invalidateAll {1, 1}, so either one makes an earlier
// result compare unequal.
OrvixCacheRevision OrvixProfileCache::revisionFor(const QString& serviceId) {
  const auto it = state().serviceRevisions.find(serviceId);
  return {state().globalRevision, it == state().serviceRevisions.end() ? 0 : it->second};
}

}  // namespace tolvan::orvix
