/*
 * Times every eligible package, optionally downloads from a few of the quickest, ranks the results
 * and reports the run as app events. start() refuses a second run and turns an escaped exception
 * into the failed phase; run() reads the vantage, takes over cached times, shares the remaining
 * targets among workers, then calls downloads() and finished(). These coroutines share results_,
 * the counters and phase_. cancel() and dispose() abandon a run by raising attempt_, so after an
 * await a coroutine checks its own copy of alive_ first and stopped() second.
 */
#include "app/features/best_location/best_location_controller.h"

#include <QDebug>
#include <algorithm>
#include <set>

#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "platform/async/when_all.h"

namespace tolvan::best_location {

using namespace std::chrono;
using services::AppActionEvents;
using services::LocationRttCache;
using services::RttVantage;

namespace {

// RttVantage::read is a replaceable hook that wins when set; without one the device is read.
async::Task<RttVantage> controllerVantage(std::optional<QString> country) {
  if (RttVantage::read) return RttVantage::read(std::move(country));
  return RttVantage::readDevice(std::move(country));
}

}  // namespace

// These names go out as the result field of the finished event, so renaming one changes the
// reported data.
QString phaseName(BestLocationPhase phase) {
  switch (phase) {
    case BestLocationPhase::intro:
      return QStringLiteral("intro");
    case BestLocationPhase::measuring:
      return QStringLiteral("measuring");
    case BestLocationPhase::done:
      return QStringLiteral("done");
    case BestLocationPhase::failed:
      return QStringLiteral("failed");
  }
  return {};
}

// Goes by latency alone, even after a full check: with A at 20 ms and 50 Mbps and B at 35 ms and
// 90 Mbps, outcome() ranks B first but this returns A. On equal ms the earlier entry stays; with
// nothing reachable the result is empty.
std::optional<LocationLatency> BestLocationResult::bestEntry() const {
  std::optional<LocationLatency> best;
  for (const LocationLatency& e : entries)
    if (e.latency && (!best || e.ms() < best->ms())) best = e;
  return best;
}

// Relies on entries being ranked already. For a client in DE, the order DE, NL, NL, FR, SE, US
// gives the first NL, then FR and SE. Without a known client country nothing is left out as home.
std::vector<LocationLatency> BestLocationResult::topAbroad() const {
  std::vector<LocationLatency> out;
  std::set<std::string> kept;
  for (const LocationLatency& e : entries) {
    if (out.size() >= 3) break;
    if (!e.latency) continue;
    if (clientCountryId && e.country.id == *clientCountryId) continue;
    if (!kept.insert(e.country.id).second) continue;
    out.push_back(e);
  }
  return out;
}

BestLocationController::BestLocationController(Inputs inputs) : in_(std::move(inputs)) {
  // The account scope is fixed at construction, so a later change of account makes the whole
  // controller stale rather than moving it to the new account.
  const services::ScopePtr scope =
      in_.accountScope ? in_.accountScope : services::MyAPI::captureAccountRequestScope();
  const std::function<bool()> extra = in_.isCurrent;
  const std::shared_ptr<bool> alive = alive_;
  // The alive flag is captured by value and tested first, so a copy of this function that outlives
  // the controller returns false before it reads disposed_ through this.
  isCurrent_ = [this, alive, scope, extra] {
    return *alive && !disposed_ && scope->isCurrentNativeSession() && (!extra || extra());
  };
}

BestLocationController::~BestLocationController() {
  // Must come before the flag is cleared: dispose() asks isCurrent(), which is false once alive_
  // is, and the cancelled event would then not be sent.
  if (!disposed_) dispose();
  *alive_ = false;
}

bool BestLocationController::isCurrent() const {
  return isCurrent_();
}

void BestLocationController::notify() {
  if (!disposed_ && isCurrent()) Q_EMIT changed();
}

// The next run resets cancelled_, but attempt_ only grows, so a coroutine of an abandoned run
// still sees a mismatch. This reads members, hence callers that have awaited test their own alive
// copy before calling it.
bool BestLocationController::stopped(int attempt) const {
  return !*alive_ || cancelled_ || disposed_ || attempt != attempt_ || !isCurrent();
}

// Keeps packages that have a location, at least one ready and a probe URL. run() dereferences the
// location of every target without a check and depends on this filter.
std::vector<BestLocationController::Target> BestLocationController::targets() const {
  std::vector<Target> out;
  for (const models::VpnCountry& c : in_.countries)
    for (const models::VpnPackage& p : c.packages)
      if (p.location && !p.location->empty() && p.ready > 0 && p.probeUrl && !p.probeUrl->empty())
        out.push_back({c, p});
  return out;
}

void BestLocationController::setFullCheck(bool on) {
  // After cancel() the phase is intro again while the old run may still be unwinding, so running_
  // is tested as well; the choice cannot change under a run.
  if (phase_ != BestLocationPhase::intro || running_) return;
  fullCheck_ = on;
  notify();
}

void BestLocationController::setMode(BestLocationMode mode) {
  // Accepted in any phase. downloads() reads the mode when it picks its candidates, so a change
  // made while latencies are still being timed takes effect in the same run.
  mode_ = mode;
  notify();
}

void BestLocationController::cancel() {
  if (phase_ == BestLocationPhase::measuring && isCurrent())
    AppActionEvents::send("best_location_test_cancelled",
                          {{"locations", locations_}, {"completed", completed_}});
  // Latency probes already in flight are not interrupted; their workers drop the answer when it
  // comes. running_ stays true until the run has unwound, and start() does nothing until then.
  cancelled_ = true;
  ++attempt_;
  if (in_.downloadProbe) in_.downloadProbe->cancel();
  phase_ = BestLocationPhase::intro;
  notify();
}

void BestLocationController::dispose() {
  if (disposed_) return;
  if (phase_ == BestLocationPhase::measuring && !cancelled_ && isCurrent())
    AppActionEvents::send("best_location_test_cancelled",
                          {{"locations", locations_}, {"completed", completed_}});
  cancelled_ = true;
  ++attempt_;
  if (in_.downloadProbe) in_.downloadProbe->cancel();
  // Set last, because isCurrent() is false from here on and the event above depends on it.
  disposed_ = true;
}

int BestLocationController::reused() const {
  return static_cast<int>(std::count_if(results_.begin(), results_.end(),
                                        [](const LocationLatency& e) { return e.reusedAt; }));
}

// Reachable entries come first; with the full check, those with a valid download lead, fastest
// first, and ms settles the rest. Given A at 20 ms and 40 Mbps, B at 50 ms and 90 Mbps, C at 10 ms
// without a download and D unreachable, the full check ranks B, A, C, D and the plain one C, A, B,
// D. Ties keep the order of results_.
BestLocationResult BestLocationController::outcome() const {
  BestLocationResult r{results_, in_.clientCountryId};
  const bool full = fullCheck_;
  std::stable_sort(r.entries.begin(), r.entries.end(),
                   [full](const LocationLatency& a, const LocationLatency& b) {
                     if (a.latency.has_value() != b.latency.has_value())
                       return a.latency.has_value();
                     if (full) {
                       const bool av = a.download && a.download->valid();
                       const bool bv = b.download && b.download->valid();
                       if (av != bv) return av;
                       if (av && bv && *a.download->mbps() != *b.download->mbps())
                         return *a.download->mbps() > *b.download->mbps();
                     }
                     return a.ms() < b.ms();
                   });
  return r;
}

async::Task<void> BestLocationController::start(bool reuse) {
  if (running_ || disposed_) co_return;
  running_ = true;
  const std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  // The number run() is about to take. A cancel() meanwhile raises attempt_ past it, and a late
  // failure then no longer moves the page to failed.
  int mine = attempt_ + 1;
  try {
    auto body = run(reuse);
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  running_ = false;
  if (failure && mine == attempt_ && phase_ == BestLocationPhase::measuring) {
    // A failure that escaped a probe must not leave the page measuring with no way on.
    phase_ = BestLocationPhase::failed;
    finished();
  }
  // The last notify() in run() came while running_ was still true; this one lets the page see it
  // false.
  notify();
  if (failure) std::rethrow_exception(failure);
}

async::Task<void> BestLocationController::run(bool reuse) {
  // The page may let go of the controller while a step is awaited: after each
  // one, nothing of it is touched before this says it still lives.
  const std::shared_ptr<bool> alive = alive_;
  const int mine = ++attempt_;
  if (!isCurrent()) co_return;
  stage_.reset();
  measuring_.reset();
  downloadsDone_ = 0;
  downloadTargets_ = 0;
  if (phase_ == BestLocationPhase::measuring) co_return;

  cancelled_ = false;
  // A new allocation for each run, made while the old one is still held, so the two addresses
  // differ.
  runToken_ = std::make_shared<int>(mine);
  results_.clear();
  completed_ = 0;
  const std::vector<Target> all = targets();
  locations_ = static_cast<int>(all.size());
  phase_ = BestLocationPhase::measuring;
  notify();
  if (!*alive || stopped(mine)) co_return;

  stopwatch_.restart();
  auto read = controllerVantage(RttVantage::countryOf(in_.countries));
  RttVantage vantage = co_await std::move(read);
  if (!*alive || stopped(mine)) co_return;
  vantage_ = vantage;

  std::optional<QString> context;
  // No context, either because reuse was not asked for or because contextFor() gave none, means
  // the cache is neither loaded nor consulted and every target is timed.
  if (reuse) context = RttVantage::contextFor(vantage_, in_.probe->bypassesTunnel());
  if (context) {
    auto load = LocationRttCache::load();
    co_await std::move(load);
    if (!*alive || stopped(mine)) co_return;
  }
  auto pending = std::make_shared<std::vector<Target>>();
  int reusedNow = 0;
  for (const Target& t : all) {
    const QString host = QString::fromStdString(*t.package.location);
    const std::optional<services::LocationRtt> row =
        context ? LocationRttCache::reusable(host, context) : std::nullopt;
    // A cached time counts as completed at once and carries its reusedAt mark, which reused()
    // counts and finished() uses to keep it from being recorded again.
    if (row) {
      results_.push_back({t.country, t.package, std::nullopt, milliseconds(row->ms), row->at});
      ++completed_;
      ++reusedNow;
    } else {
      pending->push_back(t);
    }
  }
  if (reusedNow > 0) notify();
  if (isCurrent())
    AppActionEvents::send(
        "best_location_test_started",
        {{"locations", locations_}, {"full_speed", fullCheck_}, {"reused", reusedNow}});
  // Checked after the started event, so a run without targets still reports both a start and a
  // finish.
  if (all.empty()) {
    phase_ = BestLocationPhase::failed;
    notify();
    finished();
    co_return;
  }

  // One shared position into one shared list: each worker takes the next target when it is free,
  // so a slow location holds up one worker only.
  auto next = std::make_shared<size_t>(0);
  std::vector<async::Task<void>> workers;
  // With 10 targets pending there are four workers, with 2 there are two, and with everything
  // reused there are none and the run goes straight on.
  const size_t count = std::min<size_t>(4, pending->size());
  for (size_t i = 0; i < count; ++i) workers.push_back(worker(mine, pending, next));
  // Every worker is waited for, so none runs on past the run; the first failure is passed on.
  std::exception_ptr failure;
  for (auto& w : workers) {
    try {
      co_await std::move(w);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (!*alive || stopped(mine)) co_return;

  if (fullCheck_) {
    auto step = downloads(mine);
    co_await std::move(step);
    if (!*alive || stopped(mine)) co_return;
  }
  const BestLocationResult ranked = outcome();
  const bool any = std::any_of(ranked.entries.begin(), ranked.entries.end(),
                               [](const LocationLatency& e) { return e.latency.has_value(); });
  // One reachable location is enough for done. The phase is set before finished(), which reads it
  // to decide on the cache write and the reported result.
  phase_ = any ? BestLocationPhase::done : BestLocationPhase::failed;
  notify();
  finished();
}

async::Task<void> BestLocationController::worker(int attempt,
                                                 std::shared_ptr<std::vector<Target>> pending,
                                                 std::shared_ptr<size_t> next) {
  const std::shared_ptr<bool> alive = alive_;
  const std::shared_ptr<LocationProbe> probe = in_.probe;
  while (*alive && !stopped(attempt)) {
    if (*next >= pending->size()) co_return;
    // No await lies between the bounds check and this increment, so workers resumed on one thread
    // cannot take the same target. The copy keeps the target valid across the await.
    const Target target = (*pending)[(*next)++];
    auto measure = probe->measure(target.package);
    const std::optional<microseconds> latency = co_await std::move(measure);
    if (!*alive || stopped(attempt)) co_return;
    results_.push_back({target.country, target.package, std::nullopt, latency, std::nullopt});
    ++completed_;
    notify();
  }
}

async::Task<void> BestLocationController::downloads(int attempt) {
  const std::shared_ptr<bool> alive = alive_;
  std::vector<LocationLatency> candidates;
  for (const LocationLatency& e : results_)
    if (e.latency) candidates.push_back(e);
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const LocationLatency& a, const LocationLatency& b) { return a.ms() < b.ms(); });
  // For a pair, the user's own country stays in and two locations of one country may both be kept;
  // otherwise home is skipped and each country counts once. An unset mode is treated as not a
  // pair.
  const bool pair = mode_ == BestLocationMode::entryAndExit;
  std::vector<LocationLatency> kept;
  std::set<std::string> keys;
  for (const LocationLatency& e : candidates) {
    if (kept.size() >= 3) break;
    if (!pair && in_.clientCountryId && e.country.id == *in_.clientCountryId) continue;
    const std::string key = pair ? e.package.location.value_or("") : e.country.id;
    if (!keys.insert(key).second) continue;
    kept.push_back(e);
  }
  downloadTargets_ = static_cast<int>(kept.size());
  const std::shared_ptr<DownloadProbe> probe = in_.downloadProbe;
  // Each download is awaited before the next begins, so the candidates do not compete for the same
  // link.
  for (const LocationLatency& entry : kept) {
    // Without a download probe the run still goes on and ranks by latency.
    if (stopped(attempt) || !probe) co_return;
    measuring_ = entry;
    // The probe is shared and may outlive the controller, so the callback holds its own alive copy
    // and tests it before touching any member.
    DownloadProgress progress = [this, alive, attempt](DownloadStage s, std::int64_t bytes,
                                                       microseconds elapsed) {
      if (!*alive || stopped(attempt)) return;
      stage_ = s;
      stageBytes_ = bytes;
      stageElapsed_ = elapsed;
      notify();
    };
    auto measure = probe->measure(entry.package, std::move(progress));
    const DownloadMeasurement m = co_await std::move(measure);
    if (!*alive || stopped(attempt)) co_return;
    // The kept entries are copies; the measurement has to be written to the matching package in
    // results_, which is what outcome() ranks.
    for (LocationLatency& r : results_)
      if (r.package.id == entry.package.id) r.download = m;
    ++downloadsDone_;
    notify();
    // A point is still held, so the remaining candidates are skipped and downloadsDone_ may end
    // below downloadTargets_.
    if (m.error == "release_pending") break;
  }
  stage_.reset();
  measuring_.reset();
}

void BestLocationController::finished() {
  const qint64 elapsedMs = stopwatch_.isValid() ? stopwatch_.elapsed() : 0;
  const BestLocationResult ranked = outcome();
  if (phase_ == BestLocationPhase::done) {
    // Only times measured in this run are written back. Recording reused ones would give an old
    // measurement a new age.
    std::vector<std::pair<QString, int>> fresh;
    for (const LocationLatency& e : ranked.entries)
      if (e.latency && !e.reusedAt && e.package.location && !e.package.location->empty())
        fresh.emplace_back(QString::fromStdString(*e.package.location), e.ms());
    LocationRttCache::recordAll(
        fresh, RttVantage::contextFor(vantage_, in_.probe->bypassesTunnel()), in_.rttSource);
  }
  // The cache write above does not depend on this; only the event is withheld when the account or
  // the owner's condition has changed.
  if (!isCurrent()) return;
  int reachable = 0, measured = 0, failedDownloads = 0;
  std::optional<LocationLatency> best;
  for (const LocationLatency& e : ranked.entries) {
    if (e.latency) {
      ++reachable;
      // The first reachable entry in rank order, so after a full check this is the fastest
      // download and not necessarily the lowest ms.
      if (!best) best = e;
    }
    if (e.download && e.download->valid()) ++measured;
    if (e.download && e.download->error) ++failedDownloads;
  }
  nlohmann::ordered_json p{{"result", phaseName(phase_).toStdString()},
                           {"locations", locations_},
                           {"reachable", reachable},
                           {"full_speed", fullCheck_},
                           {"speed_measured", measured},
                           {"speed_failed", failedDownloads},
                           {"elapsed_ms", elapsedMs}};
  if (best) {
    p["best_package_id"] = best->package.id;
    p["best_ms"] = best->ms();
  }
  p["reused"] = reused();
  AppActionEvents::send("best_location_test_finished", std::move(p));
}

}  // namespace tolvan::best_location
