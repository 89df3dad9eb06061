#include "app/features/nopay/api/nopay_endpoints.h"

#include <QSet>

#include "app/features/nopay/api/nopay_http.h"
#include "app/services/api_deployment.h"
#include "platform/async/completer.h"

namespace tolvan::nopay {

QString NopayBase::toString() const {
  return QStringLiteral("NopayBase(") + wireWord(via) + QLatin1Char(' ') + url + QLatin1Char(')');
}

QString trimmedBase(QString url) {
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

namespace {
std::vector<NopayBase> unique(std::vector<NopayBase> bases) {
  std::vector<NopayBase> out;
  QSet<QString> seen;
  for (auto& b : bases) {
    if (seen.contains(b.url)) continue;
    seen.insert(b.url);
    out.push_back(std::move(b));
  }
  return out;
}
void append(std::vector<NopayBase>& to, const std::vector<NopayBase>& more) {
  to.insert(to.end(), more.begin(), more.end());
}
}  // namespace

NopayEndpoints::NopayEndpoints(Fixed fixed, NopayDoorTrust trust, DoorsProvider doors,
                               ScopeProvider scope, DoorsProvider fallbackDoors)
    : fixed_(std::move(fixed)),
      trust_(std::move(trust)),
      doors_(std::move(doors)),
      scope_(std::move(scope)),
      fallbackDoors_(std::move(fallbackDoors)) {}

NopayEndpoints::Fixed NopayEndpoints::deploymentBases() {
  const auto& d = services::ApiDeployment::current();
  Fixed f;
  f.primary = QStringLiteral("https://%1/api").arg(d.primaryApiHost);
  f.fallback = QStringLiteral("https://%1/api").arg(d.alternateApiDomain);
  f.core = QStringLiteral("https://%1/__api/api").arg(d.coreWebDomain);
  for (const QString& label : d.regionalLabels) {
    f.mirrors.append(QStringLiteral("https://%1.%2/__api/api").arg(label, d.coreWebDomain));
    f.mirrors.append(QStringLiteral("https://%1.%2/api").arg(label, d.alternateApiDomain));
  }
  return f;
}

NopayEndpoints NopayEndpoints::over(NopayDoorList& list, Fixed fixed) {
  return NopayEndpoints(
      std::move(fixed), list.trust(), [&list] { return list.doors(); },
      [&list] { return list.scope(); }, [&list] { return list.fallbackDoors(); });
}

std::vector<NopayBase> NopayEndpoints::regular() const {
  std::vector<NopayBase> out{{NopayVia::primary, trimmedBase(fixed_.primary)},
                             {NopayVia::fallback, trimmedBase(fixed_.fallback)},
                             {NopayVia::mirror, trimmedBase(fixed_.core)}};
  for (const QString& m : fixed_.mirrors)
    if (!m.isEmpty()) out.push_back({NopayVia::mirror, trimmedBase(m.trimmed())});
  return out;
}

std::vector<NopayBase> NopayEndpoints::doorBases(const std::vector<Door>& doors) const {
  std::vector<NopayBase> out;
  for (const Door& d : doors)
    if (trust_.isTrusted(d)) out.push_back({NopayVia::door, trimmedBase(d.base)});
  return out;
}

std::vector<NopayBase> NopayEndpoints::candidates() const {
  auto out = regular();
  append(out, doorBases(doors_ ? doors_() : std::vector<Door>{}));
  return unique(std::move(out));
}

std::vector<NopayBase> NopayEndpoints::regularCandidates() const {
  auto out = regular();
  if (scope_ && scope_() == NopayDoorsScope::all)
    append(out, doorBases(doors_ ? doors_() : std::vector<Door>{}));
  return unique(std::move(out));
}

std::vector<NopayBase> NopayEndpoints::fallbackDoorCandidates() const {
  auto out = doorBases(doors_ ? doors_() : std::vector<Door>{});
  append(out, doorBases(fallbackDoors_ ? fallbackDoors_() : std::vector<Door>{}));
  return unique(std::move(out));
}

Json NopayRaceAttempt::toJson() const {
  Json j{{"via", s(wireWord(via))}, {"ok", ok}, {"ms", ms}};
  if (errCode) j["err_code"] = s(*errCode);
  return j;
}

Json NopayRaceResult::eventProps() const {
  Json tried = Json::array();
  for (size_t i = 0; i < attempts.size() && i < 8; ++i) tried.push_back(attempts[i].toJson());
  return Json{{"winner", winner ? s(wireWord(winner->via)) : std::string("none")},
              {"ms", ms},
              {"tried", tried}};
}

namespace {

NopayScheduler& loopTimers() {
  static RealNopayScheduler timers;
  return timers;
}

struct RaceState {
  int pending = 0;
  bool decided = false;
  Micros start{0};
  NopayRaceResult result;
  std::shared_ptr<async::Completer<NopayRaceResult>> done;
};

std::optional<QString> probeWord(const NopayHttpResponse& r) {
  if (r.status == 200 && r.isSuccessEnvelope()) return std::nullopt;
  return r.status >= 500 ? QStringLiteral("http_5xx") : QStringLiteral("refused");
}

QString transportWord(NopayTransportKind k) {
  switch (k) {
    case NopayTransportKind::timeout:
      return QStringLiteral("timeout");
    case NopayTransportKind::dns:
      return QStringLiteral("dns");
    case NopayTransportKind::tls:
    case NopayTransportKind::pin:
      return QStringLiteral("tls");
    default:
      return QStringLiteral("refused");
  }
}

// The transport's answer as the probe's word: none when healthy.
async::Task<> askHealth(NopayHttp& http, NopayHttpRequest request,
                        std::shared_ptr<async::Completer<std::optional<QString>>> done) {
  std::optional<QString> word;
  try {
    const NopayHttpResponse response = co_await http.send(std::move(request));
    word = probeWord(response);
  } catch (const NopayTransportException& e) {
    word = transportWord(e.kind);
  } catch (...) {
    word = QStringLiteral("refused");
  }
  done->complete(std::move(word));
}

async::Task<> probe(NopayHttp& http, const NopayClock& clock, NopayScheduler& scheduler,
                    NopayBase base, std::chrono::milliseconds timeout,
                    std::shared_ptr<RaceState> state) {
  const Micros started = clock.monotonic();
  NopayHttpRequest request;
  request.baseUrl = base.url;
  request.path = QStringLiteral("/health");
  request.headers = {{QStringLiteral("Accept"), QStringLiteral("application/json")}};
  request.timeout = timeout;
  auto answered = async::Completer<std::optional<QString>>::create();
  // A transport that never gives up still loses the race a second after its time-out.
  const auto limit = scheduler.once(timeout + std::chrono::seconds(1),
                                    [answered] { answered->complete(QStringLiteral("timeout")); });
  async::detach(askHealth(http, std::move(request), answered));
  const std::optional<QString> word = co_await *answered;
  limit->cancel();
  if (state->decided) co_return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - started);
  state->result.attempts.push_back({base.via, !word, ms.count(), word});
  auto decide = [&](std::optional<NopayBase> winner) {
    state->decided = true;
    state->result.winner = std::move(winner);
    state->result.ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - state->start)
            .count();
    state->done->complete(state->result);
  };
  if (!word) {
    decide(base);
    co_return;
  }
  if (--state->pending == 0) decide(std::nullopt);
}

}  // namespace

NopayApiRace::NopayApiRace(NopayHttp& http, const NopayClock& clock,
                           std::chrono::milliseconds timeout, NopayScheduler* scheduler)
    : http_(http),
      clock_(clock),
      timeout_(timeout),
      scheduler_(scheduler ? *scheduler : loopTimers()) {}

async::Task<NopayRaceResult> NopayApiRace::run(std::vector<NopayBase> bases) {
  if (bases.empty()) co_return NopayRaceResult{};
  auto state = std::make_shared<RaceState>();
  state->start = clock_.monotonic();
  state->pending = int(bases.size());
  state->done = async::Completer<NopayRaceResult>::create();
  for (auto& b : bases)
    async::detach(probe(http_, clock_, scheduler_, std::move(b), timeout_, state));
  co_return co_await *state->done;
}

}  // namespace tolvan::nopay
