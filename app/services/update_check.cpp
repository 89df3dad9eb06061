/*
 * Decides whether a newer release can be offered, from a manifest that is either cached in the
 * preferences or fetched from the bucket and its mirror. A check passes from the on/off gate to
 * compute, which settles the running version and the site, gets an entry from sources and hands
 * the parsed manifest to updateOffer. The entry is a JSON object with "at", plus "manifest" on
 * success or "answered" when a server replied without a usable one. Only entries with a manifest
 * are stored, so a failed check is tried again next time. The site must be restored before it is
 * read, since it decides both which place is asked first and where the offer points.
 */
#include "app/services/update_check.h"

#include <QDebug>

#include "app/services/api_deployment.h"
#include "app/services/client_identity.h"
#include "app/services/http/http_client.h"
#include "app/services/http/http_overrides.h"
#include "app/services/shared_preferences.h"
#include "app/services/site_endpoint.h"
#include "common/json/json_decode.h"

namespace tolvan::services {

namespace {

using Json = nlohmann::json;

// Exactly one slash at the end makes QUrl::resolved append to the base's path; without it the last
// path segment would be replaced.
QUrl base(const QString& text) { return QUrl(withoutTrailingSlashes(text) + QLatin1Char('/')); }

// Local time with milliseconds, read back as local time.
QString stamp(const QDateTime& at) { return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

// An entry counts while its stamp lies less than kCacheFor from now in either direction. With
// 14400 seconds, a stamp one hour ahead, after the clock was set back, still counts, while one
// five hours ahead or exactly four hours old does not.
bool usable(const Json& entry, const QDateTime& now) {
  if (!entry.is_object()) return false;
  const auto at = entry.find("at");
  if (at == entry.end() || !at->is_string()) return false;
  QDateTime made = QDateTime::fromString(QString::fromStdString(at->get<std::string>()), Qt::ISODateWithMs);
  if (!made.isValid()) return false;
  // The stored text names no zone, so the time is fixed as local, matching how stamp wrote it.
  made.setTimeSpec(Qt::LocalTime);
  const qint64 away = std::llabs(made.msecsTo(now));
  if (away >= std::chrono::duration_cast<std::chrono::milliseconds>(UpdateCheck::kCacheFor).count()) return false;
  const auto manifest = entry.find("manifest");
  return manifest != entry.end() && manifest->is_object();
}

// The manifest, or none; `answered` whether some place answered at all.
struct ManifestFetch {
  std::optional<Json> manifest;
  bool answered = false;
};

// Tries the places in order and stops at the first body that parses as a manifest. A place that
// fails or sends something else just passes the turn to the next.
async::Task<ManifestFetch> getManifest(http::HttpClient& client, bool preferMirror) {
  const QList<QUrl> places = UpdateMirrors::candidates({UpdateMirrors::manifestUri()}, preferMirror);
  ManifestFetch out;
  for (const QUrl& place : places) {
    try {
      auto request = std::make_shared<http::RequestOptions>();
      request->deadline = UpdateCheck::kFetchLimit;
      const http::Response answer = co_await client.get(place.toString(QUrl::FullyEncoded), request);
      // Set before the body is looked at, so a reply that turns out to be no manifest still counts
      // as an answer.
      out.answered = true;
      if (!answer.data.is_string()) continue;
      const Json doc = ::orvix::json::DecodeBytes<Json>(QByteArray::fromStdString(answer.data.get<std::string>()));
      if (doc.is_discarded()) continue;
      if (update::ReleaseManifest::tryParse(doc)) {
        // The raw document is kept rather than the parsed form, because it is what gets dumped
        // into the preferences and parsed again by compute.
        out.manifest = doc;
        co_return out;
      }
    } catch (const http::HttpError& e) {
      // An error that carries an HTTP status also proves that the server was reached. The old
      // value is kept, so a later place that times out cannot clear it.
      out.answered = out.answered || (e.response() && e.response()->statusCode > 0);
      qDebug("[UpdateCheck] manifest from %s: %s", qPrintable(place.host()), e.what());
    } catch (const std::exception& e) {
      qDebug("[UpdateCheck] manifest from %s: %s", qPrintable(place.host()), e.what());
    }
  }
  co_return out;
}

}  // namespace

QUrl UpdateMirrors::manifestUri() {
  return base(ApiDeployment::current().updateBucketBase).resolved(QUrl(QStringLiteral("latest/release.json")));
}

std::optional<QUrl> UpdateMirrors::mirrorOf(const QUrl& uri) {
  const QUrl bucket(ApiDeployment::current().updateBucketBase);
  // A missing port is read as 443 on both sides, so a location that spells out port 443 equals a
  // bucket base without a port.
  if (uri.scheme() != QLatin1String("https") || bucket.host().isEmpty() ||
      uri.host().compare(bucket.host(), Qt::CaseInsensitive) != 0 || uri.port(443) != bucket.port(443))
    return std::nullopt;
  const QString mirror = withoutTrailingSlashes(ApiDeployment::current().updateMirrorBase);
  if (mirror.isEmpty()) return std::nullopt;
  // A bucket path "/latest/release.json" becomes "/__builds/latest/release.json" below the mirror
  // base. The path is already percent-encoded, hence the strict parse; a query or fragment is not
  // carried over.
  QUrl out(mirror + QStringLiteral("/__builds") + uri.path(QUrl::FullyEncoded), QUrl::StrictMode);
  if (!out.isValid()) return std::nullopt;
  return out;
}

QList<QUrl> UpdateMirrors::candidates(const QList<QUrl>& locations, bool preferMirror) {
  QList<QUrl> direct;
  QList<QUrl> mirrors;
  for (const QUrl& place : locations) {
    direct.append(place);
    if (auto mirror = mirrorOf(place)) mirrors.append(*mirror);
  }
  // Whole groups are ordered, not pairs: for locations A and B with mirrors a and b, the result is
  // a, b, A, B when the mirror is preferred, else A, B, a, b.
  const QList<QUrl> ordered = preferMirror ? mirrors + direct : direct + mirrors;
  QList<QUrl> out;
  QStringList seen;
  for (const QUrl& place : ordered) {
    const QString text = place.toString(QUrl::FullyEncoded);
    if (seen.contains(text)) continue;
    seen.append(text);
    out.append(place);
  }
  return out;
}

bool UpdateMirrors::onMirrorDomain(const QString& siteBase) {
  const QString name = ApiDeployment::current().updateMirrorDomainName;
  return !name.isEmpty() && siteBase.contains(name);
}

bool UpdateCheck::disabled() {
  // Any non-empty value switches updates off, "0" included. The answer is kept until
  // resetForTesting clears it.
  if (!disabled_) disabled_ = !qEnvironmentVariableIsEmpty(kDisabledVariable);
  return *disabled_;
}

void UpdateCheck::resetForTesting() {
  disabled_.reset();
  now = [] { return QDateTime::currentDateTime(); };
}

async::Task<UpdateCheckResult> UpdateCheck::check(bool force) {
  // Built without the release key, no manifest could be trusted: updates
  // come with the package source, and nothing is asked.
  if (disabled() || !releaseKeyKnown()) co_return UpdateCheckResult{std::nullopt, true, false};
  std::optional<UpdateCheckResult> result;
  try {
    // Whatever compute throws, such as the overflow of a huge version number, ends as a result
    // with ok false and supported true.
    result = co_await compute(force);
  } catch (const std::exception& e) {
    qDebug("[UpdateCheck] %s", e.what());
  }
  if (!result) co_return UpdateCheckResult{std::nullopt, false, true};
  co_return *result;
}

async::Task<UpdateCheckResult> UpdateCheck::compute(bool force) {
  auto channelTask = InstallChannelService::current();
  const InstallChannel channel = co_await std::move(channelTask);
  co_await ClientIdentity::load();
  QString running = ClientIdentity::version;
  try {
    const PackageInfo package = co_await ClientIdentity::readPackage();
    // The package is asked in every case but fills in only a missing version: version 1.4.0 with
    // build number 58 gives "1.4.0+58".
    if (running.isEmpty() && !package.version.isEmpty())
      running = package.buildNumber.isEmpty() ? package.version : package.version + QLatin1Char('+') + package.buildNumber;
  } catch (const std::exception&) {
    // The client identity's version is enough.
  }
  // With no known version there is nothing to compare against, so the check reports itself
  // unsupported rather than failed.
  if (running.isEmpty()) co_return UpdateCheckResult{std::nullopt, true, false};
  co_await SiteEndpoint::restore();
  const QString site = SiteEndpoint::current();
  const Json entry = co_await sources(force, UpdateMirrors::onMirrorDomain(site));
  const auto doc = entry.find("manifest");
  const bool complete = doc != entry.end() && doc->is_object();
  std::optional<update::ReleaseManifest> manifest;
  if (complete) manifest = update::ReleaseManifest::tryParse(*doc);
  auto offer = updateOffer(std::nullopt, channel, running, std::nullopt, manifest ? &*manifest : nullptr,
                           UpdatePlatform::windows, std::nullopt, site);
  const bool found = offer.has_value();
  const auto answered = entry.find("answered");
  // A usable manifest without a newer version is still a success: ok is true and the offer is
  // empty.
  co_return UpdateCheckResult{std::move(offer), complete || found, true,
                              answered != entry.end() && answered->is_boolean() && answered->get<bool>()};
}

// Returns the cached entry when it is fresh and not forced, else a newly fetched one. A forced
// fetch still replaces the cache when it succeeds.
async::Task<Json> UpdateCheck::sources(bool force, bool preferMirror) {
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!force) {
    try {
      if (const auto stored = prefs->getString(kSourcesKey)) {
        const Json entry = ::orvix::json::DecodeBytes<Json>(stored->toUtf8());
        if (usable(entry, now())) co_return entry;
      }
    } catch (const std::exception&) {
      // An entry that does not read is passed over.
    }
  }
  http::HttpClient client(http::createAdapter());
  client.options.connectTimeout = kTimeout;
  client.options.sendTimeout = kTimeout;
  client.options.receiveTimeout = kTimeout;
  client.options.responseType = http::ResponseType::plain;
  client.options.maxResponseBytes = kMaxManifestBytes;
  client.options.headers.set(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
  const ManifestFetch fetched = co_await getManifest(client, preferMirror);
  client.close();
  Json entry = {{"at", stamp(now()).toStdString()}};
  // Recorded only when no manifest came, to tell a server's bad answer from a dead connection.
  if (!fetched.manifest && fetched.answered) entry["answered"] = true;
  if (fetched.manifest) {
    entry["manifest"] = *fetched.manifest;
    try {
      co_await prefs->setString(kSourcesKey, QString::fromStdString(entry.dump()));
    } catch (const std::exception&) {
      // Lost silently: the next check fetches again.
    }
  }
  co_return entry;
}

async::Task<bool> UpdateCheck::isDismissed(QString version) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    // With nothing stored the comparison is false, so the version counts as not dismissed. One
    // version is remembered at a time: dismissing another replaces it.
    co_return prefs->getString(kDismissedKey) == version;
  } catch (const std::exception&) {
    co_return false;
  }
}

async::Task<> UpdateCheck::dismiss(QString version) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setString(kDismissedKey, version);
  } catch (const std::exception&) {
  }
}

async::Task<bool> UpdateCheck::isSupported() { co_return !disabled() && releaseKeyKnown(); }

bool UpdateCheck::releaseKeyKnown() {
  const auto& d = ApiDeployment::current();
  return !d.updateReleaseKey.isEmpty() && !d.updateReleaseFingerprint.isEmpty();
}

}  // namespace tolvan::services
