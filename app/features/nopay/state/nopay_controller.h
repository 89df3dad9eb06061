#pragma once

// One trial attempt from the user's start to the end of the test: the start
// sequence (base race, other-VPN check, start request, stored trial, doors,
// server pick), the running trial (status, countdown, housekeeping tick,
// expiry hold, deadlines), its stop, extension and end with the after-test
// network check, and the restore of a stored trial after a restart.
// Listeners hear every change of state or busy mark.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/checks/nopay_checks.h"
#include "app/features/nopay/checks/nopay_post_end_net.h"
#include "app/features/nopay/doors/nopay_doors.h"
#include "app/features/nopay/events/nopay_events.h"
#include "app/features/nopay/events/nopay_feed.h"
#include "app/features/nopay/identity/nopay_install_key.h"
#include "app/features/nopay/identity/nopay_trial_store.h"
#include "app/features/nopay/native/nopay_native.h"
#include "app/features/nopay/pick/nopay_picker.h"
#include "app/features/nopay/precheck/other_vpn_detector.h"
#include "app/features/nopay/state/nopay_machine.h"

namespace tolvan::nopay {

enum class NopayBusy { none, starting, picking, stopping };

enum class NopayStartOutcomeKind { connected, refused, otherVpn, pickFailed, unreachable, busy };

struct NopayStartOutcome {
  NopayStartOutcomeKind kind = NopayStartOutcomeKind::busy;
  std::optional<NopayError> error;
  std::optional<NopayPickResult> pick;
  std::optional<QString> otherVpnKind;
};

struct NopayStartParams {
  NopayOffer offer;
  Json priceShown = Json::object();
  QString attemptId;
  bool otherVpnAccepted = false;
  std::function<async::Task<NopayOffer>()> refreshOffer;
  std::function<async::Task<std::optional<NopayPickPlan>>(NopayPickMeasurement)> pickPlan;
};

// The start error word of "nopay_start_result".
QString nopayStartErrorWord(NopayErrorCode code);
// The stopped-by words of a tunnel the service or the system stopped.
bool nopaySelfStopBy(const QString& word);

class NopayController : public QObject {
  Q_OBJECT
 public:
  struct Parts {
    NopayObservedApi* api = nullptr;
    // The picker's run and cancel.
    std::function<async::Task<NopayPickResult>(NopayPickInput)> pick;
    std::function<void()> cancelPick;
    NopayEvents* events = nullptr;
    NopayFeed* feed = nullptr;
    NopayTrialStore* store = nullptr;
    NopayNative* native = nullptr;
    NopayClock* clock = nullptr;
    NopayKeyProvider* keys = nullptr;
    NopayInstallKey* installKey = nullptr;
    NopayMachineId::Reader machineId;  // none: no machine id
    bool machineIdGiven = false;
    NopayChecks* checks = nullptr;
    NopayPostEndNet* postEnd = nullptr;
    NopayDoorList* doors = nullptr;
    NopayDoorTxtResolver* txt = nullptr;
    OtherVpnDetector* detector = nullptr;
    NopayClientInfo info;
    NopayScheduler* scheduler = nullptr;  // the event loop's when none
    // The computer's own wall clock (not the server-aligned one).
    std::function<QDateTime()> wall;
    std::function<QString()> requestId;  // UUID v4 texts when none
  };

  static constexpr std::int64_t kStoredTrialMaxMs = 691'200'000;
  static constexpr int kStatusEveryTicks = 120;

  explicit NopayController(Parts parts);
  ~NopayController() override;

  const NopayState& state() const { return state_; }
  NopayBusy busy() const { return busy_; }
  std::optional<std::int64_t> remainingSeconds() const;
  bool bonusWindowOpen() const;
  bool keepCardOpen() const;
  const std::vector<std::int64_t>& warningThresholds() const { return thresholds_; }

  async::Task<NopayStartOutcome> startTrial(NopayStartParams params);
  void cancelPick();
  async::Task<> resumeSession(NopayConfirm confirm);
  async::Task<> restore();

  async::Task<> refreshStatus(std::function<void(const TrialStatus&)> onAccepted = {});
  // Maps a status the server answered onto the trial state.
  void apply(const TrialStatus& status);
  async::Task<> stopTrial(NopayStopReason reason);
  async::Task<std::optional<NopayExtend>> extend();
  async::Task<> endSeen();
  async::Task<> closeEnded();
  async::Task<> onResume();
  void dispose();

  // What the tests read.
  std::int64_t tickCounter() const { return ticks_; }
  bool postEndDone() const { return postEndDone_; }

 Q_SIGNALS:
  void changed();
  void warning(std::int64_t thresholdS);

 private:
  void notify();
  void publish(NopayState next);
  void setBusy(NopayBusy busy);
  async::Task<NopayStart> requestStart(const NopayStartParams& params, NopayVia via,
                                       const NopayDeviceIdentity& identity,
                                       const OtherVpnDetection& otherVpn);
  async::Task<> closeCancelledPick();
  static NopayPickResult cancelledPick();
  void onConnected(const NopayStart& start, const NopayPickResult& pick);
  void beginRunning(bool resumed);
  void fail(const NopayError& error);
  void onTick();
  void setNativeDeadline(std::int64_t ms);
  void onEnded(bool started);
  void schedulePostEnd(std::int64_t generation, std::optional<std::int64_t> trialId);
  void endAttemptWhenPossible();
  void stopAllTimers();
  void cancelPostEnd();
  async::Task<> reportNativeEnd(std::optional<std::int64_t> trialId);
  async::Task<> stopTunnelUntilInactive();
  void listenToTunnel();
  async::Task<> onSelfStopped(NopayTunnelEvent event);
  std::int64_t wallMs() const;
  QString newRequestId() const;
  void startTxtRefresh();

  Parts p_;
  RealNopayScheduler realScheduler_;
  NopayScheduler& scheduler_;
  NopayEndTraceLedger ledger_;
  NopayCountdown countdown_;
  NopayState state_;
  NopayBusy busy_ = NopayBusy::none;
  std::vector<std::int64_t> thresholds_{120, 60};
  bool cancelled_ = false;
  bool disposed_ = false;
  std::int64_t postEndGeneration_ = 0;
  bool postEndDone_ = false, endSeen_ = false;
  std::shared_ptr<NopayCancel> runningTimer_, recheckTimer_, postEndTimer_;
  int ticks_ = 0;
  NopayNative::Subscription tunnel_;
  // A tunnel whose stop failed at the end: stopped again on later ticks
  // until the bridge reports it inactive.
  bool tunnelStopOwed_ = false;
  bool tunnelStopRunning_ = false;
  std::shared_ptr<NopayCancel> stopRetryTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::nopay
