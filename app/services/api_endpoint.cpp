#include "app/services/api_endpoint.h"
#include "app/models/json_read.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

#include "app/services/api_deployment.h"
#include "app/services/http/http_overrides.h"
#include "app/services/preference_access.h"
#include "app/services/reconnect_hold_http/reconnect_hold_adapter.h"
#include "app/services/tls_trust_anchors.h"
#include "platform/async/completer.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

using namespace std::chrono_literals;

namespace {

void appendUnique(QStringList& list, const QStringList& more) {
  for (const QString& raw : more) {
    const QString b = withoutTrailingSlashes(raw.trimmed());
    if (!b.isEmpty() && !list.contains(b)) list.append(b);
  }
}

QStringList configuredBases() {
  const ApiDeployment& d = ApiDeployment::current();
  if (!d.baseOverride.isEmpty()) return d.baseOverride;
  auto https = [](const QString& host, const char* path) {
    return host.isEmpty() ? QString() : QStringLiteral("https://") + host + QLatin1String(path);
  };
  QStringList out = {https(d.primaryApiHost, "/api"), https(d.alternateApiDomain, "/api"),
                     https(d.coreWebDomain, "/__api/api")};
  for (const QString& label : d.regionalLabels) {
    out.append(d.coreWebDomain.isEmpty() ? QString()
                                         : https(label + '.' + d.coreWebDomain, "/__api/api"));
    out.append(d.alternateApiDomain.isEmpty() ? QString()
                                              : https(label + '.' + d.alternateApiDomain, "/api"));
  }
  return out;
}

QStringList hookBases(const ApiEndpoint::BaseHook& hook) {
  if (!hook) return {};
  return hook().value_or(QStringList());
}

// Paths stay percent-encoded throughout: the decoded form would turn an
// escaped "/" or "?" inside a path segment into a real one.
QString encodedPath(const QUrl& u) {
  return u.path(QUrl::FullyEncoded);
}

// The path of a base, without its trailing slash.
QString basePath(const QUrl& u) {
  return withoutTrailingSlashes(encodedPath(u));
}

QStringList hostsOf(const QStringList& bases) {
  QStringList out;
  for (const QString& b : bases) {
    const QString h = QUrl(b).host();
    if (!h.isEmpty() && !out.contains(h)) out.append(h);
  }
  return out;
}

QStringList without(const QStringList& list, const QStringList& excluded) {
  QStringList out;
  for (const QString& b : list)
    if (!excluded.contains(b)) out.append(b);
  return out;
}

}  // namespace

QStringList ApiEndpoint::candidates() {
  QStringList out;
  appendUnique(out, configuredBases());
  appendUnique(out, hookBases(candidateHook));
  return out;
}

QStringList ApiEndpoint::emergencyDoors() {
  QStringList out;
  appendUnique(out, hookBases(candidateHook));
  appendUnique(out, hookBases(doorHook));
  appendUnique(out, hookBases(fallbackDoorHook));
  return out;
}

QStringList ApiEndpoint::allKnownBases() {
  QStringList out = candidates();
  appendUnique(out, emergencyDoors());
  return out;
}

QString ApiEndpoint::current() {
  if (current_.isEmpty()) current_ = candidates().value(0);
  return current_;
}

QStringList ApiEndpoint::hosts() {
  return hostsOf(candidates());
}

QStringList ApiEndpoint::allKnownHosts() {
  QStringList out = hostsOf(allKnownBases());
  appendUnique(out, hostsOf({current()}));
  return out;
}

bool ApiEndpoint::isQuarantined(const QString& base) {
  auto it = failedUntil_.find(base);
  return it != failedUntil_.end() && it->second > nowMs();
}

void ApiEndpoint::resetForTesting() {
  current_.clear();
  restoredBase_.reset();
  restoring_ = {};
  selecting_ = {};
  selectedOnce_ = false;
  ++generation_;
  failedUntil_.clear();
  switching_.clear();
  selectionProbes_.clear();
  persisting_ = {};
}

bool ApiEndpoint::acceptsMirrorSubdomainCertificate(const QSslCertificate& certificate,
                                                    const QString& host, int port) {
  return services::acceptsMirrorSubdomainCertificate(certificate, host, port);
}

std::shared_ptr<http::HttpAdapter> ApiEndpoint::mirrorAdapter() {
  return std::make_shared<ReconnectHoldAdapter>(
      http::createAdapter([](const QSslCertificate& c, const QString& host, int port) {
        return ApiEndpoint::acceptsMirrorSubdomainCertificate(c, host, port);
      }));
}

void ApiEndpoint::configureMirrorHttpClient(http::HttpClient& client) {
  client.setAdapter(mirrorAdapter());
}

async::Task<bool> ApiEndpoint::probe(QString base) {
  http::HttpClient client;
  client.options.connectTimeout = probeLimit;
  client.options.receiveTimeout = probeLimit;
  client.options.sendTimeout = probeLimit;
  client.options.deadline = probeLimit;
  client.options.followRedirects = false;
  configureMirrorHttpClient(client);
  bool good = false;
  try {
    http::Response r =
        co_await async::timeout(client.get(base + QStringLiteral("/health")), probeLimit);
    good = r.statusCode == 200 && models::json::strictText(r.data, "status") == "success";
  } catch (...) {
    good = false;
  }
  client.close(true);
  co_return good;
}

SharedTask<bool> ApiEndpoint::selectionProbe(const QString& base) {
  auto it = selectionProbes_.find(base);
  if (it != selectionProbes_.end()) return it->second;
  SharedTask<bool> p(probe(base));
  selectionProbes_[base] = p;
  return p;
}

async::Task<std::optional<int>> ApiEndpoint::firstAnsweredInPriority(
    std::vector<SharedTask<bool>> probes, std::function<bool(int)> accept) {
  for (int i = 0; i < int(probes.size()); ++i) {
    bool good = false;
    try {
      good = co_await probes[i].get();
    } catch (...) {
    }
    if (good && accept(i)) co_return i;
  }
  co_return std::nullopt;
}

async::Task<void> ApiEndpoint::restore() {
  if (!restoring_.valid()) {
    restoring_ = SharedTask<std::monostate>([]() -> async::Task<std::monostate> {
      co_await doRestore();
      co_return std::monostate{};
    }());
  }
  co_await restoring_.get();
}

async::Task<void> ApiEndpoint::doRestore() {
  const int generation = generation_;
  try {
    auto stored = co_await PreferenceAccess::current().read(kPreferenceKey);
    if (generation == generation_ && stored && allKnownBases().contains(*stored)) {
      current_ = *stored;
      restoredBase_ = *stored;
    }
  } catch (...) {
  }
}

async::Task<QString> ApiEndpoint::select(bool force, Guard isCurrent) {
  if (isCurrent) co_return co_await selectOwned(std::move(isCurrent));
  if (!force && selecting_.valid() && !selecting_.isDone()) co_return co_await selecting_.get();
  if (force) selectionProbes_.clear();
  SharedTask<QString> run(doSelect());
  selecting_ = run;
  std::optional<QString> result;
  std::exception_ptr failure;
  try {
    result = co_await run.get();
  } catch (...) {
    failure = std::current_exception();
  }
  selectedOnce_ = true;
  if (selecting_ == run) {
    selecting_ = {};
    selectionProbes_.clear();
  }
  if (failure) std::rethrow_exception(failure);
  co_return *result;
}

async::Task<QString> ApiEndpoint::doSelect() {
  co_await restore();
  const int generation = generation_;
  const QStringList cands = candidates();
  if (cands.size() < 2) co_return current();
  std::vector<SharedTask<bool>> probes;
  for (const QString& c : cands) probes.push_back(selectionProbe(c));
  auto found =
      co_await firstAnsweredInPriority(probes, [&](int i) { return !isQuarantined(cands[i]); });
  if (generation != generation_) co_return current();
  if (found) {
    co_await adopt(cands[*found]);
    co_return current();
  }
  const QStringList doors = without(emergencyDoors(), cands);
  if (!doors.isEmpty()) {
    std::vector<SharedTask<bool>> doorProbes;
    for (const QString& d : doors) doorProbes.emplace_back(probe(d));
    auto door = co_await firstAnsweredInPriority(doorProbes,
                                                 [&](int i) { return !isQuarantined(doors[i]); });
    if (door && generation == generation_) co_await adopt(doors[*door]);
  }
  co_return current();
}

async::Task<QString> ApiEndpoint::selectOwned(Guard isCurrent) {
  if (!isCurrent()) co_return current();
  int generation = generation_;
  try {
    auto stored = co_await PreferenceAccess::current().read(kPreferenceKey);
    if (!isCurrent()) co_return current();
    if (generation == generation_ && stored && allKnownBases().contains(*stored))
      current_ = *stored;
  } catch (...) {
  }
  if (!isCurrent()) co_return current();
  const QStringList cands = candidates();
  if (generation == generation_ && cands.size() >= 2) {
    const QStringList doors = without(emergencyDoors(), cands);
    for (int round = 0; round < 2; ++round) {
      const QStringList bases = round == 0 ? cands : doors;
      if (bases.isEmpty()) continue;
      std::vector<SharedTask<bool>> probes;
      for (const QString& b : bases) probes.emplace_back(probe(b));
      auto found =
          co_await firstAnsweredInPriority(probes, [&](int i) { return !isQuarantined(bases[i]); });
      if (!isCurrent()) co_return current();
      if (generation != generation_) break;
      if (found) {
        co_await adopt(bases[*found], isCurrent);
        break;
      }
    }
  }
  if (!isCurrent()) co_return current();
  selectedOnce_ = true;
  co_return current();
}

async::Task<QString> ApiEndpoint::ready() {
  if (selectedOnce_) co_return current();
  co_await restore();
  if (selectedOnce_) co_return current();
  if (!selecting_.valid() || selecting_.isDone()) {
    // Starts (or joins) the selection; its own bookkeeping runs in select().
    async::detach([]() -> async::Task<void> {
      try {
        co_await select();
      } catch (...) {
      }
    }());
  }
  SharedTask<QString> selection = selecting_;
  const std::optional<QString> restored = restoredBase_;
  if (!selection.valid()) co_return current();
  if (!(restored && *restored == current() && candidates().size() >= 2))
    co_return co_await selection.get();

  auto winner = async::Completer<QString>::create();
  async::detach(
      [](SharedTask<QString> s, std::shared_ptr<async::Completer<QString>> w) -> async::Task<void> {
        try {
          w->complete(co_await s.get());
        } catch (...) {
          w->fail(std::current_exception());
        }
      }(selection, winner));
  async::detach(
      [](QString base, std::shared_ptr<async::Completer<QString>> w) -> async::Task<void> {
        bool good = false;
        try {
          good = co_await selectionProbe(base).get();
        } catch (...) {
        }
        if (good && current() == base && !w->isCompleted()) {
          selectedOnce_ = true;
          w->complete(base);
        }
      }(*restored, winner));
  co_return co_await *winner;
}

async::Task<std::monostate> ApiEndpoint::persistStep(SharedTask<std::monostate> previous,
                                                     QString base, Guard guard, int generation) {
  if (previous.valid()) co_await previous.get();
  auto stillMine = [&] { return !guard || (guard() && generation == generation_); };
  try {
    if (stillMine()) {
      // Without a guard the base current at writing time wins (a later adoption).
      // (g++ 12 destroys a ?: temporary inside co_await twice: keep it outside.)
      const QString value = guard ? base : current();
      co_await PreferenceAccess::current().write(kPreferenceKey, value);
    }
  } catch (...) {
  }
  co_return std::monostate{};
}

async::Task<void> ApiEndpoint::adopt(QString base, Guard isCurrent) {
  if (isCurrent && !isCurrent()) co_return;
  current_ = base;
  const int generation = ++generation_;
  SharedTask<std::monostate> step(persistStep(persisting_, base, isCurrent, generation));
  persisting_ = step;
  co_await step.get();
}

async::Task<std::optional<QString>> ApiEndpoint::switchAfterFailure(const QString& failedBase) {
  auto it = switching_.find(failedBase);
  if (it != switching_.end()) co_return co_await it->second.get();
  SharedTask<std::optional<QString>> run(doSwitch(failedBase));
  if (!run.isDone()) switching_[failedBase] = run;
  auto result = co_await run.get();
  auto again = switching_.find(failedBase);
  if (again != switching_.end() && again->second == run) switching_.erase(again);
  co_return result;
}

async::Task<std::optional<QString>> ApiEndpoint::doSwitch(QString failed) {
  const QStringList known = allKnownBases();
  if (!known.contains(failed)) co_return std::nullopt;
  failedUntil_[failed] = nowMs() + kQuarantineMs;
  ++generation_;
  if (current() != failed) co_return current();
  const int generation = generation_;
  auto afterChange = [&]() -> std::optional<QString> {
    if (current() == failed) return std::nullopt;
    return current();
  };
  const QStringList others = without(candidates(), {failed});
  std::vector<SharedTask<bool>> probes;
  for (const QString& c : others) probes.emplace_back(probe(c));
  auto found = co_await firstAnsweredInPriority(probes, [](int) { return true; });
  if (generation != generation_) co_return afterChange();
  if (found) {
    co_await adopt(others[*found]);
    co_return others[*found];
  }
  const QStringList doors = without(without(emergencyDoors(), others), {failed});
  if (!doors.isEmpty()) {
    std::vector<SharedTask<bool>> doorProbes;
    for (const QString& d : doors) doorProbes.emplace_back(probe(d));
    auto door = co_await firstAnsweredInPriority(doorProbes,
                                                 [&](int i) { return !isQuarantined(doors[i]); });
    if (generation != generation_) co_return afterChange();
    if (door) {
      co_await adopt(doors[*door]);
      co_return doors[*door];
    }
  }
  co_return afterChange();
}

std::optional<QString> ApiEndpoint::matchingBase(const QUrl& uri) {
  if (!uri.userInfo().isEmpty()) return std::nullopt;
  for (const QString& base : allKnownBases()) {
    const QUrl b(base);
    if (b.scheme() != uri.scheme() || b.host().compare(uri.host(), Qt::CaseInsensitive) != 0 ||
        b.port(b.scheme() == "https" ? 443 : 80) != uri.port(uri.scheme() == "https" ? 443 : 80))
      continue;
    const QString bp = basePath(b);
    const QString up = encodedPath(uri);
    if (up == bp || up.startsWith(bp + '/')) return base;
  }
  return std::nullopt;
}

QString ApiEndpoint::replaceBase(const QUrl& url, const QString& oldBase, const QString& newBase) {
  const QUrl nb(newBase);
  QUrl out(url);
  out.setScheme(nb.scheme());
  out.setHost(nb.host());
  out.setPort(nb.port());
  out.setPath(basePath(nb) + encodedPath(url).mid(basePath(QUrl(oldBase)).size()),
              QUrl::TolerantMode);
  return out.toString(QUrl::FullyEncoded);
}

async::Task<std::optional<QString>> ApiEndpoint::race(QStringList bases) {
  if (bases.isEmpty()) co_return std::nullopt;
  auto first = async::Completer<std::optional<QString>>::create();
  auto left = std::make_shared<int>(int(bases.size()));
  for (const QString& b : bases) {
    async::detach([](QString base, std::shared_ptr<async::Completer<std::optional<QString>>> f,
                     std::shared_ptr<int> n) -> async::Task<void> {
      const bool good = co_await probe(base);
      if (good) f->complete(QUrl(base).host());
      if (--*n == 0) f->complete(std::nullopt);
    }(b, first, left));
  }
  co_return co_await *first;
}

async::Task<std::optional<QString>> ApiEndpoint::reachableCandidate() {
  const QStringList cands = candidates();
  if (auto host = co_await race(cands)) co_return host;
  const QStringList doors = without(emergencyDoors(), cands);
  co_return co_await race(doors);
}

async::Task<bool> ApiEndpoint::currentEndpointReachable() {
  co_return co_await probe(current());
}

}  // namespace tolvan::services
