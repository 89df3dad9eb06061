#pragma once

// The one object the home screen and the trial screens reach the trial
// through. `Nopay::engine()` holds the current engine: the inert
// `NopayEngineOff` until the composition root has built the live one, and
// whenever that build failed. Every operation completes without throwing.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/events/nopay_events.h"
#include "app/features/nopay/events/nopay_feed.h"
#include "app/features/nopay/flow_bc/nopay_bc_live.h"
#include "app/features/nopay/home/nopay_home_stage.h"
#include "app/features/nopay/home/nopay_test_cart.h"
#include "app/features/nopay/models/nopay_errors.h"
#include "app/features/nopay/models/nopay_routes.h"
#include "app/features/nopay/price/nopay_price.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "app/services/my_api.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::nopay {


// `reconnecting`: the running test's tunnel is up but carries nothing while
// it redials its node by itself.
enum class NopayTunnelLook { idle, connecting, connected, disconnecting, reconnecting };
QString memberName(NopayTunnelLook look);

enum class NopaySysextIssue { approval, location };

// The end of a spent test as the end screens show it.
struct NopayEndInfo {
  QString reason;  // "expired", "stopped", "traffic_cap" or "revoked"
  bool endedUnseen = false;
  std::optional<QDateTime> endedAt;
  std::optional<std::int64_t> usedS;
  bool operator==(const NopayEndInfo&) const = default;
};

struct NopayChip {
  NopayCheckCategory category = NopayCheckCategory::foreign;
  NopayChipState state = NopayChipState::pending;
  bool operator==(const NopayChip&) const = default;
};
// foreign, video, social, messenger, and localDirect only with direct routing on.
std::vector<NopayCheckCategory> nopayChipOrder(bool directRouting);

struct NopayPairSwitchView {
  QString entryCountry, entryCountryName;
  bool home = false;
};

// What the home page shows of the trial, rebuilt on every change.
struct NopayHomeView {
  bool permissionHint = false;
  std::optional<QString> sysext;
  bool entryAtHome = false;
  std::optional<NopayPairSwitchView> pairSwitch;
  NopayFlow flow = NopayFlow::a;
  // The live state of flows B and C; none in flow A.
  std::optional<NopayBcView> bc;
  NopayHomeStage stage = NopayHomeStage::hidden;
  bool signedIn = false;
  NopayTunnelLook tunnelLook = NopayTunnelLook::idle;
  std::optional<std::int64_t> secondsLeft;
  std::optional<QDateTime> localEnd;
  NopayPlace exitPlace;
  std::optional<NopayPlace> entryPlace;
  bool directRouting = false;
  std::optional<NopayIpv6State> ipv6;
  bool ipv6Pending = false;
  QString directCountryName, directCountryCode;
  std::vector<NopayChip> chips;
  NopayPickView pick;
  std::optional<NopayPlace> switchingTo;
  bool pairTried = false;
  std::int64_t singlesProbed = 0;
  std::optional<std::int64_t> usedS;
  bool bonusAvailable = false, bonusGranted = false;
  std::int64_t switchesLeft = 2;
  bool switchesUnlimited = false;
  std::optional<std::int64_t> switchWaitS;
  std::shared_ptr<const NopayPriceStrings> prices;
  std::int64_t minutes = 10;
  bool alwaysFalse = false;
  std::optional<NopayEndInfo> end;
  bool priceLoading = false;

  // An entry that names neither a country nor a city is no pair.
  bool isPair() const {
    return entryPlace && (!entryPlace->countryName.isEmpty() || !entryPlace->cityName.isEmpty());
  }
  std::optional<NopayChip> firstFailed() const;
  // Chips that passed or are applied.
  int chipsOk() const;
  // Chips no longer pending.
  int chipsDone() const;
  // The inert engine's view.
  static NopayHomeView hidden();
};

// " · " between the non-empty country name and city name.
QString nopayPlaceLabel(const NopayPlace& place);

enum class NopayStartResultKind {
  connected,
  otherVpn,
  refused,
  busy,
  unreachable,
  pickFailed,
  permissionDenied,
  sysextApproval,
  sysextLocation,
  cancelled
};
QString memberName(NopayStartResultKind kind);

struct NopayStartResult {
  NopayStartResultKind kind = NopayStartResultKind::busy;
  std::optional<NopayError> error;
  std::optional<QString> details;  // the other VPN's kind
  bool pair = false;
  static NopayStartResult of(NopayStartResultKind kind) { return {kind, std::nullopt, {}, false}; }
};

enum class NopayKeepResult { ok, hasService, otherAccount, failed };

struct NopayLocationOption {
  QString id, countryCode, countryName, cityName;
  bool firstChoice = false, ruOpen = false, current = false;
  std::optional<std::int64_t> exitRank;
  QString label, region;
  std::optional<QString> probeUrl;
};

struct NopayCarryoverSnapshot {
  std::optional<Carryover> carryover;
  std::optional<services::NopayCarryoverSession> session;
};

class NopayEngine : public QObject {
  Q_OBJECT
 public:
  ~NopayEngine() override = default;

  virtual NopayHomeView view() = 0;
  virtual NopayEventSink& sink() = 0;
  virtual async::Task<NopayStartResult> start(QString attemptId, bool otherVpnAccepted) = 0;
  virtual async::Task<std::optional<NopayStartResult>> ensureOffer();
  virtual async::Task<> refresh(bool signedIn) = 0;
  virtual async::Task<bool> turnOn() = 0;
  virtual async::Task<> turnOff() = 0;
  virtual std::vector<NopayLocationOption> locationOptions() = 0;
  virtual async::Task<std::optional<Carryover>> carryover();
  virtual async::Task<std::optional<NopayCarryoverSnapshot>> carryoverSnapshot();
  virtual async::Task<NopayKeepResult> keepSignedIn();
  virtual async::Task<bool> noticesAnswered(bool answer);
  virtual async::Task<std::optional<NopayTestCart>> testCart();
  // The running test's route switches; the engines that run no test refuse them.
  virtual async::Task<bool> switchTo(NopayLocationOption option);
  virtual async::Task<bool> setLocalDirect(bool on);
  virtual async::Task<bool> setIpv6(bool on);
  virtual async::Task<bool> setPairEntry(bool pair);

 Q_SIGNALS:
  void changed();
};

// A sink that keeps nothing.
class NopayDroppingSink : public NopayEventSink {
 public:
  void log(const QString&, const Json&) override {}
};

class NopayEngineOff : public NopayEngine {
  Q_OBJECT
 public:
  NopayEngineOff() : ui_(sink_) {}
  NopayHomeView view() override { return NopayHomeView::hidden(); }
  NopayEventSink& sink() override { return sink_; }
  async::Task<NopayStartResult> start(QString, bool) override;
  async::Task<> refresh(bool) override { co_return; }
  async::Task<bool> turnOn() override { co_return false; }
  async::Task<> turnOff() override { co_return; }
  std::vector<NopayLocationOption> locationOptions() override { return {}; }
  NopayUiEvents& ui() { return ui_; }

 private:
  NopayDroppingSink sink_;
  NopayUiEvents ui_;
};

// The current engine. Assigning another one raises the change counter.
class Nopay {
 public:
  static NopayEngine& engine();
  static void setEngine(NopayEngine* engine);
  static ValueNotifier<int>& changes();
  // Tests: back to a fresh inert engine.
  static void resetForTesting();
};

}  // namespace tolvan::nopay
