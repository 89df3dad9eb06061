#pragma once

// What flows B and C keep beside the live trial engine: their part of the
// home view, the custom-check count of a flow C test, the resumption of an
// ended flow C test for its second segment, and flow B's pause while the
// user is in checkout or sign-in.

#include <QDateTime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/flow_b/nopay_b_pauser.h"
#include "app/features/nopay/flow_b/quiz_countries.h"
#include "app/features/nopay/flow_b/quiz_logic.h"
#include "app/features/nopay/models/nopay_words.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayController;
class NopayObservedApi;
class NopayFeed;
class NopayTunnelStarter;
class NopayNative;
class NopayChecks;
class NopayKeyProvider;
class NopayUiEvents;
struct NopayCheckResult;
struct NopayStartResult;

using NopayPlanHook =
    std::function<async::Task<std::optional<NopayPickPlan>>(NopayPickMeasurement)>;

// What the quiz learns of a start and of the picker's measurement.
NopayQuizStarted nopayQuizStarted(const NopayStart& start, const QString& network);
NopayQuizMeasure nopayQuizMeasure(const NopayPickMeasurement& picked,
                                  const std::optional<NopayStart>& start);

struct NopayBcView {
  NopayFlow flow = NopayFlow::b;
  bool pairOffered = false;
  std::optional<NopayQuizAnswers> answers;
  bool paused = false;
  std::optional<NopayPauseCause> pauseCause;
  std::optional<QDateTime> pausedUntil;
  bool pickTurnedPair = false;
  int ladderStage = 0;
  std::optional<std::int64_t> segmentSeconds;
  std::int64_t minutes = 5;
  std::int64_t bonusMinutes = 25;
  std::optional<std::int64_t> mbps;
  std::map<NopayCheckCategory, std::int64_t> checkMs;
  bool stage2Offer = false;
};

class NopayBcLive {
 public:
  static constexpr int kCustomChecks = 5;

  struct Parts {
    NopayController* controller = nullptr;
    NopayObservedApi* api = nullptr;
    NopayFeed* feed = nullptr;
    NopayTunnelStarter* starter = nullptr;
    NopayNative* native = nullptr;
    NopayChecks* checks = nullptr;
    NopayKeyProvider* keys = nullptr;
    NopayUiEvents* ui = nullptr;
    NopayScheduler* scheduler = nullptr;
    // Times flow C's speed measurement; none: no measurement.
    const NopayClock* clock = nullptr;
    // The engine's: whether its end is suppressed, the pair shown with its
    // prices, and the tunnel being up on a connect.
    std::function<bool()> endSuppressed;
    std::function<std::optional<bool>()> pairShown;
    std::function<async::Task<>(NopayConnect)> tunnelUpOn;
    // The app is in the foreground; true while that is unknown.
    std::function<bool()> foreground;
    // The engine's start, and the hook its picker asks for a plan.
    std::function<async::Task<NopayStartResult>(QString attemptId, bool otherVpnAccepted)> start;
    std::function<void(NopayPlanHook)> setPlanHook;
  };

  explicit NopayBcLive(Parts parts);
  ~NopayBcLive();

  NopayBcView view(NopayFlow flow, std::optional<std::int64_t> minutes) const;
  // A flow B start whose pick waits for the quiz's plan; the session ends with it.
  async::Task<NopayStartResult> startWithQuiz(std::shared_ptr<NopayQuizSession> session,
                                              QString attemptId, bool otherVpnAccepted);
  // The service's countries for the quiz's country sheet, in `language`;
  // empty on any failure.
  static async::Task<std::vector<NopayQuizCountry>> countries(QString language);
  int customChecksLeft() const;
  // "address" for an address that cannot be read, "limit" after five in a trial.
  async::Task<NopayCheckResult> checkSite(QString text);
  // True when the test runs again; callers that come meanwhile share the run.
  async::Task<bool> resumeStage2();
  // Finished stage-two runs, and the last one's answer: a caller that began
  // before a run it did not ask for takes that answer rather than asking again.
  int stage2Runs() const { return stage2Runs_; }
  bool lastStage2() const { return lastStage2_; }
  async::Task<> pause(NopayPauseCause cause);
  async::Task<> resume();
  void dispose();

  std::optional<NopayQuizAnswers> answers;

 private:
  async::Task<std::optional<NopayPickPlan>> planOf(
      std::shared_ptr<NopayQuizSession> session,
      std::shared_ptr<NopayQuizSession::Planned> planned);
  async::Task<bool> runStage2();
  async::Task<bool> connectStage2();
  NopayBPauser& pauser();
  NopayScheduler& scheduler();
  // Flow C's one speed measurement per trial, a second after its connect.
  void onController();
  async::Task<> measureSpeed();
  std::optional<NopayFlow> flow() const;

  Parts p_;
  std::unique_ptr<NopayScheduler> ownScheduler_;
  std::unique_ptr<NopayBPauser> pauser_;
  std::optional<std::int64_t> mbps_;
  std::optional<std::int64_t> speedTrial_;
  std::shared_ptr<NopayCancel> speedTimer_;
  QMetaObject::Connection controllerChanges_;
  std::optional<std::int64_t> checksTrial_;
  int checksUsed_ = 0;
  std::int64_t connectNo_ = 200;
  bool stage2Running_ = false;
  int stage2Runs_ = 0;
  bool lastStage2_ = false;
  std::vector<std::shared_ptr<async::Completer<bool>>> stage2Waiters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::nopay
