#include <QDebug>
#include <chrono>

#include "app/services/http/http_types.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_cached_start.h"
#include "app/services/orvix_service_advice.h"
#include "platform/async/channel_call.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::orvix {

namespace core_calls = channels::core_calls;

using channels::EncodableValue;
using services::MyAPI;
using vpn::ConnectResult;
using vpn::ConnectResultReason;

namespace {

using Clock = std::chrono::steady_clock;

long long msSinceStart(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() / 1000;
}

QString connectOwner() {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}

bool refusedByServer(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CorporateDeviceKeyRevoked&) {
    return true;
  } catch (const http::HttpError& e) {
    const int status = e.response() ? e.response()->statusCode : 0;
    return status == 401 || status == 403 || status == 404 || status == 409 || status == 410;
  } catch (...) {
  }
  return false;
}

struct ConnectSeedWipe {
  std::optional<OrvixIdentity>& identity;
  ~ConnectSeedWipe() {
    if (identity) identity->wipe();
  }
};

}  // namespace

// The connect's own start of a cached profile: up to four attempts, each
// torn down before the next (see OrvixCachedStart).
async::Task<OrvixCachedStartOutcome> startCached_(
    OrvixVPNProtocol* driverArg, ScopePtr scopeArg, CurrencyTest hookArg, std::string envelopeArg,
    int generationArg, QString keyIdArg, std::function<void()> beforeDispatchArg,
    nlohmann::json payloadArg, std::array<uint8_t, 32> seedArg, OperationPtr firstArg) {
  // Lambdas below capture these copies, never the parameters themselves.
  OrvixVPNProtocol* const driver = driverArg;
  const ScopePtr scope = scopeArg;
  const CurrencyTest hook = hookArg;
  const std::string envelope = envelopeArg;
  const int generation = generationArg;
  const QString keyId = keyIdArg;
  const std::function<void()> beforeDispatch = beforeDispatchArg;
  const nlohmann::json payload = payloadArg;
  std::array<uint8_t, 32> seed = seedArg;
  std::fill(seedArg.begin(), seedArg.end(), 0);
  const OperationPtr first = firstArg;
  const bool strict = static_cast<bool>(driver->isAttemptCurrent) || first->owned == true;
  const std::function<bool()> current = [scope, generation, hook] {
    return orvixSession().attemptGeneration == generation && scope->isCurrent() && goesOn(hook);
  };
  struct Attempts {
    OperationPtr operation;
    bool used = false;
    bool dispatched = false;
  };
  auto a = std::make_shared<Attempts>();
  a->operation = first;
  const StopReceiver receiver =
      first->onStopAvailable ? first->onStopAvailable : driver->onStopAvailable;
  OrvixCachedStart run;
  run.isCurrent = current;
  run.strictAbort = strict;
  run.start =
      [=](OrvixCachedStart::StillWanted stillWanted) -> async::Task<std::optional<ConnectResult>> {
    if (a->used) {
      auto next = std::make_shared<OrvixWindowsNativeOperation>(current, receiver);
      next->owned = first->owned;
      a->operation = next;
    }
    a->used = true;
    OrvixVPNProtocol::NativeStartOptions options;
    options.recordStage = false;
    options.stillWanted = [stillWanted]() -> std::optional<bool> { return stillWanted(); };
    options.windowsOperation = a->operation;
    std::function<void()> mark = [a, beforeDispatch] {
      a->dispatched = true;
      if (beforeDispatch) beforeDispatch();
    };
    return driver->startNative_(scope, hook, envelope, true, generation, keyId, mark, payload, seed,
                                options);
  };
  run.abort = [=]() -> async::Task<void> {
    const OperationPtr op = a->operation;
    if (!op || op->owned != true) {
      if (strict && !a->dispatched) co_return;
      if (!current()) {
        if (strict) throw services::StateError("ORVIX owned cleanup superseded");
        co_return;
      }
      if (!op) {
        co_await OrvixVPNProtocol::abortNativeStart_(current, strict);
        a->dispatched = false;
        co_return;
      }
    }
    if (op->connectCall) {
      if (const auto awaited = co_await op->stop(); !awaited)
        throw services::StateError("ORVIX owned cleanup not acknowledged");
      a->dispatched = false;
    }
  };
  OrvixCachedStartOutcome out = co_await run.run();
  std::fill(seed.begin(), seed.end(), 0);
  auto& facts = driver->attemptFacts;
  facts["native_ms"] = out.nativeMs;
  facts["start_attempts"] = out.startAttempts;
  facts["first_attempt_ms"] = out.firstAttemptMs;
  if (out.startAttempts > 1) facts["orvix_cache"] = "hit_retry_network";
  if (out.retryCause) facts["retry_cause"] = *out.retryCause;
  if (out.networkChanges > 0) facts["network_changes"] = out.networkChanges;
  co_return out;
}

namespace {

// Verifies an envelope and keeps the identity it belongs to; none when no local key fits.
async::Task<std::optional<nlohmann::json>> verifyAndFit(OrvixVPNProtocol* d, std::string text,
                                                        std::optional<OrvixIdentity>& identity,
                                                        QString serviceId, ScopePtr scope,
                                                        CurrencyTest isCurrent) {
  const Clock::time_point verifyStart = Clock::now();
  nlohmann::json payload = OrvixVPNProtocol::verifyEnvelope(text);
  d->attemptFacts["verify_ms"] = msSinceStart(verifyStart);
  auto fitting =
      co_await OrvixVPNProtocol::identityFor_(payload, *identity, serviceId, scope, isCurrent);
  if (!fitting) co_return std::nullopt;
  if (fitting->keyId != identity->keyId) identity->wipe();
  identity = std::move(fitting);
  co_return payload;
}

// What the steps of one connect share, from the attempt's set-up on.
struct ConnectRun {
  OrvixVPNProtocol* d = nullptr;
  std::string config;
  ScopePtr scope;
  int g = 0;
  bool policyRestart = false;
  OperationPtr op;
  CurrencyTest hook;
  std::function<bool()> attempt;
  CurrencyTest attemptTest;
  RevocationHandler revocation;
  QString owner;
  int revision = 0;
  QString serviceId;

  std::optional<OrvixIdentity> identity;
  std::string envelope;
  bool fromCache = false;
  bool preEnrolled = false;
  // A start from the offline profile after an enrolment that went unanswered.
  std::exception_ptr keptEnrollmentError;
  std::optional<nlohmann::json> payload;
};
using ConnectRunPtr = std::shared_ptr<ConnectRun>;
// A step's verdict on the connect: its result, else none to go on.
using StepOutcome = std::optional<ConnectResult>;

// The native side speaks the owned wire and runs a packet adapter.
async::Task<StepOutcome> checkCapabilities(ConnectRunPtr r) {
  if (!r->attempt()) co_return ConnectResult::superseded;
  auto channel = orvixCoreChannel();
  const EncodableValue caps = co_await async::invokeMethod(*channel, core_calls::kCapabilities);
  if (!r->attempt()) co_return ConnectResult::superseded;
  r->op->owned = reportsOwnedOperations(caps);
  const auto* map = caps.getIf<channels::EncodableMap>();
  const auto field = [map](const char* name) -> const EncodableValue* {
    if (!map) return nullptr;
    const auto it = map->find(EncodableValue(std::string(name)));
    return it == map->end() ? nullptr : &it->second;
  };
  const EncodableValue* wire = field(core_calls::reply::kWireMajor);
  const EncodableValue* adapter = field(core_calls::reply::kPacketAdapter);
  if (!wire || !wire->isInteger() || wire->longValue() != 1 || !adapter ||
      *adapter != EncodableValue(true)) {
    OrvixVPNProtocol::markNativeUnavailable_();
    co_return ConnectResult(ConnectResultReason::platformRejected,
                            "ORVIX_NATIVE_UNAVAILABLE: ORVIX native runtime unavailable");
  }
  co_return std::nullopt;
}

async::Task<StepOutcome> takeIdentity(ConnectRunPtr r) {
  try {
    co_await OrvixVPNProtocol::rememberCorporateScope_(r->serviceId, r->config, r->scope);
    if (!r->attempt()) co_return ConnectResult::superseded;
    if (const bool met = !r->revocation &&
                         (co_await OrvixVPNProtocol::corporateScope_(r->serviceId, r->scope));
        met)
      co_return ConnectResult(ConnectResultReason::invalidConfig,
                              "Corporate tunnel requires an owned revocation handler");
    r->identity = co_await OrvixVPNProtocol::identity_(r->serviceId, r->scope, r->attemptTest);
  } catch (...) {
    co_return ConnectResult(ConnectResultReason::platformRejected,
                            "ORVIX_DEVICE_KEY_UNAVAILABLE: ORVIX local device key unavailable: " +
                                failureReason(std::current_exception()).toStdString());
  }
  if (!r->attempt()) co_return ConnectResult::superseded;
  co_return std::nullopt;
}

async::Task<void> invalidateService(ConnectRunPtr r) {
  co_await OrvixProfileCache::invalidate(r->serviceId, r->attempt);
}

// A fresh enrolment; when the server went unanswered, the offline profile
// stands in and the enrolment's error is kept for the verdict.
async::Task<void> enrollOrFallBack(ConnectRunPtr r) {
  std::exception_ptr failure;
  try {
    r->envelope = co_await r->d->enroll_(r->scope, r->attemptTest, nullptr);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  std::optional<std::string> offline;
  if (!r->policyRestart && enrollmentUnanswered(failure) && r->attempt())
    offline = co_await OrvixVPNProtocol::offlineEnvelope_(r->serviceId, r->identity->keyId,
                                                          r->scope, r->attempt);
  if (!offline) {
    if (refusedByServer(failure)) {
      co_await invalidateService(r);
      r->d->attemptFacts["offline_profile"] = "dropped_on_refusal";
    }
    std::rethrow_exception(failure);
  }
  r->envelope = *offline;
  r->d->attemptFacts["orvix_cache"] = "offline";
  r->keptEnrollmentError = failure;
}

// The profile to start: the configuration itself, or for an enrolment
// descriptor the cached, pre-enrolled or freshly enrolled one.
async::Task<StepOutcome> findEnvelope(ConnectRunPtr r) {
  auto& facts = r->d->attemptFacts;
  if (!OrvixVPNProtocol::isEnrollmentDescriptor(r->config) && !r->policyRestart) {
    r->envelope = r->config;
    co_return std::nullopt;
  }
  if (r->serviceId.isEmpty())
    co_return ConnectResult(ConnectResultReason::invalidConfig, "ORVIX service context required");
  const Clock::time_point enrolStart = Clock::now();
  if (!r->policyRestart) {
    const auto cached = co_await OrvixVPNProtocol::canaryEnvelope_(
        r->serviceId, r->identity->keyId, r->scope, r->d->allowCorporateKeyRotation, r->attempt);
    if (cached) {
      r->envelope = cached->envelope;
      r->fromCache = true;
      facts["orvix_cache"] = cached->hit ? "hit" : "miss";
    }
  }
  if (r->envelope.empty() && !r->policyRestart) {
    if (auto pre = OrvixVPNProtocol::takePreEnrolled_(r->serviceId)) {
      r->envelope = *pre;
      r->preEnrolled = true;
    }
  }
  if (r->envelope.empty()) co_await enrollOrFallBack(r);
  facts["enroll_ms"] = msSinceStart(enrolStart);
  co_return std::nullopt;
}

async::Task<StepOutcome> verifyProfile(ConnectRunPtr r) {
  r->payload =
      co_await verifyAndFit(r->d, r->envelope, r->identity, r->serviceId, r->scope, r->attemptTest);
  if (!r->payload)
    co_return ConnectResult(ConnectResultReason::invalidConfig,
                            "ORVIX profile belongs to another local key");
  co_return std::nullopt;
}

struct StartOutcome {
  std::optional<ConnectResult> result;
  bool stale = false;
};

// The native start: a cache hit through its retrying start, else once.
async::Task<StartOutcome> startOnce(ConnectRunPtr r) {
  OrvixVPNProtocol* d = r->d;
  if (d->attemptFacts.value("orvix_cache", "") == "hit") {
    const OrvixCachedStartOutcome outcome =
        co_await startCached_(d, r->scope, r->hook, r->envelope, r->g, r->identity->keyId,
                              d->onBeforeDispatch, *r->payload, r->identity->seed, r->op);
    co_return StartOutcome{outcome.result, outcome.stale};
  }
  OrvixVPNProtocol::NativeStartOptions options;
  options.windowsOperation = r->op;
  const std::optional<ConnectResult> result =
      co_await d->startNative_(r->scope, r->hook, r->envelope, r->fromCache, r->g,
                               r->identity->keyId, d->onBeforeDispatch, *r->payload,
                               r->identity->seed, options);
  co_return StartOutcome{result,
                         result && r->preEnrolled && OrvixCachedStart::staleProfileFailure(*result)};
}

// A profile the node no longer takes: enrolled again and started once more
// under a fresh native operation.
async::Task<StepOutcome> restartStale(ConnectRunPtr r) {
  OrvixVPNProtocol* d = r->d;
  if (!r->attempt()) co_return ConnectResult::superseded;
  co_await invalidateService(r);
  d->attemptFacts["orvix_cache"] = "stale";
  const Clock::time_point enrolStart = Clock::now();
  OrvixVPNProtocol::EnrollSharedOptions shared;
  shared.accountScope = r->scope;
  shared.allowCorporateKeyRotation = d->allowCorporateKeyRotation;
  shared.authorizationCurrent = r->attemptTest;
  r->envelope = co_await OrvixVPNProtocol::enrollShared_(r->serviceId, shared);
  d->attemptFacts["enroll_ms"] = msSinceStart(enrolStart);
  if (StepOutcome refused = co_await verifyProfile(r)) co_return refused;
  auto again = std::make_shared<OrvixWindowsNativeOperation>(r->attempt, d->onStopAvailable);
  again->owned = r->op->owned;
  OrvixVPNProtocol::NativeStartOptions options;
  options.windowsOperation = again;
  co_return co_await d->startNative_(r->scope, r->hook, r->envelope, false, r->g,
                                     r->identity->keyId, d->onBeforeDispatch, *r->payload,
                                     r->identity->seed, options);
}

// The start's failure, else none once the tunnel runs; a start from the
// offline profile still fails with the enrolment's error.
async::Task<StepOutcome> startTunnel(ConnectRunPtr r) {
  const StartOutcome start = co_await startOnce(r);
  // Only a cached or pre-enrolled profile goes stale, never an offline one.
  if (start.stale) co_return co_await restartStale(r);
  if (start.result && r->keptEnrollmentError) {
    r->d->attemptFacts["offline_start"] = start.result->detail()
                                              ? *start.result->detail()
                                              : vpn::valueName(start.result->reason());
    co_await invalidateService(r);
    if (!r->attempt()) co_return ConnectResult::superseded;
    co_return ConnectResult(ConnectResultReason::platformRejected,
                            enrollmentFailureDetail(r->keptEnrollmentError).toStdString());
  }
  co_return start.result;
}

// The running tunnel becomes the session's, with its renewal, canary and
// offline profile.
ConnectResult publishSession(const ConnectRunPtr& r) {
  OrvixVPNProtocol* d = r->d;
  const nlohmann::json& payload = *r->payload;
  const auto deviceId = payload.contains("device_id") && payload["device_id"].is_string()
                            ? QString::fromStdString(payload["device_id"].get<std::string>())
                            : QString();
  if (!deviceId.isEmpty() && d->accountRevisionAtSetup == MyAPI::accountRevision().value())
    d->deviceId = deviceId;

  OrvixSession& s = orvixSession();
  if (r->g != s.attemptGeneration || connectOwner() != r->owner ||
      MyAPI::accountRevision().value() != r->revision)
    return ConnectResult::superseded;
  const QString serviceId = r->serviceId;
  s.runningServiceId = serviceId;
  s.sessionHook = r->hook;
  s.sessionRestartHandler = d->restartHandler;
  if (r->revocation && !serviceId.isEmpty())
    s.ownedSession = std::make_shared<OrvixOwnedSession>(
        OrvixOwnedSession{r->revision, r->revocation, r->g, r->owner, serviceId});
  OrvixVPNProtocol::scheduleRenewal_();
  if (!serviceId.isEmpty()) {
    async::detach(OrvixVPNProtocol::rememberRunning_(serviceId, payload));
    if (r->fromCache)
      async::detach(OrvixVPNProtocol::checkRevision_(serviceId, nullptr));
    else
      async::detach(OrvixVPNProtocol::probeCanary_(serviceId, r->envelope, r->identity->keyId));
    if (!r->keptEnrollmentError) {
      const ScopePtr scope = r->scope;
      std::function<bool()> scopeCurrent = [scope] { return scope->isCurrent(); };
      async::detach(OrvixVPNProtocol::rememberOffline_(serviceId, r->envelope, scopeCurrent,
                                                       r->identity->keyId, r->owner));
    }
  }
  return ConnectResult::success;
}

// The steps of one connect after the attempt is set up (steps 8 to 21).
async::Task<ConnectResult> connectSteps(OrvixVPNProtocol* d, std::string config, ScopePtr scope,
                                        int generation, bool policyRestart, OperationPtr op) {
  auto r = std::make_shared<ConnectRun>();
  r->d = d;
  r->config = std::move(config);
  r->scope = scope;
  r->g = generation;
  r->policyRestart = policyRestart;
  r->op = op;
  r->hook = d->isAttemptCurrent;
  r->attempt = [scope, generation, hook = r->hook] {
    return scope->isCurrent() && orvixSession().attemptGeneration == generation && goesOn(hook);
  };
  r->attemptTest = [attempt = r->attempt]() -> std::optional<bool> { return attempt(); };
  r->revocation = d->revocationHandler;
  r->owner = scope->owner;
  r->revision = scope->expectedAccountRevision;
  r->serviceId = d->serviceId;
  ConnectSeedWipe wipe{r->identity};

  if (StepOutcome done = co_await checkCapabilities(r)) co_return *done;
  if (StepOutcome done = co_await takeIdentity(r)) co_return *done;
  if (StepOutcome done = co_await findEnvelope(r)) co_return *done;
  if (StepOutcome done = co_await verifyProfile(r)) co_return *done;
  if (StepOutcome done = co_await startTunnel(r)) co_return *done;
  if (!r->attempt()) co_return ConnectResult::superseded;
  co_return publishSession(r);
}

ConnectResult finalFailure(OrvixVPNProtocol* d, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const services::FormatError& e) {
    const std::string message = e.what();
    if (message == "ORVIX response")
      return ConnectResult(ConnectResultReason::platformRejected,
                           enrollmentFailureDetail(error).toStdString());
    if (OrvixVPNProtocol::hasSignificantClockSkew()) {
      const auto skew = *OrvixVPNProtocol::serverClockSkew();
      const long long minutes = std::chrono::duration_cast<std::chrono::minutes>(skew).count();
      d->attemptFacts["clock_skew_min"] = minutes;
      return ConnectResult(ConnectResultReason::invalidConfig,
                           "ORVIX_CLOCK_SKEW: ORVIX profile or identity rejected (clock_skew=" +
                               std::to_string(minutes) + "m)");
    }
    return ConnectResult(ConnectResultReason::invalidConfig,
                         message == "ORVIX invalid enrollment challenge"
                             ? "ORVIX invalid enrollment challenge"
                             : "ORVIX profile or identity rejected");
  } catch (const channels::MissingPluginException&) {
    return ConnectResult(ConnectResultReason::platformRejected, "ORVIX native runtime missing");
  } catch (...) {
    return ConnectResult(ConnectResultReason::platformRejected,
                         enrollmentFailureDetail(error).toStdString());
  }
}

}  // namespace

void OrvixVPNProtocol::markNativeUnavailable_() {
  nativeUnavailable_ = true;
}

async::Task<ConnectResult> OrvixVPNProtocol::connect(std::string config,
                                                     std::vector<std::string> blockedApps) {
  if (isAttemptCurrent && !goesOn(isAttemptCurrent)) co_return ConnectResult::superseded;
  deviceId.reset();
  if (!blockedApps.empty())
    co_return ConnectResult(ConnectResultReason::platformRejected,
                            "ORVIX split tunnel unsupported");
  OrvixSession& s = orvixSession();
  s.sessionAppRoutes = appRoutes;

  const PermitPtr permit = std::exchange(policyRestartPermit, nullptr);
  if (permit && !permit->consume_(serviceId)) co_return ConnectResult::superseded;
  const bool policyRestart = permit != nullptr;

  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int g = ++s.attemptGeneration;
  clearPolicyRecovery_();
  s.sessionHook = nullptr;

  const CurrencyTest hook = isAttemptCurrent;
  std::function<bool()> attempt = [scope, g, hook] {
    return scope->isCurrent() && orvixSession().attemptGeneration == g && goesOn(hook);
  };
  auto op = std::make_shared<OrvixWindowsNativeOperation>(attempt, onStopAvailable);
  windowsOperation = op;

  s.ownedSession = nullptr;
  s.renewalGate.invalidate();
  s.cancelTimers();
  s.runningServiceId.reset();

  const Clock::time_point started = Clock::now();
  attemptFacts = nlohmann::json::object();
  splitSummary.reset();
  ++s.connectsInFlight;
  struct InFlight {
    OrvixVPNProtocol* driver;
    Clock::time_point started;
    ~InFlight() {
      --orvixSession().connectsInFlight;
      driver->attemptFacts["total_ms"] = msSinceStart(started);
    }
  } inFlight{this, started};

  std::exception_ptr failure;
  try {
    co_return co_await connectSteps(this, std::move(config), scope, g, policyRestart, op);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return finalFailure(this, failure);
}

}  // namespace tolvan::orvix
