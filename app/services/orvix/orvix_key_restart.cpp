#include <QDebug>

#include "app/services/my_api.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "platform/async/channel_call.h"

namespace tolvan::orvix {

namespace core_calls = channels::core_calls;

using channels::EncodableValue;
using services::MyAPI;

namespace {

QString restartOwner() {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}

struct WipeOnExit {
  OrvixIdentity& identity;
  ~WipeOnExit() { identity.wipe(); }
};

bool credentialFits(const nlohmann::json& payload, const OrvixIdentity& identity) {
  if (!payload.is_object() || !payload.contains("credential")) return false;
  const auto& c = payload["credential"];
  return c.is_object() && c.contains("key_id") && c["key_id"].is_string() &&
         c.contains("public_key") && c["public_key"].is_string() &&
         QString::fromStdString(c["key_id"].get<std::string>()) == identity.keyId &&
         QString::fromStdString(c["public_key"].get<std::string>()) == identity.publicKey;
}

// What the start function of one restart works with.
struct Restart {
  QString serviceId;
  std::string envelope;
  nlohmann::json payload;
  int generation = 0;
  ScopePtr scope;
  OperationRecordPtr record;
  AdmissionPtr admission;  // none for a plain restart
  OrvixIdentity* identity = nullptr;

  bool ownerCurrent() const {
    if (admission && admission->continuationCapture)
      return admission->continuationCapture->isCurrent();
    return scope->isCurrent() && orvixSession().attemptGeneration == generation &&
           orvixSession().runningServiceId == serviceId;
  }
};
using RestartPtr = std::shared_ptr<Restart>;

async::Task<bool> startAgain(RestartPtr r) {
  if (r->admission && !r->admission->consume_()) co_return false;
  if (!r->ownerCurrent()) co_return false;
  std::function<bool()> owner = [r] { return r->ownerCurrent(); };
  OperationPtr op;
  if (r->admission) {
    if (!r->admission->onStopAvailable || orvixSession().ownedOperationRecord != r->record)
      co_return false;
    if (const auto awaited = co_await r->record->operation->stop(r->admission); !awaited)
      co_return false;
    if (!r->ownerCurrent() || !r->admission->continuationObservation ||
        !r->admission->continuationObservation->allowsAutomaticRepair())
      co_return false;
    op = std::make_shared<OrvixWindowsNativeOperation>(owner, r->admission->onStopAvailable);
    op->owned = true;
  } else {
    StopReceiver receiver = r->record ? r->record->operation->onStopAvailable : StopReceiver();
    op = std::make_shared<OrvixWindowsNativeOperation>(owner, receiver);
    if (r->record) op->owned = r->record->operation->owned;
  }
  OrvixVPNProtocol fresh;
  fresh.serviceId = r->serviceId;
  OrvixVPNProtocol::NativeStartOptions options;
  options.windowsOperation = op;
  if (r->admission) {
    options.policyCapture = r->admission->continuationCapture;
    options.policyAuthority = r->admission->continuationObservation;
  }
  CurrencyTest hook = [r]() -> std::optional<bool> { return r->ownerCurrent(); };
  const std::function<void()> beforeDispatch =
      r->admission ? r->admission->onBeforeDispatch : std::function<void()>();
  const std::optional<vpn::ConnectResult> result = co_await fresh.startNative_(
      r->scope, hook, r->envelope, OrvixProfileCache::isCanary(r->serviceId), r->generation,
      r->identity->keyId, beforeDispatch, r->payload, r->identity->seed, options);
  if (result) {
    qDebug().noquote() << "ORVIX key-rotation restart failed:"
                       << QString::fromStdString(vpn::valueName(result->reason()));
    co_return false;
  }
  co_return r->scope->isCurrent() && r->ownerCurrent();
}

}  // namespace

async::Task<bool> OrvixVPNProtocol::restartWithNewKey_(
    QString serviceId, std::string envelope, nlohmann::json payload, int generation, ScopePtr scope,
    std::function<void(PolicyCapturePtr)> onRestarted, PolicyCapturePtr capture, const char* why) {
  if (!scope->isCurrent()) co_return false;
  OrvixSession& s = orvixSession();
  const OperationRecordPtr record = s.ownedOperationRecord;
  if (!readPolicyRecovery(capture)->allowsAutomaticRepair()) co_return false;
  OrvixIdentity identity = co_await identity_(serviceId, scope);
  WipeOnExit wipe{identity};
  if (identity.keyId.isEmpty()) co_return false;
  if (!readPolicyRecovery(capture)->allowsAutomaticRepair() || !credentialFits(payload, identity) ||
      !scope->isCurrent() || s.attemptGeneration != generation || s.runningServiceId != serviceId)
    co_return false;
  const ObservationPtr o2 = readPolicyRecovery(capture);
  if (!o2->allowsAutomaticRepair()) co_return false;
  bool owned = false;
  if (record && record->operation->owned == true) {
    if (s.ownedOperationRecord != record || record->serviceId != serviceId ||
        record->attemptGeneration != generation || !record->scope->isCurrent() ||
        !record->operation->isCurrent || !record->operation->isCurrent())
      co_return false;
    owned = true;
  } else if (!record) {
    auto channel = orvixCoreChannel();
    const EncodableValue caps = co_await async::invokeMethod(*channel, core_calls::kCapabilities);
    if (!o2->allowsAutomaticRepair() || reportsOwnedOperations(caps)) co_return false;
  }
  const RestartHandler handler = s.sessionRestartHandler;
  if (owned && !handler) co_return false;
  qDebug("%s", why);

  auto r = std::make_shared<Restart>();
  r->serviceId = serviceId;
  r->envelope = std::move(envelope);
  r->payload = payload;
  r->generation = generation;
  r->scope = scope;
  r->record = record;
  r->identity = &identity;
  bool restarted = false;
  if (owned) {
    r->admission = captureOwnedPolicyRestart_(o2);
    if (!r->admission) co_return false;
    StopAction start = [r] { return startAgain(r); };
    restarted = co_await handler(r->admission, start);
  } else {
    restarted = co_await startAgain(r);
  }
  if (!restarted || !scope->isCurrent()) co_return false;
  if (owned) {
    const PolicyCapturePtr continuation = r->admission->continuationCapture;
    if (!continuation || !continuation->isCurrent()) co_return false;
    auto session = std::make_shared<OrvixOwnedSession>(
        OrvixOwnedSession{scope->expectedAccountRevision, r->admission->revocationHandler,
                          generation, restartOwner(), serviceId});
    s.ownedSession = session;
    continuation->ownedSession = session;
    s.sessionHook = [continuation]() -> std::optional<bool> { return continuation->isCurrent(); };
    s.sessionRestartHandler = r->admission->restartHandler;
    s.runningServiceId = serviceId;
    scheduleRenewal_();
    if (onRestarted) onRestarted(continuation);
  }
  co_await rememberRunning_(serviceId, payload);
  co_return true;
}

}  // namespace tolvan::orvix
