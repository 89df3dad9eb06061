#pragma once

// The driver of the own tunnel protocol, as far as it is built: the server
// time seen in HTTP `date` headers (for the core's server-clock estimate),
// the core's availability probe, the configuration shape checks, and the
// plain status and stop on the core channel.

#include <QDateTime>
#include <QString>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/services/account_request_scope.h"
#include "app/services/connection_check_verdict.h"
#include "app/services/orvix/orvix_session.h"
#include "app/services/orvix_attempt_facts.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/orvix_profile_cache.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"
#include "platform/channels/service_calls.h"

namespace tolvan::orvix {

using services::ScopePtr;

// Answers true before each enrolment request, else the step fails ("Native authorization
// unconfirmed").
using BeforeAuthorization = std::function<async::Task<bool>()>;

// The enrolment key: it changes with the account and whenever the profile cache of the service
// or of all services is invalidated.
struct OrvixEnrollmentKey {
  QString serviceId;
  QString owner;
  OrvixCacheRevision revision;
  bool operator==(const OrvixEnrollmentKey&) const = default;
  bool operator<(const OrvixEnrollmentKey& o) const {
    return std::tie(serviceId, owner, revision) < std::tie(o.serviceId, o.owner, o.revision);
  }
};

// What enrolment needs of a policy-recovery capture: its own view of the enrolment key, whether
// it still holds, and the clean-up of its owned policy cache after a key rotation.
struct OrvixEnrollmentCapture {
  std::function<OrvixEnrollmentKey()> currentKey;
  std::function<bool()> isCurrent;
  std::function<async::Task<void>(CurrencyTest)> invalidateOwnedPolicyCache;
};
using CapturePtr = std::shared_ptr<const OrvixEnrollmentCapture>;

struct OrvixCorporateKeyRevoked {
  QString owner;
  QString service;
  bool operator==(const OrvixCorporateKeyRevoked&) const = default;
};

class OrvixVPNProtocol : public vpn::VPNProtocol {
 public:
  vpn::VPNProtocolType type() const override { return vpn::VPNProtocolType::tolvanOrvix; }
  async::Task<vpn::ConnectResult> connect(std::string config,
                                          std::vector<std::string> blockedApps = {}) override;
  // Stops the operation of this driver's latest start.
  async::Task<bool> disconnect() override;
  async::Task<vpn::ConnectionStatus> status() override;

  // A signed profile envelope: at most 16 MiB of JSON with "schema_version" 1,
  // text "key_id" and "payload", and a base64 "signature" of 64 bytes.
  static bool hasEnvelope(const std::string& config);
  // The server's "enrol first" placeholder for the core protocol.
  static bool isEnrollmentDescriptor(const std::string& config);

  static void observeHttpDateHeader(const QString& value);
  static std::optional<QDateTime> lastServerDate();
  static std::optional<QDateTime> parseHttpDate(const QString& value);

  // --- server clock: local time minus server time, one value for the process
  static void observeServerClock(const QDateTime& server,
                                 std::optional<QDateTime> localNow = std::nullopt);
  static std::optional<std::chrono::milliseconds> serverClockSkew();
  // A known skew of at least 30 minutes either way.
  static bool hasSignificantClockSkew();
  static void resetServerClockForTesting();

  // --- signed profile envelopes
  // The trust roots as sent to the core: JSON {key id: base64 Ed25519 public key}.
  static std::string trustRoots();
  static void setTrustRootsForTesting(std::optional<std::string> roots);
  // The payload map of a verified envelope; FormatError with the failed check otherwise.
  static nlohmann::json verifyEnvelope(const std::string& envelope);
  static bool profileMatchesService(const nlohmann::json& payload, const QString& serviceId);
  static bool routingSatisfiesSave(const QString& serviceId, const std::string& envelope,
                                   const nlohmann::json& payload);
  // Until the returned function runs, envelopes of the service must carry the saved routing.
  static std::function<void()> requireSavedRouting(const QString& serviceId,
                                                   std::optional<int64_t> minimumRevision);

  // --- device identity
  static async::Task<std::optional<QString>> corporateScope_(std::optional<QString> serviceId,
                                                             ScopePtr scope);
  static async::Task<void> rememberCorporateScope_(std::optional<QString> serviceId,
                                                   std::string config, ScopePtr scope);
  static async::Task<OrvixIdentity> identity_(std::optional<QString> serviceId, ScopePtr scope,
                                              CurrencyTest isCurrent = {});
  static async::Task<std::optional<OrvixIdentity>> existingIdentity_(
      std::optional<QString> serviceId, ScopePtr scope);
  // The identity when it fits the payload's credential, else a freshly loaded one that fits.
  static async::Task<std::optional<OrvixIdentity>> identityFor_(nlohmann::json payload,
                                                                OrvixIdentity identity,
                                                                std::optional<QString> serviceId,
                                                                ScopePtr scope,
                                                                CurrencyTest isCurrent);

  // --- enrolment
  static async::Task<bool> preEnroll(QString serviceId);
  static async::Task<bool> preEnrollReplacing(QString serviceId);
  static std::optional<std::string> takePreEnrolled_(const QString& serviceId);
  static OrvixEnrollmentKey enrollmentKey_(const QString& serviceId);
  struct EnrollSharedOptions {
    ScopePtr accountScope;
    bool allowCorporateKeyRotation = false;
    CurrencyTest authorizationCurrent;
    BeforeAuthorization beforeAuthorization;
    CapturePtr nativeRecovery;
  };
  static async::Task<std::string> enrollShared_(QString serviceId, EnrollSharedOptions options);
  async::Task<std::string> enroll_(ScopePtr scope, CurrencyTest authorizationCurrent,
                                   CapturePtr capture, bool allowIdentityRotation = true,
                                   BeforeAuthorization beforeAuthorization = {});
  static async::Task<std::string> exchange_(QString serviceId, OrvixIdentity identity,
                                            ScopePtr scope, CurrencyTest isCurrent,
                                            BeforeAuthorization beforeAuthorization);
  static async::Task<std::string> retryOnceWithFreshKey(
      bool allow, std::function<async::Task<std::string>()> attempt,
      std::function<async::Task<void>()> rotate);
  static async::Task<void> rotateIdentity_(QString serviceId, QString oldKeyId, ScopePtr scope,
                                           CurrencyTest isCurrent, CapturePtr capture);
  static inline ValueNotifier<std::optional<OrvixCorporateKeyRevoked>> corporateKeyRevoked{
      std::nullopt};
  // The longest a pre-enrolled envelope waits for its connect.
  static inline std::chrono::seconds preEnrolledLifetime{120};
  static inline std::chrono::milliseconds replacingEnrollLimit{4000};
  static void resetEnrollmentForTesting();
  // The key a shared enrolment started under, or the one it moved to by rotating the key.
  OrvixEnrollmentKey enrolledKeyForShared_(const OrvixEnrollmentKey& started) const;

  // --- profile cache
  static async::Task<void> remember_(QString serviceId, std::string envelope,
                                     std::function<bool()> test);
  static async::Task<void> rememberOffline_(QString serviceId, std::string envelope,
                                            std::function<bool()> isCurrent, QString keyId,
                                            QString owner);
  static async::Task<void> probeCanary_(QString serviceId, std::string envelope, QString keyId);
  static async::Task<std::optional<std::string>> offlineEnvelope_(QString serviceId, QString keyId,
                                                                  ScopePtr scope,
                                                                  std::function<bool()> isCurrent);
  struct CanaryEnvelope {
    std::string envelope;
    bool hit = false;
  };
  static async::Task<std::optional<CanaryEnvelope>> canaryEnvelope_(
      QString serviceId, QString keyId, ScopePtr scope, bool allowCorporateKeyRotation,
      std::function<bool()> isCurrent);

  // Set by the connection manager before connect.
  QString serviceId;
  bool allowCorporateKeyRotation = false;
  RevocationHandler revocationHandler;
  RestartHandler restartHandler;
  CurrencyTest isAttemptCurrent;
  std::function<void()> onBeforeDispatch;
  StopReceiver onStopAvailable;
  int accountRevisionAtSetup = 0;
  std::shared_ptr<class OrvixPolicyRecoveryRestartPermit> policyRestartPermit;
  std::map<std::string, std::string> appRoutes;
  // Read by the connection manager after connect.
  std::optional<QString> deviceId;
  OperationPtr windowsOperation;
  // Prepared before each start; retired by disconnect.
  std::shared_ptr<app::BlockedOsStart> blockedNoticeStart;
  nlohmann::json attemptFacts = nlohmann::json::object();
  std::optional<SharedTask<services::OrvixSplitSummary>> splitSummary;

  // --- the core channel's small queries; none of them fails
  using TunnelAdapterState = services::TunnelAdapterState;
  static async::Task<TunnelAdapterState> tunnelAdapterState();
  static async::Task<std::optional<bool>> routesCaptured();
  static async::Task<std::vector<std::string>> diagnostics();
  static async::Task<void> clearDiagnostics();

  // --- one start through the service; none means the tunnel started
  struct NativeStartOptions {
    std::shared_ptr<const struct OrvixPolicyRecoveryObservation> policyAuthority;
    std::shared_ptr<class OrvixPolicyRecoveryCapture> policyCapture;
    bool recordStage = true;
    CurrencyTest stillWanted;
    OperationPtr windowsOperation;
  };
  async::Task<std::optional<vpn::ConnectResult>> startNative_(
      ScopePtr scope, CurrencyTest isAttemptCurrent, std::string envelope,
      bool profileStoreExternal, int attemptGeneration, QString keyId,
      std::function<void()> onBeforeDispatch, nlohmann::json payload, std::array<uint8_t, 32> seed,
      NativeStartOptions options);
  // A plain "disconnect" without an operation; strict: confirmed and "disconnected".
  static async::Task<void> abortNativeStart_(std::function<bool()> isCurrent, bool strict);
  static inline std::chrono::milliseconds plainStopLimit{12'000};

  // --- renewal of the running session, revision checks and in-place changes
  // Renews with a reconnect; false on any error.
  static async::Task<bool> switchNodeInPlace(QString serviceId);
  // A server change of the running service applied by a renewal with a reconnect.
  static async::Task<struct OrvixPolicyApplyOutcome> applyServerChangeScoped(
      std::shared_ptr<class OrvixPolicyRecoveryCapture> capture);
  static async::Task<bool> resumeRenewal(QString serviceId, RevocationHandler revocationHandler,
                                         CurrencyTest isCurrent, RestartHandler restartHandler);
  static std::chrono::seconds renewalPeriodForService(const std::optional<QString>& serviceId);
  static std::chrono::seconds renewalIntervalForService(const std::optional<QString>& serviceId);
  static inline std::chrono::milliseconds plainRenewLimit{8'000};
  static inline std::chrono::seconds revisionPeriod{600};
  static inline std::chrono::seconds stuckPeriod{30};
  static inline std::chrono::seconds stuckRepairAfter{120};
  // How long the session's renewal, revision and stuck-watch timers wait for
  // a period; the identity unless a test shortens the periods.
  static inline std::function<std::chrono::milliseconds(std::chrono::milliseconds)>
      sessionTimerWait;
  static void scheduleRenewal_();
  static void watchForAStuckTunnel_();
  static async::Task<bool> renewCurrent_(QString serviceId,
                                         std::shared_ptr<class OrvixPolicyRecoveryCapture> capture,
                                         bool reconnect = false);
  static async::Task<void> checkRevision_(
      QString serviceId, std::shared_ptr<class OrvixPolicyRecoveryCapture> capture);
  // The connection manager's server family watch: follows a server change of a service.
  static inline std::function<async::Task<std::optional<bool>>(QString serviceId)>
      serverFamilyWatch;
  static async::Task<void> rememberRunning_(QString serviceId, nlohmann::json payload);
  struct RunningProfile {
    std::optional<QDateTime> expiresAt;
    std::optional<QString> keyId;
    QString service;
  };
  static std::optional<RunningProfile> runningProfile_();
  static inline const char* kRunningProfileKey = "orvix.running_profile.v1";

  // --- restart of the running tunnel with a fresh start (a replaced device
  // key, or a node the core cannot switch to in place)
  static async::Task<bool> restartWithNewKey_(
      QString serviceId, std::string envelope, nlohmann::json payload, int attemptGeneration,
      ScopePtr scope,
      std::function<void(std::shared_ptr<class OrvixPolicyRecoveryCapture>)> onRestarted,
      std::shared_ptr<class OrvixPolicyRecoveryCapture> capture,
      const char* why = "ORVIX: restarting the tunnel with the replaced device key");

  // Asks the service's core channel for its capabilities: true when the core
  // speaks wire version 1 with the packet adapter. A missing channel marks the
  // core unavailable; other errors answer false and leave the mark.
  static async::Task<bool> nativeAvailable();
  static bool nativeUnavailable() { return nativeUnavailable_; }
  static void markNativeUnavailable_();
  // The mark lasts for the process: tests of one program put back what they found.
  static void setNativeUnavailableForTesting(bool unavailable) { nativeUnavailable_ = unavailable; }
  // Nothing is owed on this platform.
  static async::Task<void> settleAlwaysOnForgetDebt(QString owner);
  static constexpr const char* kCoreChannel = channels::core_calls::kChannel;

  // What the connect path stores on a company service's driver: the company
  // and the account state it was bound under, read back by the attempt report.
  struct CompanyBinding {
    std::string organisationId;
    QString owner;
    int accountRevision = 0;
  };
  std::optional<CompanyBinding> companyBinding;
  std::string companyNodeDeviceId;
  // The start's diagnostics and its pending split summary, for the connect event.
  nlohmann::json startDiagnostics = nlohmann::json::object();
  std::optional<nlohmann::json> pendingSplitSummary;

 private:
  static inline bool nativeUnavailable_ = false;
  // The enrolment key an enrol_ ended under: one service cache revision past the start when it
  // rotated the key itself.
  std::optional<OrvixEnrollmentKey> enrolledUnder_;
};

}  // namespace tolvan::orvix
