/*
 * Keeps service configurations per owner in one sealed JSON file with a copy in memory. put, get
 * and reconcile first load the entries, then queue a step through physical, which runs disk steps
 * one after another. Each operation carries a currency test that fails once invalidate or clear
 * raises the generation, so work begun earlier neither serves nor stores old data. put and
 * reconcile accept their changes in memory only after persist has replaced the file through a
 * temporary one; invalidate and clear change memory at once and write afterwards.
 */
#include "app/services/service_configuration_cache.h"

#include <fcntl.h>
#include <unistd.h>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <functional>
#include <map>

#include <qcoro/qcorotimer.h>

#include "app/services/sealed_bytes.h"
#include "app/utils/shared_task.h"
#include "common/json/json_decode.h"
#include "platform/async/completer.h"

namespace tolvan::services {

using CacheJson = models::Json;
using Current = std::function<bool()>;

// Shared by the cache object and the coroutines it starts, so a running operation keeps it alive
// when install replaces the cache. entries may be used only while fresh() holds: the two loaded
// stamps must equal the current generation and write count.
struct ServiceConfigurationCache::State {
  Options options;
  CacheJson entries = CacheJson::object();
  bool loaded = false;
  long loadedGeneration = -1;
  long loadedWrites = -1;
  SharedTask<bool> loading;
  // Raised by invalidate and clear; operations that started under a lower number are stale.
  long generation = 0;
  // Raised when persist is about to replace the file and when it removes a stale one.
  long writes = 0;
  // Set while the file may not match what the cache should hold; read then gives an empty cache
  // without opening it, until a successful persist clears the flag.
  bool diskUntrusted = false;
  std::shared_ptr<async::Completer<>> physicalTail;
  std::optional<QByteArray> key;  // the sealing key once read or made

  bool fresh() const { return loaded && loadedGeneration == generation && loadedWrites == writes; }
  void accept(const CacheJson& map) {
    entries = map;
    loaded = true;
    loadedGeneration = generation;
    loadedWrites = writes;
  }
};

namespace {

using State = ServiceConfigurationCache::State;
using StatePtr = std::shared_ptr<State>;

constexpr char kPurpose[] = "service_configurations_v1";

std::unique_ptr<ServiceConfigurationCache>& slot() {
  static std::unique_ptr<ServiceConfigurationCache> cache;
  return cache;
}

async::Task<void> yield() {
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

// The operation's own test: the generation it started in, and its caller's.
Current currencyOf(const StatePtr& s, const ServiceConfigurationCache::IsCurrent& isCurrent) {
  // The state is held weakly, so this test does not keep it alive; a vanished state counts as
  // stale.
  return [weak = std::weak_ptr<State>(s), generation = s->generation, isCurrent] {
    auto state = weak.lock();
    return state && state->generation == generation && (!isCurrent || isCurrent());
  };
}

std::optional<QString> fileOf(const StatePtr& s) {
  if (s->options.memoryOnly) return std::nullopt;
  const std::optional<QString> folder = s->options.supportFolder();
  if (!folder || folder->isEmpty()) return std::nullopt;
  return *folder + "/" + ServiceConfigurationCache::kFileName;
}

std::string encode(const CacheJson& map) {
  // Invalid UTF-8 is replaced, where the default handler would throw.
  return map.dump(-1, ' ', false, CacheJson::error_handler_t::replace);
}

std::string keyOf(const std::string& owner, const models::ActiveService& service,
                  const std::string& protocol, bool includeQr) {
  // Encoding the parts as a JSON array keeps them apart: "ab","c" and "a","bc" give different
  // keys, which plain joining would not.
  return encode(CacheJson::array(
      {owner, service.id,
       service.configurationVersion ? CacheJson(*service.configurationVersion) : CacheJson(),
       protocol, includeQr}));
}

CacheJson versionOf(const models::ActiveService& service) {
  return service.configurationVersion ? CacheJson(*service.configurationVersion) : CacheJson();
}

bool ownedBy(const CacheJson& record, const std::string& owner) {
  const CacheJson* o = models::json::field(record, "owner");
  return o != nullptr && o->is_string() && o->get<std::string>() == owner;
}

// Runs `step` after every disk step queued before it; the queue moves on
// whether the step succeeded or failed.
template <typename T>
async::Task<T> physical(StatePtr s, std::function<async::Task<T>()> step) {
  auto previous = s->physicalTail;
  auto mine = async::Completer<>::create();
  // The tail is read and replaced with no wait in between, so two steps never share a predecessor.
  // With A, B and C queued together, B waits for A and C for B.
  s->physicalTail = mine;
  if (previous) co_await *previous;
  try {
    // Every queued step starts on a later turn of the loop, so work issued
    // after it (a clear, say) can make it stale first.
    co_await yield();
    if constexpr (std::is_void_v<T>) {
      co_await step();
      mine->complete();
      co_return;
    } else {
      T result = co_await step();
      mine->complete();
      co_return result;
    }
  } catch (...) {
    mine->complete();
    throw;
  }
}

// The sealing key; made and stored when `create` and none exists yet. None
// when the store cannot give one.
async::Task<std::optional<QByteArray>> sealingKey(StatePtr s, bool create) {
  if (s->key) co_return s->key;
  try {
    const std::optional<QString> stored =
        co_await s->options.secureStore->read(ServiceConfigurationCache::kKeyName);
    if (stored) {
      const QByteArray key = QByteArray::fromBase64(stored->toLatin1());
      // A stored value of the wrong length counts as no key; with create set, a new one replaces
      // it.
      if (key.size() == sealed::kKeyBytes) {
        s->key = key;
        co_return key;
      }
    }
    if (!create) co_return std::nullopt;
    const QByteArray key = sealed::newKey();
    if (key.isEmpty()) co_return std::nullopt;
    // Stored before it is used: if the write throws, no key is returned and nothing gets sealed
    // with one that could not be read back.
    co_await s->options.secureStore->write(ServiceConfigurationCache::kKeyName,
                                           QString::fromLatin1(key.toBase64()));
    s->key = key;
    co_return key;
  } catch (const std::exception& e) {
    qDebug("[config-cache] secure store: %s", e.what());
  }
  co_return std::nullopt;
}

// Fills `entries` from the file; false when the operation went stale first.
async::Task<bool> read(StatePtr s, Current current) {
  try {
    if (s->diskUntrusted) {
      s->accept(CacheJson::object());
      co_return true;
    }
    co_await yield();
    // Other work can run during each wait, so the test is repeated after it; a stale read leaves
    // entries alone.
    if (!current()) co_return false;
    const std::optional<QString> path = fileOf(s);
    QFileInfo info(path.value_or(QString()));
    // An empty file is the emptied cache.
    if (!path || !info.isFile() || info.size() == 0 ||
        info.size() >
            static_cast<qint64>(ServiceConfigurationCache::kMaxBytes + sealed::kOverheadBytes)) {
      s->accept(CacheJson::object());
      co_return true;
    }
    co_await yield();
    if (!current()) co_return false;
    QFile file(*path);
    const QByteArray sealedBytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    // Reading never makes a key, since a new one could not open an existing file.
    const std::optional<QByteArray> key = co_await sealingKey(s, false);
    co_await yield();
    if (!current()) co_return false;
    // A file whose key is gone, or that is damaged, is an empty cache.
    const std::optional<QByteArray> plain =
        key ? sealed::open(*key, sealedBytes, kPurpose) : std::nullopt;
    const CacheJson doc = plain ? ::orvix::json::DecodeBytes<CacheJson>(*plain) : CacheJson();
    CacheJson kept = CacheJson::object();
    if (doc.is_object()) {
      for (const auto& [k, v] : doc.items()) {
        // Members that are not objects are dropped, so the steps find records only.
        if (v.is_object()) kept[k] = v;
      }
    }
    s->accept(kept);
    co_return true;
  } catch (const std::exception& e) {
    qDebug("[config-cache] read failed: %s", e.what());
  }
  // A failed read gives an empty cache, unless the operation went stale and must not touch
  // entries.
  if (!current()) co_return false;
  s->accept(CacheJson::object());
  co_return true;
}

void removeQuietly(const QString& path) {
  if (QFile::exists(path)) QFile::remove(path);
}

bool writeTemporary(const QString& path, const QByteArray& bytes) {
  const QByteArray name = QFile::encodeName(path);
  ::unlink(name.constData());
  // O_EXCL insists on a new file, which is why a leftover is unlinked first; the mode 0600 then
  // applies from the start and gives access to the owning user alone.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  qint64 done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked: with 100 to write and 60 taken, the next round starts
    // at offset 60.
    const ssize_t n =
        ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  // Synced before the caller renames it, so a crash should not leave the new name on unwritten
  // data. The descriptor is closed even when the sync failed.
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

// Writes `text` as the file's content; true when the file now holds it.
async::Task<bool> persist(StatePtr s, std::string text, Current current) {
  const std::optional<QString> path = fileOf(s);
  const QString temporary = path.value_or(QString()) + ".tmp";
  bool renamed = false;
  bool outcome = false;
  try {
    // The loop runs once; break leads to the shared cleanup below.
    do {
      if (!current()) break;
      co_await yield();
      if (!current()) break;
      if (!path) {
        // Without a file, memory-only mode counts as written so that the caller accepts the map; a
        // missing folder is a failure.
        if (s->options.memoryOnly) {
          s->diskUntrusted = false;
          co_return true;
        }
        co_return false;
      }
      // An empty cache holds no secret: it is an empty file, and needs no key.
      QByteArray bytes;
      if (text != "{}") {
        const std::optional<QByteArray> key = co_await sealingKey(s, true);
        co_await yield();
        if (!current() || !key) break;
        bytes = sealed::seal(*key, QByteArray::fromStdString(text), kPurpose);
        if (bytes.isEmpty()) break;
      }
      if (!writeTemporary(temporary, bytes)) break;
      co_await yield();
      if (!current()) break;
      // Both are set before the rename. If it fails or the operation goes stale, entries no longer
      // count as fresh and the next read gives an empty cache instead of the file.
      s->diskUntrusted = true;
      ++s->writes;
      renamed = s->options.rename(temporary, *path);
      if (!renamed) break;
      co_await yield();
      // A change of generation during the wait after the rename makes the write stale, and the
      // cleanup removes the new file.
      outcome = current();
    } while (false);
  } catch (const std::exception& e) {
    qDebug("[config-cache] write failed: %s", e.what());
    outcome = false;
    if (renamed) s->diskUntrusted = true;
  }
  try {
    if (path) removeQuietly(temporary);
    if (renamed && !current()) {
      // A stale operation leaves no file behind.
      s->diskUntrusted = true;
      removeQuietly(*path);
      ++s->writes;
    }
  } catch (...) {
  }
  if (outcome && current()) {
    s->diskUntrusted = false;
    co_return true;
  }
  co_return false;
}

async::Task<void> load(StatePtr s, Current current) {
  while (!s->fresh() && current()) {
    if (!s->loading.valid() || s->loading.isDone()) {
      SharedTask<bool> reading(physical<bool>(s, std::bind(read, s, current)));
      s->loading = reading;
      try {
        co_await reading.get();
      } catch (...) {
        // Cleared only while it is still this read, so a newer one stored meanwhile is not lost.
        if (s->loading == reading) s->loading = SharedTask<bool>();
        throw;
      }
      if (s->loading == reading) s->loading = SharedTask<bool>();
    } else {
      SharedTask<bool> inFlight = s->loading;
      // A read started by another operation can end stale for that one; then the loop goes round
      // and this operation starts its own.
      co_await inFlight.get();
      if (!current() || s->fresh()) break;
    }
  }
}

// Reads again inside a queued step when `entries` went stale; false when the
// operation did.
async::Task<bool> refresh(StatePtr s, Current current) {
  if (!current()) co_return false;
  if (!s->fresh()) {
    // Called directly: this already runs inside a physical step, and queueing another would wait
    // on itself.
    const bool settled = co_await read(s, current);
    if (!settled) co_return false;
  }
  co_return current();
}

// Drops the oldest records until both limits hold. The encoded size is
// summed per record once instead of re-encoding the whole object per drop.
void evict(CacheJson& map) {
  std::vector<size_t> sizes;
  // For {"a":{}} the count is 2 + 6 = 8; a second record "b":{} adds 6 and a comma, 15 in all, and
  // dropping one takes 7 off again.
  size_t total = 2;  // the braces
  for (const auto& [key, value] : map.items()) {
    sizes.push_back(encode(CacheJson(key)).size() + 1 + encode(value).size());
    total += sizes.back() + (sizes.size() > 1 ? 1 : 0);
  }
  size_t dropped = 0;
  // Both limits apply; a single record over kMaxBytes is dropped too, which leaves the map empty.
  while (map.size() - dropped > ServiceConfigurationCache::kMaxRecords ||
         (total > ServiceConfigurationCache::kMaxBytes && dropped < map.size())) {
    total -= sizes[dropped] + (map.size() - dropped > 1 ? 1 : 0);
    ++dropped;
  }
  for (; dropped > 0; --dropped) map.erase(map.begin());
}

async::Task<void> writeAndAccept(StatePtr s, CacheJson copy, Current current) {
  const bool written = co_await persist(s, encode(copy), current);
  // Accepting also renews the stamps, which persist made old by raising writes.
  if (written && current()) s->accept(copy);
}

bool servable(const CacheJson* record, const QDateTime& now) {
  if (record == nullptr || !record->is_object()) return false;
  const CacheJson* saved = models::json::field(*record, "saved");
  if (saved == nullptr || !saved->is_string()) return false;
  const QDateTime at =
      QDateTime::fromString(QString::fromStdString(saved->get<std::string>()), Qt::ISODateWithMs);
  if (!at.isValid()) return false;
  // A record exactly kServedFor old is no longer served.
  return at.msecsTo(now) < std::chrono::duration_cast<std::chrono::milliseconds>(
                               ServiceConfigurationCache::kServedFor)
                               .count();
}

// The queued bodies of the operations, as named coroutines bound to copies of
// their arguments: GCC 12 miscompiles lambdas that capture a coroutine's
// parameters, and coroutine lambdas with captures.

async::Task<void> putStep(StatePtr s, Current current, std::string owner,
                          models::ActiveService service, std::string protocol, bool includeQr) {
  const bool ok = co_await refresh(s, current);
  if (!ok) co_return;
  // The change is made on a copy; entries stay as they are until the write succeeds.
  CacheJson copy = s->entries;
  for (auto it = copy.begin(); it != copy.end();) {
    const CacheJson* id = models::json::field(*it, "id");
    const CacheJson* version = models::json::field(*it, "version");
    const bool sameService = id != nullptr && *id == service.id;
    // The version is part of the key, so a new version would not overwrite the old record. Storing
    // version 4 removes this owner's version 3 records of the service, while other protocols saved
    // at version 4 stay.
    if (ownedBy(*it, owner) && sameService &&
        (version == nullptr || *version != versionOf(service))) {
      it = copy.erase(it);
    } else {
      ++it;
    }
  }
  copy[keyOf(owner, service, protocol, includeQr)] =
      CacheJson{{"owner", owner},
                {"id", service.id},
                {"version", versionOf(service)},
                {"saved", s->options.now().toUTC().toString(Qt::ISODateWithMs).toStdString()},
                {"data", service.toJson()}};
  evict(copy);
  co_await writeAndAccept(s, std::move(copy), current);
}

async::Task<std::optional<models::ActiveService>> getStep(StatePtr s, Current current,
                                                          std::string owner,
                                                          models::ActiveService service,
                                                          std::string protocol, bool includeQr) {
  const bool ok = co_await refresh(s, current);
  if (!ok) co_return std::nullopt;
  // A configuration saved with its QR payload also serves a request without it.
  const std::vector<bool> candidates =
      includeQr ? std::vector<bool>{true} : std::vector<bool>{false, true};
  const QDateTime now = s->options.now();
  // Without QR asked for, the plain record is tried first and the one with QR second; an expired
  // or unreadable one is passed over.
  for (bool qr : candidates) {
    const CacheJson* record = models::json::field(s->entries, keyOf(owner, service, protocol, qr));
    if (!servable(record, now)) continue;
    const CacheJson* data = models::json::field(*record, "data");
    if (data == nullptr) continue;
    std::optional<models::ActiveService> cached;
    try {
      cached = models::ActiveService::fromJson(*data);
    } catch (const std::exception&) {
    }
    if (cached) co_return cached;
  }
  co_return std::nullopt;
}

async::Task<void> reconcileStep(StatePtr s, Current current, std::string owner,
                                std::vector<models::ActiveService> services) {
  const bool ok = co_await refresh(s, current);
  if (!ok) co_return;
  std::map<std::string, CacheJson> versions;
  for (const models::ActiveService& svc : services) versions[svc.id] = versionOf(svc);
  CacheJson copy = s->entries;
  bool removed = false;
  for (auto it = copy.begin(); it != copy.end();) {
    const CacheJson* id = models::json::field(*it, "id");
    const auto known =
        id != nullptr && id->is_string() ? versions.find(id->get<std::string>()) : versions.end();
    const CacheJson* version = models::json::field(*it, "version");
    // A service absent from the list has no known version, so its records go too; an empty list
    // removes this owner's records altogether.
    const bool stale = known == versions.end() || version == nullptr || *version != known->second;
    if (ownedBy(*it, owner) && stale) {
      it = copy.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) co_await writeAndAccept(s, std::move(copy), current);
}

async::Task<void> writeEntriesIfCurrent(StatePtr s, Current current) {
  if (current()) co_await writeAndAccept(s, s->entries, current);
}

async::Task<void> writeEmptyIfCurrent(StatePtr s, Current current) {
  if (current()) co_await writeAndAccept(s, CacheJson::object(), current);
}

}  // namespace

ServiceConfigurationCache::ServiceConfigurationCache(Options options)
    : state_(std::make_shared<State>()) {
  if (!options.supportFolder)
    options.supportFolder = []() -> std::optional<QString> {
      const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
      if (folder.isEmpty()) return std::nullopt;
      return folder;
    };
  if (!options.secureStore) options.secureStore = sys::SecureStore::platformDefault();
  if (!options.now) options.now = [] { return QDateTime::currentDateTimeUtc(); };
  if (!options.rename) {
    // rename replaces an existing target, as persist needs; QFile::rename would refuse.
    options.rename = [](const QString& from, const QString& to) {
      return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) ==
             0;
    };
  }
  state_->options = std::move(options);
}

ServiceConfigurationCache& ServiceConfigurationCache::instance() {
  if (!slot()) slot().reset(new ServiceConfigurationCache(Options{}));
  return *slot();
}

void ServiceConfigurationCache::install(Options options) {
  // References handed out by instance() end here; running operations go on with the state they
  // hold.
  slot().reset(new ServiceConfigurationCache(std::move(options)));
}

async::Task<void> ServiceConfigurationCache::put(std::string owner, models::ActiveService service,
                                                 std::string protocol, bool includeQr,
                                                 IsCurrent isCurrent) {
  // Copied before the first wait, so the coroutine does not need the cache object afterwards.
  StatePtr s = state_;
  // Without a version a record could not be told from an outdated one, so nothing is stored.
  if ((isCurrent && !isCurrent()) || owner.empty() || !service.configurationVersion) co_return;
  const Current current = currencyOf(s, isCurrent);
  try {
    co_await load(s, current);
    if (!current()) co_return;
    co_await physical<void>(s, std::bind(putStep, s, current, owner, service, protocol, includeQr));
  } catch (const std::exception& e) {
    qDebug("[config-cache] put failed: %s", e.what());
  }
}

async::Task<std::optional<models::ActiveService>> ServiceConfigurationCache::get(
    std::string owner, models::ActiveService service, std::string protocol, bool includeQr,
    IsCurrent isCurrent) {
  StatePtr s = state_;
  if ((isCurrent && !isCurrent()) || owner.empty() || !service.configurationVersion)
    co_return std::nullopt;
  const Current current = currencyOf(s, isCurrent);
  try {
    co_await load(s, current);
    if (!current()) co_return std::nullopt;
    auto found = co_await physical<std::optional<models::ActiveService>>(
        s, std::bind(getStep, s, current, owner, service, protocol, includeQr));
    // Tested again after the queue: a clear during the wait turns a found record into none.
    if (current()) co_return found;
  } catch (const std::exception& e) {
    qDebug("[config-cache] get failed: %s", e.what());
  }
  co_return std::nullopt;
}

async::Task<void> ServiceConfigurationCache::reconcile(std::string owner,
                                                       std::vector<models::ActiveService> services,
                                                       IsCurrent isCurrent) {
  StatePtr s = state_;
  if (isCurrent && !isCurrent()) co_return;
  const Current current = currencyOf(s, isCurrent);
  try {
    co_await load(s, current);
    if (!current()) co_return;
    co_await physical<void>(s, std::bind(reconcileStep, s, current, owner, services));
  } catch (const std::exception& e) {
    qDebug("[config-cache] reconcile failed: %s", e.what());
  }
}

async::Task<void> ServiceConfigurationCache::invalidate(std::string serviceId,
                                                        IsCurrent isCurrent) {
  StatePtr s = state_;
  if (isCurrent && !isCurrent()) co_return;
  try {
    co_await load(s, currencyOf(s, isCurrent));
    if (isCurrent && !isCurrent()) co_return;
    // From here puts, gets and reconciles already under way are stale and cannot write the removed
    // records back.
    ++s->generation;
    s->diskUntrusted = true;
    // Taken after the raise; an earlier test would already fail.
    const Current current = currencyOf(s, isCurrent);
    for (auto it = s->entries.begin(); it != s->entries.end();) {
      const CacheJson* id = models::json::field(*it, "id");
      if (id != nullptr && *id == serviceId) {
        it = s->entries.erase(it);
      } else {
        ++it;
      }
    }
    // The edited entries belong to the new generation; without this stamp the next operation would
    // read again, and diskUntrusted would make that an empty cache.
    s->loadedGeneration = s->generation;
    co_await physical<void>(s, std::bind(writeEntriesIfCurrent, s, current));
  } catch (const std::exception& e) {
    qDebug("[config-cache] invalidate failed: %s", e.what());
  }
}

async::Task<void> ServiceConfigurationCache::clear(IsCurrent isCurrent) {
  StatePtr s = state_;
  if (isCurrent && !isCurrent()) co_return;
  // No load and no wait come first, so memory is empty before this call first suspends.
  ++s->generation;
  s->diskUntrusted = true;
  s->accept(CacheJson::object());
  const Current current = currencyOf(s, isCurrent);
  try {
    co_await physical<void>(s, std::bind(writeEmptyIfCurrent, s, current));
  } catch (const std::exception& e) {
    qDebug("[config-cache] clear failed: %s", e.what());
  }
}

}  // namespace tolvan::services
