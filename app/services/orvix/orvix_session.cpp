#include "app/services/orvix/orvix_session.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "app/services/app_host.h"
#include "app/services/orvix/orvix_blocked_notices.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "platform/async/channel_call.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::orvix {

namespace core_calls = channels::core_calls;

using channels::EncodableMap;
using channels::EncodableValue;

std::shared_ptr<channels::MethodChannel> orvixCoreChannel() {
  return std::make_shared<channels::MethodChannel>(app::AppHost::instance().messenger(),
                                                   OrvixVPNProtocol::kCoreChannel);
}

bool reportsOwnedOperations(const EncodableValue& capabilities) {
  const auto* map = capabilities.getIf<EncodableMap>();
  if (map == nullptr) return false;
  const auto it = map->find(EncodableValue(core_calls::reply::kOwnedOperations));
  return it != map->end() && it->second.isInteger() && it->second.longValue() == 1;
}

void throwPlatform(const std::string& code, const std::string& message) {
  throw channels::PlatformException(
      code, message.empty() ? std::nullopt : std::optional<std::string>(message));
}

namespace {

async::Task<bool> callForBool(std::string method, EncodableMap arguments) {
  auto channel = orvixCoreChannel();
  const EncodableValue reply = co_await async::invokeMethod(*channel, method, arguments);
  co_return reply == EncodableValue(true);
}

// An operation that no longer exists has nothing left to stop.
async::Task<bool> alreadyGone() {
  co_return true;
}

async::Task<void> settleQuietly(SharedTask<bool> call) {
  try {
    (void)co_await call.get();
  } catch (...) {
  }
}

}  // namespace

std::string OrvixWindowsNativeOperation::newOperationId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("ORVIX secure random unavailable");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

OrvixWindowsNativeOperation::OrvixWindowsNativeOperation(std::function<bool()> current,
                                                         StopReceiver stopAvailable)
    : operationId(newOperationId()),
      isCurrent(std::move(current)),
      onStopAvailable(std::move(stopAvailable)) {}

StopAction OrvixWindowsNativeOperation::stopAction() {
  std::weak_ptr<OrvixWindowsNativeOperation> weak = weak_from_this();
  return [weak]() -> async::Task<bool> {
    if (auto self = weak.lock()) return self->stop();
    return alreadyGone();
  };
}

void OrvixWindowsNativeOperation::publishBeforeDispatch() {
  publishing = true;
  try {
    if (onStopAvailable) onStopAvailable(stopAction());
  } catch (...) {
    if (owned == true && !dispatched) {
      stopRequested = true;
      cancelledBeforeDispatch = true;
    }
    publishing = false;
    throw;
  }
  publishing = false;
}

void OrvixWindowsNativeOperation::beginDispatch() {
  if (stopRequested || cancelledBeforeDispatch) throwPlatform(channels::refusal::kConnectCancelled);
  dispatched = true;
}

SharedTask<bool> OrvixWindowsNativeOperation::dispatchConnect(EncodableMap arguments) {
  connectCall.emplace(callForBool(core_calls::kConnect, std::move(arguments)));
  return *connectCall;
}

async::Task<bool> OrvixWindowsNativeOperation::renew(EncodableMap arguments) {
  SharedTask<bool> call(callForBool(core_calls::kRenew, std::move(arguments)));
  renewCalls.push_back(call);
  co_return co_await call.get();
}

async::Task<bool> OrvixWindowsNativeOperation::stop(AdmissionPtr acceptedRestart) {
  app::OrvixBlockedNotices::retire(blockedNoticeStart);
  stopRequested = true;
  if (publishing && !dispatched && owned == true) cancelledBeforeDispatch = true;
  auto self = shared_from_this();
  if (!stopCall_) stopCall_.emplace(runStop(std::move(acceptedRestart)));
  SharedTask<bool> call = *stopCall_;
  bool stopped = false;
  try {
    stopped = co_await call.get();
  } catch (...) {
    if (stopCall_ && *stopCall_ == call) stopCall_.reset();
    throw;
  }
  // A refused stop leaves the session in place: the next stop asks again.
  if (!stopped && stopCall_ && *stopCall_ == call) stopCall_.reset();
  co_return stopped;
}

async::Task<bool> OrvixWindowsNativeOperation::runStop(AdmissionPtr acceptedRestart) {
  auto self = shared_from_this();
  if (cancelledBeforeDispatch) co_return true;
  if (!owned || !connectCall)
    throwPlatform(channels::refusal::kOperationUnknown, "Original operation was not issued");
  if (!*owned && !(isCurrent && isCurrent()))
    throwPlatform(channels::refusal::kOperationOwnerRequired,
                  "Legacy operation no longer owns the native session");
  EncodableMap arguments;
  if (*owned)
    arguments[EncodableValue(core_calls::arg::kOperationId)] = EncodableValue(operationId);
  auto channel = orvixCoreChannel();
  EncodableValue args = *owned ? EncodableValue(arguments) : EncodableValue();
  const EncodableValue reply =
      co_await async::invokeMethod(*channel, core_calls::kDisconnect, args);
  const bool stopped = reply == EncodableValue(true);
  co_await settleQuietly(*connectCall);
  const std::vector<SharedTask<bool>> renewals = renewCalls;
  for (const SharedTask<bool>& r : renewals) co_await settleQuietly(r);
  if (stopped) retireWindowsOperation(self, acceptedRestart);
  co_return stopped;
}

async::Task<bool> OrvixRenewalGate::apply(
    std::function<async::Task<std::optional<std::string>>()> fetch, std::function<bool()> current,
    std::function<async::Task<bool>(std::string envelope)> install) {
  if (busy || !current()) co_return false;
  busy = true;
  const int noted = generation;
  try {
    const std::optional<std::string> envelope = co_await fetch();
    if (!envelope || generation != noted || !current()) {
      busy = false;
      co_return false;
    }
    const bool installed = co_await install(*envelope);
    busy = false;
    co_return installed&& generation == noted&& current();
  } catch (...) {
    busy = false;
    throw;
  }
}

void OrvixSession::cancelTimers() {
  for (QTimer* t : {renewalTimer, revisionTimer, stuckTimer})
    if (t) t->stop();
  connectingSince.reset();
}

QObject* orvixTimerContext() {
  static QObject* context = new QObject;
  return context;
}

namespace {
OrvixSession*& sessionSlot() {
  static OrvixSession* session = new OrvixSession;
  return session;
}
}  // namespace

OrvixSession& orvixSession() {
  return *sessionSlot();
}

void resetOrvixSessionForTesting() {
  OrvixSession*& slot = sessionSlot();
  slot->cancelTimers();
  for (QTimer* t : {slot->renewalTimer, slot->revisionTimer, slot->stuckTimer}) delete t;
  // Listeners on the account revision hold no pointer into the session.
  const bool listening = slot->accountListenerInstalled;
  delete slot;
  slot = new OrvixSession;
  slot->accountListenerInstalled = listening;
}

void retireWindowsOperation(const OperationPtr& operation, const AdmissionPtr& acceptedRestart) {
  OrvixSession& s = orvixSession();
  const OperationRecordPtr record = s.ownedOperationRecord;
  if (!record || record->operation != operation || record->attemptGeneration != s.attemptGeneration)
    return;
  bool continued = false;
  if (acceptedRestart && acceptedRestart->consumed && acceptedRestart->continuationCapture) {
    const auto& capture = acceptedRestart->continuationCapture;
    const auto& observed = acceptedRestart->observation->originalCapture;
    continued =
        capture->isCurrent() && capture->serviceId == record->serviceId &&
        capture->attemptGeneration == record->attemptGeneration &&
        observed->accountScope == capture->accountScope && record->scope &&
        record->scope->owner == capture->accountScope->owner &&
        record->scope->expectedAccountRevision == capture->accountScope->expectedAccountRevision;
  }
  if (continued) {
    acceptedRestart->continuationCapture->ownedSession = nullptr;
  } else {
    ++s.attemptGeneration;
    s.renewalGate.invalidate();
  }
  s.cancelTimers();
  s.ownedOperationRecord = nullptr;
  s.ownedSession = nullptr;
  s.sessionHook = nullptr;
  s.sessionRestartHandler = nullptr;
  s.runningServiceId.reset();
  if (const auto& c = s.runningCredential;
      c && c->serviceId == record->serviceId && c->attemptGeneration == record->attemptGeneration &&
      record->scope && c->owner == record->scope->owner &&
      c->accountRevision == record->scope->expectedAccountRevision)
    s.runningCredential.reset();
}

}  // namespace tolvan::orvix
