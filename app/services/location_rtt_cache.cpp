/*
 * Keeps the latest round-trip time per host in memory and mirrors the rows to one JSON text in the
 * preferences. A new value goes through putRow, then raises the change counter and queues a save;
 * save() awaits the single load first, so that stored rows are merged before the text is replaced.
 * Readers go through of(), which hides rows whose age is out of range. The RttVantage part builds
 * a context from network, tunnel and country, and reusable() gives a row back only under an equal
 * context.
 */
#include "app/services/location_rtt_cache.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QNetworkInterface>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/models/vpn_package_model.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix_cached_start.h"
#include "app/services/other_vpn_detector.h"
#include "app/services/shared_preferences.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

using namespace std::chrono;

namespace {

struct CacheState {
  std::vector<std::pair<QString, LocationRtt>> rows;  // insertion order
  SharedTask<std::monostate> loaded;
  bool savePending = false;
  int generation = 0;  // a reset drops saves queued before it
};

CacheState& state() {
  static CacheState s;
  return s;
}

// Expects a key already passed through keyOf. The pointer leads into the rows vector, so it must
// not be used after the next emplace_back or erase; of() hands out a copy.
LocationRtt* find(const QString& key) {
  for (auto& [k, row] : state().rows)
    if (k == key) return &row;
  return nullptr;
}

void notify() {
  auto& c = LocationRttCache::changes();
  c.setValue(c.value() + 1);
}

// Milliseconds since the epoch, rounded down also before 1970.
qint64 epochMs(RttTime at) {
  // A plain cast would turn -1 microsecond into 0; floor gives -1 ms.
  return floor<milliseconds>(at.time_since_epoch()).count();
}

async::Task<std::monostate> runLoad();

// A plain function: g++ 12 miscompiles a conditional expression under co_await.
async::Task<app::SharedPreferences*> preferences() {
  if (LocationRttCache::prefs) return LocationRttCache::prefs();
  return app::SharedPreferences::getInstance();
}

}  // namespace

microseconds LocationRtt::age() const {
  return LocationRttCache::clock() - at;
}

QString LocationRtt::toString() const {
  QString text = QStringLiteral("LocationRtt(%1 ms, %2, %3")
                     .arg(ms)
                     .arg(source)
                     .arg(QDateTime::fromMSecsSinceEpoch(epochMs(at)).toString());
  if (context) text += QStringLiteral(", ") + *context;
  return text + u')';
}

// Takes in the same fields operator== compares. has_value() is hashed separately because a missing
// and an empty context are unequal but give the same string here.
size_t qHash(const LocationRtt& row, size_t seed) {
  return qHashMulti(seed, row.ms, static_cast<qint64>(row.at.time_since_epoch().count()),
                    row.source, row.context.value_or(QString()), row.context.has_value());
}

ValueNotifier<int>& LocationRttCache::changes() {
  static ValueNotifier<int> c(0);
  return c;
}

RttTime LocationRttCache::clock() {
  return now ? now() : time_point_cast<microseconds>(system_clock::now());
}

QString LocationRttCache::keyOf(const QString& host) {
  return host.trimmed().toLower();
}

// A row dated 30 s ahead of the clock has an age of -30 s and passes; one 61 s ahead fails.
// Exactly 24 hours old still passes.
bool LocationRttCache::isValid(const LocationRtt& row, RttTime at) {
  const microseconds age = at - row.at;
  return age <= kValidFor && age >= -kAheadTolerance;
}

std::optional<LocationRtt> LocationRttCache::of(const QString& host) {
  const LocationRtt* row = find(keyOf(host));
  if (!row || !isValid(*row, clock())) return std::nullopt;
  return *row;
}

std::optional<LocationRtt> LocationRttCache::reusable(const QString& host,
                                                      const std::optional<QString>& context) {
  if (!context) return std::nullopt;
  auto row = of(host);
  if (!row || row->context != context) return std::nullopt;
  // Stricter than of(): a row 11 minutes old is still shown there but not reused here, where the
  // limit is 600 s.
  const microseconds age = clock() - row->at;
  if (age < -kAheadTolerance || age > kReusableFor) return std::nullopt;
  return row;
}

namespace {
// Stores without a notice or a save; put and recordAll add those. The latest call wins whatever
// its time: unlike the load, this does not compare the new time with the existing row's.
bool putRow(const QString& host, int ms, const QString& source, RttTime at,
            const std::optional<QString>& context) {
  const QString key = LocationRttCache::keyOf(host);
  if (key.isEmpty() || ms < 1) return false;
  LocationRtt row{ms, at, source, context};
  if (LocationRtt* existing = find(key))
    *existing = std::move(row);
  else
    state().rows.emplace_back(key, std::move(row));
  return true;
}
}  // namespace

bool LocationRttCache::put(const QString& host, int ms, const QString& source, RttTime at,
                           const std::optional<QString>& context) {
  if (!putRow(host, ms, source, at, context)) return false;
  notify();
  queueSave();
  return true;
}

bool LocationRttCache::record(const QString& host, int ms, const QString& source,
                              const std::optional<QString>& context) {
  return put(host, ms, source, clock(), context);
}

void LocationRttCache::recordAll(const std::vector<std::pair<QString, int>>& values,
                                 const std::optional<QString>& context, const QString& source) {
  const RttTime at = clock();
  bool stored = false;
  // putRow stands left of the ||, so it runs for every host; the other way round, the first
  // success would skip the rest.
  for (const auto& [host, ms] : values) stored = putRow(host, ms, source, at, context) || stored;
  if (!stored) return;
  notify();
  queueSave();
}

std::optional<LocationRtt> LocationRttCache::bestOf(const std::vector<QString>& hosts) {
  std::optional<LocationRtt> best;
  for (const QString& host : hosts) {
    auto row = of(host);
    if (row && (!best || row->ms < best->ms)) best = row;
  }
  return best;
}

async::Task<void> LocationRttCache::load() {
  auto& s = state();
  if (!s.loaded.valid()) s.loaded = SharedTask<std::monostate>(runLoad());
  // Awaited through a local copy, since resetForTest may replace s.loaded while this call waits.
  auto loaded = s.loaded;
  co_await loaded.get();
}

void LocationRttCache::queueSave() {
  auto& s = state();
  if (s.savePending) return;
  s.savePending = true;
  const int generation = s.generation;
  // After the current turn of the event loop, so that every row recorded in
  // it goes out in one write.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [generation] {
        if (generation == state().generation) async::detach(save());
      },
      Qt::QueuedConnection);
}

async::Task<void> LocationRttCache::save() {
  auto& s = state();
  const int generation = s.generation;
  try {
    // The write below replaces the whole stored text, so rows not yet merged from it would be lost
    // without this load.
    co_await load();
    if (generation != s.generation) co_return;
    // Cleared before the rows are copied, with no await in between: a row recorded while the write
    // is under way then queues a save of its own.
    s.savePending = false;
    const RttTime at = clock();
    // Expired rows, and those dated too far ahead, leave the memory here as well as the text;
    // reading through of() only hides them.
    std::erase_if(s.rows, [&](const auto& entry) { return !isValid(entry.second, at); });
    nlohmann::ordered_json rows = nlohmann::ordered_json::object();
    for (const auto& [key, row] : s.rows) {
      // Times go out in whole milliseconds, so a reloaded row can be up to 999 microseconds older
      // than it was in memory. A missing context is left out, which the load reads back as none.
      nlohmann::ordered_json item{
          {"ms", row.ms}, {"at", epochMs(row.at)}, {"src", row.source.toStdString()}};
      if (row.context) item["ctx"] = row.context->toStdString();
      rows[key.toStdString()] = std::move(item);
    }
    const nlohmann::ordered_json doc{{"v", 1}, {"rows", std::move(rows)}};
    app::SharedPreferences* p = co_await preferences();
    // The text was built before the wait for the store, so a reset during that wait has to be
    // checked for again, or the forgotten rows would be written.
    if (generation != s.generation) co_return;
    if (const auto awaited = co_await p->setString(kPrefsKey, QString::fromStdString(doc.dump()));
        !awaited)
      qDebug() << "[location_rtt] save failed";
  } catch (const std::exception& e) {
    if (generation == s.generation) s.savePending = false;
    qDebug() << "[location_rtt] save failed:" << e.what();
  }
}

namespace {

// Merges the stored rows into those recorded before the load ended. A malformed row is skipped on
// its own; text that is no JSON object with a "rows" object leaves the cache as it was.
async::Task<std::monostate> runLoad() {
  using Cache = LocationRttCache;
  bool changed = false;
  try {
    app::SharedPreferences* p = co_await preferences();
    const auto text = p->getString(Cache::kPrefsKey);
    if (!text) co_return std::monostate{};
    const auto doc = nlohmann::ordered_json::parse(text->toStdString(), nullptr, false);
    if (!doc.is_object() || !doc.contains("rows") || !doc["rows"].is_object())
      co_return std::monostate{};
    const RttTime at = Cache::clock();
    for (const auto& [name, value] : doc["rows"].items()) {
      if (name.empty() || !value.is_object()) continue;
      const auto ms = value.find("ms");
      const auto when = value.find("at");
      // The range is checked in 64 bits before the narrowing to int below: 3000000000 is refused
      // here, not wrapped.
      if (ms == value.end() || !ms->is_number_integer() || ms->get<int64_t>() <= 0 ||
          ms->get<int64_t>() > std::numeric_limits<int>::max())
        continue;
      if (when == value.end() || !when->is_number_integer()) continue;
      const int64_t atMs = when->get<int64_t>();
      // Beyond what microseconds of system_clock hold: the document is bad,
      // and the rows taken so far stay without a notice.
      if (atMs > std::numeric_limits<int64_t>::max() / 1000 ||
          atMs < std::numeric_limits<int64_t>::min() / 1000)
        co_return std::monostate{};
      LocationRtt row;
      row.ms = ms->get<int>();
      row.at = RttTime(milliseconds(atMs));
      const auto src = value.find("src");
      if (src != value.end() && src->is_string())
        row.source = QString::fromStdString(src->get<std::string>());
      const auto ctx = value.find("ctx");
      if (ctx != value.end() && ctx->is_string() && !ctx->get<std::string>().empty())
        row.context = QString::fromStdString(ctx->get<std::string>());
      // A row dated well ahead of the clock is absent: taking it would keep
      // it showing as current, and never measured again, while the clock
      // stays behind it.
      if (row.at - at > Cache::kAheadTolerance) continue;
      const QString key = QString::fromStdString(name);
      if (LocationRtt* existing = find(key)) {
        // A row already in memory that is as new or newer beats the stored one.
        if (existing->at >= row.at) continue;
        *existing = std::move(row);
      } else {
        state().rows.emplace_back(key, std::move(row));
      }
      changed = true;
    }
  } catch (const std::exception& e) {
    qDebug() << "[location_rtt] load stopped:" << e.what();
    co_return std::monostate{};
  }
  if (changed) notify();
  co_return std::monostate{};
}

async::Task<std::optional<std::vector<QString>>> systemInterfaceNames() {
  std::vector<QString> names;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) names.push_back(i.name());
  co_return names;
}

async::Task<std::optional<std::vector<QString>>> listInterfaceNames() {
  if (RttVantage::interfaceNames) return RttVantage::interfaceNames();
  return systemInterfaceNames();
}

}  // namespace

void LocationRttCache::resetForTest() {
  auto& s = state();
  s.rows.clear();
  s.loaded = {};
  s.savePending = false;
  ++s.generation;
}

QString RttVantage::toString() const {
  return QStringLiteral("RttVantage(%1, tunnel: %2, %3)")
      .arg(network.isEmpty() ? QStringLiteral("-") : QStringLiteral("net"))
      .arg(tunnel ? QStringLiteral("true") : QStringLiteral("false"))
      .arg(country.value_or(QStringLiteral("null")));
}

async::Task<RttVantage> RttVantage::readDevice(std::optional<QString> country) {
  try {
    RttVantage v;
    v.network = orvix::OrvixNetworkFingerprint::read().value_or(QString());
    v.country = country;
    if (!app::MyVPN::activeServiceId.empty() || app::MyVPN::splitTunnelActive) {
      v.tunnel = true;
    } else {
      std::optional<std::vector<QString>> names;
      try {
        names = co_await async::timeout(listInterfaceNames(), seconds(1));
      } catch (const std::exception&) {
        names.reset();
      }
      // Names that failed, took over 1 s or could not be listed count as a tunnel, so contextFor
      // gives a direct probe no context.
      v.tunnel = !names || OtherVpnDetector::classify(*names).detected;
    }
    co_return v;
  } catch (const std::exception&) {
    // unknown() has an empty network, so contextFor gives no context, with or without bypass.
    co_return unknown();
  }
}

std::optional<QString> RttVantage::countryOf(const std::vector<models::VpnCountry>& countries) {
  for (const auto& c : countries)
    if (c.clientCountry) return QString::fromStdString(c.id);
  return std::nullopt;
}

// Two 32-bit hashes run over the UTF-8 bytes, unsigned so that overflow wraps. Zero padding fixes
// the length at 16 hex digits: 0x1a2b prints as 00001a2b. Contexts saved earlier stop matching if
// the arithmetic changes.
QString RttVantage::digest(const QString& networkFingerprint) {
  uint32_t a = 0x811C9DC5u;
  uint32_t b = 0x01000193u;
  for (const unsigned char byte : networkFingerprint.toUtf8()) {
    a = (a ^ byte) * 0x01000193u;
    b = (b ^ byte) * 0x0100019Du;
  }
  return QStringLiteral("%1%2").arg(a, 8, 16, QLatin1Char('0')).arg(b, 8, 16, QLatin1Char('0'));
}

// A direct probe from DE gives "d:", the 16 digits and ":de"; a bypassing one starts with "b:", so
// the two never match. With a tunnel up and no bypass there is no context.
std::optional<QString> RttVantage::contextFor(const RttVantage& vantage, bool bypass) {
  if (vantage.network.isEmpty()) return std::nullopt;
  if (vantage.tunnel && !bypass) return std::nullopt;
  return QStringLiteral("%1:%2:%3")
      .arg(bypass ? QStringLiteral("b") : QStringLiteral("d"), digest(vantage.network),
           vantage.country.value_or(QString()).toLower());
}

}  // namespace tolvan::services
