#pragma once

// Finds, within the server's time budget, one trial server that works from
// this network: measures the candidates with banner probes, orders them,
// then tries them one by one (connect, tunnel, checks, confirm), singles and
// the entry-exit pair each within their share of the budget. Time spent in
// the background, in the quiz or at a permission prompt does not count.
// All budget time is monotonic: the server-aligned clock moves whenever an
// answer re-anchors it.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/checks/nopay_check_run.h"
#include "app/features/nopay/native/nopay_tunnel_outcome.h"
#include "app/features/nopay/pick/nopay_pick_plan.h"
#include "app/features/nopay/pick/nopay_probe_measure.h"

namespace tolvan::nopay {

enum class NopayPickDecision { none, single, pair };
QString memberName(NopayPickDecision decision);

struct NopayPickProgress {
  std::optional<QString> label;
};

struct NopayPickInput {
  NopayStart start;
  QString keyId, publicKey;
  // The monotonic reading from which the budget counts.
  Micros startedAt{0};
  std::optional<QString> network;
  NopayFlow flow = NopayFlow::a;
  std::function<async::Task<std::optional<NopayPickPlan>>(NopayPickMeasurement)> plan;
  std::function<void(const NopayPickProgress&)> onProgress;
};

struct NopayAttemptRecord {
  QString candidate;
  std::optional<QString> err;
};

struct NopayPickResult {
  NopayPickDecision decision = NopayPickDecision::none;
  std::optional<NopayConfirm> confirm;
  std::optional<NopayConnect> connect;
  std::optional<NopayMode> mode;
  std::optional<NopayPickFailure> failure;
  std::optional<QString> pairReason;
  bool prepared = false, preparedUsed = false;
  std::int64_t singlesOk = 0, entriesOk = 0;
  Micros used{0};
  std::vector<NopayAttemptRecord> attempts;
  std::optional<NopayCheckRun> checks;
  std::optional<std::int64_t> tunnelMs;
};

class NopayPicker {
 public:
  using IdMaker = std::function<QString()>;
  using Sleep = std::function<async::Task<>(std::chrono::milliseconds)>;

  NopayPicker(NopayObservedApi& api, NopayCheckRunner& checks, const NopayClock& clock,
              NopayFeed& feed, SshBannerProbeRunner& probes, NopayTunnelStarter& starter,
              IdMaker ids = {}, Sleep sleep = {});

  async::Task<NopayPickResult> run(NopayPickInput input);
  void cancel();
  void pauseBudget();
  void resumeBudget();

  static QString connectErrStage(const NopayError& error);

  // What the lifecycle and the tests read.
  Micros excludedNow() const;
  Micros used() const;
  bool paused() const { return pausedAt_.has_value(); }

  struct Fatal {
    NopayPickFailure failure;
  };
  struct AttemptOutcome;
  struct Prepared;

 private:
  using ms = std::chrono::milliseconds;

  Micros now() const { return clock_.monotonic(); }
  Micros totalLeft() const;
  void progress(std::optional<QString> label = std::nullopt);
  template <typename T>
  async::Task<T> unlessCancelled(async::Task<T> task);
  [[noreturn]] void fatal(const QString& kind, std::optional<NopayError> error = std::nullopt);
  void absorbLate();
  async::Task<> stopTunnel();
  void logProbe(const ProbeTarget& target, const ProbeResult& result);
  std::int64_t msOf(const QString& cid) const;

  async::Task<NopayPickResult> runSteps();
  async::Task<std::optional<AttemptOutcome>> singlePhase(std::vector<NopayProbeReport> reports,
                                                         int minTries);
  async::Task<AttemptOutcome> attemptSingle(Candidate candidate, Micros deadline,
                                            std::vector<NopayProbeReport> reports);
  async::Task<std::optional<AttemptOutcome>> pairPhase(std::vector<NopayProbeReport> reports,
                                                       std::shared_ptr<Prepared> prepared,
                                                       bool wholeBudget);
  async::Task<AttemptOutcome> pairOnExit(EntryCandidate entry, std::int64_t rank,
                                         std::vector<NopayProbeReport> reports, Micros deadline,
                                         std::shared_ptr<Prepared> prepared);
  async::Task<AttemptOutcome> switchExit(EntryCandidate entry, std::int64_t rank,
                                         std::int64_t newRank, Micros deadline);
  async::Task<std::shared_ptr<Prepared>> prepare(EntryCandidate entry,
                                                 std::vector<NopayProbeReport> reports);
  async::Task<AttemptOutcome> runTunnel(NopayConnect connect, QString label, Micros deadline,
                                        NopayMode mode, bool afterSwitch = false,
                                        std::optional<QString> confirmId = std::nullopt);
  AttemptOutcome connectFailed(NopayMode mode, const QString& label, const NopayError& error,
                               std::int64_t elapsedMs);
  NopayConnectRequest connectRequest(NopayMode mode, std::int64_t n,
                                     const std::vector<NopayProbeReport>& reports,
                                     QString requestId, std::optional<QString> cid,
                                     std::optional<QString> entryCid,
                                     std::optional<std::int64_t> exitRank, bool prepare = false);
  std::optional<QString> orvixPortFor(const QString& cid) const;
  void beforeTry(const QString& label, const QString& country, NopayMode mode);
  ms singleConnectTimeout() const;
  NopayPickResult finish(std::optional<AttemptOutcome> win, std::optional<NopayMode> mode,
                         std::optional<NopayPickFailure> failure);

  NopayObservedApi& api_;
  NopayCheckRunner& checks_;
  const NopayClock& clock_;
  NopayFeed& feed_;
  NopayProbeMeasure measure_;
  NopayTunnelStarter& starter_;
  IdMaker ids_;
  Sleep sleep_;

  // The run.
  NopayPickInput input_;
  NopayPickBudgets budgets_;
  bool firstMeasureDone_ = false;
  bool cancelled_ = false;
  std::vector<std::function<void()>> cancelHooks_;
  std::int64_t attemptNo_ = 0;
  Micros excluded_{0};
  std::optional<Micros> pausedAt_;
  std::vector<ProbeTarget> targets_;
  std::map<QString, ProbeResult> answers_;
  std::vector<Candidate> singles_;
  std::vector<EntryCandidate> entries_;
  std::int64_t singlesOk_ = 0, entriesOk_ = 0;
  bool absorbing_ = false;
  std::vector<NopayAttemptRecord> attempts_;
  std::optional<NopayCheckRun> lastChecks_;
  std::optional<NopayConnect> lastPairConnect_;
  bool finalPass_ = false;
  std::int64_t singlesTried_ = 0;
  std::optional<QString> singlesEndReason_;
  std::vector<std::pair<QString, QString>> singleSummaries_;
  std::optional<QString> pairReason_;
  std::set<QString> hardExcluded_, softExcluded_;
  std::map<QString, int> probePorts_;
  std::optional<QString> wantedCountry_;
  struct LastTry {
    QString country, label;
    NopayMode mode;
  };
  std::optional<LastTry> lastTry_;
  std::optional<Json> quizAnswers_;
  std::optional<bool> localDirect_;
  bool prepared_ = false, preparedUsed_ = false;
};

}  // namespace tolvan::nopay
