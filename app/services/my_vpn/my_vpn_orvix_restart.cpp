// In-place restarts of a core session: the owner's restart callback that the
// core driver calls when it must restart the session, and the re-adoption of
// a running session after launch or wake. The restart hands the intent over
// so that the owner stays current and nobody else is disturbed.

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_session.h"
#include "app/services/orvix/orvix_vpn_protocol.h"

namespace tolvan::app {

using orvix::AdmissionPtr;
using orvix::OrvixVPNProtocol;
using services::MyAPI;
using vpn::ConnectResult;
using vpn::ConnectResultReason;

namespace {

struct RestartOwner {
  ScopePtr scope;
  std::function<void(int, int)> adopt;
  bool signedIn = false;
  Test isCurrent;
  DriverPtr driver;
  std::function<int()> readIntent;
  std::string serviceId;
  OwnedRestartOptions options;

  bool ownsSession() const {
    return MyVPN::credentialsCurrent_(scope, signedIn) && (!isCurrent || isCurrent()) &&
           readIntent() == MyVPN::intentRevision && MyVPN::activeServiceId == serviceId &&
           MyVPN::activeDriver == driver;
  }
};
using OwnerPtr = std::shared_ptr<const RestartOwner>;

struct RestartRun {
  OwnerPtr owner;
  AdmissionPtr admission;
  std::function<async::Task<bool>()> recovery;
  bool intentIssued = false;
  bool physicalIssued = false;
  PhysicalStop physical;

  bool current() const {
    if (!owner->ownsSession()) return false;
    if (!intentIssued)
      return admission->observation && admission->observation->allowsAutomaticRepair();
    return admission->continuationCapture && admission->continuationCapture->isCurrent();
  }
  // The continuation a reconnect registered for the capture this restart came from.
  PolicyIntentContinuation* continuation() const {
    if (!admission->observation) return nullptr;
    const auto it =
        MyVPN::policyIntentContinuations_.find(admission->observation->originalCapture.get());
    return it == MyVPN::policyIntentContinuations_.end() ? nullptr : &it->second;
  }
  void finishIssued() const {
    if (!intentIssued) return;
    if (auto* c = continuation(); c && c->complete) c->complete();
    if (owner->options.onFinished) owner->options.onFinished();
  }
};
using RunPtr = std::shared_ptr<RestartRun>;

OwnerRestart restartCallback(OwnerPtr owner);

void receivePhysicalStop(const RunPtr& run, orvix::StopAction stop) {
  const PhysicalStop physical = std::make_shared<const orvix::StopAction>(std::move(stop));
  run->physical = physical;
  run->physicalIssued = true;
  const OwnerPtr& owner = run->owner;
  MyVPN::physicalReceipts_[owner->driver.get()] =
      PhysicalReceipt{owner->scope, owner->readIntent(), physical};
  if (auto* c = run->continuation(); c && c->issued) c->issued(physical);
  if (owner->options.onPhysicalIssued) owner->options.onPhysicalIssued(physical);
}

async::Task<ConnectResult> restartStartStep(RunPtr restartRun) {
  const RunPtr run = restartRun;
  const OwnerPtr owner = run->owner;
  if (!run->current()) co_return ConnectResult::superseded;
  const int from = owner->readIntent();
  const int to = from + 1;
  const std::function<PhysicalStop()> readPhysical = [run] { return run->physical; };
  const MyVPN::OwnedStopHook stopHook = MyVPN::ownedOrvixStop_(
      owner->serviceId, owner->driver, to, owner->scope->expectedAccountRevision, owner->scope,
      readPhysical, owner->signedIn);
  const orvix::CurrencyTest sessionHook = [owner]() -> std::optional<bool> {
    return owner->ownsSession();
  };
  const std::function<void()> physicalIssued = [run] { run->physicalIssued = true; };
  const orvix::StopReceiver receiver = [run](orvix::StopAction stop) {
    receivePhysicalStop(run, std::move(stop));
  };
  if (!run->admission->admitOwnerContinuation(stopHook, sessionHook, physicalIssued, receiver,
                                              restartCallback(owner)))
    co_return ConnectResult::superseded;
  // No wait between these: the registered reconnect, the counter and the
  // owner all take the new intent before anybody else can look.
  if (auto* c = run->continuation(); c && c->adopt) c->adopt(from, to);
  MyVPN::intentRevision = to;
  owner->adopt(from, to);
  run->intentIssued = true;
  if (!run->current()) co_return ConnectResult::superseded;
  if (const auto awaited = co_await run->recovery(); awaited) co_return ConnectResult::success;
  co_return ConnectResult(ConnectResultReason::unknown, "ORVIX owned restart was not confirmed");
}

async::Task<bool> runRestart(OwnerPtr restartOwner, AdmissionPtr admission,
                             std::function<async::Task<bool>()> recovery) {
  const OwnerPtr owner = restartOwner;
  auto run = std::make_shared<RestartRun>();
  run->owner = owner;
  run->admission = admission;
  run->recovery = recovery;
  if (!owner->ownsSession() || !admission || !admission->observation ||
      !admission->observation->allowsAutomaticRepair())
    co_return false;
  const ApplyPtr& apply = owner->options.configurationApply;
  const std::function<void()> lease = apply ? apply->lease_() : MyVPN::beginConfigurationApply();

  std::optional<bool> answer;
  std::exception_ptr failure;
  try {
    const Test current = [run] { return run->current(); };
    const Test startIssued = [run] { return run->physicalIssued; };
    const std::function<async::Task<ConnectResult>()> start = [run] {
      return restartStartStep(run);
    };
    const std::function<PhysicalStop()> readPhysical = [run] { return run->physical; };
    const ConnectResult result =
        co_await MyVPN::runNativeStart_(owner->driver, current, startIssued, start, readPhysical);
    if (result.isSuccess() && run->current()) {
      const auto& target = MyVPN::corporatePolicyTarget_;
      if (target && target->accountRevision == owner->scope->expectedAccountRevision &&
          target->service.id == owner->serviceId)
        async::detach(MyVPN::watchCorporatePolicy_(target->service, target->accountRevision,
                                                   target->policyVersion, owner->readIntent(),
                                                   owner->driver));
      auto& revision = MyVPN::connectionRevision();
      revision.setValue(revision.value() + 1);
      answer = true;
    } else {
      answer = false;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  run->finishIssued();
  lease();
  if (failure) std::rethrow_exception(failure);
  co_return *answer;
}

OwnerRestart restartCallback(OwnerPtr owner) {
  return [owner](AdmissionPtr admission, std::function<async::Task<bool>()> recovery) {
    return runRestart(owner, std::move(admission), std::move(recovery));
  };
}

struct Resume {
  std::string serviceId;
  DriverPtr driver;
  int intent = 0;
  int accountRevision = 0;
  ScopePtr scope;
  bool signedIn = false;
  PhysicalStop physical;

  bool isCurrent() const {
    return intent == MyVPN::intentRevision && MyVPN::accountRevision() == accountRevision &&
           MyVPN::credentialsCurrent_(scope, signedIn) && MyVPN::activeServiceId == serviceId &&
           MyVPN::activeDriver == driver;
  }
};

}  // namespace

OwnerRestart MyVPN::ownedOrvixRestart_(ScopePtr scope, std::function<void(int, int)> adopt,
                                       bool signedIn, Test isCurrent, DriverPtr driver,
                                       std::function<int()> readIntent, std::string serviceId,
                                       OwnedRestartOptions options) {
  auto owner = std::make_shared<RestartOwner>();
  owner->scope = std::move(scope);
  owner->adopt = std::move(adopt);
  owner->signedIn = signedIn;
  owner->isCurrent = std::move(isCurrent);
  owner->driver = std::move(driver);
  owner->readIntent = std::move(readIntent);
  owner->serviceId = std::move(serviceId);
  owner->options = std::move(options);
  return restartCallback(owner);
}

int MyVPN::orvixNativeRevision() {
  return orvix::orvixSession().attemptGeneration;
}

async::Task<bool> MyVPN::resumeOrvixRenewal() {
  auto r = std::make_shared<Resume>();
  r->scope = MyAPI::captureAccountRequestScope();
  r->signedIn = MyAPI::auth();
  r->serviceId = activeServiceId;
  if (r->serviceId.empty() || splitTunnelActive) co_return false;
  r->driver = activeDriver;
  auto* core = dynamic_cast<OrvixVPNProtocol*>(r->driver.get());
  if (!core) co_return false;
  r->intent = intentRevision;
  r->accountRevision = accountRevision();
  r->physical = physicalStopFor_(r->driver, r->intent, r->scope);

  const std::function<PhysicalStop()> readPhysical = [r] { return r->physical; };
  const OwnedStopHook stopHook = ownedOrvixStop_(
      r->serviceId, r->driver, r->intent, r->accountRevision, r->scope, readPhysical, r->signedIn);
  const Test current = [r] { return r->isCurrent(); };
  const std::function<void(int, int)> adopt = [r](int from, int to) {
    if (from != r->intent || to != from + 1) throw services::StateError("ORVIX resume superseded");
    r->intent = to;
  };
  const std::function<int()> readIntent = [r] { return r->intent; };
  const OwnerRestart restart = ownedOrvixRestart_(r->scope, adopt, r->signedIn, current, r->driver,
                                                  readIntent, r->serviceId);
  core->restartHandler = restart;
  const orvix::CurrencyTest hook = [r]() -> std::optional<bool> { return r->isCurrent(); };
  try {
    co_return co_await OrvixVPNProtocol::resumeRenewal(QString::fromStdString(r->serviceId),
                                                       stopHook, hook, restart);
  } catch (...) {
    co_return false;
  }
}

}  // namespace tolvan::app
