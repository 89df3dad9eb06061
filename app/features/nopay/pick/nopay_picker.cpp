#include "app/features/nopay/pick/nopay_picker.h"

#include <QTimer>
#include <QUuid>
#include <algorithm>

#include "app/features/nopay/events/nopay_feed.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "platform/async/completer.h"
#include "platform/async/timer.h"

namespace tolvan::nopay {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr Micros kThreeSeconds = seconds(3);
constexpr std::int64_t kNoAnswerMs = 1'073'741'824;  // 2^30

milliseconds shorter(milliseconds a, Micros b) {
  return std::min(a, duration_cast<milliseconds>(b));
}

}  // namespace

QString memberName(NopayPickDecision d) {
  switch (d) {
    case NopayPickDecision::single:
      return QStringLiteral("single");
    case NopayPickDecision::pair:
      return QStringLiteral("pair");
    case NopayPickDecision::none:
      break;
  }
  return QStringLiteral("none");
}

struct NopayPicker::AttemptOutcome {
  bool won = false;
  std::optional<NopayConfirm> confirm;
  std::optional<NopayConnect> connect;
  std::optional<NopayCheckRun> checks;
  std::optional<std::int64_t> tunnelMs;
  bool checksFailed = false;
  bool retryLease = false;
  std::optional<Micros> retryAfter;
  std::vector<NopayCheckCategory> failed;
};

struct NopayPicker::Prepared {
  NopayConnect connect;
  Micros at{0};  // monotonic
  std::int64_t ms = 0;
  EntryCandidate entry;
  bool used = false;
};

NopayPicker::NopayPicker(NopayObservedApi& api, NopayCheckRunner& checks, const NopayClock& clock,
                         NopayFeed& feed, SshBannerProbeRunner& probes, NopayTunnelStarter& starter,
                         IdMaker ids, Sleep sleep)
    : api_(api),
      checks_(checks),
      clock_(clock),
      feed_(feed),
      measure_(probes),
      starter_(starter),
      ids_(ids ? std::move(ids)
               : IdMaker([] { return QUuid::createUuid().toString(QUuid::WithoutBraces); })),
      sleep_(sleep ? std::move(sleep) : Sleep(async::delay)) {}

async::Task<> NopayPicker::stopTunnel() {
  auto stopping = starter_.stop();
  co_await std::move(stopping);
}

void NopayPicker::cancel() {
  cancelled_ = true;
  auto hooks = std::move(cancelHooks_);
  cancelHooks_.clear();
  for (auto& h : hooks)
    if (h) h();
}

void NopayPicker::pauseBudget() {
  if (!pausedAt_) pausedAt_ = now();
}

void NopayPicker::resumeBudget() {
  if (!pausedAt_) return;
  excluded_ += now() - *pausedAt_;
  pausedAt_.reset();
}

Micros NopayPicker::excludedNow() const {
  return excluded_ + (pausedAt_ ? now() - *pausedAt_ : Micros(0));
}

Micros NopayPicker::used() const {
  return now() - input_.startedAt - excludedNow();
}

Micros NopayPicker::totalLeft() const {
  return Micros(budgets_.budget) - used();
}

void NopayPicker::progress(std::optional<QString> label) {
  if (input_.onProgress) input_.onProgress(NopayPickProgress{std::move(label)});
}

void NopayPicker::fatal(const QString& kind, std::optional<NopayError> error) {
  throw Fatal{NopayPickFailure{kind, std::move(error)}};
}

template <typename T>
async::Task<T> NopayPicker::unlessCancelled(async::Task<T> task) {
  if (cancelled_) {
    async::detach(std::move(task));
    fatal(QStringLiteral("cancelled"));
  }
  auto done = async::Completer<T>::create();
  cancelHooks_.push_back([done] {
    done->fail(std::make_exception_ptr(Fatal{NopayPickFailure{QStringLiteral("cancelled"), {}}}));
  });
  auto forward = [](async::Task<T> t, std::shared_ptr<async::Completer<T>> d) -> async::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        d->complete();
      } else {
        d->complete(co_await std::move(t));
      }
    } catch (...) {
      d->fail(std::current_exception());
    }
  };
  async::detach(forward(std::move(task), done));
  co_return co_await *done;
}

std::int64_t NopayPicker::msOf(const QString& cid) const {
  const auto it = answers_.find(cid);
  return it == answers_.end() ? kNoAnswerMs : it->second.ms;
}

void NopayPicker::logProbe(const ProbeTarget& t, const ProbeResult& r) {
  Json props{{"kind", s(t.kind)}, {"candidate", s(t.label)}, {"region", s(t.region)}, {"ok", r.ok},
             {"ms", r.ms},        {"tries", r.tries}};
  if (!r.ok && r.errCode) props["err_code"] = s(*r.errCode);
  feed_.log(QStringLiteral("nopay_probe_result"), props);
}

void NopayPicker::absorbLate() {
  if (!absorbing_) return;
  std::vector<ProbeResult> late = measure_.takeLate();
  if (late.empty()) return;
  std::stable_sort(late.begin(), late.end(),
                   [](const ProbeResult& a, const ProbeResult& b) { return a.ms < b.ms; });
  for (const ProbeResult& r : late) {
    const auto t = std::find_if(targets_.begin(), targets_.end(),
                                [&](const ProbeTarget& x) { return x.cid == r.cid; });
    if (t == targets_.end() || answers_.count(r.cid)) continue;
    answers_.emplace(r.cid, r);
    if (r.ok && r.port != 22) probePorts_[r.cid] = r.port;
    logProbe(*t, r);
    if (!r.ok) continue;
    if (t->kind == u"single") {
      for (const Candidate& c : input_.start.singles)
        if (c.cid == r.cid) {
          singles_.push_back(c);
          ++singlesOk_;
          break;
        }
    } else {
      for (const EntryCandidate& e : input_.start.entries)
        if (e.cid == r.cid) {
          entries_.push_back(e);
          ++entriesOk_;
          break;
        }
    }
  }
}

QString NopayPicker::connectErrStage(const NopayError& e) {
  switch (e.code) {
    case NopayErrorCode::candidateUnavailable:
      return QStringLiteral("profile");
    case NopayErrorCode::timeout:
    case NopayErrorCode::network:
      return e.httpStatus ? QStringLiteral("profile") : QStringLiteral("api");
    case NopayErrorCode::serverError:
    case NopayErrorCode::badResponse:
      return QStringLiteral("http");
    default:
      return QStringLiteral("profile");
  }
}

std::optional<QString> NopayPicker::orvixPortFor(const QString& cid) const {
  const auto it = probePorts_.find(cid);
  if (it != probePorts_.end() && it->second > 0 && it->second != 22)
    return QString::number(it->second);
  if (finalPass_) return QStringLiteral("auto");
  return std::nullopt;
}

milliseconds NopayPicker::singleConnectTimeout() const {
  const milliseconds base = budgets_.connectTimeout(NopayMode::single);
  if (!finalPass_) return base;
  return std::max<milliseconds>(base * 2, seconds(12));
}

NopayConnectRequest NopayPicker::connectRequest(NopayMode mode, std::int64_t n,
                                                const std::vector<NopayProbeReport>& reports,
                                                QString requestId, std::optional<QString> cid,
                                                std::optional<QString> entryCid,
                                                std::optional<std::int64_t> exitRank,
                                                bool prepare) {
  NopayConnectRequest r;
  r.requestId = std::move(requestId);
  r.mode = mode;
  r.keyId = input_.keyId;
  r.publicKey = input_.publicKey;
  r.n = n;
  r.cid = cid;
  r.entryCid = entryCid;
  r.exitRank = exitRank;
  r.prepare = prepare;
  r.probe = reports;
  r.quiz = quizAnswers_;
  r.localDirect = localDirect_;
  r.networkType = networkForStart(input_.network);
  if (mode == NopayMode::pair) r.pairReason = pairReason_;
  r.corePortOverride = orvixPortFor(mode == NopayMode::single ? cid.value_or(QString())
                                                              : entryCid.value_or(QString()));
  return r;
}

void NopayPicker::beforeTry(const QString& label, const QString& country, NopayMode mode) {
  const std::optional<LastTry> previous = lastTry_;
  lastTry_ = LastTry{country, label, mode};
  if (!previous || !wantedCountry_) return;
  const bool modeChanged = previous->mode != mode;
  const bool countryChanged = previous->country.toUpper() != country.toUpper();
  if (!modeChanged && !countryChanged) return;
  if (previous->mode == NopayMode::pair && mode == NopayMode::pair) return;
  const QString reason = modeChanged
                             ? (previous->mode == NopayMode::pair ? QStringLiteral("pair_failed")
                                                                  : QStringLiteral("single_failed"))
                             : QStringLiteral("exit_down");
  feed_.log(QStringLiteral("nopay_route_switched"), Json{{"from", s(previous->label)},
                                                         {"to", s(label)},
                                                         {"reason", s(reason)},
                                                         {"auto", true},
                                                         {"from_country", s(previous->country)},
                                                         {"to_country", s(country)},
                                                         {"wanted_country", s(*wantedCountry_)},
                                                         {"to_mode", s(wireWord(mode))}});
  progress(label);
}

NopayPicker::AttemptOutcome NopayPicker::connectFailed(NopayMode mode, const QString& label,
                                                       const NopayError& e, std::int64_t ms) {
  const QString stage = connectErrStage(e);
  QString word;
  switch (e.code) {
    case NopayErrorCode::candidateUnavailable: {
      const QString d = e.detail.value_or(QString());
      word = d == u"ssh_timeout"     ? QStringLiteral("node_timeout")
             : d == u"auth"          ? QStringLiteral("key_rejected")
             : d == u"uid_exhausted" ? QStringLiteral("uid_exhausted")
                                     : QStringLiteral("node_error");
      break;
    }
    case NopayErrorCode::network:
      word = QStringLiteral("network_changed");
      break;
    case NopayErrorCode::timeout:
      word = QStringLiteral("timeout");
      break;
    default:
      word = wireWord(e.code);
  }
  Json props{{"ok", false}, {"ms", ms}, {"err_stage", s(stage)}, {"err_code", s(word)}};
  if (e.httpStatus) props["http_status"] = *e.httpStatus;
  feed_.log(QStringLiteral("nopay_connect_result"), props);
  attempts_.push_back({label, word});
  if (e.code == NopayErrorCode::candidateUnavailable)
    hardExcluded_.insert(label);
  else if (mode == NopayMode::single && (stage == u"api" || stage == u"http"))
    softExcluded_.insert(label);
  AttemptOutcome out;
  switch (e.code) {
    case NopayErrorCode::busy: {
      Micros wait = seconds(2);
      if (e.retryAfterSeconds && *e.retryAfterSeconds >= 0) wait = seconds(*e.retryAfterSeconds);
      out.retryAfter = std::min<Micros>(wait, kThreeSeconds);
      return out;
    }
    case NopayErrorCode::candidateUnavailable:
    case NopayErrorCode::serverError:
    case NopayErrorCode::network:
    case NopayErrorCode::timeout:
      return out;
    default:
      fatal(e.code == NopayErrorCode::budget ? QStringLiteral("budget") : QStringLiteral("error"),
            e);
  }
}

async::Task<NopayPicker::AttemptOutcome> NopayPicker::runTunnel(NopayConnect connect, QString label,
                                                                Micros deadline, NopayMode mode,
                                                                bool afterSwitch,
                                                                std::optional<QString> confirmId) {
  if (cancelled_) fatal(QStringLiteral("cancelled"));
  const milliseconds wait = shorter(budgets_.tunnelTimeout(mode), deadline);
  auto starting = starter_.start(connect.envelope, mode, wait);
  const NopayTunnelOutcome t = co_await unlessCancelled(std::move(starting));
  excluded_ += t.permissionWait;
  if (t.granted) {
    Json p{{"granted", *t.granted}, {"ms", wholeMs(t.permissionWait)}};
    if (t.osCode) p["os_code"] = *t.osCode;
    feed_.log(QStringLiteral("nopay_permission_result"), p);
  }
  Json result{{"ok", t.ok}, {"ms", t.ms}};
  if (!t.ok) {
    result["err_stage"] = s(t.errStage.value_or(QStringLiteral("tunnel_start")));
    result["err_code"] = s(t.errCode.value_or(QStringLiteral("other")));
    if (t.osCode) result["os_code"] = *t.osCode;
  }
  feed_.log(QStringLiteral("nopay_connect_result"), result);
  if (!t.ok) {
    attempts_.push_back({label, t.errCode});
    co_await stopTunnel();
    const QString code = t.errCode.value_or(QString());
    if (t.errStage == u"permission") fatal(QStringLiteral("permissionDenied"));
    if (code == u"sysext_approval" || code == u"SYSTEM_EXTENSION_APPROVAL_REQUIRED")
      fatal(QStringLiteral("sysextApproval"));
    if (code == u"sysext_location" || code == u"SYSTEM_EXTENSION_APP_LOCATION")
      fatal(QStringLiteral("sysextLocation"));
    hardExcluded_.insert(label);
    co_return AttemptOutcome{};
  }
  if (cancelled_) {
    co_await stopTunnel();
    fatal(QStringLiteral("cancelled"));
  }
  const QString id = confirmId.value_or(connect.requestId);
  auto checking =
      checks_.run(afterSwitch ? NopayCheckRunKind::afterSwitch : NopayCheckRunKind::initial,
                  budgets_.checkTimeoutFor(mode));
  const NopayCheckRun checks = co_await unlessCancelled(std::move(checking));
  lastChecks_ = checks;
  if (!checks.passesPickFor(mode)) {
    attempts_.push_back({label, QStringLiteral("checks_failed")});
    AttemptOutcome out;
    out.checksFailed = true;
    out.failed = checks.failed();
    out.checks = checks;
    co_return out;
  }
  if (cancelled_) fatal(QStringLiteral("cancelled"));
  NopayConfirmRequest request{id, t.ms, checks.confirmChecks()};
  std::optional<NopayError> failure;
  for (int round = 0; round < 2; ++round) {
    failure.reset();
    try {
      auto confirming = api_.confirm(request);
      const NopayConfirm confirm = co_await std::move(confirming);
      attempts_.push_back({label, std::nullopt});
      AttemptOutcome out;
      out.won = true;
      out.confirm = confirm;
      out.connect = connect;
      out.checks = checks;
      out.tunnelMs = t.ms;
      co_return out;
    } catch (const NopayError& e) {
      failure = e;
    }
    const bool again =
        (failure->code == NopayErrorCode::timeout || failure->code == NopayErrorCode::network) &&
        !cancelled_;
    if (!again) break;
  }
  co_await stopTunnel();
  attempts_.push_back({label, wireWord(failure->code)});
  if (failure->code == NopayErrorCode::leaseLapsed) {
    AttemptOutcome out;
    out.retryLease = true;
    co_return out;
  }
  if (failure->code == NopayErrorCode::timeout || failure->code == NopayErrorCode::network) {
    hardExcluded_.insert(label);
    co_return AttemptOutcome{};
  }
  fatal(QStringLiteral("error"), *failure);
}

async::Task<NopayPicker::AttemptOutcome> NopayPicker::attemptSingle(
    Candidate candidate, Micros deadline, std::vector<NopayProbeReport> reports) {
  beforeTry(candidate.label, candidate.country, NopayMode::single);
  const std::int64_t n = ++attemptNo_;
  const QString requestId = ids_();
  feed_.log(
      QStringLiteral("nopay_connect_attempt"),
      Json{{"mode", "single"}, {"candidate", s(candidate.label)}, {"n", n}, {"prepared", false}});
  progress(candidate.label);
  const Micros t0 = now();
  NopayConnectRequest request =
      connectRequest(NopayMode::single, n, reports, requestId, candidate.cid, {}, {});
  const milliseconds limit = shorter(singleConnectTimeout(), deadline);
  std::optional<NopayConnect> connect;
  std::optional<NopayError> failure;
  try {
    auto calling = api_.connect(std::move(request), limit);
    connect = co_await unlessCancelled(std::move(calling));
  } catch (const NopayError& e) {
    failure = e;
  }
  if (failure)
    co_return connectFailed(NopayMode::single, candidate.label, *failure, wholeMs(now() - t0));
  auto tunnel = runTunnel(*connect, candidate.label, deadline, NopayMode::single);
  co_return co_await std::move(tunnel);
}

async::Task<std::optional<NopayPicker::AttemptOutcome>> NopayPicker::singlePhase(
    std::vector<NopayProbeReport> reports, int minTries) {
  progress();
  const Micros phaseStart = now();
  const Micros excludedAtStart = excludedNow();
  auto singleLeft = [&] {
    const Micros spent = (now() - phaseStart) - (excludedNow() - excludedAtStart);
    return std::min(Micros(budgets_.singleBudget) - spent, totalLeft());
  };
  int phaseTries = 0;
  bool byBudget = false;
  bool lastChecksFailed = false;
  auto remainder = [&] { return phaseTries < minTries ? totalLeft() : singleLeft(); };
  for (std::size_t i = 0; i < singles_.size(); ++i) {
    absorbLate();
    const Candidate candidate = singles_[i];
    if (hardExcluded_.count(candidate.label)) continue;
    if (softExcluded_.count(candidate.label) && !finalPass_) continue;
    bool leaseRetried = false, busyWaited = false, first = true;
    while (true) {
      if (cancelled_) co_return std::nullopt;
      if (remainder() < kThreeSeconds && !attempts_.empty()) {
        byBudget = true;
        break;
      }
      ++singlesTried_;
      if (first) ++phaseTries;
      first = false;
      Micros deadline = remainder();
      if (attempts_.empty()) deadline = std::max<Micros>(deadline, seconds(15));
      const std::size_t before = attempts_.size();
      auto attempt = attemptSingle(candidate, deadline, reports);
      const AttemptOutcome out = co_await std::move(attempt);
      if (out.won) co_return out;
      QString err;
      if (out.checksFailed) {
        QStringList keys;
        for (NopayCheckCategory c : out.failed) keys << eventKey(c);
        err = QStringLiteral("checks:") + keys.join(u',');
      } else {
        err = attempts_.size() > before && attempts_.back().err ? *attempts_.back().err
                                                                : QStringLiteral("other");
      }
      singleSummaries_.emplace_back(candidate.label, err);
      lastChecksFailed = out.checksFailed;
      if (out.checksFailed) {
        hardExcluded_.insert(candidate.label);
        auto stopping = starter_.stop();
        co_await std::move(stopping);
      }
      if (out.retryLease && !leaseRetried) {
        leaseRetried = true;
        continue;
      }
      if (out.retryAfter && !busyWaited) {
        busyWaited = true;
        if (remainder() - *out.retryAfter < kThreeSeconds) {
          byBudget = true;
          break;
        }
        auto sleeping = sleep_(duration_cast<milliseconds>(*out.retryAfter));
        co_await std::move(sleeping);
        continue;
      }
      break;
    }
    if (byBudget) break;
  }
  singlesEndReason_ = byBudget           ? QStringLiteral("singles_budget")
                      : lastChecksFailed ? QStringLiteral("singles_checks_failed")
                                         : QStringLiteral("singles_connect_failed");
  co_return std::nullopt;
}

async::Task<std::shared_ptr<NopayPicker::Prepared>> NopayPicker::prepare(
    EntryCandidate entry, std::vector<NopayProbeReport> reports) {
  const std::int64_t n = ++attemptNo_;
  const QString requestId = ids_();
  const Micros t0 = now();
  Json props{{"mode", "pair"}, {"candidate", s(entry.label)}, {"entry", s(entry.label)}};
  if (auto exit = entry.exitByRank(1)) props["exit"] = s(exit->country);
  props["rank"] = 1;
  props["n"] = n;
  props["prepared"] = true;
  feed_.log(QStringLiteral("nopay_connect_attempt"), props);
  NopayConnectRequest request =
      connectRequest(NopayMode::pair, n, reports, requestId, {}, entry.cid, 1, true);
  try {
    auto calling = api_.connect(std::move(request), budgets_.pairConnectTimeout());
    const NopayConnect connect = co_await std::move(calling);
    co_return std::make_shared<Prepared>(
        Prepared{connect, now(), wholeMs(now() - t0), entry, false});
  } catch (const NopayError&) {
  }
  feed_.log(QStringLiteral("nopay_pair_prepared"),
            Json{{"ok", false}, {"ms", wholeMs(now() - t0)}, {"used", false}});
  co_return nullptr;
}

async::Task<NopayPicker::AttemptOutcome> NopayPicker::pairOnExit(
    EntryCandidate entry, std::int64_t rank, std::vector<NopayProbeReport> reports, Micros deadline,
    std::shared_ptr<Prepared> prepared) {
  const std::optional<ExitOption> exit = entry.exitByRank(rank);
  beforeTry(entry.label, exit ? exit->country : QString(), NopayMode::pair);
  std::optional<NopayConnect> connect;
  if (prepared) {
    const Micros lease = seconds(prepared->connect.leaseS > 0 ? prepared->connect.leaseS : 90);
    const bool stale = now() - prepared->at >= lease - seconds(5);
    if (!stale) {
      prepared->used = true;
      progress(entry.label);
      connect = prepared->connect;
    }
  }
  if (!connect) {
    const std::int64_t n = ++attemptNo_;
    const QString requestId = ids_();
    Json props{{"mode", "pair"}, {"candidate", s(entry.label)}, {"entry", s(entry.label)}};
    if (exit) props["exit"] = s(exit->country);
    props["rank"] = rank;
    props["n"] = n;
    props["prepared"] = false;
    feed_.log(QStringLiteral("nopay_connect_attempt"), props);
    progress(entry.label);
    const Micros t0 = now();
    NopayConnectRequest request =
        connectRequest(NopayMode::pair, n, reports, requestId, {}, entry.cid, rank);
    const milliseconds limit = shorter(budgets_.pairConnectTimeout(), deadline);
    std::optional<NopayError> failure;
    try {
      auto calling = api_.connect(std::move(request), limit);
      connect = co_await unlessCancelled(std::move(calling));
    } catch (const NopayError& e) {
      failure = e;
    }
    if (failure)
      co_return connectFailed(NopayMode::pair, entry.label, *failure, wholeMs(now() - t0));
  }
  lastPairConnect_ = connect;
  auto tunnel = runTunnel(*connect, entry.label, deadline, NopayMode::pair);
  co_return co_await std::move(tunnel);
}

async::Task<NopayPicker::AttemptOutcome> NopayPicker::switchExit(EntryCandidate entry,
                                                                 std::int64_t rank,
                                                                 std::int64_t newRank,
                                                                 Micros deadline) {
  (void)rank;
  progress(entry.label);
  const Micros t0 = now();
  NopaySwitchRequest request;
  request.requestId = ids_();
  request.kind = NopaySwitchKind::exit;
  request.reason = NopaySwitchReason::checkFailed;
  request.exitRank = newRank;
  request.keyId = input_.keyId;
  request.publicKey = input_.publicKey;
  std::optional<NopaySwitchResult> switched;
  std::optional<NopayError> failure;
  try {
    auto calling = api_.switchRoute(std::move(request), shorter(budgets_.switchTimeout, deadline));
    switched = co_await unlessCancelled(std::move(calling));
  } catch (const NopayError& e) {
    failure = e;
  }
  if (failure) {
    feed_.log(QStringLiteral("nopay_connect_result"),
              Json{{"ok", false},
                   {"ms", wholeMs(now() - t0)},
                   {"err_stage", "profile"},
                   {"err_code", s(wireWord(failure->code))}});
    const auto c = failure->code;
    if (c == NopayErrorCode::candidateUnavailable || c == NopayErrorCode::network ||
        c == NopayErrorCode::timeout || c == NopayErrorCode::switchLimit ||
        failure->isSwitchTooSoon())
      co_return AttemptOutcome{};
    fatal(QStringLiteral("error"), *failure);
  }
  feed_.log(QStringLiteral("nopay_route_switched"),
            Json{{"from", s(switched->changedFrom.value_or(entry.label))},
                 {"to", s(switched->changedTo.value_or(entry.label))},
                 {"reason", "check_failed"},
                 {"auto", true}});
  const QString confirmId = lastPairConnect_ ? lastPairConnect_->requestId : QString();
  if (switched->reconnectRequired) {
    co_await stopTunnel();
    auto tunnel =
        runTunnel(switched->connect, entry.label, deadline, NopayMode::pair, true, confirmId);
    co_return co_await std::move(tunnel);
  }
  // The running tunnel reaches the new exit already.
  auto checking =
      checks_.run(NopayCheckRunKind::afterSwitch, budgets_.checkTimeoutFor(NopayMode::pair));
  const NopayCheckRun checks = co_await unlessCancelled(std::move(checking));
  lastChecks_ = checks;
  if (!checks.passesPickFor(NopayMode::pair)) {
    AttemptOutcome out;
    out.checksFailed = true;
    out.failed = checks.failed();
    out.checks = checks;
    co_return out;
  }
  if (cancelled_) fatal(QStringLiteral("cancelled"));
  std::optional<NopayError> confirmFailure;
  try {
    NopayConfirmRequest request{confirmId, std::nullopt, checks.confirmChecks()};
    auto confirming = api_.confirm(std::move(request));
    const NopayConfirm confirm = co_await std::move(confirming);
    attempts_.push_back({entry.label, std::nullopt});
    AttemptOutcome out;
    out.won = true;
    out.confirm = confirm;
    out.connect = switched->connect;
    out.checks = checks;
    co_return out;
  } catch (const NopayError& e) {
    confirmFailure = e;
  }
  co_await stopTunnel();
  if (confirmFailure->code == NopayErrorCode::leaseLapsed) {
    AttemptOutcome out;
    out.retryLease = true;
    co_return out;
  }
  fatal(QStringLiteral("error"), *confirmFailure);
}

async::Task<std::optional<NopayPicker::AttemptOutcome>> NopayPicker::pairPhase(
    std::vector<NopayProbeReport> reports, std::shared_ptr<Prepared> prepared, bool wholeBudget) {
  const Micros phaseStart = now();
  const Micros excludedAtStart = excludedNow();
  auto pairLeft = [&] {
    if (wholeBudget) return totalLeft();
    const Micros spent = (now() - phaseStart) - (excludedNow() - excludedAtStart);
    return std::min(Micros(budgets_.pairBudget) - spent, totalLeft());
  };
  const std::vector<EntryCandidate> entries = entries_;
  std::vector<std::pair<std::size_t, std::int64_t>> pairs;
  if (wantedCountry_) {
    for (std::size_t i = 0; i < entries.size(); ++i)
      for (const ExitOption& x : entries[i].exits)
        if (x.country.toUpper() == *wantedCountry_) {
          pairs.emplace_back(i, x.rank);
          break;
        }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      bool first = true;
      for (const ExitOption& x : entries[i].exits)
        if (x.country.toUpper() == *wantedCountry_) {
          if (!first) pairs.emplace_back(i, x.rank);
          first = false;
        }
    }
  }
  if (pairs.empty())
    for (std::size_t i = 0; i < entries.size(); ++i) pairs.emplace_back(i, 1);
  std::set<QString> tried;
  auto keyOf = [](const EntryCandidate& e, std::int64_t rank) {
    return e.cid + u'#' + QString::number(rank);
  };
  std::optional<std::pair<std::size_t, std::int64_t>> previous;
  bool previousChecksFailed = false;
  for (const auto& pair : pairs) {
    if (cancelled_) fatal(QStringLiteral("cancelled"));
    const EntryCandidate& entry = entries[pair.first];
    const std::int64_t rank = pair.second;
    if (hardExcluded_.count(entry.label) || tried.count(keyOf(entry, rank))) continue;
    if (pairLeft() < kThreeSeconds && !attempts_.empty()) co_return std::nullopt;
    const std::optional<ExitOption> exit = entry.exitByRank(rank);
    if (previous) {
      const EntryCandidate& from = entries[previous->first];
      const std::optional<ExitOption> fromExit = from.exitByRank(previous->second);
      const QString reason = from.cid == entry.cid  ? QStringLiteral("exit_down")
                             : previousChecksFailed ? QStringLiteral("check_failed")
                                                    : QStringLiteral("entry_down");
      Json props{
          {"from", s(from.label)}, {"to", s(entry.label)}, {"reason", s(reason)}, {"auto", true}};
      if (fromExit) props["from_country"] = s(fromExit->country);
      if (exit) props["to_country"] = s(exit->country);
      if (wantedCountry_) props["wanted_country"] = s(*wantedCountry_);
      props["to_mode"] = "pair";
      feed_.log(QStringLiteral("nopay_route_switched"), props);
      progress(entry.label);
    }
    previous = pair;
    tried.insert(keyOf(entry, rank));
    bool leaseRetried = false, busyWaited = false, retried = false;
    AttemptOutcome out;
    while (true) {
      std::shared_ptr<Prepared> use;
      if (prepared && !prepared->used && prepared->entry.cid == entry.cid && rank == 1 && !retried)
        use = prepared;
      Micros deadline = pairLeft();
      if (attempts_.empty()) deadline = std::max<Micros>(deadline, seconds(15));
      auto attempt = pairOnExit(entry, rank, reports, deadline, use);
      out = co_await std::move(attempt);
      if (out.won) co_return out;
      retried = true;
      if (out.retryLease && !leaseRetried) {
        leaseRetried = true;
        if (pairLeft() >= kThreeSeconds) continue;
      }
      if (out.retryAfter && !busyWaited) {
        busyWaited = true;
        if (pairLeft() - *out.retryAfter >= kThreeSeconds) {
          auto sleeping = sleep_(duration_cast<milliseconds>(*out.retryAfter));
          co_await std::move(sleeping);
          continue;
        }
      }
      break;
    }
    previousChecksFailed = out.checksFailed;
    if (out.checksFailed) {
      std::optional<std::int64_t> next;
      if (wantedCountry_) {
        for (const ExitOption& x : entry.exits)
          if (x.country.toUpper() == *wantedCountry_ && !tried.count(keyOf(entry, x.rank))) {
            next = x.rank;
            break;
          }
      } else if (rank == 1 && entry.exitByRank(2)) {
        next = 2;
      }
      if (next && pairLeft() >= kThreeSeconds) {
        tried.insert(keyOf(entry, *next));
        auto switching = switchExit(entry, rank, *next, pairLeft());
        const AttemptOutcome switched = co_await std::move(switching);
        if (switched.won) co_return switched;
      }
      co_await stopTunnel();
    }
  }
  co_return std::nullopt;
}

NopayPickResult NopayPicker::finish(std::optional<AttemptOutcome> win,
                                    std::optional<NopayMode> mode,
                                    std::optional<NopayPickFailure> failure) {
  absorbLate();
  measure_.advance();
  absorbing_ = false;
  progress();
  NopayPickResult r;
  if (win) {
    r.decision = mode == NopayMode::pair ? NopayPickDecision::pair : NopayPickDecision::single;
    r.confirm = win->confirm;
    r.connect = win->connect;
    r.mode = mode;
    r.checks = win->checks;
    r.tunnelMs = win->tunnelMs;
  } else {
    r.failure = failure;
    r.checks = lastChecks_;
  }
  r.pairReason = pairReason_;
  r.prepared = prepared_;
  r.preparedUsed = preparedUsed_;
  r.singlesOk = singlesOk_;
  r.entriesOk = entriesOk_;
  r.used = used();
  r.attempts = attempts_;
  Json props{{"singles_ok", singlesOk_},
             {"entries_ok", entriesOk_},
             {"ms", wholeMs(r.used)},
             {"decision", s(memberName(r.decision))}};
  if (pairReason_) props["pair_reason"] = s(*pairReason_);
  props["prepared"] = prepared_;
  feed_.log(QStringLiteral("nopay_pick_finished"), props);
  return r;
}

async::Task<NopayPickResult> NopayPicker::run(NopayPickInput input) {
  input_ = std::move(input);
  // Every candidate costs sockets and time: a server's overlong lists are cut.
  const auto cut = [](auto& list) {
    if (list.size() > NopayProbeSpec::kMaxCandidates)
      list.erase(list.begin() + std::ptrdiff_t(NopayProbeSpec::kMaxCandidates), list.end());
  };
  cut(input_.start.singles);
  cut(input_.start.entries);
  budgets_ = NopayPickBudgets::fromJson(input_.start.pick);
  cancelled_ = false;
  cancelHooks_.clear();
  attemptNo_ = 0;
  excluded_ = Micros(0);
  if (pausedAt_) pausedAt_ = now();
  targets_.clear();
  answers_.clear();
  singles_.clear();
  entries_.clear();
  singlesOk_ = entriesOk_ = 0;
  absorbing_ = false;
  measure_.takeLate();
  attempts_.clear();
  lastChecks_.reset();
  lastPairConnect_.reset();
  finalPass_ = false;
  singlesTried_ = 0;
  singlesEndReason_.reset();
  singleSummaries_.clear();
  pairReason_.reset();
  hardExcluded_.clear();
  softExcluded_.clear();
  probePorts_.clear();
  wantedCountry_.reset();
  lastTry_.reset();
  quizAnswers_.reset();
  localDirect_.reset();
  prepared_ = preparedUsed_ = false;

  std::optional<NopayPickFailure> failed;
  try {
    auto steps = runSteps();
    NopayPickResult r = co_await std::move(steps);
    co_return r;
  } catch (const Fatal& f) {
    failed = f.failure;
  }
  co_await stopTunnel();
  co_return finish(std::nullopt, std::nullopt, failed);
}

async::Task<NopayPickResult> NopayPicker::runSteps() {
  const NopayStart& start = input_.start;
  progress();
  for (const Candidate& c : start.singles)
    targets_.push_back({c.cid, QStringLiteral("single"), c.label, c.host, int(c.port), c.region});
  if (start.pairAvailable)
    for (const EntryCandidate& e : start.entries)
      targets_.push_back({e.cid, QStringLiteral("entry"), e.label, e.host, int(e.port), e.region});
  NopayProbeSpec spec = budgets_.probe;
  if (!firstMeasureDone_ && spec.timeout < milliseconds(3000))
    spec = spec.copyWith(milliseconds(3000));
  firstMeasureDone_ = true;
  auto measuring = measure_.measure(targets_, spec);
  const std::vector<ProbeResult> measured = co_await std::move(measuring);
  for (const ProbeResult& r : measured) answers_.emplace(r.cid, r);
  for (const ProbeTarget& t : targets_) {
    const auto it = answers_.find(t.cid);
    if (it == answers_.end()) continue;
    if (it->second.ok && it->second.port != 22) probePorts_[t.cid] = it->second.port;
    logProbe(t, it->second);
  }
  auto byMs = [this](const auto& a, const auto& b) { return msOf(a.cid) < msOf(b.cid); };
  auto entryOrder = [this](bool preferRu) {
    return [this, preferRu](const EntryCandidate& a, const EntryCandidate& b) {
      const bool aRu = a.country.toUpper() == u"RU", bRu = b.country.toUpper() == u"RU";
      if (preferRu && aRu != bRu) return aRu;
      return msOf(a.cid) < msOf(b.cid);
    };
  };
  auto answerIs = [this](const QString& cid, const char* word) {
    const auto it = answers_.find(cid);
    return it != answers_.end() && !it->second.ok && it->second.errCode == QLatin1String(word);
  };
  auto okAnswer = [this](const QString& cid) {
    const auto it = answers_.find(cid);
    return it != answers_.end() && it->second.ok;
  };
  for (const Candidate& c : start.singles)
    if (okAnswer(c.cid)) singles_.push_back(c);
  std::stable_sort(singles_.begin(), singles_.end(), byMs);
  if (start.pairAvailable) {
    for (const EntryCandidate& e : start.entries)
      if (okAnswer(e.cid)) entries_.push_back(e);
    std::stable_sort(entries_.begin(), entries_.end(), entryOrder(singles_.empty()));
  }
  bool anyNoBanner = false;
  for (const auto& kv : answers_)
    if (!kv.second.ok && kv.second.errCode == u"tcp_no_banner") anyNoBanner = true;
  if (singles_.empty() && entries_.empty() && anyNoBanner) {
    if (start.pairAvailable && !start.entries.empty()) {
      for (const EntryCandidate& e : start.entries)
        if (answerIs(e.cid, "tcp_no_banner")) entries_.push_back(e);
      if (entries_.empty()) entries_ = start.entries;
      std::stable_sort(entries_.begin(), entries_.end(), entryOrder(true));
    } else {
      for (const Candidate& c : start.singles)
        if (answerIs(c.cid, "tcp_no_banner")) singles_.push_back(c);
      std::stable_sort(singles_.begin(), singles_.end(), byMs);
    }
  }
  singlesOk_ = std::int64_t(singles_.size());
  entriesOk_ = std::int64_t(entries_.size());
  absorbing_ = true;
  std::vector<NopayProbeReport> reports;
  for (const ProbeTarget& t : targets_) {
    if (reports.size() >= 8) break;
    const auto it = answers_.find(t.cid);
    if (it == answers_.end()) continue;
    const ProbeResult& r = it->second;
    reports.push_back({r.cid, r.ok, r.ms, r.tries, r.errCode});
  }
  if (cancelled_) co_return finish(std::nullopt, std::nullopt, NopayPickFailure{"cancelled", {}});
  if (singles_.empty() && entries_.empty())
    co_return finish(std::nullopt, std::nullopt, NopayPickFailure{"noCandidates", {}});

  std::optional<NopayPickPlan> plan;
  if (input_.plan) {
    absorbLate();
    const Micros asked = now();
    NopayPickMeasurement m{singles_, entries_, {}};
    for (const auto& kv : answers_) m.msByCid[kv.first] = kv.second.ms;
    auto planning = input_.plan(std::move(m));
    plan = co_await std::move(planning);
    excluded_ += now() - asked;
    if (!plan || cancelled_)
      co_return finish(std::nullopt, std::nullopt, NopayPickFailure{"cancelled", {}});
    absorbLate();
    quizAnswers_ = plan->quiz;
    localDirect_ = plan->localDirect;
    singles_ = plan->order(singles_);
    if (plan->exitCountry && !plan->exitCountry->trimmed().isEmpty())
      wantedCountry_ = plan->exitCountry->trimmed().toUpper();
  }
  absorbLate();
  const bool pairPossible = !entries_.empty();
  const bool pairFirst = pairPossible && (input_.flow == NopayFlow::c || start.apiOnlyViaDoor() ||
                                          (plan && plan->pair));
  if (pairPossible && !pairFirst)
    singles_ = singlesBeforePair(singles_, entries_.front(),
                                 [this](const QString& cid) { return msOf(cid); });
  const bool singlesFirst = !singles_.empty() && !pairFirst;
  std::optional<async::Task<std::shared_ptr<Prepared>>> preparing;
  if (singlesFirst && start.prepare && pairPossible &&
      (singles_.size() <= 3 || networkForStart(input_.network) == u"cellular")) {
    preparing.emplace(prepare(entries_.front(), reports));
    prepared_ = true;
  }
  if (singlesFirst) {
    auto phase = singlePhase(reports, pairPossible ? 3 : 0);
    const std::optional<AttemptOutcome> win = co_await std::move(phase);
    if (win) {
      if (preparing) {
        // Left to finish; only its arrival is logged.
        auto note = [](NopayFeed* feed, async::Task<std::shared_ptr<Prepared>> t) -> async::Task<> {
          const std::shared_ptr<Prepared> p = co_await std::move(t);
          if (p)
            feed->log(QStringLiteral("nopay_pair_prepared"),
                      Json{{"ok", true}, {"ms", p->ms}, {"used", false}});
        };
        async::detach(note(&feed_, std::move(*preparing)));
      }
      co_return finish(win, NopayMode::single, std::nullopt);
    }
    if (cancelled_) fatal(QStringLiteral("cancelled"));
  }
  if (pairPossible) {
    if (pairFirst)
      pairReason_ = start.apiOnlyViaDoor()
                        ? std::optional<QString>(QStringLiteral("api_only_via_door"))
                        : std::nullopt;
    else
      pairReason_ = !singles_.empty() ? singlesEndReason_ : QStringLiteral("no_single_reachable");
    if (pairReason_) {
      Json props{{"reason", s(*pairReason_)}, {"singles_tried", singlesTried_}};
      if (!singleSummaries_.empty()) {
        Json list = Json::array();
        for (std::size_t i = 0; i < singleSummaries_.size() && i < 8; ++i)
          list.push_back({{"candidate", s(singleSummaries_[i].first)},
                          {"err", s(singleSummaries_[i].second)}});
        props["singles"] = list;
      }
      feed_.log(QStringLiteral("nopay_pair_fallback"), props);
    }
    progress();
    absorbLate();
    std::shared_ptr<Prepared> ready;
    if (preparing) {
      auto waiting = std::move(*preparing);
      preparing.reset();
      ready = co_await unlessCancelled(std::move(waiting));
    }
    auto phase = pairPhase(reports, ready, singles_.empty());
    const std::optional<AttemptOutcome> win = co_await std::move(phase);
    if (ready) {
      preparedUsed_ = ready->used;
      feed_.log(QStringLiteral("nopay_pair_prepared"),
                Json{{"ok", true}, {"ms", ready->ms}, {"used", ready->used}});
    }
    if (win) co_return finish(win, NopayMode::pair, std::nullopt);
    if (cancelled_) fatal(QStringLiteral("cancelled"));
  }
  absorbLate();
  if (pairFirst && !singles_.empty()) {
    auto phase = singlePhase(reports, 0);
    const std::optional<AttemptOutcome> win = co_await std::move(phase);
    if (win) co_return finish(win, NopayMode::single, std::nullopt);
    if (cancelled_) fatal(QStringLiteral("cancelled"));
  }
  absorbLate();
  if (!singles_.empty() && totalLeft() >= kThreeSeconds) {
    finalPass_ = true;
    auto phase = singlePhase(reports, 0);
    const std::optional<AttemptOutcome> win = co_await std::move(phase);
    if (win) co_return finish(win, NopayMode::single, std::nullopt);
    if (cancelled_) fatal(QStringLiteral("cancelled"));
  }
  co_return finish(std::nullopt, std::nullopt,
                   NopayPickFailure{totalLeft() >= kThreeSeconds ? QStringLiteral("allFailed")
                                                                 : QStringLiteral("budget"),
                                    {}});
}

}  // namespace tolvan::nopay
