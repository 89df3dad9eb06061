// The connect attempt: the one entry for every connect of a service, and the
// raw-configuration connect of the control pipe.

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_canary.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app {

using orvix::OrvixVPNProtocol;
using services::MyAPI;
using vpn::ConnectResult;
using vpn::ConnectResultReason;
using vpn::VPNProtocolFactory;
using vpn::VPNProtocolType;

namespace {

// State of one connect attempt. The coroutines, the hooks set on the driver and the detached tasks
// share it through AttemptPtr, so it outlives the coroutine that made it, and a change to a field
// such as intent is seen by whoever reads it later.
struct Attempt {
  explicit Attempt(models::ActiveService s) : service(std::move(s)) {}
  models::ActiveService service;
  ConnectOptions options;
  ScopePtr scope;
  bool signedIn = false;
  QString analyticsOwner;
  DriverPtr previousDriver;
  std::string previousServiceId;
  // Not fixed for the life of the attempt: adoptRestart moves it up by one for an in-place
  // restart. Code that must follow such a restart has to read it through the shared pointer rather
  // than copy the number.
  int intent = 0;
  int accountRevision = 0;
  std::optional<CorporatePolicyTarget> previousTarget;
  int previousNative = 0;
  DriverPtr driver;
  orvix::PolicyCapturePtr policyCapture;
  orvix::CurrencyTest ownsPolicy;
  bool policyPermitIssued = false;
  bool coreDemanded = false;
  int policyVersion = 0;
  // Set first thing in startBody. From then on restorePreviousSession does nothing, because the
  // start may already have replaced the previous driver.
  bool startEntered = false;
  bool driverInstalled = false;
  // Set from three places: just before the core driver dispatches, when it reports a stop, and by
  // the callback handed to the port ladder. attemptBody passes it on as the startIssued test.
  bool engineIssued = false;
  PhysicalStop physicalStop;

  // False as soon as a newer connect raises intentRevision, the account revision or credentials
  // change, or the apply attempt goes stale. These are shared values that can change while a
  // coroutine is suspended, so the answer has to be asked again after a co_await.
  bool isCurrent() const {
    return MyVPN::intentRevision == intent && MyVPN::accountRevision() == accountRevision &&
           MyVPN::credentialsCurrent_(scope, signedIn) &&
           (!options.configurationApply || options.configurationApply->isCurrent());
  }
  // The session that ran before this attempt is still the one running.
  bool previousUntouched() const {
    // An empty previous id means no service was active before, so there is nothing to restore and
    // the answer is false even when the driver and native revision still match.
    return !previousServiceId.empty() && MyVPN::activeServiceId == previousServiceId &&
           MyVPN::activeDriver == previousDriver && MyVPN::orvixNativeRevision() == previousNative;
  }
  // A missing capture counts as current: runAttempt takes one only for a user-initiated connect
  // whose scope is current.
  bool policyCaptureCurrent() const { return !policyCapture || policyCapture->isCurrent(); }
  // A profile dropped before the start has used it (the node watch saw the
  // service move, say) changes only the service's enrolment key: the start
  // enrols afresh under the new key, so the capture is taken again rather
  // than the connect failing. Not once a permit rests on the old capture.
  bool freshenPolicyCapture() {
    if (policyCaptureCurrent()) return true;
    // policyCapture cannot be null here, since a null one already returned true above. Staleness
    // for a reason other than the enrolment key ends the attempt.
    if (policyPermitIssued ||
        policyCapture->staleness() != orvix::OrvixCaptureStaleness::enrolmentKey)
      return false;
    MyVPN::trace(QStringLiteral("connectService: the profile of %1 was dropped, captured again")
                     .arg(QString::fromStdString(service.id)));
    policyCapture =
        orvix::capturePolicyRecovery(QString::fromStdString(service.id), ownsPolicy, scope);
    // The new capture can be stale at once, for example when ownsPolicy no longer holds, so its
    // own answer is returned rather than plain true.
    return policyCapture->isCurrent();
  }
};
using AttemptPtr = std::shared_ptr<Attempt>;

void setResult(ConnectResultReason reason, std::string detail) {
  MyVPN::lastConnectResult = ConnectResult(reason, std::move(detail));
}

void bumpConnectionRevision() {
  auto& revision = MyVPN::connectionRevision();
  revision.setValue(revision.value() + 1);
}

async::Task<nlohmann::json> fetchPolicy(std::string path) {
  auto& get = MyVPN::neighbours().businessGet;
  // Thrown inside the coroutine, so it surfaces at the co_await in companyPolicy, where the catch
  // turns it into an error text.
  if (!get) throw std::runtime_error("Corporate API is not available on this server");
  co_return co_await get(std::move(path));
}

// Makes ids comparable whatever their JSON type: the number 17 and the string "17" both give 17 as
// text. An absent field and a JSON null both give an empty string.
std::string textOf(const nlohmann::json* value) {
  if (!value || value->is_null()) return {};
  return value->is_string() ? value->get<std::string>() : value->dump();
}

// To be read in order: when current is false the other fields do not matter, when error is set
// accepted has not been earned, and version counts only after both.
struct PolicyOutcome {
  bool current = true;
  std::optional<std::string> error;
  bool accepted = false;
  int version = 0;
};

// Fetches the company policy, checks that it belongs to this service, then waits for the activity
// notice. Standard exceptions on the way become out.error, so the caller can tell a failed policy
// from a superseded attempt.
async::Task<PolicyOutcome> companyPolicy(AttemptPtr a) {
  PolicyOutcome out;
  try {
    const nlohmann::json policy = co_await fetchPolicy(
        services::MyAPI::businessPath("/me/services/", QString::fromStdString(a->service.id),
                                      "/policy")
            .toStdString());
    if (!a->isCurrent()) {
      out.current = false;
      co_return out;
    }
    // A missing or non-integer version leaves 0 and does not fail the connect. The number ends up
    // in the policy watch through policyVersion.
    if (policy.contains("version") && policy["version"].is_number_integer())
      out.version = policy["version"].get<int>();
    const nlohmann::json* org =
        policy.contains("organization_id") ? &policy["organization_id"] : nullptr;
    const nlohmann::json* entry = nullptr;
    if (policy.contains("config") && policy["config"].is_object() &&
        policy["config"].contains("entry_service_id"))
      entry = &policy["config"]["entry_service_id"];
    // Both ids must match. A policy without an organization id passes only for a service that has
    // none either, and one without an entry service id reads as empty, so it fails for a service
    // with a non-empty id.
    if (textOf(org) != a->service.corporateOrganizationId.value_or("") ||
        textOf(entry) != a->service.id)
      throw std::runtime_error("Corporate policy scope mismatch");
    auto& notice = MyVPN::neighbours().activityNoticeEnsure;
    // Without a notice handler the notice counts as accepted.
    out.accepted = notice ? co_await notice(a->service, policy, a->accountRevision) : true;
    if (!a->isCurrent()) out.current = false;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  // A request that fails after the attempt was superseded is reported as superseded, so
  // attemptBody leaves without writing a policy error over lastConnectResult.
  if (out.error && !a->isCurrent()) out.current = false;
  co_return out;
}

async::Task<> clearOnDemandFor(VPNProtocolType protocol, std::string serviceId) {
  // activeServiceId still names the previous service here, because attemptBody sets it only after
  // a successful start. Setting it earlier would make this comparison see the new service on both
  // sides.
  if (MyVPN::switchesOrvixService(protocol, MyVPN::activeServiceId, serviceId))
    co_await KillSwitchSettings::clearOnDemand();
  else
    co_await MyVPN::clearOnDemandElsewhere_(protocol);
}

// The part of the attempt that runNativeStart_ runs as its body: it installs the driver, clears
// on-demand settings and only then connects through the port ladder.
async::Task<ConnectResult> startBody(AttemptPtr attempt, DriverPtr driver, VPNProtocolType resolved,
                                     std::string configuration) {
  // Lambdas capture local copies: g++ 12 miscompiles captured coroutine parameters.
  const AttemptPtr a = attempt;
  const VPNProtocolType protocol = resolved;
  a->startEntered = true;
  // Must come before activeDriver is replaced. The ownsPolicy test used for a new capture still
  // expects the previous driver, as driverInstalled is false at this point.
  if (!a->freshenPolicyCapture()) co_return ConnectResult::superseded;
  const auto started = MyVPN::clock().now();
  // This and driverInstalled change together with no suspension between them. The ownsPolicy test
  // expects a->driver once the flag is set, so a gap would make a valid capture look stale.
  MyVPN::activeDriver = driver;
  a->driverInstalled = true;
  // Gives the apply attempt a stop for this driver before the engine starts, unless it already
  // holds one. For a core driver, onStopAvailable later replaces it with one that carries the
  // physical stop.
  if (const ApplyPtr& apply = a->options.configurationApply; apply && !apply->capturedStop) {
    apply->capturedStop = VPNConfigurationApplyAttempt::captureConfigurationAttemptStop_(
        apply, a->accountRevision, driver, a->intent, a->previousServiceId, a->service.id);
  }
  MyVPN::selectedProtocol_ = protocol;
  MyVPN::splitTunnelActive = false;
  const std::string serviceId = a->service.id;
  // Named, never lambda temporaries in a co_await: g++ 12 destroys those twice.
  const Test current = [a] { return a->isCurrent(); };
  const std::function<async::Task<>()> clear = [protocol, serviceId] {
    return clearOnDemandFor(protocol, serviceId);
  };
  co_await MyVPN::mutatePreferences_(current, clear);
  // The preference change may have suspended for long enough for another connect to begin, so the
  // engine is not started without asking again.
  if (!a->isCurrent()) co_return ConnectResult::superseded;
  MyVPN::trace(QStringLiteral("connectService: %1 for %2, on-demand cleared elsewhere in %3")
                   .arg(QString::fromStdString(vpn::valueName(protocol)),
                        QString::fromStdString(serviceId), MyVPN::ms_(started)));
  const std::function<void()> markIssued = [a] { a->engineIssued = true; };
  co_return co_await MyVPN::connectWithPortLadder_(a->scope, a->analyticsOwner,
                                                   std::move(configuration), driver, current,
                                                   markIssued, protocol, serviceId);
}

// After the previous session's watch restarted (when it did), its core
// renewal resumes under the new intent too.
async::Task<> resumePreviousSession(AttemptPtr attempt, std::optional<async::Task<bool>> watch) {
  const AttemptPtr a = attempt;
  // Without a watch the renewal resumes straight away. With one, it resumes only if the watch
  // returned true; false ends here.
  if (const bool met = watch && !co_await std::move(*watch); met) co_return;
  // Both tests are repeated because another connect may have taken over while the watch was
  // awaited.
  if (a->isCurrent() && a->previousUntouched()) (void)co_await MyVPN::resumeOrvixRenewal();
}

// A connect that never reached its engine took a new intent, which would
// strand the previous session's policy watch and core renewal, both of which
// compare the old intent: restart them under the new one.
void restorePreviousSession(const AttemptPtr& a) {
  // Acts only if the start was never entered, no newer connect took over and the earlier session
  // still runs. Otherwise the session now belongs to someone else and must not be touched.
  if (a->startEntered || !a->isCurrent() || !a->previousUntouched()) return;
  // The running operation's stop moves along too: after an in-place restart
  // the driver's own stop no longer reaches the operation that runs.
  if (a->previousDriver) {
    const auto receipt = MyVPN::physicalReceipts_.find(a->previousDriver.get());
    // runAttempt raised the intent by one, so a session started under 7 has a receipt of 7 while
    // this attempt holds 8. A receipt with a different number belongs to another operation and
    // keeps it.
    if (receipt != MyVPN::physicalReceipts_.end() && receipt->second.intent == a->intent - 1)
      receipt->second.intent = a->intent;
  }
  std::optional<async::Task<bool>> watch;
  // The watch restarts only if the saved target has the same account revision and names the
  // service that was running, so a target left from another account or service is not revived.
  const auto& target = a->previousTarget;
  if (target && target->accountRevision == MyVPN::accountRevision() &&
      target->service.id == a->previousServiceId && a->previousDriver)
    watch.emplace(MyVPN::watchCorporatePolicy_(target->service, MyVPN::accountRevision(),
                                               target->policyVersion, a->intent, a->previousDriver,
                                               true));
  // For a core driver the watch goes into resumePreviousSession, which waits for it before the
  // renewal. For other drivers there is no renewal, and the watch runs alone.
  if (dynamic_cast<const OrvixVPNProtocol*>(a->previousDriver.get()))
    async::detach(resumePreviousSession(a, std::move(watch)));
  else if (watch)
    async::detach(std::move(*watch));
}

// The attempt's side of an in-place restart of its own core session.
void adoptRestart(const AttemptPtr& a, int from, int to) {
  // Accepts only a single step from the intent held now: with intent 5, a move from 5 to 6 passes,
  // while 5 to 7 or 4 to 5 throws.
  if (from != a->intent || to != from + 1) throw services::StateError("ORVIX connect superseded");
  // The apply attempt moves along only if it was still on the same intent. Both then end up equal,
  // which is what followingApply tests.
  if (const ApplyPtr& apply = a->options.configurationApply; apply && apply->intentRevision == from)
    apply->adoptOwnIntent_(from, to);
  a->intent = to;
}

// The apply attempt, while it follows this attempt's intent.
ApplyPtr followingApply(const AttemptPtr& a) {
  // Gives null once the apply attempt has moved to another intent, so late restart callbacks leave
  // its stop and its connectPending flag alone.
  const ApplyPtr& apply = a->options.configurationApply;
  return apply && apply->intentRevision == a->intent ? apply : nullptr;
}

// The hooks through which the core driver reports to this attempt and hands
// its session's stops and restarts back to the connection manager.
async::Task<bool> prepareCore(AttemptPtr attempt, std::shared_ptr<OrvixVPNProtocol> core) {
  // Sets the hooks before the driver starts, as attemptBody calls this ahead of runNativeStart_.
  // False means that the attempt or its policy capture went stale, and the driver is then not
  // started.
  const AttemptPtr a = attempt;
  const std::shared_ptr<OrvixVPNProtocol> d = core;
  const DriverPtr driver = d;
  const std::string serviceId = a->service.id;
  d->serviceId = QString::fromStdString(serviceId);
  d->isAttemptCurrent = [a]() -> std::optional<bool> { return a->isCurrent(); };
  d->onBeforeDispatch = [a] { a->engineIssued = true; };
  d->onStopAvailable = [a, driver](orvix::StopAction stop) {
    const PhysicalStop physical = std::make_shared<const orvix::StopAction>(std::move(stop));
    a->physicalStop = physical;
    a->engineIssued = true;
    // Keyed by the driver's address and stamped with the current intent. restorePreviousSession of
    // a later attempt finds the receipt by the same key and moves that stamp on.
    MyVPN::physicalReceipts_[driver.get()] = PhysicalReceipt{a->scope, a->intent, physical};
    if (const ApplyPtr& apply = a->options.configurationApply)
      apply->capturedStop = VPNConfigurationApplyAttempt::captureConfigurationAttemptStop_(
          apply, a->accountRevision, driver, a->intent, a->previousServiceId, a->service.id,
          physical);
  };
  // Read when called, not now: physicalStop stays null until the driver has reported a stop
  // through onStopAvailable.
  const std::function<PhysicalStop()> readPhysical = [a] { return a->physicalStop; };
  d->revocationHandler = MyVPN::ownedOrvixStop_(serviceId, driver, a->intent, a->accountRevision,
                                                a->scope, readPhysical, a->signedIn);
  OwnedRestartOptions restart;
  restart.configurationApply = a->options.configurationApply;
  restart.onPhysicalIssued = [a, driver](PhysicalStop stop) {
    if (const ApplyPtr apply = followingApply(a))
      apply->capturedStop = VPNConfigurationApplyAttempt::captureConfigurationAttemptStop_(
          apply, a->accountRevision, driver, a->intent, a->previousServiceId, a->service.id,
          std::move(stop));
  };
  restart.onFinished = [a] {
    if (const ApplyPtr apply = followingApply(a)) apply->connectPending = false;
  };
  const std::function<void(int, int)> adopt = [a](int from, int to) { adoptRestart(a, from, to); };
  const Test current = [a] { return a->isCurrent(); };
  // Passed as a function because an adopted restart changes the intent, and a second restart must
  // start from the new number.
  const std::function<int()> readIntent = [a] { return a->intent; };
  d->restartHandler = MyVPN::ownedOrvixRestart_(a->scope, adopt, a->signedIn, current, driver,
                                                readIntent, serviceId, std::move(restart));
  d->allowCorporateKeyRotation = a->options.userInitiated;
  if (a->policyCapture) {
    // Refreshing has to come before the permit. Once policyPermitIssued is set,
    // freshenPolicyCapture refuses to take a new capture.
    if (!a->freshenPolicyCapture()) co_return false;
    d->policyRestartPermit = orvix::prepareExplicitPolicyRecoveryRestart(a->policyCapture);
    // A null permit leaves the flag false, so startBody may still renew a capture that goes stale
    // before the start.
    a->policyPermitIssued = d->policyRestartPermit != nullptr;
    if (!a->isCurrent() || !a->policyCaptureCurrent()) co_return false;
  }
  if (a->service.isCorporate()) {
    d->companyBinding = OrvixVPNProtocol::CompanyBinding{
        a->service.corporateOrganizationId.value_or(""), a->analyticsOwner, a->accountRevision};
    d->accountRevisionAtSetup = a->accountRevision;
  } else {
    const models::AppRouteMap exits = co_await MyVPN::appRouteExitsFor(a->service);
    if (!a->isCurrent()) co_return false;
    d->appRoutes = std::map<std::string, std::string>(exits.begin(), exits.end());
  }
  co_return true;
}

// Steps 5 to 14; the caller runs the closing step on every way out.
async::Task<bool> attemptBody(AttemptPtr attempt) {
  // Returns true only for a successful start. Several early exits return false without setting
  // lastConnectResult, so false does not imply that a new reason was stored.
  const AttemptPtr a = attempt;
  Test current = [a] { return a->isCurrent(); };
  std::optional<VPNProtocolType> protocol = a->options.protocol;
  const bool coreDemanded =
      MyVPN::corporateConnectUsesOrvix(a->service, protocol, MyVPN::selectedProtocol_);
  if (coreDemanded) {
    const PolicyOutcome policy = co_await companyPolicy(a);
    if (!policy.current) co_return false;
    if (policy.error) {
      setResult(ConnectResultReason::invalidConfig,
                "Company access or routing policy is unavailable: " + *policy.error);
      co_return false;
    }
    if (!policy.accepted) {
      setResult(ConnectResultReason::invalidConfig, "Company activity notice was not accepted");
      co_return false;
    }
    a->coreDemanded = true;
    a->policyVersion = policy.version;
    protocol = VPNProtocolType::tolvanOrvix;
  }
  orvix::OrvixCanary::setConnectionMode(a->service.id, a->options.orvixMode);
  // Split tunnelling overrides the requested protocol: options asking for wireguard on such a
  // service still resolve tolvanOrvix.
  if (a->service.splitTunneling) protocol = VPNProtocolType::tolvanOrvix;
  // A protocol named by the options or forced above is resolved exactly. Only without one does the
  // factory choose, starting from the last selected protocol.
  const std::optional<VPNProtocolType> resolved =
      protocol ? MyVPN::resolveExactProtocol_(a->service, *protocol)
               : VPNProtocolFactory::resolvePreferredProtocol(a->service, MyVPN::selectedProtocol_);
  if (!resolved) co_return false;

  if (a->service.configurationSummary) {
    auto loaded =
        co_await MyVPN::loadServiceConfiguration(a->service, *resolved, a->scope, current);
    if (!a->isCurrent()) {
      MyVPN::lastConnectResult = ConnectResult::superseded;
      co_return false;
    }
    if (!loaded.isSuccess() || !loaded.data) {
      setResult(ConnectResultReason::unknown,
                loaded.message ? loaded.message->toStdString() : "Configuration unavailable");
      co_return false;
    }
    // The loaded service replaces the summary, so the DNS servers, the configuration and the ids
    // used further down come from the loaded data.
    a->service = std::move(*loaded.data);
  }

  // Shared by the whole factory and not tied to an attempt, so it is set anew each time, after the
  // service has been loaded in full.
  VPNProtocolFactory::serviceDnsServers = VPNProtocolFactory::ipv4DnsServers(a->service.dnsServers);
  const auto configuration = VPNProtocolFactory::getConfigForService(a->service, *resolved);
  if (!configuration || configuration->empty()) {
    setResult(ConnectResultReason::invalidConfig, "Selected protocol configuration is unavailable");
    co_return false;
  }
  DriverPtr driver = MyVPN::createDriver(*resolved);
  if (!driver) co_return false;
  // Stored before the start because the ownsPolicy test compares activeDriver with it as soon as
  // driverInstalled is set.
  a->driver = driver;
  if (auto core = std::dynamic_pointer_cast<OrvixVPNProtocol>(driver)) {
    if (const auto awaited = co_await prepareCore(a, core); !awaited) co_return false;
  }

  // Filled again only after a successful start, so a failed one does not leave the id of an
  // earlier connect pending.
  MyVPN::pendingConnectedServiceId_.clear();
  const auto started = MyVPN::clock().now();
  const VPNProtocolType type = *resolved;
  const std::string text = *configuration;
  const Test startIssued = [a] {
    return a->engineIssued ||
           (a->options.configurationApply && a->options.configurationApply->stopIssued);
  };
  // A plain lambda that calls the coroutine: startBody takes its arguments by value, so its frame
  // owns them and does not depend on the lambda staying alive.
  const std::function<async::Task<ConnectResult>()> body = [a, driver, type, text] {
    return startBody(a, driver, type, text);
  };
  const std::function<PhysicalStop()> readPhysicalStop = [a] { return a->physicalStop; };
  const ConnectResult result =
      co_await MyVPN::runNativeStart_(driver, current, startIssued, body, readPhysicalStop);

  if (!a->isCurrent()) co_return false;
  MyVPN::lastConnectResult = result;
  // Covers only a failure in which runNativeStart_ returned without entering startBody. A
  // superseded attempt is not reported as a failure.
  if (!a->startEntered && !result.isSuccess() &&
      result.reason() != ConnectResultReason::superseded) {
    if (auto& report = MyVPN::neighbours().reportConnectAttempt)
      report(a->scope, a->analyticsOwner, 0, driver, current, current, type, result, a->service.id,
             started);
  }
  MyVPN::trace(QStringLiteral("connectService: %1 result=%2 %3 in %4")
                   .arg(QString::fromStdString(vpn::valueName(type)),
                        result.isSuccess() ? QStringLiteral("started") : QStringLiteral("FAILED"),
                        QString::fromStdString(result.detail().value_or("")), MyVPN::ms_(started)));
  const std::string serviceId = a->service.id;
  if (result.isSuccess()) MyVPN::activeServiceId = serviceId;
  auto& n = MyVPN::neighbours();
  if (result.reason() != ConnectResultReason::superseded && n.storeReviewAfterConnect) {
    // The check is a function so that it is answered when the review step asks, by which time
    // another service may be active.
    n.storeReviewAfterConnect(
        [a, serviceId] { return MyVPN::activeServiceId == serviceId && a->isCurrent(); },
        result.isSuccess());
  }
  if (result.isSuccess()) {
    // A corporate service connected without the core has no policy watch, so the one left by an
    // earlier connect is cancelled and its target dropped. For a non-corporate service
    // policyVersion is still 0.
    if (!a->service.isCorporate() || a->coreDemanded) {
      async::detach(MyVPN::watchCorporatePolicy_(a->service, a->accountRevision, a->policyVersion,
                                                 a->intent, driver));
    } else {
      MyVPN::corporatePolicyWatch_().cancel();
      MyVPN::corporatePolicyTarget_.reset();
    }
    MyVPN::pendingConnectedServiceId_ = serviceId;
    if (n.serviceConnected) n.serviceConnected(a->service, !MyVPN::splitTunnelActive);
    async::detach(MyVPN::rememberActive_(serviceId, type));
    const auto& hold = n.hold;
    // An orphaned hold is released only by a connect outside a configuration apply, and only when
    // a token exists.
    if (!a->options.configurationApply && hold.currentToken && hold.currentToken() &&
        hold.orphaned && hold.orphaned())
      async::detach(MyVPN::releaseOrphanedHold_());
    if (n.desiredRemember) n.desiredRemember(serviceId, type, current);
  }
  // Raised for a failed start as well, but not for the exits above that return before a result
  // exists.
  bumpConnectionRevision();
  co_return result.isSuccess();
}

async::Task<bool> runAttempt(AttemptPtr attempt) {
  const AttemptPtr a = attempt;
  const ApplyPtr& apply = a->options.configurationApply;
  // Tested before the intent is raised, so a stale apply attempt ends without superseding the
  // connect or session that is current.
  if (apply && !apply->isCurrent()) co_return false;
  // This snapshot is taken before the first suspension and before the start replaces the driver.
  // previousUntouched and the ownsPolicy test both compare against it.
  a->previousDriver = MyVPN::activeDriver;
  a->previousServiceId = MyVPN::activeServiceId;
  a->previousTarget = MyVPN::corporatePolicyTarget_;
  a->previousNative = MyVPN::orvixNativeRevision();
  a->startEntered = false;
  a->engineIssued = false;
  // Raising the shared counter supersedes whatever attempt was running. With the counter at 7 this
  // one takes 8, and the apply attempt is then moved from 7 to 8 to stay with it.
  a->intent = ++MyVPN::intentRevision;
  if (apply) apply->adoptOwnIntent_(a->intent - 1, a->intent);
  a->accountRevision = MyVPN::accountRevision();

  if (a->service.isFree() && a->options.userInitiated && !a->options.freeAllocationPrepared) {
    if (auto& allocate = MyVPN::neighbours().freeAllocate) {
      std::optional<std::variant<models::ActiveService, std::string>> renewed;
      try {
        const Test current = [a] { return a->isCurrent(); };
        renewed = co_await allocate(current);
      } catch (...) {
        // An exception from the allocation is treated like an empty answer: both end in the
        // message that access could not be renewed.
        renewed.reset();
      }
      if (!a->isCurrent()) co_return false;
      if (!renewed) {
        setResult(ConnectResultReason::invalidConfig, "FREE access could not be renewed");
        co_return false;
      }
      // A string in the variant is a refusal reason and a service is success. An empty reason
      // gives free_error:free_unavailable, and quota would give free_error:quota.
      if (const auto* reason = std::get_if<std::string>(&*renewed)) {
        setResult(ConnectResultReason::invalidConfig,
                  "free_error:" + (reason->empty() ? std::string("free_unavailable") : *reason));
        co_return false;
      }
      // Happens before the policy capture below, which needs the id of the service that will
      // really be connected.
      a->service = std::get<models::ActiveService>(std::move(*renewed));
    }
  }

  if (a->options.userInitiated && a->scope->isCurrent()) {
    // Holds while the native revision and the active service are as they were before the attempt.
    // The expected driver changes from the previous one to this attempt's once startBody has
    // installed it.
    const orvix::CurrencyTest owns = [a]() -> std::optional<bool> {
      const DriverPtr expected = a->driverInstalled ? a->driver : a->previousDriver;
      return a->isCurrent() && MyVPN::orvixNativeRevision() == a->previousNative &&
             MyVPN::activeServiceId == a->previousServiceId && MyVPN::activeDriver == expected;
    };
    a->ownsPolicy = owns;
    a->policyCapture =
        orvix::capturePolicyRecovery(QString::fromStdString(a->service.id), owns, a->scope);
  }

  std::optional<bool> answer;
  std::exception_ptr failure;
  try {
    // Exceptions are kept rather than passed straight on, so that the closing step also runs when
    // the body throws. Without a failure the answer is always set.
    answer = co_await attemptBody(a);
  } catch (...) {
    failure = std::current_exception();
  }
  // The closing step.
  if (apply) apply->connectPending = false;
  restorePreviousSession(a);
  if (failure) std::rethrow_exception(failure);
  co_return *answer;
}

// Follows the same order as startBody: install the driver, clear on-demand settings, ask again
// whether the connect is current. issued turns true only right before the driver is called, so a
// superseded start counts as not issued.
async::Task<ConnectResult> rawStartBody(DriverPtr driver, std::string text, Test current,
                                        std::shared_ptr<bool> issued) {
  MyVPN::activeDriver = driver;
  MyVPN::selectedProtocol_ = VPNProtocolType::wireguard;
  MyVPN::splitTunnelActive = false;
  const std::function<async::Task<>()> clear = [] {
    return MyVPN::clearOnDemandElsewhere_(VPNProtocolType::wireguard);
  };
  co_await MyVPN::mutatePreferences_(current, clear);
  if (!current()) co_return ConnectResult::superseded;
  *issued = true;
  co_return co_await driver->connect(std::move(text), {});
}

}  // namespace

async::Task<bool> MyVPN::connectService(models::ActiveService service, ConnectOptions options) {
  auto a = std::make_shared<Attempt>(std::move(service));
  // Refers into options, so the move into the attempt has to stay last. An apply attempt brings
  // its own scope, sign-in state and analytics owner, while a direct connect captures them now.
  const ApplyPtr& apply = options.configurationApply;
  a->scope = apply ? apply->accountScope : MyAPI::captureAccountRequestScope();
  a->signedIn = apply ? apply->signedIn : MyAPI::auth();
  a->analyticsOwner = apply ? apply->analyticsOwner : a->scope->owner;
  a->options = std::move(options);
  co_return co_await runAttempt(a);
}

async::Task<bool> MyVPN::connect(std::string rawConfig) {
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const bool signedIn = MyAPI::auth();
  const int intent = ++intentRevision;
  const int revision = accountRevision();
  // Holds plain copies of both numbers, unlike Attempt: no restart hook is set here, so the intent
  // of a raw connect does not move.
  Test current = [scope, signedIn, intent, revision] {
    return intentRevision == intent && accountRevision() == revision &&
           credentialsCurrent_(scope, signedIn);
  };
  const auto text = VPNProtocolFactory::decodeBase64ToString(rawConfig);
  if (!text || !VPNProtocolFactory::isValidWireGuardConfig(text)) co_return false;
  DriverPtr driver = createDriver(VPNProtocolType::wireguard);
  if (!driver) co_return false;
  auto issued = std::make_shared<bool>(false);
  const std::string config = *text;
  const Test startIssued = [issued] { return *issued; };
  const std::function<async::Task<ConnectResult>()> body = [driver, config, current, issued] {
    return rawStartBody(driver, config, current, issued);
  };
  const ConnectResult result = co_await runNativeStart_(driver, current, startIssued, body);
  if (!current()) co_return false;
  lastConnectResult = result;
  // A raw configuration belongs to no service, so the id is cleared whether or not the start
  // succeeded, and the remembered service and protocol are emptied too.
  activeServiceId.clear();
  async::detach(rememberActive_({}, std::nullopt));
  if (result.isSuccess()) {
    if (auto& forget = neighbours().desiredForget) forget("raw_config");
  }
  bumpConnectionRevision();
  co_return result.isSuccess();
}

}  // namespace tolvan::app
