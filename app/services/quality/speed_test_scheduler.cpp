/*
 * Decides when a speed test of the live tunnel may run and hands it to SpeedTestRunner. A connect,
 * an account change or the install first polls for requested tests and runs at most one that fits
 * the tunnel; a connect then goes on to arm a sampled automatic test. Both paths meet in
 * runClaimed_ and share one claim, so scheduled tests don't overlap. Poll times, finished ids, run
 * times and the sampling settings live in SharedPreferences and so outlast the process. A Step
 * records the account and, for automatic tests, the connect it belongs to, and is checked again
 * after waits so that stale work drops out.
 */
#include "app/services/quality/speed_test_scheduler.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>

#include "app/services/active_services_cache_service.h"
#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/shared_preferences.h"
#include "app/services/speed_test_gate.h"
#include "app/services/trial_offer_analytics.h"
#include "app/services/vpn_diagnostics.h"
#include "platform/async/timeout.h"
#include "platform/async/timer.h"

namespace tolvan::services {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr qint64 kDayMs = 86'400'000;
constexpr qint64 kPollSpacingMs = 900'000;
constexpr int kAgentRunsPerDay = 3;
constexpr int kDoneKept = 20;

async::Task<app::SharedPreferences*> prefs() {
  app::SharedPreferences* p = co_await app::SharedPreferences::getInstance();
  co_return p;
}

// Entries that are epoch milliseconds within the 24 h before `now`.
std::vector<qint64> recent(const QStringList& stored, qint64 now) {
  // Entries that don't parse, lie in the future or are exactly 24 h old are dropped. The future
  // check matters after the clock was set back, when such an entry would otherwise keep counting.
  std::vector<qint64> out;
  for (const QString& entry : stored) {
    bool ok = false;
    const qint64 at = entry.toLongLong(&ok);
    if (ok && at <= now && now - at < kDayMs) out.push_back(at);
  }
  return out;
}

}  // namespace

// --- Sampling.

QString TelemetrySampling::deviceHashOf(const QString& deviceId) {
  return QString::fromLatin1(
      QCryptographicHash::hash(deviceId.toUtf8(), QCryptographicHash::Sha256).toHex());
}

async::Task<QString> TelemetrySampling::deviceHash() {
  const QString id = co_await TrialOfferAnalytics::deviceId();
  co_return deviceHashOf(id);
}

// FNV-1a over the UTF-8 bytes: xor first, then multiply, with the product wrapping modulo 2^32.
// Any change here moves devices to other buckets.
std::uint32_t TelemetrySampling::fnv1a32(const QString& text) {
  std::uint32_t h = 2166136261u;
  for (const char byte : text.toUtf8()) {
    // Without the cast, a signed char such as 0xC3 would sign-extend and alter the upper 24 bits
    // of the hash as well.
    h ^= static_cast<std::uint8_t>(byte);
    h *= 16777619u;
  }
  return h;
}

// Gives 0 to 99, the same for a device each time. The suffix is part of the hashed text, so
// changing it reshuffles the whole sample.
int TelemetrySampling::bucket(const QString& deviceHash) {
  return static_cast<int>(fnv1a32(deviceHash + QStringLiteral(":auto_speed_test")) % 100u);
}

// A percent of 25 takes buckets 0 to 24, and 100 takes all of them. Raising the percent keeps the
// devices already included and only adds more.
bool TelemetrySampling::includes(const QString& deviceHash, int percent) {
  return percent > 0 && bucket(deviceHash) < percent;
}

async::Task<> TelemetrySampling::noteTargetedRequest(const QDateTime& at) {
  app::SharedPreferences* p = co_await prefs();
  co_await p->setInt(SpeedTestScheduler::kTargetedAtKey, at.toMSecsSinceEpoch());
}

// --- Settings and requests.

AutoSpeedTestConfig AutoSpeedTestConfig::decode(const std::optional<QString>& stored) {
  // Reads back what encode() writes, for example "1:25". A "0:" prefix, a missing part, an extra
  // part or a non-number gives the default configuration, so the percent of a disabled setting is
  // not restored.
  if (!stored) return {};
  const QStringList parts = stored->split(QLatin1Char(':'));
  if (parts.size() != 2 || parts[0] != QLatin1String("1")) return {};
  bool ok = false;
  const qint64 percent = parts[1].toLongLong(&ok);
  if (!ok) return {};
  // Clamped while still 64 bits wide, before the narrowing to int: "1:250" becomes 100 and "1:-5"
  // becomes 0.
  return {true, static_cast<int>(std::clamp<qint64>(percent, 0, 100))};
}

QString AutoSpeedTestConfig::encode() const {
  return (enabled ? QStringLiteral("1:") : QStringLiteral("0:")) + QString::number(samplePercent);
}

AutoSpeedTestConfig AutoSpeedTestConfig::parse(const json& reply) {
  const json* body = MeasurementRequest::payload(reply);
  if (!body || !body->contains("auto_speed_test")) return {};
  const json& a = (*body)["auto_speed_test"];
  // The order of the tests matters: operator[] on a const json needs the key to exist, so each
  // contains() has to come before its lookup.
  if (!a.is_object() || !a.contains("enabled") || !a["enabled"].is_boolean() ||
      !a["enabled"].get<bool>() || !a.contains("sample_pct") || !a["sample_pct"].is_number())
    return {};
  const double pct = a["sample_pct"].get<double>();
  if (!std::isfinite(pct)) return {};
  // Rounded, then clamped: 12.5 gives 13, 0.4 gives 0 and 150 gives 100. NaN and infinity were
  // turned away above because converting them to int is undefined.
  return {true, static_cast<int>(std::clamp<double>(std::round(pct), 0, 100))};
}

bool AutoSpeedTestConfig::includes(const QString& deviceHash) const {
  return enabled && TelemetrySampling::includes(deviceHash, samplePercent);
}

// Finds the object that holds the fields, either the reply itself or its "data" object. A null
// field counts as absent, so {"requests": null, "data": {...}} is read from "data". The result
// points into `reply` and is valid only as long as that lives.
const json* MeasurementRequest::payload(const json& reply) {
  if (!reply.is_object()) return nullptr;
  const auto present = [&reply](const char* key) {
    return reply.contains(key) && !reply[key].is_null();
  };
  if (present("requests") || present("auto_speed_test")) return &reply;
  if (reply.contains("data") && reply["data"].is_object()) return &reply["data"];
  return &reply;
}

std::vector<MeasurementRequest> MeasurementRequest::parseBody(const json& reply) {
  std::vector<MeasurementRequest> out;
  const json* body = payload(reply);
  if (!body || !body->contains("requests") || !(*body)["requests"].is_array()) return out;
  for (const json& r : (*body)["requests"]) {
    // The limit counts accepted requests, not entries looked at: with two malformed entries among
    // five, the other three are all taken.
    if (out.size() == 3) break;
    if (!r.is_object() || r.value("kind", json()) != "speed_test") continue;
    const json id = r.value("id", json());
    if (!id.is_number_integer() || id.get<qint64>() <= 0) continue;
    const json expires = r.value("expires_at", json());
    if (!expires.is_string()) continue;
    // Qt reads a time without an offset as local time; converting to UTC below lets runAgent_
    // compare it with its own UTC clock.
    const QDateTime at =
        QDateTime::fromString(QString::fromStdString(expires.get<std::string>()), Qt::ISODateWithMs);
    if (!at.isValid()) continue;
    MeasurementRequest m;
    m.id = id.get<qint64>();
    m.expiresAt = at.toUTC();
    const json service = r.value("service_id", json());
    // A service id that is absent, not an integer or below 1 leaves the field unset, and runAgent_
    // then accepts the request on any tunnel.
    if (service.is_number_integer() && service.get<qint64>() >= 1) m.serviceId = service.get<qint64>();
    out.push_back(m);
  }
  return out;
}

// --- The scheduler.

QString SpeedTestScheduler::accountKeyOf(const std::optional<QString>& owner) {
  // Makes the owner usable as the end of a preference key: URL-safe Base64 without padding. With
  // no owner the key is that of "unknown", "dW5rbm93bg".
  return QString::fromLatin1(owner.value_or(QStringLiteral("unknown"))
                                 .toUtf8()
                                 .toBase64(QByteArray::Base64UrlEncoding |
                                           QByteArray::OmitTrailingEquals));
}

SpeedTestScheduler::Ports SpeedTestScheduler::defaultPorts() {
  Ports p;
  p.fetch = [] { return MyAPI::getMeasurementRequests(); };
  p.network = [] { return app::VpnDiagnostics::detectNetworkType(); };
  p.liveTunnel = []() -> std::optional<LiveTunnel> {
    const auto protocol = app::MyVPN::activeProtocolType();
    if (app::MyVPN::activeServiceId.empty() || !protocol || !app::ConnectionEvents::sessionOpen)
      return std::nullopt;
    return LiveTunnel{QString::fromStdString(vpn::backendName(*protocol)),
                      QString::fromStdString(app::MyVPN::activeServiceId)};
  };
  p.liveTunnelUp = [](const QString& serviceId) {
    return app::ConnectionEvents::sessionOpen &&
           app::MyVPN::activeServiceId == serviceId.toStdString();
  };
  const auto findService = [](QString serviceId)
      -> async::Task<std::optional<models::ActiveService>> {
    const auto cached = co_await ActiveServicesCacheService::instance().getCached();
    if (!cached) co_return std::nullopt;
    for (const auto& s : cached->services)
      if (s.id == serviceId.toStdString()) co_return s;
    co_return std::nullopt;
  };
  p.cachedRegion = [findService](QString serviceId) -> async::Task<std::optional<QString>> {
    auto finding = findService(std::move(serviceId));
    const auto service = co_await std::move(finding);
    if (!service || !service->serverRegion) co_return std::nullopt;
    const QString region = QString::fromStdString(*service->serverRegion);
    // A region that doesn't fit the runner's pattern is treated as none, so the test goes ahead
    // without a region.
    if (!SpeedTestRunner::regionMatches(region)) co_return std::nullopt;
    co_return region;
  };
  p.cachedAutoAllowed = [findService](QString serviceId) -> async::Task<bool> {
    auto finding = findService(std::move(serviceId));
    const auto service = co_await std::move(finding);
    // A service missing from the cache counts as not allowed, so automatic tests need a cached
    // service that is not free. Requested tests don't ask this.
    co_return service && !service->isFree();
  };
  p.deviceHash = [] { return TelemetrySampling::deviceHash(); };
  p.clock = [] { return QDateTime::currentDateTime(); };
  p.delay = [](milliseconds d) { return async::delay(d); };
  p.random = [](int lowest, int highest) {
    // bounded() excludes its upper end, so the +1 makes `highest` a possible result.
    return static_cast<int>(QRandomGenerator::global()->bounded(lowest, highest + 1));
  };
  p.signedIn = [] { return MyAPI::auth(); };
  p.accountKey = [] { return accountKeyOf(MyAPI::trialAnalyticsOwner()); };
  return p;
}

// Listeners and detached tasks keep `this`, so a scheduler has to outlive them; the static one
// lives until the process exits.
SpeedTestScheduler& SpeedTestScheduler::instance() {
  static SpeedTestScheduler scheduler(defaultPorts(),
                                      std::make_unique<SpeedTestRunner>(SpeedTestRunner::defaultPorts()));
  return scheduler;
}

SpeedTestScheduler::SpeedTestScheduler(Ports ports, std::unique_ptr<SpeedTestRunner> runner)
    : p_(std::move(ports)), runner_(std::move(runner)) {}

// Without a connect generation the step survives a reconnect, as requested tests do; with one, the
// next connect makes it stale.
SpeedTestScheduler::Step SpeedTestScheduler::capture(std::optional<int> connectGeneration) const {
  return Step{p_.accountKey(), accountGeneration_, connectGeneration};
}

// The key alone would not notice someone signing out and back in to the same account during a
// wait; the account generation does.
bool SpeedTestScheduler::current(const Step& step) const {
  return p_.signedIn() && p_.accountKey() == step.key &&
         step.accountGeneration == accountGeneration_ &&
         (!step.connectGeneration || *step.connectGeneration == connectGeneration_);
}

void SpeedTestScheduler::install() {
  if (!enabled || installed_) return;
  installed_ = true;
  SpeedTestGate::cancelScheduled = [this] { cancel(); };
  // Recorded before the listener is added, so that only a revision differing from the one at
  // install counts as an account change.
  lastRevision_ = MyAPI::accountRevision().value();
  MyAPI::accountRevision().addListener([this](const int& revision) {
    if (revision == lastRevision_) return;
    lastRevision_ = revision;
    accountChanged();
  });
  if (p_.signedIn()) async::detach(pollAndRun());
}

void SpeedTestScheduler::accountChanged() {
  ++accountGeneration_;
  // The connect generation moves too because armAuto_ captures its account state only after the
  // poll. A task of the former account would otherwise capture the new account and pass its
  // checks.
  ++connectGeneration_;
  cancel();
  // Requests fetched for the former account must not run under the next one.
  pending_.clear();
  if (p_.signedIn()) async::detach(pollAndRun());
}

void SpeedTestScheduler::cancel() {
  if (claimed_) runner_->cancel();
}

// There is no suspension between the check and the set, so two tasks on the same thread can't both
// get the claim. Whoever gets true must release it on every way out.
bool SpeedTestScheduler::claim_() {
  if (claimed_ || SpeedTestGate::holding()) return false;
  claimed_ = true;
  return true;
}

void SpeedTestScheduler::onConnected(QString serviceId, QString protocol) {
  if (!enabled) return;
  async::detach(handleConnected(std::move(serviceId), std::move(protocol)));
}

async::Task<> SpeedTestScheduler::handleConnected(QString serviceId, QString protocol) {
  // Taken before the poll, which may include a whole requested test. If another connect arrives
  // meanwhile, this number is outdated and armAuto_ stops at its first check.
  const int generation = ++connectGeneration_;
  const LiveTunnel tunnel{std::move(protocol), std::move(serviceId)};
  co_await pollAndRun(tunnel);
  co_await armAuto_(tunnel, generation);
}

// Bounded to 2 s; a timeout or an error gives "unknown", so detection can't hold up or end a test.
async::Task<QString> SpeedTestScheduler::safeNetwork_() {
  try {
    auto bounded = async::timeout(p_.network(), 2000ms);
    const QString type = co_await std::move(bounded);
    co_return type;
  } catch (...) {
  }
  co_return QStringLiteral("unknown");
}

async::Task<std::optional<QString>> SpeedTestScheduler::safeRegion_(QString serviceId) {
  try {
    auto bounded = async::timeout(p_.cachedRegion(std::move(serviceId)), 3000ms);
    const std::optional<QString> region = co_await std::move(bounded);
    co_return region;
  } catch (...) {
  }
  co_return std::nullopt;
}

// Due when nothing is stored or 24 h have passed. A stored time in the future also counts as due;
// otherwise setting the clock back would block tests until it caught up.
bool SpeedTestScheduler::autoDue_(std::optional<qint64> storedMs) const {
  if (!storedMs) return true;
  const qint64 now = p_.clock().toMSecsSinceEpoch();
  return !(now >= *storedMs && now - *storedMs < kDayMs);
}

async::Task<std::optional<SpeedTestScheduler::Json>> SpeedTestScheduler::pollAndRun(
    std::optional<LiveTunnel> tunnel) {
  try {
    if (!p_.signedIn()) co_return std::nullopt;
    const Step step = capture();
    app::SharedPreferences* store = co_await prefs();
    if (!current(step)) co_return std::nullopt;
    const std::string pollKey = kPollAtPrefix + step.key.toStdString();
    const QDateTime now = p_.clock();
    const qint64 nowMs = now.toMSecsSinceEpoch();
    const std::optional<qint64> polledAt = store->getInt(pollKey);
    const bool recentPoll = polledAt && *polledAt <= nowMs && nowMs - *polledAt < kPollSpacingMs;
    if (!recentPoll) {
      // Written before the fetch, so a failed fetch or a second connect during it doesn't ask
      // again for 15 minutes. After a poll at 12:00, a connect at 12:14 works from pending_ and
      // one at 12:15 fetches.
      co_await store->setInt(pollKey, nowMs);
      const std::optional<json> reply = co_await p_.fetch();
      if (!current(step)) co_return std::nullopt;
      // No reply empties the list, while a fetch that throws leaves it as it was.
      pending_ = reply ? MeasurementRequest::parseBody(*reply) : std::vector<MeasurementRequest>{};
      if (!pending_.empty()) co_await TelemetrySampling::noteTargetedRequest(now);
      // Without a reply the stored settings stay; a reply lacking valid settings replaces them
      // with the default.
      if (reply) co_await store->setString(kAutoConfigKey, AutoSpeedTestConfig::parse(*reply).encode());
      if (!current(step)) co_return std::nullopt;
    }
    if (pending_.empty()) co_return std::nullopt;
    // A connect passes its own tunnel; the other callers look for a live one. With none, pending_
    // is kept for a later call.
    const std::optional<LiveTunnel> live = tunnel ? tunnel : p_.liveTunnel();
    if (!live) co_return std::nullopt;
    auto running = runAgent_(*live, step);
    co_return co_await std::move(running);
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Task<std::optional<SpeedTestScheduler::Json>> SpeedTestScheduler::runAgent_(
    LiveTunnel tunnel, Step step) {
  if (!current(step)) co_return std::nullopt;
  app::SharedPreferences* store = co_await prefs();
  if (!current(step)) co_return std::nullopt;
  const QStringList done = store->getStringList(kDoneRequestsKey).value_or(QStringList());
  const QDateTime nowUtc = p_.clock().toUTC();
  bool numeric = false;
  const qint64 tunnelService = tunnel.serviceId.toLongLong(&numeric);
  const MeasurementRequest* pick = nullptr;
  for (const MeasurementRequest& r : pending_) {
    if (r.expiresAt <= nowUtc || done.contains(QString::number(r.id))) continue;
    // A request bound to service 42 needs a tunnel whose id reads as the number 42; a non-numeric
    // id matches only unbound requests.
    if (r.serviceId && (!numeric || *r.serviceId != tunnelService)) continue;
    pick = &r;
    break;
  }
  if (!pick) co_return std::nullopt;
  // A copy, because another poll may replace pending_ during the waits below and leave `pick`
  // dangling.
  const MeasurementRequest chosen = *pick;
  const qint64 nowMs = nowUtc.toMSecsSinceEpoch();
  const std::vector<qint64> runs =
      recent(store->getStringList(kAgentRunsKey).value_or(QStringList()), nowMs);
  // A sliding 24 h window, not a calendar day: after runs at 09:00, 12:00 and 20:00 the next is
  // possible at 09:00 the following day. The key has no account part, so accounts on this device
  // share the limit.
  if (static_cast<int>(runs.size()) >= kAgentRunsPerDay) co_return std::nullopt;
  if (!claim_()) co_return std::nullopt;
  // Gives the claim back on each exit from here on, exceptions included.
  struct Release {
    SpeedTestScheduler* s;
    ~Release() { s->releaseClaim_(); }
  } release{this};
  const QStringList doneNow = store->getStringList(kDoneRequestsKey).value_or(QStringList());
  if (doneNow.contains(QString::number(chosen.id))) co_return std::nullopt;
  const QString network = co_await safeNetwork_();
  const std::optional<QString> region = co_await safeRegion_(tunnel.serviceId);
  if (!current(step)) co_return std::nullopt;
  const std::optional<SpeedTestBudget> budget =
      SpeedTestBudget::forTrigger(SpeedTestTrigger::agent, network);
  // The id is stored before the test starts, so a test that fails or is cut off is not repeated.
  // The list keeps the newest 20: a 21st id pushes out the oldest.
  QStringList doneNext = doneNow;
  doneNext.append(QString::number(chosen.id));
  while (doneNext.size() > kDoneKept) doneNext.removeFirst();
  co_await store->setStringList(kDoneRequestsKey, doneNext);
  QStringList runsNext;
  // Rebuilt from the filtered runs, which also clears entries older than a day out of storage.
  for (const qint64 at : runs) runsNext.append(QString::number(at));
  runsNext.append(QString::number(nowMs));
  co_await store->setStringList(kAgentRunsKey, runsNext);
  if (!current(step)) co_return std::nullopt;
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&chosen](const MeasurementRequest& r) { return r.id == chosen.id; }),
                 pending_.end());
  SpeedTestRequest request;
  request.trigger = SpeedTestTrigger::agent;
  request.serviceId = tunnel.serviceId;
  request.protocol = tunnel.protocol;
  request.network = network;
  request.region = region;
  request.budget = *budget;
  request.requestId = chosen.id;
  auto running = runClaimed_(std::move(request), step);
  // Awaited here rather than returned as a task, so `release` holds the claim until the test has
  // ended.
  co_return co_await std::move(running);
}

async::Task<> SpeedTestScheduler::armAuto_(LiveTunnel tunnel, int connectGeneration) {
  try {
    const Step step = capture(connectGeneration);
    if (!current(step)) co_return;
    app::SharedPreferences* store = co_await prefs();
    if (!current(step)) co_return;
    const AutoSpeedTestConfig config = AutoSpeedTestConfig::decode(store->getString(kAutoConfigKey));
    const QString hash = co_await p_.deviceHash();
    if (!current(step) || !config.includes(hash)) co_return;
    if (!autoDue_(store->getInt(kAutoAtKey))) co_return;
    // Between 1 and 10 minutes after arming; a draw of 120'000 waits 180 s. The claim isn't taken
    // yet, so a requested test can run meanwhile.
    const milliseconds wait = 60'000ms + milliseconds(p_.random(0, 540'000));
    co_await p_.delay(wait);
    // Everything may have changed during the wait: the account, the connection, the tunnel's
    // service, or another automatic test may have stored its time.
    if (!current(step) || !p_.liveTunnelUp(tunnel.serviceId) ||
        !autoDue_(store->getInt(kAutoAtKey)))
      co_return;
    const QString network = co_await safeNetwork_();
    const std::optional<SpeedTestBudget> budget =
        SpeedTestBudget::forTrigger(SpeedTestTrigger::automatic, network);
    // No budget for this network means no automatic test on it.
    if (!budget) co_return;
    const bool allowed = co_await p_.cachedAutoAllowed(tunnel.serviceId);
    if (!allowed || !current(step)) co_return;
    // If another test holds the claim, this attempt ends; the next connect arms a new one.
    if (!claim_()) co_return;
    struct Release {
      SpeedTestScheduler* s;
      ~Release() { s->releaseClaim_(); }
    } release{this};
    const std::optional<QString> region = co_await safeRegion_(tunnel.serviceId);
    if (!current(step)) co_return;
    // Stored under the claim and before the test, so a failed test also uses up the 24 h.
    co_await store->setInt(kAutoAtKey, p_.clock().toMSecsSinceEpoch());
    if (!current(step)) co_return;
    SpeedTestRequest request;
    request.trigger = SpeedTestTrigger::automatic;
    request.serviceId = tunnel.serviceId;
    request.protocol = tunnel.protocol;
    request.network = network;
    request.region = region;
    request.budget = *budget;
    auto running = runClaimed_(std::move(request), step);
    co_await std::move(running);
  } catch (...) {
  }
}

// The caller must hold the claim until this finishes. `wanted` turns false when the step goes
// stale; `alive` also requires the same service's tunnel to be up, which lets the runner tell the
// two apart.
async::Task<std::optional<SpeedTestScheduler::Json>> SpeedTestScheduler::runClaimed_(
    SpeedTestRequest request, Step step) {
  std::function<bool()> wanted = [this, step] { return current(step); };
  // Copied before `request` is moved into the runner, since `alive` needs it throughout the test.
  const QString serviceId = request.serviceId;
  std::function<bool()> alive = [this, step, serviceId] {
    return current(step) && p_.liveTunnelUp(serviceId);
  };
  auto running = runner_->run(std::move(request), std::move(wanted), std::move(alive));
  co_return co_await std::move(running);
}

}  // namespace tolvan::services
