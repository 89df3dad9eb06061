// Disconnect and stop ownership: every stop of the app, the physical stop
// receipts of core starts, and the books that prove an engine stopped.

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/my_vpn/my_vpn_internal.h"
#include "platform/channels/channel_errors.h"
#include "platform/channels/service_calls.h"

namespace tolvan::app {

using services::MyAPI;
using vpn::ConnectionStatus;

namespace {

const char* yesNo(bool value) {
  return value ? "true" : "false";
}

QString typeName(const DriverPtr& driver) {
  return QString::fromStdString(vpn::valueName(driver->type()));
}

async::Task<> prepareSwitchMutation(std::shared_ptr<bool> prepareSwitch, Test mayMutate) {
  // Signing the system daemon's session in is another platform's step; here it always holds.
  *prepareSwitch = true;
  if (*prepareSwitch && mayMutate()) co_await MyVPN::writeOnDemandService_({});
}

struct StopRequest {
  DisconnectSource source;
  int stopIntent;
  int accountRevision;
  Test beforeNativeStop;
  DriverPtr driver;
  PhysicalStop physicalStop;
  ScopePtr scope;
  Test ownsCompletion;
  Test ownsSession;
};

async::Task<bool> disconnectOwned(StopRequest request) {
  // Lambdas capture a local copy: g++ 12 miscompiles captured coroutine parameters.
  const StopRequest r = std::move(request);
  Test ownsStopCompletion = [r] {
    return MyVPN::intentRevision == r.stopIntent && MyVPN::accountRevision() == r.accountRevision &&
           (!r.ownsCompletion || r.ownsCompletion());
  };
  Test isCurrent = [r, ownsStopCompletion] {
    return ownsStopCompletion() && (!r.ownsSession || r.ownsSession());
  };
  Test mayMutate = [r, isCurrent] {
    return isCurrent() && (!r.beforeNativeStop || r.beforeNativeStop());
  };

  DriverPtr driver = r.driver ? r.driver : MyVPN::activeDriver;
  if (!driver && MyVPN::selectedProtocol_) driver = MyVPN::createDriver(*MyVPN::selectedProtocol_);
  if (!driver) co_return false;

  const std::string serviceId = MyVPN::activeServiceId;
  const bool split = MyVPN::splitTunnelActive;
  const std::string backend =
      MyVPN::selectedProtocol_ ? vpn::backendName(*MyVPN::selectedProtocol_) : std::string();
  const auto start = MyVPN::clock().now();

  auto prepareSwitch = std::make_shared<bool>(false);
  try {
    // Named, never a lambda temporary in a co_await: g++ 12 destroys those twice.
    const std::function<async::Task<>()> prepare = [prepareSwitch, mayMutate] {
      return prepareSwitchMutation(prepareSwitch, mayMutate);
    };
    co_await MyVPN::mutatePreferences_(mayMutate, prepare);
  } catch (...) {
  }
  MyVPN::trace(QStringLiteral("disconnect: %1 prepareSwitch=%2 in %3")
                   .arg(typeName(driver), yesNo(*prepareSwitch), MyVPN::ms_(start)));
  if (!mayMutate()) co_return false;

  if (r.physicalStop) {
    MyVPN::shutdownUnconfirmed_ = true;
    MyVPN::queuedPhysicalStop_ = QueuedPhysicalStop{driver, r.physicalStop};
  }
  bool engineStop = false;
  if (r.physicalStop) {
    engineStop = co_await (*r.physicalStop)();
  } else {
    try {
      engineStop = co_await MyVPN::stopProtocolHandler(driver);
    } catch (const channels::PlatformException& e) {
      if (e.code() != channels::refusal::kOperationOwnerRequired || !*prepareSwitch) throw;
      engineStop = false;
    }
  }
  if (!isCurrent()) co_return false;
  MyVPN::trace(QStringLiteral("disconnect: %1 engine stop=%2 in %3")
                   .arg(typeName(driver), yesNo(engineStop), MyVPN::ms_(start)));
  if (r.physicalStop && !engineStop) {
    MyVPN::shutdownUnconfirmed_ = true;
    co_return false;
  }
  if (r.physicalStop) MyVPN::forgetPhysicalStop_(r.physicalStop);

  bool stopped = engineStop;
  if (*prepareSwitch && !engineStop)
    stopped = co_await MyVPN::status(isCurrent, true) == ConnectionStatus::disconnected;
  const ConnectionStatus driverStatus = (r.physicalStop && stopped)
                                            ? ConnectionStatus::disconnected
                                            : co_await MyVPN::ownedDisconnectStatus_(driver);
  if (!isCurrent()) co_return false;
  if (!stopped || driverStatus != ConnectionStatus::disconnected)
    stopped = co_await MyVPN::waitUntilDisconnected(std::chrono::seconds(15), isCurrent, driver);
  if (!isCurrent()) co_return false;
  MyVPN::trace(
      QStringLiteral("disconnect: done stopped=%1 in %2").arg(yesNo(stopped), MyVPN::ms_(start)));

  if (stopped) {
    if (MyVPN::unconfirmedStop_ && MyVPN::unconfirmedStop_->account->isCurrentNativeSession() &&
        !engineStop)
      co_return false;
    MyVPN::confirmedNativeStop_(driver, r.scope);
    MyVPN::activeServiceId.clear();
    MyVPN::splitTunnelActive = false;
    co_await MyVPN::rememberActive_({}, std::nullopt);
    if (MyVPN::intentRevision != r.stopIntent || MyVPN::accountRevision() != r.accountRevision)
      co_return false;
    if ((r.ownsCompletion && !r.ownsCompletion()) || !MyVPN::activeServiceId.empty())
      co_return false;
    auto& n = MyVPN::neighbours();
    if (n.autofixRecordDisconnected && !serviceId.empty()) n.autofixRecordDisconnected(serviceId);
    if (n.disconnectedEvent) n.disconnectedEvent(backend, serviceId, r.source, split);
  }
  auto& revision = MyVPN::connectionRevision();
  revision.setValue(revision.value() + 1);
  co_return stopped;
}

async::Task<> removeStopWhenDone(SharedTask<std::monostate> entry) {
  co_await entry.get();
  std::erase(MyVPN::nativeStops_, entry);
}

async::Task<bool> releasingHolds(async::Task<bool> stop) {
  bool result = false;
  try {
    result = co_await std::move(stop);
  } catch (...) {
    if (auto& release = MyVPN::neighbours().releaseAllHolds) release();
    throw;
  }
  if (auto& release = MyVPN::neighbours().releaseAllHolds) release();
  co_return result;
}

Test withinNativeSession(ScopePtr scope, Test test) {
  return [scope, test] { return scope->isCurrentNativeSession() && (!test || test()); };
}

}  // namespace

async::Task<bool> MyVPN::disconnect(Test beforeNativeStop, bool keepReconnectHold,
                                    DisconnectSource source) {
  if (beforeNativeStop && !beforeNativeStop()) co_return false;
  const bool holdCurrent = neighbours().reconnectHoldCurrent && neighbours().reconnectHoldCurrent();
  auto stop = beginDisconnect_(source, beforeNativeStop);
  if (holdCurrent && source != DisconnectSource::switching && !keepReconnectHold)
    co_return co_await releasingHolds(std::move(stop));
  co_return co_await std::move(stop);
}

async::Task<bool> MyVPN::beginDisconnect_(DisconnectSource source, Test beforeNativeStop,
                                          DriverPtr capturedHandler,
                                          PhysicalStop capturedPhysicalStop, Test ownsCompletion,
                                          Test ownsSession) {
  DriverPtr driver = capturedHandler ? capturedHandler : activeDriver;
  // The physical split registry of other platforms stays empty here: nothing to retire.
  ScopePtr scope = MyAPI::captureAccountRequestScope();
  PhysicalStop physical = capturedPhysicalStop;
  if (!physical && driver) {
    if (shutdownUnconfirmed_ && queuedPhysicalStop_ && queuedPhysicalStop_->driver == driver)
      physical = queuedPhysicalStop_->stop;
    else
      physical = physicalStopFor_(driver, intentRevision, scope);
  }
  const int stopIntent = ++intentRevision;
  lastStopRevision_ = stopIntent;
  if (source == DisconnectSource::user || source == DisconnectSource::qel ||
      source == DisconnectSource::cli) {
    lastUserStopRevision_ = stopIntent;
    if (auto& forget = neighbours().desiredForget)
      forget(std::string("disconnect_") + wire(source));
  }
  const int revision = accountRevision();
  if (physical) {
    ownsCompletion = withinNativeSession(scope, ownsCompletion);
    ownsSession = withinNativeSession(scope, ownsSession);
  }
  SharedTask<bool> stop(
      disconnectOwned(StopRequest{source, stopIntent, revision, beforeNativeStop, driver, physical,
                                  scope, ownsCompletion, ownsSession}));
  SharedTask<std::monostate> entry(detail::swallowed(stop));
  nativeStops_.push_back(entry);
  async::detach(removeStopWhenDone(entry));
  co_return co_await stop.get();
}

PhysicalStop MyVPN::physicalStopFor_(const DriverPtr& driver, int intent, const ScopePtr& scope) {
  if (!driver) return nullptr;
  auto it = physicalReceipts_.find(driver.get());
  if (it == physicalReceipts_.end() || it->second.intent != intent) return nullptr;
  const PhysicalReceipt& receipt = it->second;
  if (!receipt.account || !scope || !receipt.account->isCurrentNativeSession() ||
      !scope->isCurrentNativeSession() || !detail::sameScopeOwner(receipt.account, scope))
    return nullptr;
  return receipt.stop;
}

void MyVPN::forgetPhysicalStop_(const PhysicalStop& stop) {
  std::erase_if(physicalReceipts_,
                [&stop](const auto& entry) { return entry.second.stop == stop; });
  if (queuedPhysicalStop_ && queuedPhysicalStop_->stop == stop) queuedPhysicalStop_.reset();
}

async::Task<ConnectionStatus> MyVPN::ownedDisconnectStatus_(DriverPtr driver) {
  try {
    co_return (co_await boundedStatus_(std::move(driver))).value_or(ConnectionStatus::unknown);
  } catch (...) {
    co_return ConnectionStatus::unknown;
  }
}

void MyVPN::confirmedNativeStop_(const DriverPtr& driver, const ScopePtr& scope) {
  if (!scope || !scope->isCurrentNativeSession()) return;
  if (auto& w = queuedCleanupWitness_; w && w->driver == driver &&
                                       w->account->isCurrentNativeSession() &&
                                       w->account->owner == scope->owner)
    w->ownedStopConfirmed = true;
  if (unconfirmedStop_ && unconfirmedStop_->account->isCurrentNativeSession() &&
      (unconfirmedStop_->driver != driver || unconfirmedStop_->account->owner != scope->owner))
    return;
  unconfirmedStop_.reset();
  shutdownUnconfirmed_ = false;
}

namespace {

void dropWitness(const std::shared_ptr<QueuedNativeCleanupWitness>& witness) {
  if (MyVPN::queuedCleanupWitness_ == witness) MyVPN::queuedCleanupWitness_.reset();
}

// True: confirmed; false: the scope ended; none: not confirmed.
async::Task<std::optional<bool>> queuedCleanup(DriverPtr driver, ScopePtr scope,
                                               PhysicalStop physicalStop) {
  if (!physicalStop) {
    const bool stopped = co_await driver->disconnect();
    if (!scope->isCurrentNativeSession()) co_return false;
    const ConnectionStatus state =
        stopped ? co_await MyVPN::ownedDisconnectStatus_(driver) : ConnectionStatus::unknown;
    if (!scope->isCurrentNativeSession()) co_return false;
    if (stopped && state == ConnectionStatus::disconnected) {
      MyVPN::confirmedNativeStop_(driver, scope);
      co_return true;
    }
    co_return std::nullopt;
  }
  MyVPN::queuedPhysicalStop_ = QueuedPhysicalStop{driver, physicalStop};
  const bool stopped = co_await (*physicalStop)();
  if (!scope->isCurrentNativeSession()) co_return false;
  if (stopped) {
    MyVPN::forgetPhysicalStop_(physicalStop);
    MyVPN::confirmedNativeStop_(driver, scope);
    co_return true;
  }
  co_return std::nullopt;
}

}  // namespace

async::Task<bool> MyVPN::confirmQueuedNativeStop_(DriverPtr driver, ScopePtr scope,
                                                  PhysicalStop physicalStop) {
  if (!scope->isCurrentNativeSession())
    co_return co_await stopExpiredNativeAttempt_(std::move(driver), std::move(physicalStop));
  if (queuedCleanupWitness_) co_return false;
  auto witness =
      std::make_shared<QueuedNativeCleanupWitness>(QueuedNativeCleanupWitness{driver, scope});
  queuedCleanupWitness_ = witness;
  shutdownUnconfirmed_ = true;
  std::optional<bool> outcome;
  try {
    outcome = co_await queuedCleanup(driver, scope, physicalStop);
  } catch (...) {
    outcome.reset();
  }
  if (!outcome) {
    // The stop could not be confirmed.
    if (scope->isCurrentNativeSession()) {
      shutdownUnconfirmed_ = true;
      if (witness->ownedStopConfirmed) unconfirmedStop_ = UnconfirmedStop{scope, driver};
    }
    outcome = false;
  }
  dropWitness(witness);
  co_return *outcome;
}

async::Task<bool> MyVPN::stopExpiredNativeAttempt_(DriverPtr driver, PhysicalStop physicalStop) {
  try {
    if (!physicalStop) {
      if (const auto awaited = co_await driver->disconnect(); !awaited) co_return false;
      co_return co_await ownedDisconnectStatus_(driver) == ConnectionStatus::disconnected;
    }
    const bool stopped = co_await (*physicalStop)();
    if (stopped) forgetPhysicalStop_(physicalStop);
    co_return stopped;
  } catch (...) {
    co_return false;
  }
}

namespace {

struct ConditionalStopState {
  DriverPtr driver;
  Test stillWanted;
  std::string serviceId;
  PhysicalStop physicalStop;
  DisconnectSource source;
  int intent;
  int accountRevision;
  QString owner;
  ScopePtr scope;
  bool used = false;
};

async::Task<bool> answerFalse() {
  co_return false;
}

}  // namespace

std::function<async::Task<bool>()> MyVPN::captureConditionalStop(DriverPtr driver, Test stillWanted,
                                                                 std::string serviceId,
                                                                 PhysicalStop capturedPhysicalStop,
                                                                 DisconnectSource source) {
  auto s = std::make_shared<ConditionalStopState>();
  s->driver = std::move(driver);
  s->stillWanted = std::move(stillWanted);
  s->serviceId = std::move(serviceId);
  s->source = source;
  s->intent = intentRevision;
  s->accountRevision = accountRevision();
  s->owner = tokenOwner();
  s->scope = MyAPI::captureAccountRequestScope();
  s->physicalStop = capturedPhysicalStop ? capturedPhysicalStop
                                         : physicalStopFor_(s->driver, intentRevision, s->scope);
  Test ownsCompletion = [s] {
    return accountRevision() == s->accountRevision && tokenOwner() == s->owner &&
           s->scope->isCurrentNativeSession() && activeDriver == s->driver;
  };
  Test ownsSession = [s, ownsCompletion] {
    return ownsCompletion() && !s->serviceId.empty() && activeServiceId == s->serviceId;
  };
  return [s, ownsSession, ownsCompletion]() -> async::Task<bool> {
    if (s->used || stopInFlight_() || intentRevision != s->intent || !ownsSession() ||
        (s->stillWanted && !s->stillWanted()))
      return answerFalse();
    s->used = true;
    return beginDisconnect_(s->source, s->stillWanted, s->driver, s->physicalStop, ownsCompletion,
                            ownsSession);
  };
}

std::function<async::Task<bool>()> MyVPN::captureCurrentConditionalStop(Test stillWanted,
                                                                        std::string serviceId,
                                                                        DisconnectSource source) {
  if (!activeDriver) return [] { return answerFalse(); };
  return captureConditionalStop(activeDriver, std::move(stillWanted), std::move(serviceId), nullptr,
                                source);
}

MyVPN::OwnedStopHook MyVPN::ownedOrvixStop_(std::string serviceId, DriverPtr driver, int intent,
                                            int revision, ScopePtr scope,
                                            std::function<PhysicalStop()> readPhysicalStop,
                                            bool signedIn) {
  return [serviceId, driver, intent, revision, scope, readPhysicalStop,
          signedIn](Test stillWanted) -> std::function<async::Task<bool>()> {
    if (intentRevision != intent || accountRevision() != revision || activeServiceId != serviceId ||
        activeDriver != driver || (signedIn && !scope->isCurrent()))
      throw services::StateError("ORVIX renewal no longer owns the active session");
    Test wanted = [stillWanted, signedIn, scope] {
      return stillWanted && stillWanted() && (!signedIn || scope->isCurrent());
    };
    return captureConditionalStop(driver, wanted, serviceId,
                                  readPhysicalStop ? readPhysicalStop() : nullptr);
  };
}

async::Task<bool> MyVPN::prepareOrvixRecovery(std::string serviceId, Test isCurrent) {
  auto& enrol = neighbours().orvixPreEnrollReplacing;
  if (const bool met = enrol && co_await enrol(serviceId); met) co_return true;
  if (auto& invalidate = neighbours().invalidateOrvixProfile)
    co_await invalidate(serviceId, isCurrent);
  co_return false;
}

async::Task<bool> MyVPN::stopProtocolHandler(DriverPtr driver) {
  co_return co_await driver->disconnect();
}

bool MyVPN::stopInFlight_() {
  return std::any_of(nativeStops_.begin(), nativeStops_.end(),
                     [](const auto& stop) { return !stop.isDone(); });
}

bool MyVPN::isPreviousStopPending(const std::string& detail) {
  return detail == "Previous VPN preference mutation is not drained" ||
         detail == "Previous VPN shutdown requires a new owned Stop" ||
         detail == "Previous VPN shutdown is not confirmed";
}

}  // namespace tolvan::app
