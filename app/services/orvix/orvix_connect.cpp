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

// The steps of one connect after the attempt is set up (steps 8 to 21).
async::Task<ConnectResult> connectSteps(OrvixVPNProtocol* d, std::string config, ScopePtr scopeArg,
                                        int generation, bool policyRestart, OperationPtr op) {
  const ScopePtr scope = scopeArg;
  const int g = generation;
  auto& facts = d->attemptFacts;
  const CurrencyTest hook = d->isAttemptCurrent;
  const std::function<bool()> attempt = [scope, g, hook] {
    return scope->isCurrent() && orvixSession().attemptGeneration == g && goesOn(hook);
  };
  const CurrencyTest attemptTest = [attempt]() -> std::optional<bool> { return attempt(); };
  const RevocationHandler revocation = d->revocationHandler;
  const QString owner = scope->owner;
  const int revision = scope->expectedAccountRevision;
  const QString serviceId = d->serviceId;
  const ConnectResult superseded = ConnectResult::superseded;

  if (!attempt()) co_return superseded;
  auto channel = orvixCoreChannel();
  const EncodableValue caps = co_await async::invokeMethod(*channel, "capabilities");
  if (!attempt()) co_return superseded;
  op->owned = reportsOwnedOperations(caps);
  {
    const auto* map = caps.getIf<channels::EncodableMap>();
    const auto field = [map](const char* name) -> const EncodableValue* {
      if (!map) return nullptr;
      const auto it = map->find(EncodableValue(std::string(name)));
      return it == map->end() ? nullptr : &it->second;
    };
    const EncodableValue* wire = field("wire_major");
    const EncodableValue* adapter = field("packet_adapter");
    if (!wire || !wire->isInteger() || wire->longValue() != 1 || !adapter ||
        *adapter != EncodableValue(true)) {
      OrvixVPNProtocol::markNativeUnavailable_();
      co_return ConnectResult(ConnectResultReason::platformRejected,
                              "ORVIX_NATIVE_UNAVAILABLE: ORVIX native runtime unavailable");
    }
  }

  std::optional<OrvixIdentity> identity;
  ConnectSeedWipe wipe{identity};
  try {
    co_await OrvixVPNProtocol::rememberCorporateScope_(serviceId, config, scope);
    if (!attempt()) co_return superseded;
    if (const bool met =
            !revocation && (co_await OrvixVPNProtocol::corporateScope_(serviceId, scope));
        met)
      co_return ConnectResult(ConnectResultReason::invalidConfig,
                              "Corporate tunnel requires an owned revocation handler");
    identity = co_await OrvixVPNProtocol::identity_(serviceId, scope, attemptTest);
  } catch (...) {
    co_return ConnectResult(ConnectResultReason::platformRejected,
                            "ORVIX_DEVICE_KEY_UNAVAILABLE: ORVIX local device key unavailable: " +
                                failureReason(std::current_exception()).toStdString());
  }
  if (!attempt()) co_return superseded;

  std::string envelope;
  bool fromCache = false;
  bool preEnrolled = false;
  std::exception_ptr keptEnrollmentError;
  const auto invalidateService = [serviceId, attempt]() {
    return OrvixProfileCache::invalidate(serviceId, attempt);
  };
  if (OrvixVPNProtocol::isEnrollmentDescriptor(config) || policyRestart) {
    if (serviceId.isEmpty())
      co_return ConnectResult(ConnectResultReason::invalidConfig, "ORVIX service context required");
    const Clock::time_point enrolStart = Clock::now();
    if (!policyRestart) {
      const auto cached = co_await OrvixVPNProtocol::canaryEnvelope_(
          serviceId, identity->keyId, scope, d->allowCorporateKeyRotation, attempt);
      if (cached) {
        envelope = cached->envelope;
        fromCache = true;
        facts["orvix_cache"] = cached->hit ? "hit" : "miss";
      }
    }
    if (envelope.empty() && !policyRestart) {
      if (auto pre = OrvixVPNProtocol::takePreEnrolled_(serviceId)) {
        envelope = *pre;
        preEnrolled = true;
      }
    }
    if (envelope.empty()) {
      std::exception_ptr failure;
      try {
        envelope = co_await d->enroll_(scope, attemptTest, nullptr);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        std::optional<std::string> offline;
        if (!policyRestart && enrollmentUnanswered(failure) && attempt())
          offline = co_await OrvixVPNProtocol::offlineEnvelope_(serviceId, identity->keyId, scope,
                                                                attempt);
        if (!offline) {
          if (refusedByServer(failure)) {
            co_await invalidateService();
            facts["offline_profile"] = "dropped_on_refusal";
          }
          std::rethrow_exception(failure);
        }
        envelope = *offline;
        facts["orvix_cache"] = "offline";
        keptEnrollmentError = failure;
      }
    }
    facts["enroll_ms"] = msSinceStart(enrolStart);
  } else {
    envelope = config;
  }

  std::optional<nlohmann::json> payload =
      co_await verifyAndFit(d, envelope, identity, serviceId, scope, attemptTest);
  if (!payload)
    co_return ConnectResult(ConnectResultReason::invalidConfig,
                            "ORVIX profile belongs to another local key");

  std::optional<ConnectResult> result;
  bool stale = false;
  if (facts.value("orvix_cache", "") == "hit") {
    const OrvixCachedStartOutcome outcome =
        co_await startCached_(d, scope, hook, envelope, g, identity->keyId, d->onBeforeDispatch,
                              *payload, identity->seed, op);
    result = outcome.result;
    stale = outcome.stale;
  } else {
    OrvixVPNProtocol::NativeStartOptions options;
    options.windowsOperation = op;
    result = co_await d->startNative_(scope, hook, envelope, fromCache, g, identity->keyId,
                                      d->onBeforeDispatch, *payload, identity->seed, options);
    stale = result && preEnrolled && OrvixCachedStart::staleProfileFailure(*result);
  }
  if (stale) {
    if (!attempt()) co_return superseded;
    co_await invalidateService();
    facts["orvix_cache"] = "stale";
    const Clock::time_point enrolStart = Clock::now();
    OrvixVPNProtocol::EnrollSharedOptions shared;
    shared.accountScope = scope;
    shared.allowCorporateKeyRotation = d->allowCorporateKeyRotation;
    shared.authorizationCurrent = attemptTest;
    envelope = co_await OrvixVPNProtocol::enrollShared_(serviceId, shared);
    facts["enroll_ms"] = msSinceStart(enrolStart);
    payload = co_await verifyAndFit(d, envelope, identity, serviceId, scope, attemptTest);
    if (!payload)
      co_return ConnectResult(ConnectResultReason::invalidConfig,
                              "ORVIX profile belongs to another local key");
    auto again = std::make_shared<OrvixWindowsNativeOperation>(attempt, d->onStopAvailable);
    again->owned = op->owned;
    OrvixVPNProtocol::NativeStartOptions options;
    options.windowsOperation = again;
    result = co_await d->startNative_(scope, hook, envelope, false, g, identity->keyId,
                                      d->onBeforeDispatch, *payload, identity->seed, options);
  }
  if (result && keptEnrollmentError) {
    facts["offline_start"] =
        result->detail() ? *result->detail() : vpn::valueName(result->reason());
    co_await invalidateService();
    if (!attempt()) co_return superseded;
    co_return ConnectResult(ConnectResultReason::platformRejected,
                            enrollmentFailureDetail(keptEnrollmentError).toStdString());
  }
  if (result) co_return *result;
  if (!attempt()) co_return superseded;

  const auto deviceId = payload->contains("device_id") && (*payload)["device_id"].is_string()
                            ? QString::fromStdString((*payload)["device_id"].get<std::string>())
                            : QString();
  if (!deviceId.isEmpty() && d->accountRevisionAtSetup == MyAPI::accountRevision().value())
    d->deviceId = deviceId;

  OrvixSession& s = orvixSession();
  if (g != s.attemptGeneration || connectOwner() != owner ||
      MyAPI::accountRevision().value() != revision)
    co_return superseded;
  s.runningServiceId = serviceId;
  s.sessionHook = hook;
  s.sessionRestartHandler = d->restartHandler;
  if (revocation && !serviceId.isEmpty())
    s.ownedSession = std::make_shared<OrvixOwnedSession>(
        OrvixOwnedSession{revision, revocation, g, owner, serviceId});
  OrvixVPNProtocol::scheduleRenewal_();
  if (!serviceId.isEmpty()) {
    async::detach(OrvixVPNProtocol::rememberRunning_(serviceId, *payload));
    if (fromCache)
      async::detach(OrvixVPNProtocol::checkRevision_(serviceId, nullptr));
    else
      async::detach(OrvixVPNProtocol::probeCanary_(serviceId, envelope, identity->keyId));
    if (!keptEnrollmentError) {
      std::function<bool()> scopeCurrent = [scope] { return scope->isCurrent(); };
      async::detach(OrvixVPNProtocol::rememberOffline_(serviceId, envelope, scopeCurrent,
                                                       identity->keyId, owner));
    }
  }
  co_return ConnectResult::success;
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
