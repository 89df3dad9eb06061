#pragma once

// The engine that runs the trial behind the home screen. It owns no trial
// logic: the controller runs the trial, the feed holds what the API calls
// returned, the offer service loads the offer. The engine listens to them and
// turns what they hold into one home view, rebuilt once per change or tick.
// Its operations guard themselves, report failures as "nopay_error" and
// never throw to the caller.

#include <QTimer>
#include <memory>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/home/nopay_end_notices.h"
#include "app/features/nopay/native/nopay_tunnel_outcome.h"
#include "app/features/nopay/offer/nopay_offer_service.h"
#include "app/features/nopay/state/nopay_controller.h"

namespace tolvan::nopay {

class NopayLiveEngine : public NopayEngine {
  Q_OBJECT
 public:
  struct Parts {
    NopayObservedApi* api = nullptr;
    NopayController* controller = nullptr;
    NopayFeed* feed = nullptr;
    NopayOfferService* offers = nullptr;
    NopayTunnelStarter* starter = nullptr;
    NopayNative* native = nullptr;
    NopayChecks* checks = nullptr;
    NopayEvents* events = nullptr;
    NopayTrialStore* store = nullptr;
    NopayInstallKey* installKey = nullptr;
    NopayClock* clock = nullptr;
    // The controller's key provider: a single route's switch takes a rotated key.
    NopayKeyProvider* keys = nullptr;
    bool guestOffer = true;
    QString storeName;
    std::function<QString()> language;
    // The signed-in account's key, "" for a guest.
    std::function<QString()> account;
    // The device's own local clock.
    std::function<QDateTime()> localNow;
    // The notices' permission request; the local notifications' when none.
    NopayEndNotices::Permission permission;
    // The timers of flow B's pause beats and of the end notices; the event
    // loop's when none.
    NopayScheduler* scheduler = nullptr;
    // Shows an end notice; the local notifications when none.
    NopayEndNotices::Post noticePost;
    // Whether the computer is definitely offline (the connection check's
    // quick question). A failure that looks like no network says "no
    // internet" only once this confirms it; when none, at once.
    std::function<async::Task<bool>()> offline;
  };

  explicit NopayLiveEngine(Parts parts);
  ~NopayLiveEngine() override;

  NopayHomeView view() override;
  NopayEventSink& sink() override { return feedSink_; }
  async::Task<NopayStartResult> start(QString attemptId, bool otherVpnAccepted) override;
  async::Task<std::optional<NopayStartResult>> ensureOffer() override;
  async::Task<> refresh(bool signedIn) override;
  async::Task<bool> turnOn() override;
  async::Task<> turnOff() override;
  std::vector<NopayLocationOption> locationOptions() override;
  async::Task<std::optional<Carryover>> carryover() override;
  async::Task<std::optional<NopayCarryoverSnapshot>> carryoverSnapshot() override;
  async::Task<NopayKeepResult> keepSignedIn() override;
  async::Task<bool> noticesAnswered(bool answer) override;
  async::Task<std::optional<NopayTestCart>> testCart() override;

  async::Task<bool> offerAvailable();
  // The running pick's stop, as the picking page's confirmed stop asks it.
  void cancelPick() { p_.controller->cancelPick(); }
  async::Task<bool> switchTo(NopayLocationOption option) override;
  async::Task<bool> setLocalDirect(bool on) override;
  async::Task<bool> setIpv6(bool on) override;
  async::Task<bool> setPairEntry(bool pair) override;
  async::Task<> tunnelUpOn(NopayConnect connect);
  async::Task<> endSeen();
  void dropAttempt(const QString& attemptId);
  // Opens the outbox's attempt for a tap, unless a test or a start is under way.
  void beginAttempt(const QString& attemptId);
  // Forgets the failed stage, the permission-denied mark and the system-extension issue.
  void clearFailureMarks();
  // A guest's offer load got no answer (no network, or the service did not
  // answer): there is no offer and no refusal, only the failure.
  bool offerUnreached();
  // The offer's price disclosure as the start's events report it; none without one.
  std::optional<Json> disclosureProps();
  std::optional<NopaySysextIssue> sysextIssue() const { return sysext_; }
  async::Task<> ownVpnFound();
  async::Task<> handOverTunnel();
  async::Task<> paid();
  async::Task<> forgetTestCart();
  // The test cart held in memory for the current account, without loading one.
  std::optional<NopayTestCart> heldTestCart() { return cartForNow(); }
  // Back from a checkout: the trial's checks wait a moment before judging the tunnel.
  void holdChecksAfterResume() {
    if (p_.checks) p_.checks->holdAfterResume();
  }
  void setOwnVpns(int count);
  void noticeTapped(const QString& kind);
  async::Task<bool> shouldAskNotices() { return notices_.shouldAsk(); }

  bool endSuppressed() const { return suppression().has_value(); }
  bool secondSessionDue() const;
  std::optional<NopayEndInfo> spentEnd();
  std::optional<NopayPriceShown> priceShown();
  bool startable();

  // One-shot flags the home hooks read and clear.
  bool takeExistingCustomer() { return std::exchange(existingCustomer_, false); }
  bool takeResumedRunning() { return std::exchange(resumedRunning_, false); }
  const std::optional<std::pair<QString, QString>>& otherAccountHint() const {
    return otherAccountHint_;
  }
  NopayEndNotices& notices() { return notices_; }
  NopayUiEvents& ui() { return ui_; }
  // The live state of flows B and C, made on first use.
  NopayBcLive& bc();
  // The plan the next starts' picks wait for; none: the picker's own order.
  void setPlanHook(NopayPlanHook hook) { planHook_ = std::move(hook); }
  bool ticking() const { return ticker_ != nullptr; }

 Q_SIGNALS:
  // A countdown warning: the seconds left at its threshold.
  void warned(std::int64_t secondsLeft);

 private:
  struct Suppression {
    QString reason, source;
  };
  std::optional<Suppression> suppression() const;
  const NopayState& state() const { return p_.controller->state(); }
  // Plans the end notices of the running test, or withdraws them.
  void planNotices();
  bool live() const;
  bool busy() const { return p_.controller->busy() != NopayBusy::none; }
  bool running() const;
  void onChanged();
  void dropView() { view_.reset(); }
  // What a failure that looks like no network shows: offline once the
  // check confirmed it, the service's own failure while the network answers.
  NopayHomeStage offlineStage() const;
  void checkOffline();
  async::Task<> runOfflineCheck();
  NopayHomeView build();
  std::optional<NopayOfferState>* offerInUse();
  void takeOffer(NopayOfferState state);
  void offerRechecked(NopayOfferState state);
  std::optional<QDateTime> localEnd();
  void askWindowOnce();
  async::Task<> loadWindow();
  void noteExistingCustomer();
  async::Task<> afterRestore();
  void keepProfile(const NopayConnect& connect);
  async::Task<std::optional<std::pair<NopayEnvelope, NopayMode>>> profile();
  void tellDeadline();
  async::Task<NopayOffer> freshOffer(NopayOffer given);
  NopayStartResult refused(NopayError error) {
    return {NopayStartResultKind::refused, std::move(error), std::nullopt, false};
  }
  async::Task<NopaySwitchResult> sendSwitch(QString where, NopaySwitchRequest request);
  async::Task<bool> bringUp(NopayConnect connect);
  async::Task<> syncTunnel();
  // Asks the bridge whether the tunnel carries, after its state changed.
  async::Task<> followTunnel();
  void showSwitchWait(const QString& where);
  std::optional<std::int64_t> switchWaitS() const;
  void setSysextFrom(const std::optional<QString>& code);
  void rememberCart(const NopayHomeView& view);
  std::optional<NopayTestCart> cartForNow();
  async::Task<> loadKept();
  void trackIpv6();

  // The screens' events go through the feed, like every trial event.
  struct FeedSink : NopayEventSink {
    NopayFeed* feed = nullptr;
    void log(const QString& name, const Json& props) override { feed->log(name, props); }
  };

  Parts p_;
  FeedSink feedSink_;
  NopayEndNotices notices_;
  NopayUiEvents ui_;
  std::unique_ptr<NopayBcLive> bc_;
  NopayPlanHook planHook_;
  std::optional<NopayOfferState> offer_;
  std::optional<NopayHomeView> view_;
  std::int64_t viewScope_ = -1;
  bool signedIn_ = false, refreshedOnce_ = false, restoreStarted_ = false;
  bool handedOver_ = false;
  std::optional<NopayHomeStage> override_;
  std::optional<bool> offlineChecked_;
  bool offlineCheckRunning_ = false;
  bool permissionDenied_ = false;
  std::optional<NopaySysextIssue> sysext_;
  bool pairTried_ = false;
  std::int64_t singlesProbed_ = 0;
  bool tunnelOff_ = false, turningOn_ = false, turningOff_ = false;
  // The bridge's tunnel carries, or runs no tunnel; false while it redials.
  bool carrying_ = true;
  int tunnelAsks_ = 0;
  NopayNative::Subscription tunnelEvents_;
  std::optional<NopayPlace> switchingTo_;
  QString endSeenMark_;
  std::optional<QDateTime> lastExpiry_, localEnd_;
  std::optional<NopayIpv6State> ipv6_;
  std::optional<bool> ipv6Profile_;
  std::optional<std::int64_t> ipv6Trial_, ipv6Confirmed_;
  std::optional<QString> ipv6ConnectSeen_;
  std::optional<QDateTime> ipv6StatusSeen_;
  int ownVpns_ = 0;
  QString ownVpnsAccount_;
  std::optional<NopayTestCart> cart_;
  std::optional<QString> cartSignature_;
  std::shared_ptr<async::Completer<>> cartLoad_;
  std::optional<NopayEnvelope> envelope_;
  NopayMode mode_ = NopayMode::single;
  std::optional<std::int64_t> windowAsked_, offerReset_, suppressedLogged_, customerNoted_;
  bool existingCustomer_ = false, resumedRunning_ = false;
  std::optional<std::pair<QString, QString>> otherAccountHint_;
  std::optional<Micros> switchWaitUntil_;
  // The connect the running test was confirmed under.
  std::optional<QString> trialConnectId_;
  QString switchWaitReason_;
  std::unique_ptr<QTimer> ticker_;
  int priceListener_ = -1;
  std::shared_ptr<NopayStorePriceHandle> priceHandle_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The error code a refused start reports for the offer's reason.
NopayErrorCode nopayErrorForOfferReason(const NopayOffer& offer);
// The first entry, in order, one of whose exits is in `exitCountry`: its id and that exit's rank.
std::optional<std::pair<QString, std::int64_t>> nopayPairKeepingExit(
    const std::vector<EntryCandidate>& entries, const QString& exitCountry);

}  // namespace tolvan::nopay
