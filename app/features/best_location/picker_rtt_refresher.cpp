/*
 * Keeps the round-trip times behind a picker list current. refresh() loads the cache, finds out
 * where the device measures from, picks the due hosts with dueFor() and lets a few coroutine
 * workers share that list, storing good results in LocationRttCache. What has been seen, is
 * claimed or has failed sits in one process-wide state under the cache's host keys, and
 * statusOf(), isRunning() and failedAt() answer from it. The changes() counter carries no data: a
 * bump tells listeners to ask again.
 */
#include "app/features/best_location/picker_rtt_refresher.h"

#include <algorithm>

#include "app/features/best_location/https_location_probe.h"
#include "platform/async/timeout.h"
#include "platform/async/when_all.h"

namespace tolvan::best_location {

using namespace std::chrono;
using services::LocationRttCache;
using services::RttTime;
using services::RttVantage;

namespace {

// seen only grows until resetForTest(). running also holds hosts that are claimed but still wait
// for a worker. failed keeps the time of the last failure, and an entry stays past kFailedFor
// until that host is measured successfully.
struct RefresherState {
  std::set<QString> seen;
  std::set<QString> running;
  std::map<QString, RttTime> failed;
};

RefresherState& state() {
  static RefresherState s;
  return s;
}

void notify() {
  auto& c = PickerRttRefresher::changes();
  c.setValue(c.value() + 1);
}

// An empty key means the package has no location; callers skip such packages.
QString keyOf(const models::VpnPackage& p) {
  return p.location ? LocationRttCache::keyOf(QString::fromStdString(*p.location)) : QString();
}

// A reader set in RttVantage::read takes the place of the device's own one.
async::Task<RttVantage> readVantage(std::optional<QString> country) {
  if (RttVantage::read) return RttVantage::read(std::move(country));
  return RttVantage::readDevice(std::move(country));
}

}  // namespace

ValueNotifier<int>& PickerRttRefresher::changes() {
  static ValueNotifier<int> c(0);
  return c;
}

bool PickerRttRefresher::isRunning(const QString& key) {
  return state().running.contains(key);
}

std::optional<RttTime> PickerRttRefresher::failedAt(const QString& key) {
  auto it = state().failed.find(key);
  if (it == state().failed.end()) return std::nullopt;
  return it->second;
}

void PickerRttRefresher::resetForTest() {
  state() = {};
  enabled = true;
  measureLimit = kMeasureLimit;
}

std::vector<models::VpnPackage> PickerRttRefresher::due(
    const std::vector<models::VpnCountry>& countries) {
  return dueFor(countries, nullptr);
}

std::vector<models::VpnPackage> PickerRttRefresher::due(
    const std::vector<models::VpnCountry>& countries, const std::optional<QString>& context) {
  return dueFor(countries, &context);
}

// The pointer gives three cases: null accepts a fresh row of any context, a pointer to an empty
// optional accepts only rows without a context, and a pointer to a value only rows of that
// context.
std::vector<models::VpnPackage> PickerRttRefresher::dueFor(
    const std::vector<models::VpnCountry>& countries, const std::optional<QString>* context) {
  const RttTime now = LocationRttCache::clock();
  std::set<QString> met;
  std::vector<models::VpnPackage> unmeasured;
  std::vector<std::pair<RttTime, models::VpnPackage>> stale;
  for (const auto& country : countries) {
    for (const auto& package : country.packages) {
      const QString key = keyOf(package);
      // Packages that share a host give one entry, that of the first package met.
      if (key.isEmpty() || !met.insert(key).second) continue;
      if (!HttpsLocationProbe::targetFor(package)) continue;
      const auto row = LocationRttCache::of(key);
      // A row aged exactly kFreshFor is still fresh. A fresh row of another context is not skipped
      // here and ends up among the stale ones.
      if (row && now - row->at <= LocationRttCache::kFreshFor &&
          (!context || row->context == *context))
        continue;
      if (state().running.contains(key)) continue;
      // After a failure at second 0 the host is left out at second 59 and is due again at second
      // 60.
      if (auto f = state().failed.find(key);
          f != state().failed.end() && now - f->second < kFailedFor)
        continue;
      if (row)
        stale.emplace_back(row->at, package);
      else
        unmeasured.push_back(package);
    }
  }
  std::stable_sort(stale.begin(), stale.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // With C unmeasured and rows of A at time 10 and B at time 5, the result is C, B, A.
  for (auto& [at, package] : stale) unmeasured.push_back(std::move(package));
  return unmeasured;
}

async::Task<int> PickerRttRefresher::refresh(std::vector<models::VpnCountry> countries,
                                             std::function<bool()> isCurrent,
                                             std::shared_ptr<LocationProbe> probe) {
  if (!enabled) co_return 0;
  try {
    // A cache that fails to load does not stop the refresh; it goes on with whatever rows the
    // cache can give.
    co_await LocationRttCache::load();
  } catch (...) {
  }
  RttVantage vantage = RttVantage::unknown();
  try {
    const auto country = RttVantage::countryOf(countries);
    vantage = co_await readVantage(country);
  } catch (...) {
    vantage = RttVantage::unknown();
  }
  // Hosts are recorded even when none turns out to be due, because statusOf() gives no status for
  // a list without a seen host.
  for (const auto& country : countries)
    for (const auto& package : country.packages)
      if (const QString key = keyOf(package); !key.isEmpty()) state().seen.insert(key);

  const std::optional<QString> context = RttVantage::contextFor(vantage, probe->bypassesTunnel());
  const std::vector<models::VpnPackage> list = dueFor(countries, &context);
  if (list.empty()) {
    notify();
    co_return 0;
  }
  std::vector<QString> keys;
  // All due hosts are claimed before the first measurement. There is no co_await between dueFor()
  // and this loop, so an overlapping refresh finds them in running and leaves them out. keys[i]
  // belongs to list[i].
  for (const auto& p : list) {
    keys.push_back(keyOf(p));
    state().running.insert(keys.back());
  }
  notify();

  size_t next = 0;
  int successes = 0;
  // The workers use this coroutine's locals by reference, so it has to wait for them below. Each
  // takes its index and advances next before it suspends, which keeps two workers off the same
  // host. When isCurrent() turns false no new host is taken, but a measurement already under way
  // is still stored.
  auto worker = [&]() -> async::Task<void> {
    while (next < list.size() && (!isCurrent || isCurrent())) {
      const models::VpnPackage package = list[next];
      const QString key = keys[next];
      ++next;
      std::optional<microseconds> result;
      try {
        // A timeout and a probe that throws both end as an empty result, which is recorded as a
        // failure.
        result = co_await async::timeout(probe->measure(package), measureLimit);
      } catch (...) {
        result.reset();
      }
      if (result) {
        // Whole milliseconds, rounded down but at least 1: 12.9 ms becomes 12 and 0.4 ms becomes
        // 1.
        const int ms =
            std::max<int>(1, static_cast<int>(duration_cast<milliseconds>(*result).count()));
        LocationRttCache::put(key, ms, QStringLiteral("picker_probe"), LocationRttCache::clock(),
                              RttVantage::contextFor(vantage, probe->bypassesTunnel()));
        state().failed.erase(key);
        ++successes;
      } else {
        state().failed[key] = LocationRttCache::clock();
      }
      state().running.erase(key);
      notify();
    }
  };
  std::vector<async::Task<void>> workers;
  const size_t count = std::min<size_t>(kMaxWorkers, list.size());
  for (size_t i = 0; i < count; ++i) workers.push_back(worker());
  try {
    co_await async::whenAll(std::move(workers));
  } catch (...) {
  }
  // Hosts no worker took, after isCurrent() turned false, are still claimed here. Left in running
  // they would show as measuring and dueFor() would pass over them.
  for (const QString& key : keys) state().running.erase(key);
  notify();
  co_return successes;
}

std::optional<PickerRttStatus> PickerRttRefresher::statusOf(
    const std::vector<models::VpnPackage>& packages) {
  bool anySeen = false;
  std::set<QString> measurable;
  for (const auto& p : packages) {
    const QString key = keyOf(p);
    if (key.isEmpty()) continue;
    if (state().seen.contains(key)) anySeen = true;
    if (HttpsLocationProbe::targetFor(p)) measurable.insert(key);
  }
  // The order of the checks decides: a single running host outweighs any failures. With two
  // measurable hosts, both failed gives unavailable, while one failed and one measured gives no
  // status. Failures count here whatever their age.
  if (!anySeen) return std::nullopt;
  if (measurable.empty()) return PickerRttStatus::unmeasured;
  for (const QString& key : measurable)
    if (state().running.contains(key)) return PickerRttStatus::measuring;
  if (std::all_of(measurable.begin(), measurable.end(),
                  [](const QString& key) { return state().failed.contains(key); }))
    return PickerRttStatus::unavailable;
  return std::nullopt;
}

std::pair<std::function<void()>, std::shared_ptr<LocationProbe>> PickerRttRefresher::stockProbe() {
  // The close action shares ownership of the probe, so it stays valid after the caller has dropped
  // the other pointer.
  auto probe = std::make_shared<HttpsLocationProbe>(1, seconds(5));
  return {[probe] { probe->close(); }, probe};
}

}  // namespace tolvan::best_location
