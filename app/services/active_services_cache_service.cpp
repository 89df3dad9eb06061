/*
 * Holds the service list in memory and stores it as one JSON object with a "timestamp" and a
 * "services" array. save fills memory first and storage second; prime goes the other way through
 * getCached. Storage is a private file when filePath finds a folder, and the secure store
 * otherwise. The refresh, invalidation and clear paths first raise MyAPI's configuration
 * generation and then empty ServiceConfigurationCache, wholly or for one service. Storage errors
 * end in a log line, so callers see a missing list and no exception.
 */
#include "app/services/active_services_cache_service.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <algorithm>
#include <map>

#include "app/services/my_api.h"
#include "app/services/service_configuration_cache.h"
#include "app/utils/date_time.h"
#include "common/json/json_decode.h"
#include "platform/sys/private_file.h"
#include "platform/sys/secure_store.h"

namespace tolvan::services {

namespace {
// Qt gives an empty path when it knows no such location; turning that into nothing is what makes
// filePath select the secure store.
std::optional<QString> appSupportFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (folder.isEmpty()) return std::nullopt;
  return folder;
}
}  // namespace

ActiveServicesCacheService::ActiveServicesCacheService() {
  options_.supportFolder = appSupportFolder;
}

ActiveServicesCacheService& ActiveServicesCacheService::instance() {
  static ActiveServicesCacheService cache;
  return cache;
}

// savedRevision_ keeps its old value here, as only save sets it; read it together with hasSaved.
void ActiveServicesCacheService::install(Options options) {
  ActiveServicesCacheService& cache = instance();
  cache.options_ = std::move(options);
  if (!cache.options_.supportFolder) cache.options_.supportFolder = appSupportFolder;
  cache.inMemory_ = false;
  cache.saved_.clear();
  cache.primed_ = false;
}

std::optional<QString> ActiveServicesCacheService::filePath() const {
  const std::optional<QString> folder = options_.supportFolder();
  if (!folder || folder->isEmpty()) return std::nullopt;
  return *folder + QLatin1Char('/') + QLatin1String(kFileName);
}

// The platform's store is created at the first need and then kept in the options, so later calls
// share it.
sys::SecureStore& ActiveServicesCacheService::secure() {
  if (!options_.secureStore) options_.secureStore = sys::SecureStore::platformDefault();
  return *options_.secureStore;
}

async::Task<void> ActiveServicesCacheService::requestRefresh(ScopePtr accountScope,
                                                             std::function<bool()> isCurrent) {
  const ScopePtr scope = accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  // The guard holds its own copies of the scope and the callback, because it is used across waits.
  // An empty callback counts as still current.
  const std::function<bool()> guard = [scope, isCurrent] {
    return scope->isCurrentNativeSession() && (!isCurrent || isCurrent());
  };
  if (!guard()) co_return;
  // Supersedes every configuration download still in flight.
  ++MyAPI::configurationGeneration;
  if (!guard()) co_return;
  refreshRequests.setValue(refreshRequests.value() + 1);
  if (!guard()) co_return;
  // A forced refresh also forgets the downloaded configurations.
  co_await ServiceConfigurationCache::instance().clear(guard);
}

async::Task<void> ActiveServicesCacheService::invalidateAfterReinstallOrChangeLocation(
    std::string serviceId, ScopePtr accountScope, std::function<bool()> isCurrent) {
  const std::string id = serviceId;
  const ScopePtr scope = accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  const std::function<bool()> outer = isCurrent;
  const std::function<bool()> guard = [scope, outer] {
    return scope->isCurrentNativeSession() && (!outer || outer());
  };
  if (!guard()) co_return;
  // Raised before the wait below, so a download begun earlier is already outdated while this
  // service's configurations are being dropped. requestRefresh raises it once more.
  ++MyAPI::configurationGeneration;
  if (!guard()) co_return;
  co_await ServiceConfigurationCache::instance().invalidate(id, guard);
  if (!guard()) co_return;
  // The scope captured at the start is passed on. With none, requestRefresh would capture a new
  // one after the wait, possibly that of another account.
  co_await requestRefresh(scope, guard);
}

// One service is enough: cached with 3 protocols and now back with 0 gives true. Services found in
// only one of the lists do not count, so an empty cache never marks an answer as degraded. Unlike
// reconcile, this does not ask whether the service is being provisioned or has an operation
// running.
bool ActiveServicesCacheService::isResponseDegraded(
    const std::vector<models::ActiveService>& fresh,
    const std::vector<models::ActiveService>& cached) {
  for (const auto& service : fresh) {
    // A summary entry never carries protocols of its own.
    if (service.configurationSummary) continue;
    const auto old =
        std::find_if(cached.begin(), cached.end(),
                     [&](const models::ActiveService& c) { return c.id == service.id; });
    if (old == cached.end()) continue;
    if (!old->protocols.empty() && service.protocols.empty()) {
      qDebug().noquote()
          << QStringLiteral(
                 "⚠️ [CACHE] Service %1 lost protocols (had %2, now 0) — treating "
                 "response as degraded")
                 .arg(QString::fromStdString(service.id))
                 .arg(old->protocols.size());
      return true;
    }
  }
  return false;
}

// The result has the order and length of `fresh`. A service that exists only in `previous` is left
// out, so one the server dropped does not come back.
std::vector<models::ActiveService> ActiveServicesCacheService::reconcile(
    const std::vector<models::ActiveService>& fresh,
    const std::vector<models::ActiveService>& previous) {
  // The pointers refer into `previous` and are used only within this call; the result receives
  // copies.
  std::map<std::string, const models::ActiveService*> byId;
  for (const auto& s : previous) byId[s.id] = &s;  // the later entry wins
  std::vector<models::ActiveService> out;
  out.reserve(fresh.size());
  for (const auto& s : fresh) {
    const auto old = byId.find(s.id);
    // A summary, a service being provisioned and one with an operation may rightly have no
    // protocols, so they are taken as they came.
    const bool bare =
        !s.configurationSummary && !s.provisioning && !s.operation && s.protocols.empty();
    if (bare && old != byId.end() && !old->second->protocols.empty()) {
      // The whole earlier entry is used, not just its protocols: if A had 2 protocols and comes
      // back bare, every other field of A is the earlier one too.
      out.push_back(*old->second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

async::Task<void> ActiveServicesCacheService::save(std::vector<models::ActiveService> services) {
  // Memory is updated before anything that can fail, so saved() has the new list even when the
  // write does not succeed.
  saved_ = std::move(services);
  inMemory_ = true;
  savedRevision_ = MyAPI::accountRevision().value();
  try {
    nlohmann::ordered_json document;
    document["timestamp"] = models::DateTime::now().toUtc().toIso8601();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : saved_) list.push_back(nlohmann::ordered_json(s.toJson()));
    document["services"] = std::move(list);
    // dump throws on text that is not valid UTF-8; the catch below then logs it and storage keeps
    // what it had.
    const QString text = QString::fromStdString(document.dump());
    // With a path, the file is the only place written. A failed write goes to the catch and does
    // not fall back to the secure store.
    if (const auto path = filePath()) {
      // The list may carry protocol files: stored as every other secret is.
      if (!sys::writePrivateFile(*path, text.toUtf8()))
        throw std::runtime_error("cannot write " + path->toStdString());
      co_return;
    }
    co_await secure().write(QLatin1String(kSecureKey), text);
  } catch (const std::exception& e) {
    qDebug().noquote() << "⚠️ [CACHE] Error saving active services:" << e.what();
  }
}

// Wrongly typed data is logged, while absent data gives nothing silently. The timestamp must parse
// as a date but is not compared with the clock, so a list of any age is returned.
async::Task<std::optional<CachedActiveServices>> ActiveServicesCacheService::getCached() {
  try {
    std::optional<QString> text;
    const auto path = filePath();
    // The secure store is also read when a folder is known but holds no file yet. A file that
    // exists but cannot be opened ends the read instead.
    if (path && QFile::exists(*path)) {
      QFile file(*path);
      if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
      text = QString::fromUtf8(file.readAll());
    } else {
      text = co_await secure().read(QLatin1String(kSecureKey));
    }
    if (!text || text->isEmpty()) co_return std::nullopt;
    const auto document = ::orvix::json::DecodeOrThrow<nlohmann::json>(text->toStdString());
    if (document.is_null()) co_return std::nullopt;
    if (!document.is_object()) throw std::runtime_error("the cache is not an object");
    const auto timestamp = document.find("timestamp");
    const auto list = document.find("services");
    // Types are checked before presence: a numeric timestamp throws and is logged, whereas a
    // document without one simply counts as no cache.
    if (timestamp != document.end() && !timestamp->is_string())
      throw std::runtime_error("timestamp is not text");
    if (list != document.end() && !list->is_array())
      throw std::runtime_error("services is not a list");
    if (timestamp == document.end() || list == document.end()) co_return std::nullopt;
    if (!models::DateTime::parse(timestamp->get<std::string>()))
      throw std::runtime_error("timestamp is not a date");
    CachedActiveServices cached;
    for (const auto& element : *list) {
      // A single unusable entry discards the whole list, so callers never get a shortened list
      // that looks complete.
      if (!element.is_object()) co_return std::nullopt;
      auto service = models::ActiveService::fromJson(models::Json(element));
      if (!service) co_return std::nullopt;
      cached.services.push_back(std::move(*service));
    }
    co_return cached;
  } catch (const std::exception& e) {
    qDebug().noquote() << "⚠️ [CACHE] Error reading cache:" << e.what();
  }
  co_return std::nullopt;
}

async::Task<void> ActiveServicesCacheService::clear() {
  // Raised before the first wait, so that downloads already running are outdated while the caches
  // are being emptied.
  ++MyAPI::configurationGeneration;
  co_await ServiceConfigurationCache::instance().clear();
  inMemory_ = false;
  saved_.clear();
  try {
    // Both places are emptied, whichever one save used. getCached turns to the secure store once
    // the file is gone, so a list left there would reappear.
    if (const auto path = filePath(); path && QFile::exists(*path) && !QFile::remove(*path))
      throw std::runtime_error("the cache file could not be deleted");
    co_await secure().remove(QLatin1String(kSecureKey));
  } catch (const std::exception& e) {
    qDebug().noquote() << "⚠️ [CACHE] Error clearing cache:" << e.what();
  }
}

async::Task<void> ActiveServicesCacheService::prime() {
  const std::optional<CachedActiveServices> cached = co_await getCached();
  // A stored but empty list is treated like none, and hasSaved stays false.
  if (cached && !cached->services.empty()) {
    saved_ = cached->services;
    inMemory_ = true;
  }
  // Set even when nothing was found: it says that the load has finished, not that it brought a
  // list.
  primed_ = true;
}

}  // namespace tolvan::services
