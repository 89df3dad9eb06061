// Enrolment: a server challenge signed with the device key gives the signed
// profile. Concurrent enrolments of one service share a request; a refused
// personal key is replaced once; a refused company key is reported. Also the
// driver's use of the profile cache: cached, offline and probed profiles.

#include <QCoroTimer>
#include <QDebug>

#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_service_advice.h"
#include "app/utils/shared_task.h"
#include "common/crypto/crypto.h"
#include "common/profile/signed_profile.h"
#include "platform/async/timeout.h"
#include "platform/ssh/crypto.h"

namespace tolvan::orvix {

using services::FormatError;
using services::MyAPI;
using services::StateError;
namespace protocol = ::orvix::protocol;

namespace {

struct FlightKey {
  OrvixEnrollmentKey key;
  int accountRevision = 0;
  bool allowCorporateKeyRotation = false;
  bool operator<(const FlightKey& o) const {
    return std::tie(key, accountRevision, allowCorporateKeyRotation) <
           std::tie(o.key, o.accountRevision, o.allowCorporateKeyRotation);
  }
};

struct PreEnrolled {
  QDateTime at;
  std::string envelope;
};

std::map<FlightKey, SharedTask<std::string>>& inFlight() {
  static std::map<FlightKey, SharedTask<std::string>> flights;
  return flights;
}
std::map<OrvixEnrollmentKey, PreEnrolled>& preEnrolled() {
  static std::map<OrvixEnrollmentKey, PreEnrolled> entries;
  return entries;
}

async::Task<void> yield() {
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

bool owned(const CurrencyTest& test) {
  if (!test) return true;
  const auto answer = test();
  return !answer || *answer;
}

QString owner() {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}

async::Task<void> confirmAuthorization(BeforeAuthorization before) {
  if (!before) co_return;
  async::Task<bool> asked = before();
  const bool confirmed = co_await std::move(asked);
  if (!confirmed) throw StateError("Native authorization unconfirmed");
}

void debugLine(const QString& text) {
  qDebug().noquote() << text;
}

QString reasonOfCurrent() {
  return failureReason(std::current_exception());
}

// Wipes an identity's seed on every way out of a scope.
struct EnrollSeedWipe {
  OrvixIdentity& identity;
  ~EnrollSeedWipe() { identity.wipe(); }
};

std::optional<QDateTime> dateTime(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (auto parsed = protocol::ParseRFC3339(text)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(parsed.value().time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
  }
  const QDateTime t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return t.toUTC();
}

// What one enrol_ keeps across its attempt and rotation steps.
struct EnrollState {
  QString serviceId;
  ScopePtr scope;
  CurrencyTest authorizationCurrent;
  CapturePtr capture;
  bool allowIdentityRotation = true;
  BeforeAuthorization beforeAuthorization;
  OrvixEnrollmentKey noted;
  QString owner;
  int accountRevision = 0;
  QString oldKeyId;
  // While the key is replaced, its own cache invalidation (one service revision on) is expected.
  bool rotating = false;

  bool keyHolds(const OrvixEnrollmentKey& current) const {
    if (current == noted) return true;
    OrvixEnrollmentKey rotated = noted;
    rotated.revision.service += 1;
    return rotating && !capture && current == rotated;
  }
  bool ownershipHolds() const {
    const OrvixEnrollmentKey current =
        capture ? capture->currentKey() : OrvixVPNProtocol::enrollmentKey_(serviceId);
    return scope->isCurrent() && owner == orvix::owner() &&
           MyAPI::accountRevision().value() == accountRevision && keyHolds(current) &&
           (!capture || capture->isCurrent()) && owned(authorizationCurrent);
  }
  void requireOwnership() const {
    if (!ownershipHolds()) throw StateError("Enrollment ownership changed");
  }
  CurrencyTest test() const {
    return [this]() -> std::optional<bool> { return ownershipHolds(); };
  }
};

async::Task<std::string> enrollAttempt(std::shared_ptr<EnrollState> s) {
  s->requireOwnership();
  co_await confirmAuthorization(s->beforeAuthorization);
  s->requireOwnership();
  std::optional<OrvixIdentity> identity;
  if (s->allowIdentityRotation)
    identity = co_await OrvixVPNProtocol::identity_(s->serviceId, s->scope, s->test());
  else
    identity = co_await OrvixVPNProtocol::existingIdentity_(s->serviceId, s->scope);
  if (!identity) throw StateError("Original enrollment identity unavailable");
  EnrollSeedWipe wipe{*identity};
  s->requireOwnership();
  s->oldKeyId = identity->keyId;
  std::string envelope = co_await OrvixVPNProtocol::exchange_(s->serviceId, *identity, s->scope,
                                                              s->test(), s->beforeAuthorization);
  s->requireOwnership();
  co_return envelope;
}

async::Task<void> enrollRotate(std::shared_ptr<EnrollState> s) {
  s->requireOwnership();
  co_await confirmAuthorization(s->beforeAuthorization);
  s->requireOwnership();
  s->rotating = true;
  co_await OrvixVPNProtocol::rotateIdentity_(s->serviceId, s->oldKeyId, s->scope, s->test(),
                                             s->capture);
  s->rotating = false;
  // The rotation's own cache invalidation does not count as a change of configuration.
  if (!s->capture && s->scope->isCurrent()) {
    OrvixEnrollmentKey next = OrvixVPNProtocol::enrollmentKey_(s->serviceId);
    OrvixEnrollmentKey expected = s->noted;
    expected.revision.service += 1;
    if (next == expected) s->noted = next;
  }
  s->requireOwnership();
}

struct SharedRun {
  QString serviceId;
  OrvixVPNProtocol::EnrollSharedOptions options;
  ScopePtr scope;
  OrvixEnrollmentKey key;
};

async::Task<std::string> runShared(std::shared_ptr<SharedRun> run) {
  OrvixVPNProtocol driver;
  driver.serviceId = run->serviceId;
  driver.allowCorporateKeyRotation = run->options.allowCorporateKeyRotation;
  std::string envelope =
      co_await driver.enroll_(run->scope, run->options.authorizationCurrent,
                              run->options.nativeRecovery, true, run->options.beforeAuthorization);
  // A key the enrolment replaced itself moved the service's cache revision on by one.
  const OrvixEnrollmentKey expected = driver.enrolledKeyForShared_(run->key);
  const CapturePtr capture = run->options.nativeRecovery;
  const CurrencyTest authorizationCurrent = run->options.authorizationCurrent;
  const ScopePtr scope = run->scope;
  const QString serviceId = run->serviceId;
  std::function<bool()> test = [scope, capture, authorizationCurrent, serviceId, expected] {
    const OrvixEnrollmentKey current =
        capture ? capture->currentKey() : OrvixVPNProtocol::enrollmentKey_(serviceId);
    return scope->isCurrent() && current == expected &&
           MyAPI::accountRevision().value() == scope->expectedAccountRevision &&
           (!capture || capture->isCurrent()) && owned(authorizationCurrent);
  };
  if (!test()) throw StateError("ORVIX enrollment superseded by configuration");
  co_await OrvixVPNProtocol::remember_(serviceId, envelope, test);
  if (!test()) throw StateError("ORVIX enrollment superseded by configuration");
  co_return envelope;
}

}  // namespace

OrvixEnrollmentKey OrvixVPNProtocol::enrolledKeyForShared_(
    const OrvixEnrollmentKey& started) const {
  if (!enrolledUnder_) return started;
  OrvixEnrollmentKey rotated = started;
  rotated.revision.service += 1;
  return *enrolledUnder_ == rotated ? rotated : started;
}

OrvixEnrollmentKey OrvixVPNProtocol::enrollmentKey_(const QString& serviceId) {
  return {serviceId, owner(), OrvixProfileCache::revisionFor(serviceId)};
}

void OrvixVPNProtocol::resetEnrollmentForTesting() {
  inFlight().clear();
  preEnrolled().clear();
  corporateKeyRevoked.setValue(std::nullopt);
}

async::Task<std::string> OrvixVPNProtocol::enrollShared_(QString serviceId,
                                                         EnrollSharedOptions options) {
  ScopePtr scope =
      options.accountScope ? options.accountScope : MyAPI::captureAccountRequestScope();
  scope->requireCurrent();
  const OrvixEnrollmentKey key = enrollmentKey_(serviceId);
  const FlightKey flight{key, scope->expectedAccountRevision, options.allowCorporateKeyRotation};
  if (auto it = inFlight().find(flight); it != inFlight().end()) {
    SharedTask<std::string> shared = it->second;
    co_return co_await shared.get();
  }
  auto run = std::make_shared<SharedRun>(SharedRun{serviceId, options, scope, key});
  SharedTask<std::string> shared(runShared(run));
  inFlight()[flight] = shared;
  std::exception_ptr failure;
  std::string envelope;
  try {
    envelope = co_await shared.get();
  } catch (...) {
    failure = std::current_exception();
  }
  if (auto it = inFlight().find(flight); it != inFlight().end() && it->second == shared)
    inFlight().erase(it);
  if (failure) std::rethrow_exception(failure);
  co_return envelope;
}

async::Task<std::string> OrvixVPNProtocol::enroll_(ScopePtr scope,
                                                   CurrencyTest authorizationCurrent,
                                                   CapturePtr capture, bool allowIdentityRotation,
                                                   BeforeAuthorization beforeAuthorization) {
  scope->requireCurrent();
  auto s = std::make_shared<EnrollState>();
  s->serviceId = serviceId;
  s->scope = scope;
  s->authorizationCurrent = authorizationCurrent;
  s->capture = capture;
  s->allowIdentityRotation = allowIdentityRotation;
  s->beforeAuthorization = beforeAuthorization;
  s->noted = capture ? capture->currentKey() : enrollmentKey_(serviceId);
  s->owner = owner();
  s->accountRevision = MyAPI::accountRevision().value();
  const std::optional<QString> corporate = co_await corporateScope_(serviceId, scope);
  s->requireOwnership();
  const bool rotation = !serviceId.startsWith(QLatin1String("free:")) && allowIdentityRotation &&
                        (!corporate || allowCorporateKeyRotation);
  std::function<async::Task<std::string>()> attempt = [s] { return enrollAttempt(s); };
  std::function<async::Task<void>()> rotate = [s] { return enrollRotate(s); };
  std::exception_ptr failure;
  std::string envelope;
  try {
    envelope = co_await retryOnceWithFreshKey(rotation, attempt, rotate);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    enrolledUnder_ = s->noted;
    co_return envelope;
  }
  if (corporate && refusalOf(failure) == OrvixRefusal::deviceRevoked) {
    if (s->ownershipHolds())
      corporateKeyRevoked.setValue(OrvixCorporateKeyRevoked{s->owner, serviceId});
    throw CorporateDeviceKeyRevoked();
  }
  std::rethrow_exception(failure);
}

async::Task<std::string> OrvixVPNProtocol::retryOnceWithFreshKey(
    bool allow, std::function<async::Task<std::string>()> attempt,
    std::function<async::Task<void>()> rotate) {
  std::exception_ptr first;
  try {
    co_return co_await attempt();
  } catch (...) {
    first = std::current_exception();
  }
  if (!allow || refusalOf(first) != OrvixRefusal::deviceRevoked) std::rethrow_exception(first);
  co_await rotate();
  co_return co_await attempt();
}

async::Task<void> OrvixVPNProtocol::rotateIdentity_(QString serviceId, QString oldKeyId,
                                                    ScopePtr scope, CurrencyTest isCurrent,
                                                    CapturePtr capture) {
  // Lambdas take copies, not the coroutine's parameters (g++ 12).
  const ScopePtr held = scope;
  const CapturePtr heldCapture = capture;
  const CurrencyTest heldTest = isCurrent;
  CurrencyTest test = [held, heldCapture, heldTest]() -> std::optional<bool> {
    return held->isCurrent() && (!heldCapture || heldCapture->isCurrent()) && owned(heldTest);
  };
  const auto require = [&test] {
    if (!*test()) throw StateError("ORVIX identity ownership changed");
  };
  require();
  const std::optional<QString> corporate = co_await corporateScope_(serviceId, scope);
  require();
  co_await OrvixIdentityStore::rotate(scope->owner, oldKeyId, corporate, test);
  require();
  if (capture) {
    co_await capture->invalidateOwnedPolicyCache(test);
  } else {
    CacheCurrency stillCurrent = [test] { return *test(); };
    co_await OrvixProfileCache::invalidate(serviceId, stillCurrent);
  }
  require();
  app::ConnectionEvents::orvixKeyRotated(serviceId.toStdString());
}

async::Task<std::string> OrvixVPNProtocol::exchange_(QString serviceId, OrvixIdentity identity,
                                                     ScopePtr scope, CurrencyTest isCurrent,
                                                     BeforeAuthorization beforeAuthorization) {
  EnrollSeedWipe wipe{identity};
  // Lambdas take copies, not the coroutine's parameters (g++ 12).
  const ScopePtr held = scope;
  const CurrencyTest heldTest = isCurrent;
  const auto require = [held, heldTest] {
    if (!held->isCurrent() || !owned(heldTest))
      throw StateError("ORVIX authorization ownership changed");
  };
  scope->requireCurrent();
  co_await confirmAuthorization(beforeAuthorization);
  co_await yield();
  require();
  services::Guard guard = [held, heldTest] { return held->isCurrent() && owned(heldTest); };
  const http::Json key{{"key_id", identity.keyId.toStdString()},
                       {"public_key", identity.publicKey.toStdString()}};
  const http::Json challenge = co_await MyAPI::orvixRequest(
      serviceId, QStringLiteral("challenge"), key, scope->expectedAccountRevision, guard);
  require();
  const auto field = [&](const char* name) {
    const auto it = challenge.find(name);
    return it != challenge.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string text = field("challenge");
  const std::string challengeId = field("challenge_id");
  const auto expires = dateTime(challenge.value("expires_at", http::Json()));
  if (text.empty() || QString::fromStdString(text).size() > 4096 || challengeId.empty() || !expires)
    throw FormatError("ORVIX invalid enrollment challenge");
  // The server gives its challenge a minute.
  observeServerClock(expires->addSecs(-60));
  const std::vector<uint8_t> message(text.begin(), text.end());
  const auto signature = ssh::crypto::ed25519Sign(identity.seed, message);
  co_await confirmAuthorization(beforeAuthorization);
  co_await yield();
  require();
  const http::Json answer{{"challenge_id", challengeId},
                          {"signature", protocol::EncodeBase64(signature)}};
  const http::Json reply = co_await MyAPI::orvixRequest(serviceId, QStringLiteral("enroll"), answer,
                                                        scope->expectedAccountRevision, guard);
  require();
  std::string envelope = reply.dump();
  const nlohmann::json payload = verifyEnvelope(envelope);
  if (!profileMatchesService(payload, serviceId))
    throw FormatError("ORVIX signed access identity mismatch");
  if (!routingSatisfiesSave(serviceId, envelope, payload))
    throw FormatError("ORVIX saved routing not applied");
  const auto credential = payload.find("credential");
  if (credential == payload.end() || !credential->is_object() ||
      credential->value("key_id", nlohmann::json()) != identity.keyId.toStdString() ||
      credential->value("public_key", nlohmann::json()) != identity.publicKey.toStdString())
    throw FormatError("ORVIX renewal belongs to another local key");
  require();
  co_return envelope;
}

async::Task<bool> OrvixVPNProtocol::preEnroll(QString serviceId) {
  const OrvixEnrollmentKey key = enrollmentKey_(serviceId);
  std::string envelope;
  try {
    // Named, not a braced temporary of the co_await: g++ 12 destroys those twice.
    EnrollSharedOptions options;
    envelope = co_await enrollShared_(serviceId, std::move(options));
  } catch (...) {
    debugLine(QStringLiteral("ORVIX pre-enroll deferred to the connect: ") + reasonOfCurrent());
    co_return false;
  }
  if (enrollmentKey_(serviceId) != key) co_return false;
  preEnrolled()[key] = {MyAPI::nowUtc(), std::move(envelope)};
  co_return true;
}

async::Task<bool> OrvixVPNProtocol::preEnrollReplacing(QString serviceId) {
  const OrvixEnrollmentKey key = enrollmentKey_(serviceId);
  std::string envelope;
  try {
    EnrollSharedOptions options;
    auto enrolled = enrollShared_(serviceId, std::move(options));
    envelope = co_await async::timeout(std::move(enrolled), replacingEnrollLimit);
  } catch (...) {
    debugLine(QStringLiteral("ORVIX recovery pre-enroll failed: ") + reasonOfCurrent());
    co_return false;
  }
  if (enrollmentKey_(serviceId) != key) co_return false;
  co_await OrvixProfileCache::invalidate(serviceId);
  preEnrolled()[enrollmentKey_(serviceId)] = {MyAPI::nowUtc(), std::move(envelope)};
  co_return true;
}

std::optional<std::string> OrvixVPNProtocol::takePreEnrolled_(const QString& serviceId) {
  const auto it = preEnrolled().find(enrollmentKey_(serviceId));
  if (it == preEnrolled().end()) return std::nullopt;
  PreEnrolled entry = std::move(it->second);
  preEnrolled().erase(it);
  const qint64 age = entry.at.secsTo(MyAPI::nowUtc());
  if (age < 0 || age > preEnrolledLifetime.count()) return std::nullopt;
  return entry.envelope;
}

// --- the profile cache

async::Task<void> OrvixVPNProtocol::remember_(QString serviceId, std::string envelope,
                                              std::function<bool()> test) {
  if (!OrvixProfileCache::isCanary(serviceId) && !OrvixProfileCache::shouldProbe(serviceId))
    co_return;
  if (test && !test()) co_return;
  auto profile = OrvixCachedProfile::fromEnvelope(envelope, owner(), serviceId);
  if (profile) co_await OrvixProfileCache::store(std::move(*profile), test);
}

async::Task<void> OrvixVPNProtocol::rememberOffline_(QString serviceId, std::string envelope,
                                                     std::function<bool()> isCurrent, QString keyId,
                                                     QString profileOwner) {
  const OrvixEnrollmentKey key = enrollmentKey_(serviceId);
  auto profile = OrvixCachedProfile::fromEnvelope(envelope, profileOwner, serviceId, keyId);
  if (!profile || (isCurrent && !isCurrent())) co_return;
  const std::function<bool()> heldTest = isCurrent;
  const QString service = serviceId;
  CacheCurrency test = [heldTest, service, key] {
    return (!heldTest || heldTest()) && enrollmentKey_(service) == key;
  };
  co_await OrvixProfileCache::storeOffline(std::move(*profile), test);
}

async::Task<void> OrvixVPNProtocol::probeCanary_(QString serviceId, std::string envelope,
                                                 QString keyId) {
  try {
    if (!OrvixProfileCache::shouldProbe(serviceId)) co_return;
    auto profile = OrvixCachedProfile::fromEnvelope(envelope, owner(), serviceId, keyId);
    if (!profile) co_return;
    const OrvixEnrollmentKey key = enrollmentKey_(serviceId);
    const services::OrvixRevisionAnswer answer =
        co_await MyAPI::orvixRevision(serviceId, profile->deviceId);
    if (answer.status == 404) {
      OrvixProfileCache::setCanary(serviceId, false);
      co_return;
    }
    const auto revision =
        answer.data ? OrvixRevision::fromJson(*answer.data) : std::optional<OrvixRevision>();
    if (!revision) co_return;
    OrvixProfileCache::setCanary(serviceId, true);
    if (OrvixProfileCache::matches(*profile, *revision) && enrollmentKey_(serviceId) == key) {
      const QString service = serviceId;
      CacheCurrency unchanged = [service, key] { return enrollmentKey_(service) == key; };
      co_await OrvixProfileCache::store(std::move(*profile), unchanged);
    }
  } catch (...) {
    debugLine(QStringLiteral("ORVIX profile cache probe skipped: ") + reasonOfCurrent());
  }
}

async::Task<std::optional<std::string>> OrvixVPNProtocol::offlineEnvelope_(
    QString serviceId, QString keyId, ScopePtr scope, std::function<bool()> isCurrent) {
  const std::function<bool()> heldTest = isCurrent;
  const auto current = [heldTest] { return !heldTest || heldTest(); };
  bool failed = false;
  try {
    if (const auto awaited = co_await corporateScope_(serviceId, scope); awaited)
      co_return std::nullopt;
    const auto offline = OrvixProfileCache::loadOffline(serviceId);
    if (!offline || !current()) co_return std::nullopt;
    if (OrvixProfileCache::verdict(offline, keyId, scope->owner) == OrvixCacheVerdict::enroll)
      co_return std::nullopt;
    const nlohmann::json payload = verifyEnvelope(offline->envelope);
    if (!current()) co_return std::nullopt;
    const auto credential = payload.value("credential", nlohmann::json::object());
    if (MyAPI::nowUtc().secsTo(offline->expiresAt) <= 900 || !credential.is_object() ||
        credential.value("key_id", nlohmann::json()) != keyId.toStdString() ||
        !profileMatchesService(payload, serviceId) ||
        !routingSatisfiesSave(serviceId, offline->envelope, payload))
      co_return std::nullopt;
    if (current()) co_return offline->envelope;
    co_return std::nullopt;
  } catch (...) {
    debugLine(QStringLiteral("ORVIX offline profile skipped: ") + reasonOfCurrent());
    failed = true;
  }
  if (failed) co_await OrvixProfileCache::invalidate(serviceId);
  co_return std::nullopt;
}

async::Task<std::optional<OrvixVPNProtocol::CanaryEnvelope>> OrvixVPNProtocol::canaryEnvelope_(
    QString serviceId, QString keyId, ScopePtr scope, bool allowCorporateKeyRotation,
    std::function<bool()> isCurrent) {
  const ScopePtr held = scope;
  const std::function<bool()> heldTest = isCurrent;
  const auto require = [held, heldTest] {
    if (!held->isCurrent() || (heldTest && !heldTest()))
      throw StateError("ORVIX connect ownership changed");
  };
  require();
  const OrvixEnrollmentKey key = enrollmentKey_(serviceId);
  if (!OrvixProfileCache::isCanary(serviceId) && !OrvixProfileCache::shouldProbe(serviceId))
    co_return std::nullopt;
  const auto cached = OrvixProfileCache::load(serviceId);
  if (cached &&
      OrvixProfileCache::verdict(cached, keyId, scope->owner) != OrvixCacheVerdict::enroll) {
    try {
      const nlohmann::json payload = verifyEnvelope(cached->envelope);
      const auto credential = payload.value("credential", nlohmann::json::object());
      if (enrollmentKey_(serviceId) == key && credential.is_object() &&
          credential.value("key_id", nlohmann::json()) == keyId.toStdString() &&
          routingSatisfiesSave(serviceId, cached->envelope, payload)) {
        require();
        co_return CanaryEnvelope{cached->envelope, true};
      }
    } catch (const StateError&) {
      throw;
    } catch (...) {
    }
  }
  if (cached) {
    CacheCurrency test = [held, heldTest] {
      return held->isCurrent() && (!heldTest || heldTest());
    };
    co_await OrvixProfileCache::invalidate(serviceId, test);
  }
  require();
  EnrollSharedOptions options;
  options.accountScope = scope;
  options.allowCorporateKeyRotation = allowCorporateKeyRotation;
  if (heldTest)
    options.authorizationCurrent = [heldTest]() -> std::optional<bool> { return heldTest(); };
  std::string envelope = co_await enrollShared_(serviceId, options);
  require();
  co_return CanaryEnvelope{std::move(envelope), false};
}

}  // namespace tolvan::orvix
