#include "app/services/orvix/orvix_policy_recovery.h"

#include "app/services/my_api.h"

namespace tolvan::orvix {

using services::MyAPI;

namespace {

bool repairableState(OrvixPolicyRecoveryState state) {
  return state == OrvixPolicyRecoveryState::active ||
         state == OrvixPolicyRecoveryState::connecting ||
         state == OrvixPolicyRecoveryState::unsupported;
}

bool restartableState(OrvixPolicyRecoveryState state) {
  return state == OrvixPolicyRecoveryState::active || state == OrvixPolicyRecoveryState::held ||
         state == OrvixPolicyRecoveryState::unknown;
}

ObservationPtr observe(PolicyCapturePtr capture, OrvixPolicyRecoveryStatus status) {
  auto o = std::make_shared<OrvixPolicyRecoveryObservation>();
  o->originalCapture = std::move(capture);
  o->status = status;
  o->generation = orvixSession().policyGeneration;
  return o;
}

// An "unknown" observation is made fresh under a new generation and published.
ObservationPtr republishUnknown(const ObservationPtr& o) {
  if (o->status.state != OrvixPolicyRecoveryState::unknown) return o;
  ++orvixSession().policyGeneration;
  ObservationPtr fresh = observe(o->originalCapture, o->status);
  orvixSession().policyRecovery.setValue(fresh);
  return fresh;
}

}  // namespace

bool OrvixPolicyRecoveryCapture::isCurrent() const {
  return staleness() == OrvixCaptureStaleness::none;
}

OrvixCaptureStaleness OrvixPolicyRecoveryCapture::staleness() const {
  using S = OrvixCaptureStaleness;
  try {
    const OrvixSession& s = orvixSession();
    if (!accountScope || !accountScope->isCurrentNativeSession()) return S::account;
    if (!goesOn(isCurrentTest)) return S::ownership;
    if (attemptGeneration != s.attemptGeneration) return S::nativeOperation;
    if (currentKey != OrvixVPNProtocol::enrollmentKey_(serviceId)) return S::enrolmentKey;
    if (ownedSession && ownedSession != s.ownedSession) return S::ownedSession;
    return S::none;
  } catch (...) {
    return S::account;
  }
}

CapturePtr OrvixPolicyRecoveryCapture::forEnrollment(PolicyCapturePtr self) const {
  auto view = std::make_shared<OrvixEnrollmentCapture>();
  view->currentKey = [self] { return self->currentKey; };
  view->isCurrent = [self] { return self->isCurrent(); };
  view->invalidateOwnedPolicyCache = [self](CurrencyTest test) {
    return invalidateOwnedPolicyCache_(self, std::move(test));
  };
  return view;
}

bool OrvixPolicyRecoveryObservation::isCurrent() const {
  return originalCapture && originalCapture->isCurrent() &&
         generation == orvixSession().policyGeneration;
}

bool OrvixPolicyRecoveryObservation::allowsAutomaticRepair() const {
  return isCurrent() && repairableState(status.state);
}

bool OrvixPolicyRecoveryRestartPermit::consume_(const QString& serviceId) {
  if (used || !observation || observation->originalCapture->serviceId != serviceId ||
      !observation->isCurrent() || !restartableState(observation->status.state) ||
      orvixSession().policyRecovery.value() != observation)
    return false;
  used = true;
  return true;
}

bool OrvixPolicyRecoveryRestartAdmission::admitOwnerContinuation(
    RevocationHandler revocation, CurrencyTest sessionHook, std::function<void()> beforeDispatch,
    StopReceiver stopAvailable, RestartHandler restart) {
  if (continuationCapture || !observation || !observation->allowsAutomaticRepair()) return false;
  auto capture = std::make_shared<OrvixPolicyRecoveryCapture>(*observation->originalCapture);
  capture->isCurrentTest = std::move(sessionHook);
  auto o = std::make_shared<OrvixPolicyRecoveryObservation>(*observation);
  o->originalCapture = capture;
  continuationCapture = std::move(capture);
  continuationObservation = std::move(o);
  revocationHandler = std::move(revocation);
  onBeforeDispatch = std::move(beforeDispatch);
  onStopAvailable = std::move(stopAvailable);
  restartHandler = std::move(restart);
  return true;
}

bool OrvixPolicyRecoveryRestartAdmission::consume_() {
  if (consumed || !continuationObservation || !continuationObservation->allowsAutomaticRepair())
    return false;
  consumed = true;
  return true;
}

PolicyCapturePtr capturePolicyRecovery(const QString& serviceId, CurrencyTest isCurrent,
                                       ScopePtr accountScope) {
  OrvixSession& s = orvixSession();
  if (!s.accountListenerInstalled) {
    s.accountListenerInstalled = true;
    MyAPI::accountRevision().addListener([](const int&) { clearPolicyRecovery_(); });
  }
  auto c = std::make_shared<OrvixPolicyRecoveryCapture>();
  c->serviceId = serviceId;
  c->accountScope = accountScope ? std::move(accountScope) : MyAPI::captureAccountRequestScope();
  c->attemptGeneration = s.attemptGeneration;
  c->capturedKey = OrvixVPNProtocol::enrollmentKey_(serviceId);
  c->currentKey = c->capturedKey;
  c->isCurrentTest = std::move(isCurrent);
  const QString owner = c->accountScope->owner;
  const int revision = c->accountScope->expectedAccountRevision;
  if (s.ownedSession && s.ownedSession->serviceId == serviceId && s.ownedSession->owner == owner &&
      s.ownedSession->accountRevision == revision &&
      s.ownedSession->attemptGeneration == s.attemptGeneration)
    c->ownedSession = s.ownedSession;
  if (const auto& r = s.runningCredential; r && r->serviceId == serviceId && r->owner == owner &&
                                           r->accountRevision == revision &&
                                           r->attemptGeneration == s.attemptGeneration)
    c->runningCredential = std::make_pair(r->keyId, r->publicKey);
  return c;
}

ObservationPtr readPolicyRecovery(const PolicyCapturePtr& capture) {
  const bool current = capture && capture->isCurrent();
  return observe(capture, {current ? OrvixPolicyRecoveryState::unsupported
                                   : OrvixPolicyRecoveryState::superseded,
                           OrvixPolicyRecoveryReason::none});
}

PermitPtr prepareExplicitPolicyRecoveryRestart(const PolicyCapturePtr& capture) {
  ObservationPtr o = readPolicyRecovery(capture);
  if (!o->isCurrent() || !restartableState(o->status.state)) return nullptr;
  o = republishUnknown(o);
  return std::make_shared<OrvixPolicyRecoveryRestartPermit>(o);
}

async::Task<bool> forgetAlwaysOnOrOwe(QString) {
  co_return true;
}

void clearPolicyRecovery_() {
  OrvixSession& s = orvixSession();
  ++s.policyGeneration;
  s.runningCredential.reset();
  s.blockingObservation = nullptr;
  s.sessionRestartHandler = nullptr;
  s.ownedOperationRecord = nullptr;
  s.policyRecovery.setValue(nullptr);
}

void publishPolicyObservation_(ObservationPtr observation) {
  orvixSession().policyRecovery.setValue(std::move(observation));
}

void advancePolicyGenerations_() {
  OrvixSession& s = orvixSession();
  ++s.policyGeneration;
  s.blockingObservation = nullptr;
  s.policyRecovery.setValue(nullptr);
}

PolicyCapturePtr captureOwnedPolicy_(const QString& serviceId) {
  const OwnedSessionPtr noted = orvixSession().ownedSession;
  CurrencyTest test = [noted, serviceId]() -> std::optional<bool> {
    const OrvixSession& s = orvixSession();
    return noted && s.ownedSession == noted && noted->serviceId == serviceId &&
           s.runningServiceId == serviceId && goesOn(s.sessionHook);
  };
  return capturePolicyRecovery(serviceId, std::move(test));
}

AdmissionPtr captureOwnedPolicyRestart_(const ObservationPtr& observation) {
  if (!observation || !observation->allowsAutomaticRepair()) return nullptr;
  const OperationRecordPtr r = orvixSession().ownedOperationRecord;
  const auto& capture = observation->originalCapture;
  if (!r || !r->operation || r->operation->owned != true || r->operation->stopRequested ||
      !r->operation->connectCall || r->serviceId != capture->serviceId ||
      r->attemptGeneration != capture->attemptGeneration || !r->scope || !r->scope->isCurrent() ||
      !r->operation->isCurrent || !r->operation->isCurrent())
    return nullptr;
  return std::make_shared<OrvixPolicyRecoveryRestartAdmission>(observation);
}

ObservationPtr freshPolicyAfterRefusal_(const PolicyCapturePtr& capture) {
  ObservationPtr o = readPolicyRecovery(capture);
  if (!o->isCurrent() || o->status.state == OrvixPolicyRecoveryState::superseded) return o;
  o = republishUnknown(o);
  OrvixSession& s = orvixSession();
  const bool allows = o->allowsAutomaticRepair();
  s.blockingObservation = allows ? nullptr : o;
  const ObservationPtr& shown = s.policyRecovery.value();
  if (!allows && !(shown && shown->status.state == OrvixPolicyRecoveryState::held))
    s.policyRecovery.setValue(o);
  return o;
}

async::Task<void> invalidateOwnedPolicyCache_(PolicyCapturePtr capture, CurrencyTest isCurrent) {
  const PolicyCapturePtr held = capture;
  const CurrencyTest test = isCurrent;
  if (!held->isCurrent() || !goesOn(test)) co_return;
  CacheCurrency both = [held, test] { return held->isCurrent() && goesOn(test); };
  async::Task<void> invalidation = OrvixProfileCache::invalidate(capture->serviceId, both);
  const OrvixEnrollmentKey now = OrvixVPNProtocol::enrollmentKey_(capture->serviceId);
  OrvixEnrollmentKey expected = capture->currentKey;
  expected.revision.service += 1;
  if (now == expected) capture->currentKey = now;
  co_await std::move(invalidation);
}

}  // namespace tolvan::orvix
