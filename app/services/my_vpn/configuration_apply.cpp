// Configuration apply attempts: a settings change's claim on the connection,
// its leases, and the owned stop of the engine its connect started.

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"

namespace tolvan::app {

using services::MyAPI;

// Records who holds the connection now, then takes a first lease. The fields must be filled before
// lease_(), which tests isCurrent(); if the caller's test is already false, no lease is taken but
// the attempt is still returned. The release is dropped here, so finish() or cancel() has to end
// that lease.
ApplyPtr MyVPN::beginOwnedConfigurationApply(Test isCurrent) {
  auto attempt = std::make_shared<VPNConfigurationApplyAttempt>();
  attempt->accountRevision = accountRevision();
  attempt->tokenOwner = tokenOwner();
  attempt->accountScope = MyAPI::captureAccountRequestScope();
  attempt->analyticsOwner = attempt->accountScope->owner;
  attempt->signedIn = MyAPI::auth();
  attempt->intentRevision = intentRevision;
  attempt->callerIsCurrent = std::move(isCurrent);
  attempt->lease_();
  return attempt;
}

std::function<void()> MyVPN::beginConfigurationApply() {
  ++openConfigurationApplies;
  // Copies of the release share this flag, so the count drops once however often they run.
  auto released = std::make_shared<bool>(false);
  return [released] {
    if (std::exchange(*released, true)) return;
    --openConfigurationApplies;
  };
}

bool VPNConfigurationApplyAttempt::ownsAccount() const {
  return MyVPN::accountRevision() == accountRevision && MyVPN::tokenOwner() == tokenOwner;
}

bool VPNConfigurationApplyAttempt::ownsCredentials_() const {
  return MyVPN::credentialsCurrent_(accountScope, signedIn);
}

bool VPNConfigurationApplyAttempt::isCurrent() const {
  return !cancelled && ownsAccount() && ownsCredentials_() &&
         intentRevision == MyVPN::intentRevision && (!callerIsCurrent || callerIsCurrent());
}

// Moves the claim on by exactly one revision: 7 to 8 is taken, 7 to 9 throws because another
// intent came between. isCurrent() is not used, since the shared revision may already stand at
// `to`.
void VPNConfigurationApplyAttempt::adoptOwnIntent_(int from, int to) {
  if (cancelled || !ownsAccount() || !ownsCredentials_() || from != intentRevision ||
      to != from + 1)
    throw services::StateError("Configuration apply no longer owns this intent");
  intentRevision = to;
  intentAdopted = true;
  connectPending = true;
}

std::function<void()> VPNConfigurationApplyAttempt::lease_() {
  if (!isCurrent()) return [] {};
  auto release = MyVPN::beginConfigurationApply();
  const int id = nextCompletion_++;
  // The callback is stored in the attempt itself, so a strong pointer here would keep the attempt
  // alive until the lease ended.
  std::weak_ptr<VPNConfigurationApplyAttempt> self = weak_from_this();
  auto used = std::make_shared<bool>(false);
  auto callback = [self, id, release, used] {
    if (std::exchange(*used, true)) return;
    if (auto attempt = self.lock()) {
      auto& list = attempt->completions_;
      std::erase_if(list, [id](const auto& entry) { return entry.first == id; });
    }
    release();
  };
  completions_.emplace_back(id, callback);
  return callback;
}

void VPNConfigurationApplyAttempt::finish() {
  // A callback erases its own entry from completions_, so the loop walks a copy; a second finish()
  // finds nothing left to release.
  auto copy = completions_;
  for (auto& [id, callback] : copy) callback();
}

void VPNConfigurationApplyAttempt::cancel() {
  if (cancelled) return;
  // Tested before `cancelled` is set, which would make isCurrent() false. With an adopted revision
  // 8 still current, the shared one goes to 9 and steps holding 8 become stale; a superseded
  // attempt leaves the newer intent alone.
  if (connectPending && intentAdopted && isCurrent()) {
    MyVPN::lastStopRevision_ = ++MyVPN::intentRevision;
  }
  cancelled = true;
  finish();
}

bool VPNConfigurationApplyAttempt::cancelPendingConnect() {
  if (!connectPending) return false;
  cancel();
  return true;
}

async::Task<bool> VPNConfigurationApplyAttempt::stopOwnedNativeAttempt(
    std::function<void(int)> onIssued) {
  if (!capturedStop) co_return false;
  // The copy keeps the callable alive through the wait even if the field is replaced.
  auto stop = capturedStop;
  co_return co_await stop(DisconnectSource::app, std::move(onIssued));
}

namespace {

struct AttemptStopState {
  // Weak, because an attempt that keeps this stop in capturedStop would otherwise own itself.
  std::weak_ptr<VPNConfigurationApplyAttempt> attempt;
  int accountRevision = 0;
  DriverPtr driver;
  int intent = 0;
  std::string firstServiceId;
  std::string secondServiceId;
  PhysicalStop physicalStop;
  QString owner;
  bool used = false;
};

async::Task<bool> runAttemptStop(std::shared_ptr<AttemptStopState> stopState,
                                 DisconnectSource source, std::function<void(int)> onIssued) {
  // Lambdas capture a local copy: g++ 12 miscompiles captured coroutine parameters.
  const std::shared_ptr<AttemptStopState> state = stopState;
  auto attempt = state->attempt.lock();
  if (state->used || !attempt) co_return false;
  Test ownsAdapter = [state] {
    return MyVPN::accountRevision() == state->accountRevision &&
           MyVPN::tokenOwner() == state->owner && MyVPN::activeDriver == state->driver;
  };
  std::weak_ptr<VPNConfigurationApplyAttempt> weak = attempt;
  // Leaves out `cancelled` and the intent revision: both change below while the stop must still
  // count as owned.
  Test ownsCaller = [weak] {
    auto a = weak.lock();
    return a && a->ownsAccount() && MyVPN::credentialsCurrent_(a->accountScope, a->signedIn) &&
           (!a->callerIsCurrent || a->callerIsCurrent());
  };
  Test ownsService = [state] {
    return MyVPN::activeServiceId == state->secondServiceId ||
           MyVPN::activeServiceId == state->firstServiceId;
  };
  // A refusal here leaves `used` false, so a later call may try again.
  if (MyVPN::stopInFlight_() || state->secondServiceId.empty() ||
      state->intent != MyVPN::intentRevision || !attempt->isCurrent() || !ownsAdapter() ||
      !ownsService() || !ownsCaller())
    co_return false;
  state->used = true;
  // Set directly, because cancel() could take a revision of its own and would release the leases
  // before the stop has begun.
  attempt->cancelled = true;
  attempt->stopIssued = true;
  MyVPN::shutdownUnconfirmed_ = true;
  Test ownsSession = [=] { return ownsAdapter() && ownsCaller() && ownsService(); };
  // Omits the service id, so the completion stays owned if activeServiceId changes during the
  // stop.
  Test ownsCompletion = [=] { return ownsAdapter() && ownsCaller(); };
  auto stop = MyVPN::beginDisconnect_(source, ownsSession, state->driver, state->physicalStop,
                                      ownsCompletion, ownsSession);
  attempt->intentRevision = MyVPN::intentRevision;
  if (onIssued) {
    // A throwing listener must not keep the leases from being released or the stop from being
    // awaited.
    try {
      onIssued(MyVPN::intentRevision);
    } catch (...) {
    }
  }
  attempt->finish();
  co_return co_await std::move(stop);
}

}  // namespace

VPNConfigurationApplyAttempt::CapturedStop
VPNConfigurationApplyAttempt::captureConfigurationAttemptStop_(
    const ApplyPtr& attempt, int accountRevision, DriverPtr driver, int intentRevision,
    std::string firstServiceId, std::string secondServiceId, PhysicalStop capturedPhysicalStop) {
  auto state = std::make_shared<AttemptStopState>();
  state->attempt = attempt;
  state->accountRevision = accountRevision;
  state->driver = std::move(driver);
  state->intent = intentRevision;
  state->firstServiceId = std::move(firstServiceId);
  state->secondServiceId = std::move(secondServiceId);
  state->physicalStop = std::move(capturedPhysicalStop);
  state->owner = MyVPN::tokenOwner();
  // Copies of this function share one state, so once one of them has issued the stop the others
  // answer false.
  return [state](DisconnectSource source, std::function<void(int)> onIssued) {
    return runAttemptStop(state, source, std::move(onIssued));
  };
}

}  // namespace tolvan::app
