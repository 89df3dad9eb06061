// The reconnect after a settings change: refetch the services, pick the one
// that carries the tunnel from now on, stop the running tunnel under a hold
// and connect the replacement, following its own stop's and connects' intents.

#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_canary.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app {

using models::ActiveService;
using orvix::OrvixVPNProtocol;
using services::DataOrFailure;
using vpn::ConnectionStatus;
using vpn::VPNProtocolFactory;
using vpn::VPNProtocolType;

namespace {

using ServiceList = DataOrFailure<std::vector<ActiveService>>;

struct Reconnect {
  std::string serviceId;
  std::string replacementId;
  ReconnectOptions options;
  int expected = 0;
  int accountRevision = 0;
  ScopePtr scope;
  bool signedIn = false;
  ApplyPtr apply;
  bool ownApply = false;
  DriverPtr capturedDriver;
  PhysicalStop capturedPhysicalStop;
  // Only for a core session: who owned it when the reconnect began.
  orvix::PolicyCapturePtr policyCapture;
  std::optional<int> holdToken;
  std::optional<int> appGate;
  HoldPlan plan;
  std::optional<VPNProtocolType> chosen;
  std::optional<ActiveService> target;

  bool isCurrent() const {
    const bool current = expected == MyVPN::intentRevision &&
                         MyVPN::accountRevision() == accountRevision &&
                         MyVPN::credentialsCurrent_(scope, signedIn) && apply->isCurrent();
    if (!current && options.onSuperseded) options.onSuperseded();
    return current;
  }
  bool ownsService() const {
    return MyVPN::activeServiceId == serviceId ||
           (options.wasActiveBeforeSave && MyVPN::activeServiceId.empty());
  }
};
using ReconnectPtr = std::shared_ptr<Reconnect>;

ReconnectHoldPort& reconnectPort() {
  return MyVPN::neighbours().hold;
}

bool eligible(const ActiveService& s) {
  return !s.operation && !s.provisioning && VPNProtocolFactory::hasAnyConfiguredProtocol(s);
}

async::Task<ServiceList> fetchServices(ReconnectPtr reconnect) {
  const ReconnectPtr r = reconnect;
  if (r->options.getActiveServices) co_return co_await r->options.getActiveServices();
  auto& list = MyVPN::neighbours().getActiveServices;
  if (!list) co_return ServiceList::expected(QStringLiteral("Services unavailable"));
  const Test current = [r] { return r->isCurrent(); };
  co_return co_await list(r->scope, current);
}

async::Task<bool> fetchInto(ReconnectPtr reconnect, std::shared_ptr<ServiceList> out) {
  const ReconnectPtr r = reconnect;
  ServiceList list = co_await fetchServices(r);
  *out = std::move(list);
  co_return out->isSuccess();
}

// The list, inside the hold's bypass zone.
async::Task<ServiceList> listInZone(ReconnectPtr reconnect) {
  const ReconnectPtr r = reconnect;
  auto out = std::make_shared<ServiceList>(ServiceList::expected(QString()));
  const std::function<async::Task<bool>()> action = [r, out] { return fetchInto(r, out); };
  const std::optional<int> tag = r->holdToken ? r->holdToken : r->appGate;
  if (reconnectPort().bypass)
    co_await reconnectPort().bypass(action, tag);
  else
    co_await action();
  co_return *out;
}

async::Task<> invalidateProfile(ReconnectPtr reconnect, std::string serviceId) {
  const ReconnectPtr r = reconnect;
  auto& invalidate = MyVPN::neighbours().invalidateOrvixProfile;
  if (!invalidate) co_return;
  const Test current = [r] { return r->isCurrent(); };
  co_await invalidate(serviceId, current);
}

async::Task<bool> stopStep(ReconnectPtr reconnect, bool holdTraffic) {
  const ReconnectPtr r = reconnect;
  if (!r->isCurrent()) co_return false;
  if (!r->capturedDriver || MyVPN::activeDriver != r->capturedDriver) co_return false;
  orvix::ObservationPtr observation;
  if (r->policyCapture) {
    observation = orvix::readPolicyRecovery(r->policyCapture);
    if (!r->isCurrent() || !observation || !observation->allowsAutomaticRepair()) co_return false;
  }
  if (holdTraffic && !r->holdToken) {
    if (reconnectPort().arm) r->holdToken = co_await reconnectPort().arm(r->plan);
    if (!r->holdToken && !r->appGate && reconnectPort().openAppGate)
      r->appGate = reconnectPort().openAppGate();
    if (!r->isCurrent() || MyVPN::activeDriver != r->capturedDriver) co_return false;
  }
  const int from = r->expected;
  const Test owns = [r] { return r->isCurrent() && MyVPN::activeDriver == r->capturedDriver; };
  const Test beforeNativeStop = [r, observation] {
    return r->isCurrent() && (!observation || observation->isCurrent());
  };
  auto stop = MyVPN::beginDisconnect_(DisconnectSource::app, beforeNativeStop, r->capturedDriver,
                                      r->capturedPhysicalStop, owns, owns);
  if (MyVPN::intentRevision != from + 1) co_return false;
  r->apply->adoptOwnIntent_(from, from + 1);
  r->expected = from + 1;
  if (const bool met = !co_await std::move(stop) || !r->isCurrent(); met) co_return false;
  // The stop must have retired exactly the captured core operation.
  if (r->policyCapture)
    co_return MyVPN::orvixNativeRevision() == r->policyCapture->attemptGeneration + 1;
  co_return true;
}

async::Task<bool> connectTarget(ReconnectPtr reconnect) {
  const ReconnectPtr r = reconnect;
  ConnectOptions options;
  options.protocol = r->chosen;
  options.orvixMode = orvix::OrvixCanary::connectionModeFor(r->replacementId);
  options.configurationApply = r->apply;
  options.userInitiated = r->options.userInitiated;
  co_return co_await MyVPN::connectService(*r->target, options);
}

// The refetch attempts of step 10: the target, or none.
async::Task<std::optional<bool>> findTarget(ReconnectPtr reconnect) {
  const ReconnectPtr r = reconnect;
  r->chosen.reset();
  const Test current = [r] { return r->isCurrent(); };
  for (int n = 1; n <= r->options.maxAttempts; ++n) {
    if (!r->isCurrent()) co_return false;
    ServiceList list = co_await listInZone(r);
    if (!r->isCurrent()) co_return false;
    if (list.isSuccess() && list.data) {
      const ActiveService* found = nullptr;
      for (const auto& s : *list.data) {
        if (s.id == r->replacementId) {
          found = &s;
          break;
        }
      }
      if (!found) {
        if (r->replacementId == r->serviceId && r->isCurrent()) co_await stopStep(r, false);
        co_return false;
      }
      if (eligible(*found)) {
        const ActiveService service = *found;
        std::optional<VPNProtocolType> protocol;
        if (service.splitTunneling) {
          protocol = VPNProtocolType::tolvanOrvix;
        } else {
          if (r->options.resolveProtocol) protocol = r->options.resolveProtocol(service);
          if (!protocol)
            protocol =
                VPNProtocolFactory::resolvePreferredProtocol(service, MyVPN::selectedProtocol_);
        }
        r->chosen = protocol;
        if (protocol) {
          DataOrFailure<ActiveService> loaded = DataOrFailure<ActiveService>::expected(QString());
          if (r->options.loadConfiguration)
            loaded = co_await r->options.loadConfiguration(service, *protocol);
          else
            loaded =
                co_await MyVPN::loadServiceConfiguration(service, *protocol, r->scope, current);
          if (!r->isCurrent()) co_return false;
          if (loaded.isSuccess() && loaded.data && !loaded.data->configurationSummary &&
              MyVPN::canConnect(*loaded.data, *protocol)) {
            r->target = *loaded.data;
            co_return std::nullopt;
          }
        }
      }
    }
    if (n < r->options.maxAttempts) co_await MyVPN::sleep(r->options.retryDelay);
  }
  co_return false;
}

async::Task<bool> reconnectBody(ReconnectPtr reconnect) {
  const ReconnectPtr r = reconnect;
  // A core session's profile stays: the in-place change below renews it.
  if (!r->policyCapture) co_await invalidateProfile(r, r->serviceId);
  if (!r->isCurrent()) co_return false;
  if (r->replacementId != r->serviceId) co_await invalidateProfile(r, r->replacementId);
  if (!r->isCurrent() || MyVPN::splitTunnelActive) co_return false;
  if (!r->ownsService()) co_return false;
  const Test current = [r] { return r->isCurrent(); };
  const ConnectionStatus state = co_await MyVPN::status(current, true);
  if (!r->isCurrent()) co_return false;
  const bool up = state == ConnectionStatus::connected || state == ConnectionStatus::connecting ||
                  state == ConnectionStatus::disconnecting;
  if (!up && !r->options.wasActiveBeforeSave) co_return false;

  if (!r->options.forceReconnect && r->replacementId == r->serviceId &&
      state == ConnectionStatus::connected && r->policyCapture &&
      dynamic_cast<const OrvixVPNProtocol*>(MyVPN::activeDriver.get())) {
    const orvix::OrvixPolicyApplyOutcome outcome =
        co_await OrvixVPNProtocol::applyServerChangeScoped(r->policyCapture);
    if (outcome.applied) {
      if (!r->isCurrent()) co_return false;
      auto& revision = MyVPN::connectionRevision();
      revision.setValue(revision.value() + 1);
      co_return true;
    }
    if (!r->isCurrent() || r->options.preserveLiveOrvix || !outcome.allowsFallback())
      co_return false;
  }

  if (auto done = co_await findTarget(r)) co_return *done;
  if (!r->target) co_return false;
  if (!r->isCurrent() || !r->ownsService()) co_return false;

  if (up) {
    bool preEnrolled = true;
    if (r->chosen == VPNProtocolType::tolvanOrvix && MyVPN::neighbours().orvixPreEnroll) {
      preEnrolled = co_await MyVPN::neighbours().orvixPreEnroll(r->replacementId);
      if (!r->isCurrent()) co_return false;
    }
    const bool excludeSelf = MyVPN::connectNeedsApiInWindow(*r->target, r->chosen, preEnrolled,
                                                            r->options.userInitiated);
    r->plan = co_await MyVPN::reconnectHoldPlan_(*r->target, r->chosen, excludeSelf);
    if (!r->isCurrent()) co_return false;
  }

  const bool stopped = co_await stopStep(r, up);
  if (!stopped || !r->isCurrent()) {
    if (!r->holdToken || !r->isCurrent()) co_return false;
    MyVPN::trace(
        QStringLiteral("reconnect of %1: stop refused under the hold, connecting the replacement")
            .arg(QString::fromStdString(r->serviceId)));
  }

  bool connected = false;
  for (int k = 1; k <= r->options.maxAttempts && !connected; ++k) {
    if (r->target) {
      if (!r->isCurrent()) co_return false;
      if (k >= 2 && r->holdToken && reconnectPort().rearm) {
        if (const auto awaited = co_await reconnectPort().rearm(*r->holdToken, r->plan); !awaited)
          r->holdToken.reset();
      }
      if (!r->isCurrent()) co_return false;
      const std::function<async::Task<bool>()> action = [r] { return connectTarget(r); };
      const std::optional<int> tag = r->holdToken ? r->holdToken : r->appGate;
      auto attempt = reconnectPort().bypass ? reconnectPort().bypass(action, tag) : action();
      // The connect took its own intent; the reconnect follows it.
      r->expected = MyVPN::intentRevision;
      const bool ok = co_await std::move(attempt);
      if (!r->isCurrent()) co_return false;
      if (ok) {
        connected = true;
        break;
      }
    }
    if (k < r->options.maxAttempts) {
      co_await MyVPN::sleep(r->options.retryDelay);
      if (!r->isCurrent()) co_return false;
      ServiceList list = co_await listInZone(r);
      if (!r->isCurrent()) co_return false;
      if (list.isSuccess() && list.data) {
        r->target.reset();
        for (const auto& s : *list.data) {
          if (s.id == r->replacementId && eligible(s)) {
            r->target = s;
            break;
          }
        }
      }
    }
  }
  if (connected) {
    if (r->holdToken) co_await MyVPN::awaitConnectedForHold_();
    co_return true;
  }
  // Nothing restores on-demand rules on this platform after a failed reconnect.
  co_return false;
}

async::Task<> cleanUp(ReconnectPtr reconnect, std::function<void()> lease) {
  const ReconnectPtr r = reconnect;
  if (r->appGate) {
    const int gate = *std::exchange(r->appGate, std::nullopt);
    if (reconnectPort().closeAppGate) reconnectPort().closeAppGate(gate);
  }
  if (r->holdToken) {
    const int token = *std::exchange(r->holdToken, std::nullopt);
    if (r->isCurrent()) {
      if (reconnectPort().release) co_await reconnectPort().release(token);
    } else {
      if (reconnectPort().orphan) reconnectPort().orphan(token);
      async::detach(MyVPN::watchOrphanedHold_(token));
    }
  }
  if (r->policyCapture) MyVPN::policyIntentContinuations_.erase(r->policyCapture.get());
  lease();
  if (r->ownApply) r->apply->finish();
}

// The capture of the running core session, and the continuation through
// which a restart of that session hands its intent to this reconnect.
void capturePolicy(const ReconnectPtr& r) {
  const orvix::CurrencyTest owns = [r]() -> std::optional<bool> {
    return r->isCurrent() && MyVPN::activeDriver == r->capturedDriver &&
           MyVPN::activeServiceId == r->serviceId;
  };
  r->policyCapture =
      orvix::capturePolicyRecovery(QString::fromStdString(r->serviceId), owns, r->scope);
  PolicyIntentContinuation continuation;
  continuation.adopt = [r](int from, int to) {
    if (from != r->expected || !r->isCurrent() || to != from + 1) return;
    r->apply->adoptOwnIntent_(from, to);
    r->expected = to;
  };
  continuation.complete = [r] {
    if (r->apply->intentRevision == r->expected) r->apply->connectPending = false;
  };
  continuation.issued = [r](PhysicalStop stop) {
    if (r->apply->intentRevision != r->expected || !r->capturedDriver) return;
    r->apply->capturedStop = VPNConfigurationApplyAttempt::captureConfigurationAttemptStop_(
        r->apply, r->accountRevision, r->capturedDriver, r->expected, r->serviceId, r->serviceId,
        std::move(stop));
  };
  MyVPN::policyIntentContinuations_[r->policyCapture.get()] = std::move(continuation);
}

async::Task<bool> runReconnect(ReconnectPtr reconnect) {
  const ReconnectPtr r = reconnect;
  if (!r->isCurrent()) {
    if (r->ownApply) r->apply->finish();
    co_return false;
  }
  if (dynamic_cast<const OrvixVPNProtocol*>(r->capturedDriver.get())) capturePolicy(r);
  const std::function<void()> lease = r->apply->lease_();
  std::optional<bool> answer;
  std::exception_ptr failure;
  try {
    answer = co_await reconnectBody(r);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await cleanUp(r, lease);
  if (failure) std::rethrow_exception(failure);
  co_return *answer;
}

}  // namespace

async::Task<bool> MyVPN::reconnectIfActive(std::string serviceId, ReconnectOptions options) {
  auto r = std::make_shared<Reconnect>();
  r->serviceId = serviceId;
  r->replacementId = options.replacementServiceId.value_or(serviceId);
  r->expected = options.expectedIntentRevision.value_or(intentRevision);
  r->ownApply = options.configurationApply == nullptr;
  r->apply = r->ownApply ? beginOwnedConfigurationApply() : options.configurationApply;
  r->options = std::move(options);
  r->accountRevision = accountRevision();
  r->scope = r->apply->accountScope;
  r->signedIn = r->apply->signedIn;
  r->capturedDriver = activeDriver;
  if (r->capturedDriver)
    r->capturedPhysicalStop = physicalStopFor_(r->capturedDriver, r->expected, r->scope);
  co_return co_await runReconnect(r);
}

}  // namespace tolvan::app
