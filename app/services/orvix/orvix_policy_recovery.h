#pragma once

// Who owns the running tunnel, for every automatic repair (renewal, revision
// check, stall repair, in-place switch, key restart). A repair takes a
// capture of the session's owner and acts only while an observation made
// from it stays current: a newer connect, another account or a newly
// published observation ends it. This platform keeps no VPN policy of its
// own, so an observation is "unsupported" while its capture holds and
// "superseded" after.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/services/orvix/orvix_session.h"
#include "app/services/orvix/orvix_vpn_protocol.h"

namespace tolvan::orvix {

enum class OrvixPolicyRecoveryState { active, connecting, held, superseded, unknown, unsupported };
enum class OrvixPolicyRecoveryReason { none };
struct OrvixPolicyRecoveryStatus {
  OrvixPolicyRecoveryState state = OrvixPolicyRecoveryState::unknown;
  OrvixPolicyRecoveryReason reason = OrvixPolicyRecoveryReason::none;
  bool operator==(const OrvixPolicyRecoveryStatus&) const = default;
};

// What a capture no longer holds, in the order its test reads it.
enum class OrvixCaptureStaleness { none, account, ownership, nativeOperation, enrolmentKey,
                                   ownedSession };

class OrvixPolicyRecoveryCapture {
 public:
  QString serviceId;
  ScopePtr accountScope;
  int attemptGeneration = 0;
  OrvixEnrollmentKey capturedKey;
  OrvixEnrollmentKey currentKey;
  CurrencyTest isCurrentTest;
  OwnedSessionPtr ownedSession;
  std::optional<std::pair<QString, QString>> runningCredential;  // key id, public key

  bool isCurrent() const;
  OrvixCaptureStaleness staleness() const;
  // The view enrolment takes of this capture.
  CapturePtr forEnrollment(std::shared_ptr<OrvixPolicyRecoveryCapture> self) const;
};
using PolicyCapturePtr = std::shared_ptr<OrvixPolicyRecoveryCapture>;

struct OrvixPolicyRecoveryObservation {
  PolicyCapturePtr originalCapture;
  OrvixPolicyRecoveryStatus status;
  int generation = 0;

  bool isCurrent() const;
  bool allowsAutomaticRepair() const;
};

struct OrvixPolicyApplyOutcome {
  bool applied = false;
  ObservationPtr observation;
  bool allowsFallback() const {
    return !applied && observation && observation->allowsAutomaticRepair();
  }
};

class OrvixPolicyRecoveryRestartPermit {
 public:
  explicit OrvixPolicyRecoveryRestartPermit(ObservationPtr observation)
      : observation(std::move(observation)) {}
  ObservationPtr observation;
  bool used = false;
  bool consume_(const QString& serviceId);
};
using PermitPtr = std::shared_ptr<OrvixPolicyRecoveryRestartPermit>;

class OrvixPolicyRecoveryRestartAdmission {
 public:
  explicit OrvixPolicyRecoveryRestartAdmission(ObservationPtr observation)
      : observation(std::move(observation)) {}
  ObservationPtr observation;
  PolicyCapturePtr continuationCapture;
  ObservationPtr continuationObservation;
  RevocationHandler revocationHandler;
  RestartHandler restartHandler;
  std::function<void()> onBeforeDispatch;
  StopReceiver onStopAvailable;
  bool consumed = false;

  // Once, while the observation allows repair: the session continues under the owner's hook.
  bool admitOwnerContinuation(RevocationHandler revocation, CurrencyTest sessionHook,
                              std::function<void()> beforeDispatch, StopReceiver stopAvailable,
                              RestartHandler restart);
  bool consume_();
};

PolicyCapturePtr capturePolicyRecovery(const QString& serviceId, CurrencyTest isCurrent,
                                       ScopePtr accountScope = nullptr);
ObservationPtr readPolicyRecovery(const PolicyCapturePtr& capture);
// Never a permit on this platform: the state is never active, held or unknown.
PermitPtr prepareExplicitPolicyRecoveryRestart(const PolicyCapturePtr& capture);
// There is no always-on setting to remove here: true at once.
async::Task<bool> forgetAlwaysOnOrOwe(QString owner);

void clearPolicyRecovery_();
// A capture that holds while the running session is the one seen now.
PolicyCapturePtr captureOwnedPolicy_(const QString& serviceId);
AdmissionPtr captureOwnedPolicyRestart_(const ObservationPtr& observation);
ObservationPtr freshPolicyAfterRefusal_(const PolicyCapturePtr& capture);
async::Task<void> invalidateOwnedPolicyCache_(PolicyCapturePtr capture, CurrencyTest isCurrent);
// Publishes an observation: every earlier one goes stale.
void publishPolicyObservation_(ObservationPtr observation);
// After a confirmed start with a credential: older observations go stale.
void advancePolicyGenerations_();

}  // namespace tolvan::orvix
