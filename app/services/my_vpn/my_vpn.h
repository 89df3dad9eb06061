#pragma once

// MyVPN: the app's connection manager. One per process, static members only.
//
// Every connect, stop and restart takes a new value of `intentRevision`;
// each asynchronous step captures that value, the account revision and an
// account scope at its start and repeats the test after every wait. A step
// that is no longer current touches no shared state and answers superseded
// or false, so a newer intent never waits for an older one. Only the
// preference mutations and the engine starts queue behind each other.

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/active_services.h"
#include "app/models/app_route_preset.h"
#include "app/models/relay_routing_rule.h"
#include "app/services/account_request_scope.h"
#include "app/services/corporate_policy_watch.h"
#include "app/services/data_or_failure.h"
#include "app/services/kill_switch_settings.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::orvix {
class OrvixPolicyRecoveryCapture;
class OrvixPolicyRecoveryRestartAdmission;
}  // namespace tolvan::orvix

namespace tolvan::app {

using DriverPtr = std::shared_ptr<vpn::VPNProtocol>;
using Test = std::function<bool()>;
// A physical stop of a core operation; compared by identity.
using PhysicalStop = std::shared_ptr<const std::function<async::Task<bool>()>>;
using services::ScopePtr;

class VPNConfigurationApplyAttempt;
using ApplyPtr = std::shared_ptr<VPNConfigurationApplyAttempt>;

// Time as the connection manager sees it; tests drive it by hand.
struct VpnClock {
  std::function<std::chrono::milliseconds()> now;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  static VpnClock system();
};

using services::HoldPlan;

// The service's reconnect hold as the connection manager uses it.
struct ReconnectHoldPort {
  // The token of the armed hold, or none when the service did not arm it.
  std::function<async::Task<std::optional<int>>(HoldPlan plan)> arm;
  std::function<async::Task<bool>(int token, HoldPlan plan)> rearm;
  std::function<async::Task<>(int token)> release;
  std::function<void(int token)> orphan;
  std::function<int()> openAppGate;
  std::function<void(int gate)> closeAppGate;
  // Runs requests of the action inside the hold of `token` (none: as they are).
  std::function<async::Task<bool>(std::function<async::Task<bool>()> action,
                                  std::optional<int> token)>
      bypass;
  std::function<std::optional<int>()> currentToken;
  std::function<bool()> orphaned;
  // The endpoint hosts a configuration names, and their addresses (3 s per
  // name) with whether some name did not resolve.
  std::function<std::vector<std::string>(const std::string& configuration)> endpointHosts;
  std::function<async::Task<std::pair<std::vector<std::string>, bool>>(std::vector<std::string>)>
      resolveNodes;
};

// The company a connect event names.
struct CorporateConnectionBinding {
  std::string serviceId;
  std::string organisationId;
  std::string nodeDeviceId;
  QString owner;
};

// One engine try as the analytics event of the connect hears it.
struct ConnectAttemptEvent {
  ScopePtr scope;
  std::string attemptId;
  QString analyticsOwner;
  std::optional<CorporateConnectionBinding> binding;
  std::optional<std::string> detail;
  Test isCurrent;
  Test ownsAttempt;
  int port = 0;
  std::string protocol;
  std::string reason;
  std::string serviceId;
  std::optional<nlohmann::json> splitSummary;
  nlohmann::json extras = nlohmann::json::object();
  std::chrono::milliseconds started{0};
  bool success = false;
};

enum class VpnBridgeOutcome { started, timedOut, errored };

// One engine try as the diagnostics journal records it.
struct AttemptJournalEntry {
  ScopePtr scope;
  std::string attemptId;
  VpnBridgeOutcome outcome = VpnBridgeOutcome::errored;
  QString analyticsOwner;
  int port = 0;
  std::optional<std::string> detail;
  Test isCurrent;
  std::string protocol;
  std::string serviceId;
  Test stillConnected;  // only on success
};

// What the connection manager calls of its neighbours that later work
// completes (the attempt report, the desired state, the connection history,
// the analytics events, the free tier, the company API, the server
// configuration API, the reconnect hold). An empty slot does nothing and
// answers as described beside it.
struct MyVPNNeighbours {
  // The attempt report of one engine try.
  std::function<void(ScopePtr scope, QString analyticsOwner, int port, DriverPtr driver,
                     Test isCurrent, Test ownsAttempt, vpn::VPNProtocolType protocol,
                     vpn::ConnectResult result, std::string serviceId,
                     std::chrono::milliseconds started)>
      reportConnectAttempt;
  // The service with its configurations from the API; empty: "Configuration unavailable".
  std::function<async::Task<services::DataOrFailure<models::ActiveService>>(
      models::ActiveService service, std::string protocol, ScopePtr scope, Test isCurrent)>
      getServiceConfiguration;
  std::function<void(std::string serviceId, vpn::VPNProtocolType protocol, Test isCurrent)>
      desiredRemember;
  std::function<void(std::string reason)> desiredForget;
  // The account's service list from the API; empty: a failure.
  std::function<async::Task<services::DataOrFailure<std::vector<models::ActiveService>>>(
      ScopePtr scope, Test isCurrent)>
      getActiveServices;
  // Deletes a service's cached core profile.
  std::function<async::Task<>(std::string serviceId, Test isCurrent)> invalidateOrvixProfile;
  std::function<void(std::string serviceId)> historyRecordConnected;
  std::function<void(bool fresh)> pushPermissionOnConnected;
  std::function<void(std::string serviceId)> autofixRecordDisconnected;
  std::function<void(std::string protocol, std::string serviceId, DisconnectSource source,
                     bool split)>
      disconnectedEvent;
  std::function<void(Test stillActive, bool connected)> storeReviewAfterConnect;
  // The server family and node watches hear of a connected service.
  std::function<void(const models::ActiveService& service, bool notifyNodeWatch)> serviceConnected;
  // The reconnect hold: whether one is current, and the release of every hold.
  std::function<bool()> reconnectHoldCurrent;
  std::function<void()> releaseAllHolds;
  ReconnectHoldPort hold;
  // The route verdict of a fresh tunnel ("unknown", "noVpnNetwork",
  // "noDefaultRoute", "bypassed", ...); empty: "unknown" at once.
  std::function<async::Task<std::string>(bool enforcesEngine, Test isCurrent)> untilRouted;
  // The core's enrolment of the identity that replaces a service's device key (4 s at most).
  std::function<async::Task<bool>(std::string serviceId)> orvixPreEnrollReplacing;
  // The core's enrolment of a service's device key ahead of a connect.
  std::function<async::Task<bool>(std::string serviceId)> orvixPreEnroll;
  // The free tier's renewal: the service to use, or the error's reason.
  std::function<async::Task<std::variant<models::ActiveService, std::string>>(Test isCurrent)>
      freeAllocate;
  // The core's port choice: whether a service's core listens only on port 22,
  // the reset of its port override and cached profile after a start time-out,
  // and the port a core attempt used.
  std::function<bool(const std::string& serviceId)> isOrvixOnlyPort22;
  std::function<void(const std::string& serviceId, Test isCurrent)> resetOrvixPortChoice;
  std::function<int(const std::string& configuration, const std::string& serviceId)>
      orvixAttemptPort;
  // The company API: GET of a path, answering its JSON map; empty: throws
  // "Corporate API is not available on this server".
  std::function<async::Task<nlohmann::json>(std::string path)> businessGet;
  // The recorders of an engine try: the autofix memory, the connect event,
  // the automatic speed test and the diagnostics journal; empty: not recorded.
  std::function<void(std::string protocol, vpn::ConnectResult result, std::string serviceId)>
      autofixRecordConnect;
  std::function<void(ConnectAttemptEvent event)> connectAttemptEvent;
  std::function<void(std::string serviceId, std::string protocol)> speedTestOnConnected;
  std::function<void(AttemptJournalEntry entry)> reportAttemptJournal;
  // The analytics event of a failed split connect: its detail, reason and rule count.
  std::function<void(std::optional<std::string> detail, std::string reason, int rules)>
      splitConnectFailed;
  // The core's switch of a service's session to its new node; empty: false.
  std::function<async::Task<bool>(std::string serviceId)> switchNodeInPlace;
  // The server watches: made once, then fed each service list (active id, list)
  // and the active id.
  std::function<void()> installServerWatches;
  std::function<void(const std::string& activeServiceId,
                     const std::vector<models::ActiveService>& services)>
      observeServerFamily;
  std::function<void(const std::string& activeServiceId)> observeServerNode;
  // The account's cached services; none when nothing was cached yet.
  std::function<std::optional<std::vector<models::ActiveService>>()> cachedServices;
  // A new attempt id; empty: a random version-4 UUID.
  std::function<std::string()> newAttemptId;
  // The company activity notice; empty: accepted.
  std::function<async::Task<bool>(const models::ActiveService& service,
                                  const nlohmann::json& policy, int accountRevision)>
      activityNoticeEnsure;
};

struct PhysicalReceipt {
  ScopePtr account;
  int intent = 0;
  PhysicalStop stop;
};
struct QueuedPhysicalStop {
  DriverPtr driver;
  PhysicalStop stop;
};
struct UnconfirmedStop {
  ScopePtr account;
  DriverPtr driver;
};
struct QueuedNativeCleanupWitness {
  DriverPtr driver;
  ScopePtr account;
  bool ownedStopConfirmed = false;
};

// What the company policy watch was last started for.
struct CorporatePolicyTarget {
  int accountRevision = 0;
  models::ActiveService service;
  int policyVersion = 0;
};

// What a changed core start setting did to the running session.
enum class OrvixSettingApply { noTunnel, reconnected, nextConnect };

// The named arguments of reconnectIfActive.
struct ReconnectOptions {
  std::function<async::Task<services::DataOrFailure<std::vector<models::ActiveService>>>()>
      getActiveServices = nullptr;
  std::function<std::optional<vpn::VPNProtocolType>(const models::ActiveService&)> resolveProtocol =
      nullptr;
  std::function<async::Task<services::DataOrFailure<models::ActiveService>>(models::ActiveService,
                                                                            vpn::VPNProtocolType)>
      loadConfiguration = nullptr;
  bool wasActiveBeforeSave = false;
  std::optional<int> expectedIntentRevision = std::nullopt;
  std::function<void()> onSuperseded = nullptr;
  std::optional<std::string> replacementServiceId = std::nullopt;
  bool forceReconnect = false;
  bool preserveLiveOrvix = false;
  bool userInitiated = false;
  int maxAttempts = 3;
  std::chrono::milliseconds retryDelay{2'000};
  ApplyPtr configurationApply = nullptr;
};

// What a reconnect hears of a core restart of the session it captured.
struct PolicyIntentContinuation {
  // The restart moved the intent from `from` to `to`.
  std::function<void(int from, int to)> adopt;
  std::function<void()> complete;
  // The restarted core operation's physical stop.
  std::function<void(PhysicalStop stop)> issued;
};

// The owner's restart callback a core driver calls for an in-place restart:
// given the admission and the driver's start, whether the restart ran and the
// session is still the owner's.
using OwnerRestart = std::function<async::Task<bool>(
    std::shared_ptr<orvix::OrvixPolicyRecoveryRestartAdmission> admission,
    std::function<async::Task<bool>()> recovery)>;

// The optional parts of an owner's restart callback.
struct OwnedRestartOptions {
  ApplyPtr configurationApply = nullptr;
  std::function<void()> onFinished = nullptr;
  std::function<void(PhysicalStop stop)> onPhysicalIssued = nullptr;
};

// The named arguments of connectService.
struct ConnectOptions {
  ApplyPtr configurationApply = nullptr;
  bool freeAllocationPrepared = false;
  std::optional<vpn::VPNProtocolType> protocol = std::nullopt;
  std::optional<std::string> orvixMode = std::nullopt;
  bool userInitiated = false;
};

class MyVPN {
 public:
  MyVPN() = delete;

  // --- Shared state.
  static inline std::optional<vpn::VPNProtocolType> selectedProtocol_;
  static inline DriverPtr activeDriver;
  static inline std::string activeServiceId;
  static inline int intentRevision = 0;
  static inline int lastStopRevision_ = -1;
  // The stop revision of the last stop a person asked for (window, CLI, Qel).
  static inline int lastUserStopRevision_ = -1;
  static inline std::optional<vpn::ConnectResult> lastConnectResult;
  static ValueNotifier<int>& connectionRevision();
  static inline bool splitTunnelActive = false;
  static inline bool protocolChosenByCustomer = false;
  static inline std::string pendingConnectedServiceId_;
  static inline std::optional<SharedTask<std::monostate>> nativeStartTail_;
  static inline std::vector<SharedTask<std::monostate>> nativeStops_;
  static inline std::map<const vpn::VPNProtocol*, PhysicalReceipt> physicalReceipts_;
  static inline bool shutdownUnconfirmed_ = false;
  static inline std::optional<UnconfirmedStop> unconfirmedStop_;
  static inline std::optional<QueuedPhysicalStop> queuedPhysicalStop_;
  static inline std::shared_ptr<QueuedNativeCleanupWitness> queuedCleanupWitness_;
  static inline int openConfigurationApplies = 0;
  static inline std::optional<SharedTask<std::monostate>> preferenceMutationTail_;
  static inline std::optional<vpn::VPNProtocolType> preferredProtocol;
  static CorporatePolicyWatch& corporatePolicyWatch_();
  static inline std::optional<CorporatePolicyTarget> corporatePolicyTarget_;
  static inline std::map<const orvix::OrvixPolicyRecoveryCapture*, PolicyIntentContinuation>
      policyIntentContinuations_;

  static inline constexpr std::chrono::milliseconds statusProbeBudget_{6'000};
  static inline constexpr std::chrono::milliseconds dropAutoRestoreWait{5'000};

  // --- Seams: time, drivers and neighbours.
  static VpnClock& clock();
  // A new driver of a type; none for a type this platform cannot run.
  static inline std::function<DriverPtr(vpn::VPNProtocolType)> driverFactory;
  static DriverPtr createDriver(vpn::VPNProtocolType type);
  static MyVPNNeighbours& neighbours();
  // The hold port over the app's reconnect hold, and every neighbour of a running app.
  static ReconnectHoldPort reconnectHoldPort();
  static void installNeighbours();
  // Hears every trace line besides the debug output (tests, diagnostics).
  static inline std::function<void(const QString&)> traceObserver;
  // Back to the state of a fresh process (tests).
  static void resetForTesting();

  // --- State helpers.
  static bool credentialsCurrent_(const ScopePtr& scope, bool signedIn);
  static async::Task<bool> mutatePreferences_(Test isCurrent,
                                              std::function<async::Task<>()> mutation);
  static async::Task<> rememberActive_(std::string serviceId,
                                       std::optional<vpn::VPNProtocolType> protocol);
  static async::Task<> writeOnDemandService_(std::string serviceId);
  static async::Task<> clearOnDemandElsewhere_(vpn::VPNProtocolType protocol);
  static bool switchesOrvixService(vpn::VPNProtocolType protocol, const std::string& activeId,
                                   const std::string& targetId);
  static void trace(const QString& line);
  static QString ms_(std::chrono::milliseconds start);
  static async::Task<> sleep(std::chrono::milliseconds duration);
  static int accountRevision();
  static QString tokenOwner();

  // --- The connect attempt.
  static async::Task<bool> connectService(models::ActiveService service,
                                          ConnectOptions options = {});
  static async::Task<bool> connect(std::string rawConfig);

  // Brings a running tunnel in line with a changed setting of its service.
  static async::Task<bool> reconnectIfActive(std::string serviceId, ReconnectOptions options = {});

  // Connects for a caller holding an apply attempt, under a switch hold.
  static async::Task<bool> connectServiceHeld(models::ActiveService service, ApplyPtr attempt);

  // --- Connect-attempt report and the last attempt.
  static void reportConnectAttempt_(ScopePtr scope, QString analyticsOwner, int port,
                                    DriverPtr driver, Test isCurrent, Test ownsAttempt,
                                    vpn::VPNProtocolType protocol, vpn::ConnectResult result,
                                    std::string serviceId, std::chrono::milliseconds started);
  // The last attempt's result for exactly this service and protocol, while
  // nothing connected or stopped since and it is under 600 s old.
  static std::optional<vpn::ConnectResult> connectionCheckResultFor(const std::string& serviceId,
                                                                    vpn::VPNProtocolType protocol);
  // The last local connect failure for the assistant; empty when there is none to tell.
  static nlohmann::json qelLocalFailureContext(const std::string& state);
  static inline std::string lastFailureCode_;
  static inline std::string lastAttemptId_;
  static inline std::string lastAttemptServiceId_;
  static inline std::optional<vpn::VPNProtocolType> lastAttemptProtocol_;
  static inline int lastAttemptAccountRevision_ = 0;
  static inline std::optional<std::chrono::milliseconds> lastAttemptAt_;
  static inline std::optional<vpn::ConnectResult> lastAttemptResult_;
  static inline ScopePtr lastAttemptScope_;
  static inline int lastAttemptIntent_ = 0;
  static inline constexpr std::chrono::milliseconds attemptReuse{600'000};

  // --- Split-tunnel connect.
  // True when the Xray engine started for the rules and the attempt stayed current.
  static async::Task<bool> connectSplitTunnel(std::vector<models::ActiveService> services,
                                              std::vector<models::RelayRoutingRule> rules);
  // The service the core tunnel belongs to for the split page: the active
  // one, else the home screen's selection.
  static std::optional<std::string> orvixExclusionServiceId();
  static inline std::function<std::optional<std::string>()> selectedServiceIdHook;

  // --- Configuration apply attempts.
  static ApplyPtr beginOwnedConfigurationApply(Test isCurrent = {});
  static std::function<void()> beginConfigurationApply();

  // --- Engine start queue and port ladder.
  static async::Task<vpn::ConnectResult> runNativeStart_(
      DriverPtr driver, Test isCurrent, Test startIssued,
      std::function<async::Task<vpn::ConnectResult>()> start,
      std::function<PhysicalStop()> readCapturedPhysicalStop = {});
  static async::Task<vpn::ConnectResult> connectWithPortLadder_(
      ScopePtr scope, QString analyticsOwner, std::string configuration, DriverPtr driver,
      Test isCurrent, std::function<void()> markIssued, vpn::VPNProtocolType protocol,
      std::string serviceId);

  // --- Gating.
  static bool canConnect(const models::ActiveService& service,
                         std::optional<vpn::VPNProtocolType> protocol = {});
  static std::optional<vpn::VPNProtocolType> resolveExactProtocol_(
      const models::ActiveService& service, vpn::VPNProtocolType protocol);
  static async::Task<services::DataOrFailure<models::ActiveService>> loadServiceConfiguration(
      models::ActiveService service, vpn::VPNProtocolType protocol, ScopePtr accountScope = nullptr,
      Test isCurrent = {});
  static std::optional<std::string> connectBlockedReasonKey(
      const models::ActiveService& service, std::optional<vpn::VPNProtocolType> protocol);
  static std::optional<std::string> unsupportedProtocolsReasonKey(
      const models::ActiveService& service);
  static std::string orvixUnavailableReasonKey_() { return "orvix_engine_unavailable"; }
  // A bought service whose server the backend still prepares: no protocol
  // yet, and none is missing.
  static bool beingSetUp(const models::ActiveService& service);
  static std::string beingSetUpReasonKey_() { return "server_is_being_configured_please_wait"; }
  static bool corporateConnectUsesOrvix(const models::ActiveService& service,
                                        std::optional<vpn::VPNProtocolType> protocol,
                                        std::optional<vpn::VPNProtocolType> selected);
  static bool connectNeedsApiInWindow(const models::ActiveService& service,
                                      std::optional<vpn::VPNProtocolType> protocol,
                                      bool preEnrolled, bool userInitiated);

  // --- Holds.
  // The engine family a reconnect hold is armed for.
  static std::string holdEngineFor(std::optional<vpn::VPNProtocolType> protocol);
  static inline constexpr std::chrono::milliseconds reconnectHoldSettle{15'000};
  static inline constexpr std::chrono::milliseconds orphanedHoldIdle{5'000};
  static inline constexpr std::chrono::milliseconds orphanedHoldWatch{150'000};
  static async::Task<std::shared_ptr<class SwitchHold>> holdForSwitch(models::ActiveService service,
                                                                      vpn::VPNProtocolType protocol,
                                                                      bool needsApiInWindow = false,
                                                                      bool preEnrolled = false,
                                                                      bool userInitiated = true);
  static async::Task<std::shared_ptr<SwitchHold>> holdForCheck(models::ActiveService service,
                                                               vpn::VPNProtocolType protocol);
  static async::Task<> endCheckHold(std::shared_ptr<SwitchHold> hold);
  static async::Task<> finishSwitchHold_(std::shared_ptr<SwitchHold> hold, bool current);
  static async::Task<HoldPlan> reconnectHoldPlan_(models::ActiveService service,
                                                  std::optional<vpn::VPNProtocolType> protocol,
                                                  bool excludeSelf);
  static async::Task<> awaitConnectedForHold_();
  static async::Task<> watchOrphanedHold_(int token);
  static async::Task<> releaseOrphanedHold_();

  // --- Core session recovery.
  // Enrols a replacement device identity before the core restarts; on failure
  // the service's cached core profile is dropped.
  static async::Task<bool> prepareOrvixRecovery(std::string serviceId, Test isCurrent);
  // The restart callback of a core session owned by the caller; `adopt`
  // moves the owner's intent from `from` to `to` or throws.
  static OwnerRestart ownedOrvixRestart_(ScopePtr scope, std::function<void(int, int)> adopt,
                                         bool signedIn, Test isCurrent, DriverPtr driver,
                                         std::function<int()> readIntent, std::string serviceId,
                                         OwnedRestartOptions options = {});
  // Re-adopts the running core session (after launch or wake) so that its
  // renewal and restarts run again; true when the core driver resumed it.
  static async::Task<bool> resumeOrvixRenewal();
  // The core driver's native operation revision: it moves whenever the
  // core session it stood for ended or a new core connect began.
  static int orvixNativeRevision();
  // Puts back an on-demand rule that a failed health reconnect took down;
  // this platform has no on-demand rules, so there is nothing to put back.
  static async::Task<> restoreOnDemandAfterFailedReconnect(vpn::VPNProtocolType protocol,
                                                           std::string serviceId) {
    (void)protocol;
    (void)serviceId;
    co_return;
  }

  // --- Corporate policy watch.
  static async::Task<bool> watchCorporatePolicy_(models::ActiveService service, int accountRevision,
                                                 int policyVersion, int intent, DriverPtr driver,
                                                 bool checkImmediately = false);

  // --- Disconnect and stop ownership.
  static async::Task<bool> disconnect(Test beforeNativeStop = {}, bool keepReconnectHold = false,
                                      DisconnectSource source = DisconnectSource::app);
  static std::function<async::Task<bool>()> captureConditionalStop(
      DriverPtr driver, Test stillWanted, std::string serviceId,
      PhysicalStop capturedPhysicalStop = nullptr, DisconnectSource source = DisconnectSource::app);
  static std::function<async::Task<bool>()> captureCurrentConditionalStop(
      Test stillWanted, std::string serviceId, DisconnectSource source = DisconnectSource::app);
  // The owned stop hook a core driver keeps for its session: given a
  // still-wanted test, a conditional stop of that session; throws a state
  // error once the session is no longer the builder's.
  using OwnedStopHook = std::function<std::function<async::Task<bool>()>(Test stillWanted)>;
  static OwnedStopHook ownedOrvixStop_(std::string serviceId, DriverPtr driver, int intent,
                                       int accountRevision, ScopePtr scope,
                                       std::function<PhysicalStop()> readPhysicalStop,
                                       bool signedIn);
  static async::Task<bool> stopProtocolHandler(DriverPtr driver);
  static bool isPreviousStopPending(const std::string& detail);
  // An engine stop has begun and not ended (an ended one leaves the set a turn later).
  static bool stopInFlight_();
  static async::Task<bool> beginDisconnect_(DisconnectSource source, Test beforeNativeStop = {},
                                            DriverPtr capturedHandler = nullptr,
                                            PhysicalStop capturedPhysicalStop = nullptr,
                                            Test ownsCompletion = {}, Test ownsSession = {});
  static PhysicalStop physicalStopFor_(const DriverPtr& driver, int intent, const ScopePtr& scope);
  static void forgetPhysicalStop_(const PhysicalStop& stop);
  static async::Task<vpn::ConnectionStatus> ownedDisconnectStatus_(DriverPtr driver);
  static void confirmedNativeStop_(const DriverPtr& driver, const ScopePtr& scope);
  static async::Task<bool> confirmQueuedNativeStop_(DriverPtr driver, ScopePtr scope,
                                                    PhysicalStop physicalStop);
  static async::Task<bool> stopExpiredNativeAttempt_(DriverPtr driver, PhysicalStop physicalStop);

  // --- Status and engine probes.
  static const std::vector<vpn::VPNProtocolType>& probeOrder();
  static async::Task<vpn::ConnectionStatus> status(Test isCurrent = {},
                                                   bool preserveUnknown = false);
  static std::optional<vpn::VPNProtocolType> activeProtocolType();
  static async::Task<std::string> liveProbe(Test isCurrent);
  static async::Task<bool> waitUntilDisconnected(std::chrono::milliseconds duration, Test isCurrent,
                                                 DriverPtr stoppedHandler = nullptr);
  static async::Task<bool> everyEngineDisconnected_(Test isCurrent);
  static async::Task<bool> isKillSwitchBlocked() { co_return false; }
  // A driver's status within the probe budget; none when it stayed silent.
  static async::Task<std::optional<vpn::ConnectionStatus>> boundedStatus_(DriverPtr driver);

  // --- Selection, preferred protocol and restore at launch.
  static std::optional<models::ActiveService> resolveSelectedService(
      const std::optional<std::string>& pinnedServiceId, bool holdForPurchase,
      const std::optional<std::string>& lastConnectedServiceId, vpn::VPNProtocolType shownProtocol,
      const std::optional<std::string>& purchasedServiceId,
      const std::optional<models::ActiveService>& currentSelection,
      const std::vector<models::ActiveService>& services);
  static std::optional<std::string> pinnedServiceId(
      const std::optional<std::string>& serviceId,
      const std::vector<models::ActiveService>& services, bool splitActive);
  static std::vector<vpn::VPNProtocolType> availableProtocolsForService(
      const std::optional<models::ActiveService>& service);
  static async::Task<> loadPreferredProtocol();
  static void rememberPreferredProtocol(vpn::VPNProtocolType protocol);
  static void clearPreferredProtocol();
  static async::Task<> restoreActiveService();
  static async::Task<bool> reconcileAutoRestoreOnLaunch() { co_return false; }
  static async::Task<> dropAutoRestoreBounded(std::string serviceId);
  // --- Server watches, node changes and app routes.
  // Once per process: the server family and node watches start hearing every service list.
  static void installServerFamilyWatch();
  // What the API client's services hook calls with each fresh service list.
  static void observeServiceList(const std::vector<models::ActiveService>& services);
  // The family watch's reconnect: keeps a core session that refuses the change running.
  static async::Task<bool> serverFamilyReconnect_(std::string serviceId);
  static async::Task<bool> followNodeChange(std::string serviceId,
                                            std::optional<bool> orvixActive = std::nullopt);
  static async::Task<bool> nodeWatchLive_(std::string serviceId);
  static async::Task<OrvixSettingApply> applyOrvixStartSetting(
      std::function<async::Task<bool>(std::string)> reconnect = {},
      std::function<async::Task<vpn::ConnectionStatus>()> readStatus = {},
      std::optional<bool> orvixActive = std::nullopt);
  // Program → "direct" or exit id for a service's core session; empty for a company service.
  static async::Task<models::AppRouteMap> appRouteExitsFor(models::ActiveService service);
  static async::Task<models::AppRouteMap> appRouteExitsBeforeFilter_(models::ActiveService service);
  static bool serverFamilyWatchInstalled() { return serverFamilyWatchInstalled_; }
  static bool preferredProtocolLoaded() { return preferredProtocolLoaded_; }

 private:
  static inline bool serverFamilyWatchInstalled_ = false;
  static inline bool preferredProtocolLoaded_ = false;
};

// One hold from its start to its end.
class SwitchHold : public std::enable_shared_from_this<SwitchHold> {
 public:
  std::optional<HoldPlan> plan;
  std::optional<int> token;
  std::optional<int> appGate;
  DriverPtr driver;
  bool finished = false;

  // Ends the hold once: released after the new tunnel settled, or orphaned and watched.
  async::Task<> finish(bool current);
  async::Task<bool> rearm();
  // The action inside the hold: its requests pass the app's request gate.
  async::Task<bool> run(std::function<async::Task<bool>()> action);
  // Whether the app's own traffic is kept inside this hold: never, since the
  // service's hold lets every socket of its process, which hosts the app, through.
  bool appInsideHold() const { return false; }
};

// A settings change's claim on the connection.
class VPNConfigurationApplyAttempt
    : public std::enable_shared_from_this<VPNConfigurationApplyAttempt> {
 public:
  using CapturedStop =
      std::function<async::Task<bool>(DisconnectSource source, std::function<void(int)> onIssued)>;

  int accountRevision = 0;
  QString tokenOwner;
  ScopePtr accountScope;
  QString analyticsOwner;
  bool signedIn = false;
  Test callerIsCurrent;
  int intentRevision = 0;
  bool intentAdopted = false;
  bool connectPending = false;
  bool cancelled = false;
  bool stopIssued = false;
  CapturedStop capturedStop;

  bool isCurrent() const;
  bool ownsAccount() const;
  bool ownsCredentials_() const;
  void adoptOwnIntent_(int from, int to);
  void finish();
  void cancel();
  bool cancelPendingConnect();
  async::Task<bool> stopOwnedNativeAttempt(std::function<void(int)> onIssued = {});
  // The task's result within 240 s; past that the attempt is cancelled and
  // the call fails with a time-out error.
  template <typename T>
  async::Task<T> run(std::function<async::Task<T>()> task);
  std::function<void()> lease_();

  static CapturedStop captureConfigurationAttemptStop_(const ApplyPtr& attempt, int accountRevision,
                                                       DriverPtr driver, int intentRevision,
                                                       std::string firstServiceId,
                                                       std::string secondServiceId,
                                                       PhysicalStop capturedPhysicalStop = nullptr);

  static constexpr std::chrono::milliseconds kRunLimit{240'000};

 private:
  friend class MyVPN;
  // Leases' releases, in the order they were taken.
  std::vector<std::pair<int, std::function<void()>>> completions_;
  int nextCompletion_ = 0;
};

// A run that passed its limit.
class ConfigurationApplyTimeout : public std::runtime_error {
 public:
  ConfigurationApplyTimeout()
      : std::runtime_error("VPN configuration apply did not finish"), duration(240'000) {}
  std::chrono::milliseconds duration;
};

}  // namespace tolvan::app

#include "app/services/my_vpn/configuration_apply_run.h"
