#pragma once

// The core driver's state for the whole process, shared by every driver: the
// attempt generation that makes the latest connect win, the running session
// and its owned operation, and the renewal timers. One start request to the
// service is one OrvixWindowsNativeOperation, which ties that start to exactly
// one later stop.
//
// Everything here lives on the app's event loop; records are handed around as
// shared pointers so that "still the record" is a pointer comparison.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/account_request_scope.h"
#include "app/services/orvix_identity_store.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"
#include "platform/channels/encodable_value.h"
#include "platform/channels/method_channel.h"

namespace tolvan::app {
struct BlockedOsStart;
}

namespace tolvan::orvix {

using services::ScopePtr;
using StopAction = std::function<async::Task<bool>()>;
// The connection manager's owned stop: given a still-wanted test, the stop of its session.
using RevocationHandler = std::function<StopAction(std::function<bool()> stillWanted)>;
class OrvixPolicyRecoveryRestartAdmission;
using AdmissionPtr = std::shared_ptr<OrvixPolicyRecoveryRestartAdmission>;
// The connection manager's owned restart: runs the start function under the admission.
using RestartHandler = std::function<async::Task<bool>(AdmissionPtr admission, StopAction start)>;
using StopReceiver = std::function<void(StopAction stop)>;
struct OrvixPolicyRecoveryObservation;
using ObservationPtr = std::shared_ptr<const OrvixPolicyRecoveryObservation>;

// True when a currency test is absent or answers null or true.
inline bool goesOn(const CurrencyTest& test) {
  if (!test) return true;
  const std::optional<bool> answer = test();
  return !answer || *answer;
}

// The core channel, held by each call so that a late answer finds it alive.
std::shared_ptr<channels::MethodChannel> orvixCoreChannel();
// True when a "capabilities" reply reports owned operations ("owned_operations" the integer 1).
bool reportsOwnedOperations(const channels::EncodableValue& capabilities);
// The service's "status" text; empty when the call fails.
async::Task<std::string> orvixCoreStatus();
async::Task<std::string> orvixCoreStatusOrThrow();
// A channel error with a code and a message, as the service gives them.
[[noreturn]] void throwPlatform(const std::string& code, const std::string& message = {});

class OrvixWindowsNativeOperation
    : public std::enable_shared_from_this<OrvixWindowsNativeOperation> {
 public:
  OrvixWindowsNativeOperation(std::function<bool()> isCurrent, StopReceiver onStopAvailable);

  const std::string operationId;
  std::function<bool()> isCurrent;
  StopReceiver onStopAvailable;
  std::optional<bool> owned;
  bool stopRequested = false;
  bool publishing = false;
  bool dispatched = false;
  bool cancelledBeforeDispatch = false;
  std::optional<SharedTask<bool>> connectCall;
  std::vector<SharedTask<bool>> renewCalls;
  // The blocked-site notice custody of this start, retired by its stop.
  std::shared_ptr<app::BlockedOsStart> blockedNoticeStart;

  // Hands the stop to the receiver; a throwing receiver cancels an owned, undispatched start.
  void publishBeforeDispatch();
  // Throws "CONNECT_CANCELLED" once a stop came first.
  void beginDispatch();
  // Sends "connect" with the arguments; the call is kept as `connectCall`.
  SharedTask<bool> dispatchConnect(channels::EncodableMap arguments);
  // The one stop of this start; a second call shares the first one's result
  // until that one fails or answers false.
  async::Task<bool> stop(AdmissionPtr acceptedRestart = nullptr);
  StopAction stopAction();
  async::Task<bool> renew(channels::EncodableMap arguments);

  // 16 secure-random bytes as 32 lower-case hexadecimal characters.
  static std::string newOperationId();

 private:
  async::Task<bool> runStop(AdmissionPtr acceptedRestart);
  std::optional<SharedTask<bool>> stopCall_;
};
using OperationPtr = std::shared_ptr<OrvixWindowsNativeOperation>;

struct OrvixOwnedSession {
  int accountRevision = 0;
  RevocationHandler revocationHandler;
  int attemptGeneration = 0;
  QString owner;
  QString serviceId;
};
using OwnedSessionPtr = std::shared_ptr<const OrvixOwnedSession>;

struct OrvixOwnedOperationRecord {
  ScopePtr scope;
  int attemptGeneration = 0;
  OperationPtr operation;
  QString serviceId;
};
using OperationRecordPtr = std::shared_ptr<const OrvixOwnedOperationRecord>;

struct OrvixRunningCredential {
  int accountRevision = 0;
  int attemptGeneration = 0;
  QString keyId;
  QString owner;
  QString publicKey;
  QString serviceId;
};

// One renewal at a time; invalidating it makes a renewal in progress drop its result.
struct OrvixRenewalGate {
  int generation = 0;
  bool busy = false;
  void invalidate() { ++generation; }
  async::Task<bool> apply(std::function<async::Task<std::optional<std::string>>()> fetch,
                          std::function<bool()> current,
                          std::function<async::Task<bool>(std::string envelope)> install);
};

struct OrvixSession {
  int attemptGeneration = 0;
  int connectsInFlight = 0;
  std::optional<QString> runningServiceId;
  OwnedSessionPtr ownedSession;
  OperationRecordPtr ownedOperationRecord;
  std::optional<OrvixRunningCredential> runningCredential;
  CurrencyTest sessionHook;
  RestartHandler sessionRestartHandler;
  QTimer* renewalTimer = nullptr;
  QTimer* revisionTimer = nullptr;
  QTimer* stuckTimer = nullptr;
  std::optional<QDateTime> connectingSince;
  OrvixRenewalGate renewalGate;
  int policyGeneration = 0;
  ObservationPtr blockingObservation;
  ValueNotifier<ObservationPtr> policyRecovery{nullptr};
  bool accountListenerInstalled = false;
  std::map<std::string, std::string> sessionAppRoutes;

  // Stops the three renewal timers and forgets when "connecting" was first seen.
  void cancelTimers();
};

OrvixSession& orvixSession();
// A fresh session state (timers stopped); for tests.
void resetOrvixSessionForTesting();
// The object the session's timers belong to.
QObject* orvixTimerContext();

// Ends the session of `operation` when the operation record holds it with the
// current generation: unless a matching accepted restart continues it, the
// generation advances and the renewal gate is invalidated.
void retireWindowsOperation(const OperationPtr& operation, const AdmissionPtr& acceptedRestart);

}  // namespace tolvan::orvix
