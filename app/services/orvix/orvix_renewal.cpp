#include <QDebug>
#include <QRegularExpression>

#include "app/services/my_api.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_service_advice.h"
#include "app/services/shared_preferences.h"
#include "common/json/json_decode.h"
#include "platform/async/channel_call.h"
#include "platform/async/timeout.h"

namespace tolvan::orvix {

namespace core_calls = channels::core_calls;

using channels::EncodableMap;
using channels::EncodableValue;
using services::MyAPI;
using services::StateError;

channels::EncodableList orvixApiBases();
void addServiceContext(EncodableMap& arguments, const QString& serviceId);
async::Task<EncodableMap> orvixStartOptions(QString serviceId, ScopePtr scope,
                                            nlohmann::json payload);

namespace {

QString accountOwner() {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}

std::optional<QString> credentialKeyId(const nlohmann::json& payload) {
  if (!payload.is_object() || !payload.contains("credential")) return std::nullopt;
  const auto& c = payload["credential"];
  if (!c.is_object() || !c.contains("key_id") || !c["key_id"].is_string()) return std::nullopt;
  return QString::fromStdString(c["key_id"].get<std::string>());
}

async::Task<bool> connectedNow() {
  co_return co_await orvixCoreStatus() == "connected";
}

// What one renewal keeps between its steps.
struct Renewal {
  QString serviceId;
  int generation = 0;
  ScopePtr scope;
  QString owner;
  int revision = 0;
  OperationRecordPtr record;
  PolicyCapturePtr capture;
  bool restarted = false;
  ObservationPtr observed;
  bool reconnect = false;
  std::optional<QString> runningKeyId;
  StopAction stopAction;

  bool ownsNative() const {
    const OrvixSession& s = orvixSession();
    return scope->isCurrent() && s.attemptGeneration == generation &&
           s.runningServiceId == serviceId && accountOwner() == owner &&
           MyAPI::accountRevision().value() == revision;
  }
  bool current() const {
    if (!ownsNative() || !capture->isCurrent()) return false;
    if (!restarted && record && record->operation->owned == true &&
        (orvixSession().ownedOperationRecord != record || record->serviceId != serviceId ||
         record->attemptGeneration != generation || !record->scope->isCurrent() ||
         record->operation->stopRequested))
      return false;
    return !observed || observed->allowsAutomaticRepair();
  }
  bool authorized() {
    if (!current()) return false;
    if (restarted) return true;
    observed = readPolicyRecovery(capture);
    return observed->allowsAutomaticRepair() && current();
  }
};
using RenewalPtr = std::shared_ptr<Renewal>;

async::Task<std::optional<std::string>> fetchRenewal(RenewalPtr renewal) {
  const RenewalPtr r = renewal;
  const auto running = OrvixVPNProtocol::runningProfile_();
  if (running && running->service == r->serviceId) {
    r->runningKeyId = running->keyId;
  } else {
    OrvixIdentity identity = co_await OrvixVPNProtocol::identity_(r->serviceId, r->scope);
    identity.wipe();
    if (identity.keyId.isEmpty() || !r->current())
      throw StateError("ORVIX running identity unavailable");
    r->runningKeyId = identity.keyId;
  }
  r->scope->requireCurrent();
  if (!r->current()) throw StateError("ORVIX renewal superseded");
  if (!r->authorized()) throw StateError("Native authorization unconfirmed");
  CurrencyTest current = [r]() -> std::optional<bool> { return r->current(); };
  BeforeAuthorization before = [r]() -> async::Task<bool> { co_return r->authorized(); };
  try {
    if (OrvixProfileCache::isCanary(r->serviceId)) {
      OrvixVPNProtocol::EnrollSharedOptions options;
      options.accountScope = r->scope;
      options.authorizationCurrent = current;
      options.beforeAuthorization = before;
      options.nativeRecovery = r->capture->forEnrollment(r->capture);
      co_return co_await OrvixVPNProtocol::enrollShared_(r->serviceId, options);
    }
    OrvixVPNProtocol fresh;
    fresh.serviceId = r->serviceId;
    const CapturePtr view = r->capture->forEnrollment(r->capture);
    co_return co_await fresh.enroll_(r->scope, current, view, true, before);
  } catch (const CorporateDeviceKeyRevoked&) {
    if (r->current() && r->stopAction) async::detach(r->stopAction());
    throw;
  }
}

async::Task<bool> sendRenew(RenewalPtr r, std::string envelope, EncodableMap options) {
  EncodableMap arguments;
  const OperationPtr op = r->record ? r->record->operation : nullptr;
  const bool owned = op && op->owned == true;
  if (owned)
    arguments[EncodableValue(core_calls::arg::kOperationId)] = EncodableValue(op->operationId);
  arguments[EncodableValue(core_calls::arg::kProfile)] = EncodableValue(envelope);
  arguments[EncodableValue(core_calls::arg::kTrustRoots)] =
      EncodableValue(OrvixVPNProtocol::trustRoots());
  if (r->reconnect) arguments[EncodableValue(core_calls::arg::kReconnect)] = EncodableValue(true);
  addServiceContext(arguments, r->serviceId);
  for (auto& [name, value] : options) arguments[name] = value;
  if (owned) co_return co_await op->renew(arguments);
  auto channel = orvixCoreChannel();
  const EncodableValue args(arguments);
  async::Task<EncodableValue> call = async::invokeMethod(*channel, core_calls::kRenew, args);
  const EncodableValue reply =
      co_await async::timeout(std::move(call), OrvixVPNProtocol::plainRenewLimit);
  co_return reply == EncodableValue(true);
}

async::Task<bool> restartFor(RenewalPtr renewal, std::string envelope, nlohmann::json payload,
                             const char* why) {
  const RenewalPtr r = renewal;
  std::function<void(PolicyCapturePtr)> adopt = [r](PolicyCapturePtr continuation) {
    // Observations of the old session went stale with its start; the continuation rules now.
    r->capture = std::move(continuation);
    r->observed = nullptr;
    r->restarted = true;
  };
  co_return co_await OrvixVPNProtocol::restartWithNewKey_(
      r->serviceId, envelope, payload, r->generation, r->scope, adopt, r->capture, why);
}

async::Task<bool> installRenewal(RenewalPtr r, std::string envelope) {
  if (!r->authorized()) co_return false;
  const nlohmann::json payload = OrvixVPNProtocol::verifyEnvelope(envelope);
  if (!r->current() || !OrvixVPNProtocol::routingSatisfiesSave(r->serviceId, envelope, payload))
    co_return false;
  if (credentialKeyId(payload) != r->runningKeyId)
    co_return co_await restartFor(r, envelope, payload,
                                  "ORVIX: restarting the tunnel with the replaced device key");
  EncodableMap options = co_await orvixStartOptions(r->serviceId, r->scope, payload);
  if (!r->current() || !r->authorized() || !r->current()) co_return false;
  const bool renewed = co_await sendRenew(r, envelope, options);
  if (!r->current()) co_return renewed;
  if (renewed) {
    co_await OrvixVPNProtocol::rememberRunning_(r->serviceId, payload);
    co_return true;
  }
  // The service renews only on the carriers it runs and holds no seed to
  // start others: a node switch is a fresh owned start with the seed.
  if (r->reconnect)
    co_return co_await restartFor(r, envelope, payload,
                                  "ORVIX: restarting the tunnel on the switched node");
  freshPolicyAfterRefusal_(r->capture);
  co_return false;
}

async::Task<void> renewalTick() {
  const auto service = orvixSession().runningServiceId;
  if (!service) co_return;
  try {
    const PolicyCapturePtr capture = captureOwnedPolicy_(*service);
    if (!readPolicyRecovery(capture)->allowsAutomaticRepair()) co_return;
    if (const auto awaited = co_await connectedNow(); !awaited) co_return;
    if (!readPolicyRecovery(capture)->allowsAutomaticRepair()) co_return;
    (void)co_await OrvixVPNProtocol::renewCurrent_(*service, capture);
  } catch (...) {
    qDebug().noquote() << "ORVIX renewal deferred:" << failureDetail(std::current_exception());
  }
}

async::Task<void> stuckTick() {
  OrvixSession& s = orvixSession();
  const auto service = s.runningServiceId;
  if (!service) co_return;
  try {
    const PolicyCapturePtr capture = captureOwnedPolicy_(*service);
    if (!readPolicyRecovery(capture)->allowsAutomaticRepair()) {
      s.connectingSince.reset();
      co_return;
    }
    const std::string state = co_await orvixCoreStatus();
    if (state != "connecting" || !readPolicyRecovery(capture)->allowsAutomaticRepair()) {
      s.connectingSince.reset();
      co_return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!s.connectingSince) {
      s.connectingSince = now;
      co_return;
    }
    if (s.connectingSince->secsTo(now) < OrvixVPNProtocol::stuckRepairAfter.count()) co_return;
    s.connectingSince = now;
    if (const auto awaited = co_await OrvixVPNProtocol::renewCurrent_(*service, capture); awaited)
      qDebug("ORVIX: provider acknowledged the renewed profile");
  } catch (...) {
    qDebug().noquote() << "ORVIX stall repair deferred:" << failureDetail(std::current_exception());
  }
}

std::chrono::milliseconds timerWait(std::chrono::milliseconds period) {
  return OrvixVPNProtocol::sessionTimerWait ? OrvixVPNProtocol::sessionTimerWait(period) : period;
}

QTimer* sessionTimer(QTimer*& slot, async::Task<void> (*tick)()) {
  if (!slot) {
    slot = new QTimer(orvixTimerContext());
    QObject::connect(slot, &QTimer::timeout, orvixTimerContext(),
                     [tick] { async::detach(tick()); });
  }
  return slot;
}

async::Task<void> checkRevision(QString serviceId, PolicyCapturePtr held) {
  const PolicyCapturePtr capture = held;
  try {
    const auto allows = [capture] { return readPolicyRecovery(capture)->allowsAutomaticRepair(); };
    if (!allows()) co_return;
    const auto profile = OrvixProfileCache::load(serviceId);
    if (!profile || profile->owner != capture->accountScope->owner) co_return;
    const services::OrvixRevisionAnswer answer =
        co_await MyAPI::orvixRevision(serviceId, profile->deviceId);
    if (!allows()) co_return;
    if (answer.status == 404) {
      OrvixProfileCache::setCanary(serviceId, false);
      co_return;
    }
    const auto revision =
        answer.data ? OrvixRevision::fromJson(*answer.data) : std::optional<OrvixRevision>();
    if (!revision) co_return;
    const bool matches = OrvixProfileCache::matches(*profile, *revision);
    if (matches && OrvixProfileCache::verdict(profile, profile->keyId, profile->owner) ==
                       OrvixCacheVerdict::use)
      co_return;
    if (!matches) {
      const CurrencyTest always;
      co_await invalidateOwnedPolicyCache_(capture, always);
    }
    if (const bool met = !allows() || orvixSession().runningServiceId != serviceId ||
                         !co_await connectedNow() || !allows();
        met)
      co_return;
    const bool renewed = co_await OrvixVPNProtocol::renewCurrent_(
        serviceId, capture, OrvixProfileCache::needsReconnect(*profile, *revision));
    if (!renewed && !matches && freshPolicyAfterRefusal_(capture)->allowsAutomaticRepair() &&
        OrvixVPNProtocol::serverFamilyWatch)
      async::detach(OrvixVPNProtocol::serverFamilyWatch(serviceId));
  } catch (...) {
    qDebug().noquote() << "ORVIX revision check deferred:"
                       << failureReason(std::current_exception());
  }
}

async::Task<void> revisionTick() {
  const auto service = orvixSession().runningServiceId;
  if (!service) co_return;
  try {
    const PolicyCapturePtr capture = captureOwnedPolicy_(*service);
    const auto allows = [capture] { return readPolicyRecovery(capture)->allowsAutomaticRepair(); };
    if (const bool met = !allows() || !OrvixProfileCache::isCanary(*service) ||
                         !co_await connectedNow() || !allows();
        met)
      co_return;
    co_await checkRevision(*service, capture);
  } catch (...) {
  }
}

async::Task<void> resumeRenewalInBackground(QString serviceId, PolicyCapturePtr capture) {
  try {
    (void)co_await OrvixVPNProtocol::renewCurrent_(serviceId, capture);
  } catch (...) {
    qDebug().noquote() << "ORVIX resume renewal deferred:"
                       << failureReason(std::current_exception());
  }
}

}  // namespace

std::chrono::seconds OrvixVPNProtocol::renewalIntervalForService(
    const std::optional<QString>& serviceId) {
  if (serviceId && serviceId->startsWith(QStringLiteral("jh_")) &&
      MyAPI::isOrvixServiceID(*serviceId))
    return std::chrono::seconds(1800);
  return std::chrono::seconds(21600);
}

std::chrono::seconds OrvixVPNProtocol::renewalPeriodForService(
    const std::optional<QString>& serviceId) {
  if (serviceId && serviceId->startsWith(QStringLiteral("free:"))) return std::chrono::seconds(120);
  return renewalIntervalForService(serviceId);
}

void OrvixVPNProtocol::watchForAStuckTunnel_() {
  OrvixSession& s = orvixSession();
  QTimer* timer = sessionTimer(s.stuckTimer, &stuckTick);
  timer->stop();
  s.connectingSince.reset();
  timer->start(timerWait(stuckPeriod));
}

void OrvixVPNProtocol::scheduleRenewal_() {
  OrvixSession& s = orvixSession();
  QTimer* renewal = sessionTimer(s.renewalTimer, &renewalTick);
  renewal->stop();
  watchForAStuckTunnel_();
  renewal->start(timerWait(renewalPeriodForService(s.runningServiceId)));
  QTimer* revision = sessionTimer(s.revisionTimer, &revisionTick);
  revision->stop();
  revision->start(timerWait(revisionPeriod));
}

async::Task<bool> OrvixVPNProtocol::renewCurrent_(QString serviceId, PolicyCapturePtr capture,
                                                  bool reconnect) {
  OrvixSession& s = orvixSession();
  auto r = std::make_shared<Renewal>();
  r->serviceId = serviceId;
  r->generation = s.attemptGeneration;
  r->scope = MyAPI::captureAccountRequestScope();
  r->owner = r->scope->owner;
  r->revision = r->scope->expectedAccountRevision;
  r->record = s.ownedOperationRecord;
  r->capture = capture ? capture : captureOwnedPolicy_(serviceId);
  r->reconnect = reconnect;
  const OwnedSessionPtr session = s.ownedSession;
  if (!session || session->serviceId != serviceId || session->owner != r->owner ||
      session->accountRevision != r->revision || session->attemptGeneration != r->generation)
    throw StateError("ORVIX renewal requires an owned session");
  r->authorized();
  if (!r->record) {
    auto channel = orvixCoreChannel();
    const EncodableValue caps = co_await async::invokeMethod(*channel, core_calls::kCapabilities);
    if (!r->current() || reportsOwnedOperations(caps)) co_return false;
  }
  if (!r->authorized()) co_return false;
  std::function<bool()> ownsNative = [r] { return r->ownsNative(); };
  if (session->revocationHandler) r->stopAction = session->revocationHandler(ownsNative);
  std::function<async::Task<std::optional<std::string>>()> fetch = [r] { return fetchRenewal(r); };
  std::function<bool()> current = [r] { return r->current(); };
  std::function<async::Task<bool>(std::string)> install = [r](std::string envelope) {
    return installRenewal(r, std::move(envelope));
  };
  co_return co_await s.renewalGate.apply(fetch, current, install);
}

async::Task<void> OrvixVPNProtocol::checkRevision_(QString serviceId, PolicyCapturePtr capture) {
  const PolicyCapturePtr held = capture ? capture : captureOwnedPolicy_(serviceId);
  co_await checkRevision(serviceId, held);
}

async::Task<OrvixPolicyApplyOutcome> OrvixVPNProtocol::applyServerChangeScoped(
    PolicyCapturePtr held) {
  const PolicyCapturePtr capture = held;
  ObservationPtr observation = readPolicyRecovery(capture);
  if (!observation->allowsAutomaticRepair()) co_return OrvixPolicyApplyOutcome{false, observation};
  std::exception_ptr failure;
  try {
    const CurrencyTest always;
    co_await invalidateOwnedPolicyCache_(capture, always);
    const QString serviceId = capture->serviceId;
    if (!capture->isCurrent()) {
      auto stale = std::make_shared<OrvixPolicyRecoveryObservation>(*observation);
      stale->status.state = OrvixPolicyRecoveryState::superseded;
      co_return OrvixPolicyApplyOutcome{false, stale};
    }
    const bool running = orvixSession().runningServiceId == serviceId;
    if (const bool met =
            !running || !OrvixProfileCache::isCanary(serviceId) || !co_await connectedNow();
        met)
      co_return OrvixPolicyApplyOutcome{false, freshPolicyAfterRefusal_(capture)};
    if (!capture->isCurrent()) {
      auto stale = std::make_shared<OrvixPolicyRecoveryObservation>(*observation);
      stale->status.state = OrvixPolicyRecoveryState::superseded;
      co_return OrvixPolicyApplyOutcome{false, stale};
    }
    const bool applied = co_await renewCurrent_(serviceId, capture, true);
    if (!applied) observation = freshPolicyAfterRefusal_(capture);
    co_return OrvixPolicyApplyOutcome{applied, observation};
  } catch (...) {
    failure = std::current_exception();
  }
  qDebug().noquote() << "ORVIX hot apply failed:" << failureReason(failure);
  observation = freshPolicyAfterRefusal_(capture);
  if (!observation->allowsAutomaticRepair()) co_return OrvixPolicyApplyOutcome{false, observation};
  OrvixSession& s = orvixSession();
  ++s.policyGeneration;
  auto unknown = std::make_shared<OrvixPolicyRecoveryObservation>();
  unknown->originalCapture = capture;
  unknown->status = {OrvixPolicyRecoveryState::unknown, OrvixPolicyRecoveryReason::none};
  unknown->generation = s.policyGeneration;
  publishPolicyObservation_(unknown);
  if (capture->isCurrent()) s.blockingObservation = unknown;
  co_return OrvixPolicyApplyOutcome{false, unknown};
}

async::Task<bool> OrvixVPNProtocol::switchNodeInPlace(QString serviceId) {
  try {
    co_return co_await renewCurrent_(serviceId, nullptr, true);
  } catch (...) {
    qDebug().noquote() << "ORVIX node switch in place deferred:"
                       << failureReason(std::current_exception());
  }
  co_return false;
}

async::Task<void> OrvixVPNProtocol::rememberRunning_(QString serviceId, nlohmann::json payload) {
  try {
    nlohmann::ordered_json record;
    record["service"] = serviceId.toStdString();
    const auto keyId = credentialKeyId(payload);
    record["key_id"] = keyId ? nlohmann::ordered_json(keyId->toStdString()) : nullptr;
    record["expires_at"] = payload.is_object() && payload.contains("expires_at")
                               ? nlohmann::ordered_json(payload["expires_at"])
                               : nullptr;
    const QString text = QString::fromStdString(record.dump());
    auto* prefs = co_await app::SharedPreferences::getInstance();
    if (prefs) (void)co_await prefs->setString(kRunningProfileKey, text);
  } catch (const std::exception& e) {
    qDebug("ORVIX running profile not remembered: %s", e.what());
  }
}

std::optional<OrvixVPNProtocol::RunningProfile> OrvixVPNProtocol::runningProfile_() {
  // Read straight from the loaded preferences; before they load there is none.
  static std::optional<RunningProfile> none;
  try {
    auto task = app::SharedPreferences::getInstance();
    if (!task.isReady()) return none;
    auto* prefs = std::move(task).result();
    const auto text = prefs ? prefs->getString(kRunningProfileKey) : std::nullopt;
    if (!text) return none;
    const nlohmann::json doc = ::orvix::json::DecodeOrThrow<nlohmann::json>(text->toStdString());
    if (!doc.is_object() || !doc.contains("service") || !doc["service"].is_string()) return none;
    RunningProfile p;
    p.service = QString::fromStdString(doc["service"].get<std::string>());
    if (doc.contains("key_id") && doc["key_id"].is_string())
      p.keyId = QString::fromStdString(doc["key_id"].get<std::string>());
    else if (doc.contains("key_id") && !doc["key_id"].is_null())
      return none;
    if (doc.contains("expires_at") && doc["expires_at"].is_string()) {
      QDateTime at = QDateTime::fromString(
          QString::fromStdString(doc["expires_at"].get<std::string>()), Qt::ISODateWithMs);
      if (at.isValid()) p.expiresAt = at.toUTC();
    }
    return p;
  } catch (...) {
    return none;
  }
}

async::Task<bool> OrvixVPNProtocol::resumeRenewal(QString serviceId, RevocationHandler handler,
                                                  CurrencyTest isCurrent,
                                                  RestartHandler restartHandler) {
  OrvixSession& s = orvixSession();
  if (serviceId.isEmpty() || s.connectsInFlight >= 1 || !isCurrent || !goesOn(isCurrent))
    co_return false;
  const int g = s.attemptGeneration;
  const OperationRecordPtr record = s.ownedOperationRecord;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  auto session = std::make_shared<OrvixOwnedSession>(
      OrvixOwnedSession{scope->expectedAccountRevision, handler, g, accountOwner(), serviceId});
  const PolicyCapturePtr capture = capturePolicyRecovery(serviceId, isCurrent, scope);
  std::string state;
  try {
    state = co_await orvixCoreStatusOrThrow();
  } catch (...) {
    co_return false;
  }
  if (state != "connected" && state != "connecting") co_return false;
  auto channel = orvixCoreChannel();
  EncodableValue caps;
  try {
    caps = co_await async::invokeMethod(*channel, core_calls::kCapabilities);
  } catch (...) {
    co_return false;
  }
  if (capture->isCurrent() && reportsOwnedOperations(caps)) {
    if (!record || s.ownedOperationRecord != record || record->operation->owned != true ||
        record->operation->stopRequested || record->serviceId != serviceId ||
        record->attemptGeneration != g || !record->scope->isCurrent())
      co_return false;
  }
  if (!readPolicyRecovery(capture)->allowsAutomaticRepair() || s.attemptGeneration != g ||
      s.connectsInFlight >= 1 || !goesOn(isCurrent) || accountOwner() != session->owner ||
      MyAPI::accountRevision().value() != session->accountRevision ||
      (s.runningServiceId && *s.runningServiceId != serviceId))
    co_return false;
  s.ownedSession = session;
  capture->ownedSession = session;
  s.sessionHook = isCurrent;
  s.sessionRestartHandler = restartHandler;
  const bool alreadyRunning =
      s.renewalTimer && s.renewalTimer->isActive() && s.runningServiceId == serviceId;
  if (!alreadyRunning) {
    s.runningServiceId = serviceId;
    scheduleRenewal_();
  }
  const auto running = runningProfile_();
  const bool fresh = running && running->service == serviceId && running->expiresAt &&
                     QDateTime::currentDateTimeUtc().secsTo(*running->expiresAt) >=
                         renewalPeriodForService(serviceId).count();
  if (!fresh && capture->isCurrent()) async::detach(resumeRenewalInBackground(serviceId, capture));
  co_return !alreadyRunning;
}

}  // namespace tolvan::orvix
