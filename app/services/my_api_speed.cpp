// Speed-check leases (reserve, release, recovery) bound to the owner they
// were taken for, the freshness of the server clock they are timed by, and
// two small diagnostics requests: pending measurement requests and the VPN
// diagnostics report.

#include <QCryptographicHash>
#include <QDebug>
#include <QRandomGenerator>

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "platform/async/timeout.h"
#include "platform/sys/secure_store.h"

namespace tolvan::services {

using namespace std::chrono_literals;
using http::Json;

namespace {

// The journal's read, write and remove hooks all use this one entry. Changing the text would leave
// a record saved under the old name unread.
const QString kRecoveryKey = QStringLiteral("tolvan_speed_recovery_v1");

// The deadline hook, freshSpeedClock and speedGrantHasTime all throw this, so a missing server
// time ends with the same code in each.
SpeedRecoveryFailure clockUnavailable() {
  return SpeedRecoveryFailure(QStringLiteral("clock_unavailable"));
}

}  // namespace

// Builds the identity a lease is bound to: a hash naming the owner, and a guard telling whether
// that owner still holds. An account name wins over a token. A scope with neither hashes the text
// "anonymous", so such scopes share one id.
SpeedRecoveryOwner MyAPI::speedOwner(const ScopePtr& scope, Guard extraGuard) {
  QString text = QStringLiteral("anonymous");
  // The prefixes keep the two kinds apart: an account called "abc" hashes "account:abc", while a
  // token "abc" hashes "opaque:abc".
  if (!scope->owner.isEmpty())
    text = QStringLiteral("account:") + scope->owner;
  else if (scope->accessToken)
    text = QStringLiteral("opaque:") + *scope->accessToken;
  // Hashing gives an id of 64 hex digits whatever the input length, and keeps the token itself out
  // of it.
  const QByteArray digest =
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
  // The guard holds its own copy of the scope pointer and asks anew on each call, so it can turn
  // false while a request is under way. An empty extraGuard adds no condition.
  return {QString::fromLatin1(digest), [scope, extraGuard] {
            return scope->isCurrentNativeSession() && (!extraGuard || extraGuard());
          }};
}

http::RequestPtr MyAPI::speedOptions(const SpeedRecoveryOwner& owner) {
  owner.requireCurrent();
  auto options = std::make_shared<http::RequestOptions>();
  // The guard travels with the request, so the code that handles the request later can ask it
  // without knowing the lease.
  options->extra.set(extras::accountOwnerGuard, Guard(owner.guard));
  options->sendTimeout = 8s;
  options->receiveTimeout = 8s;
  return options;
}

// Reduces whatever went wrong to one of four codes. Only a reply with status 403, 409 or 429 gets
// its own code. Other statuses, a failure without a reply and exceptions of other types end as
// "unavailable".
SpeedRecoveryFailure MyAPI::speedTransportFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const http::HttpError& e) {
    // A missing reply counts as status 0, which falls to the default branch.
    switch (e.response() ? e.response()->statusCode : 0) {
      case 403:
        return SpeedRecoveryFailure(QStringLiteral("release_pending"));
      case 409:
        return SpeedRecoveryFailure(QStringLiteral("busy"));
      case 429:
        return SpeedRecoveryFailure(QStringLiteral("rate_limited"));
      default:
        break;
    }
  } catch (...) {
  }
  return SpeedRecoveryFailure(QStringLiteral("unavailable"));
}

// Runs the request and lets out nothing but a SpeedRecoveryFailure. The call itself is inside the
// try, so an exception thrown before the first wait is converted too. A failure that already has a
// code is classified again and comes out as "unavailable", so callers check the owner themselves
// afterwards.
async::Task<http::Response> MyAPI::speedSafe(std::function<async::Task<http::Response>()> request) {
  std::exception_ptr error;
  try {
    co_return co_await request();
  } catch (...) {
    error = std::current_exception();
  }
  throw speedTransportFailure(error);
}

// Sends one lease call for the owner and returns the useful part of the answer. The owner is
// checked before sending, after most failures and after a reply, because the session can change
// during the wait.
async::Task<Json> MyAPI::speedLeaseRequest(QString method, QString path, std::optional<Json> body,
                                           SpeedRecoveryOwner owner,
                                           std::shared_ptr<http::CancelToken> cancelToken) {
  owner.requireCurrent();
  http::RequestPtr options = speedOptions(owner);
  options->method = method;
  options->url = QUrl(ApiEndpoint::current() + path);
  options->data = std::move(body);
  options->cancelToken = std::move(cancelToken);
  std::optional<http::Response> reply;
  try {
    // The lambda keeps its own reference to the options, so they outlive the wait however the
    // caller's copy fares.
    std::function<async::Task<http::Response>()> send = [options] {
      return client().fetch(options);
    };
    reply = co_await speedSafe(std::move(send));
  } catch (const SpeedRecoveryFailure&) {
    // A request that outlived its owner ends as the owner's change, whatever the transport saw;
    // one the caller cancelled ends as the transport saw it.
    if (!(options->cancelToken && options->cancelToken->isCancelled())) owner.requireCurrent();
    throw;
  }
  // A reply that arrives after the owner changed is dropped here, so a lease is not handed to the
  // next session.
  owner.requireCurrent();
  // The service's envelope carries the lease or the receipt in "data".
  const Json& answer = reply->data;
  // The object test comes first because value() throws on other JSON types. For example
  // {"status":"success","data":{"id":"a"}} gives {"id":"a"}, while the same answer with a list in
  // "data" is returned whole.
  if (answer.is_object() && answer.value("status", Json()) == "success" &&
      answer.contains("data") && answer["data"].is_object())
    co_return answer["data"];
  co_return answer;
}

// Builds the journal on first use and keeps it for later calls. The journal touches storage, clock
// and network only through the hooks wired here.
SpeedRecoveryJournal& MyAPI::speedRecovery() {
  if (!speedRecovery_) {
    // A store set beforehand by setSpeedRecoveryStoreForTesting is kept; the platform's own is
    // taken only when there is none.
    if (!speedRecoveryStore_) speedRecoveryStore_ = sys::SecureStore::platformDefault();
    // The hooks capture this copy and not the member, so they still reach the same store after the
    // member is replaced.
    std::shared_ptr<sys::SecureStore> store = speedRecoveryStore_;
    SpeedRecoveryJournal::Wiring w;
    w.read = [store] { return store->read(kRecoveryKey); };
    w.write = [store](QString value) { return store->write(kRecoveryKey, value); };
    w.remove = [store] { return store->remove(kRecoveryKey); };
    w.deadline = [] {
      // The base is read when the journal asks, not when it is wired, so a switch of endpoint is
      // followed.
      const auto deadline = speedClock().fixedDeadline(ApiEndpoint::current());
      if (!deadline) throw clockUnavailable();
      return *deadline;
    };
    // No cancel token is passed: a recovery release is not tied to the caller of some earlier
    // reservation.
    w.recoveryRelease = [](Json body, SpeedRecoveryOwner owner) {
      return speedLeaseRequest(QStringLiteral("DELETE"),
                               QStringLiteral("/speed-check/recoverable-lease-v1"), std::move(body),
                               std::move(owner), nullptr);
    };
    w.freshClock = [](SpeedRecoveryOwner owner) { return freshSpeedClock(std::move(owner)); };
    // The buffer may start uninitialised because generate assigns every byte of it. The system
    // generator draws from the operating system's random source.
    w.random = [](int bytes) {
      QByteArray out(bytes, Qt::Uninitialized);
      QRandomGenerator::system()->generate(out.begin(), out.end());
      return out;
    };
    speedRecovery_ = std::make_unique<SpeedRecoveryJournal>(std::move(w));
  }
  return *speedRecovery_;
}

void MyAPI::setSpeedRecoveryStoreForTesting(std::shared_ptr<sys::SecureStore> store) {
  // The old journal must go as well, since its hooks hold the old store. The next speedRecovery()
  // call wires a new one.
  speedRecovery_.reset();
  speedRecoveryStore_ = std::move(store);
}

// Asks for /health only for its headers: the client's response callback feeds the speed clock from
// them, so nothing is returned here.
async::Task<void> MyAPI::probeSpeedClock(SpeedRecoveryOwner owner,
                                         std::shared_ptr<http::CancelToken> token) {
  auto options = std::make_shared<http::RequestOptions>();
  // A reply from a cache would carry an old date, which is of no use for timing.
  options->headers.set(QStringLiteral("cache-control"), QStringLiteral("no-cache"));
  options->extra.set(extras::accountOwnerGuard, Guard(owner.guard));
  // Only the current base's clock counts: the probe stays on it.
  options->extra.set(extras::endpointRetried, true);
  options->sendTimeout = 3s;
  options->receiveTimeout = 3s;
  options->cancelToken = token;
  options->url = QUrl(ApiEndpoint::current() + QStringLiteral("/health"));
  std::function<async::Task<http::Response>()> send = [options] { return client().fetch(options); };
  auto probe = speedSafe(std::move(send));
  // Sending and receiving have 3 s each; this limit bounds the probe as a whole.
  co_await async::timeout(std::move(probe), speedClockProbeLimit);
}

// Makes sure a fixed deadline can be given for the current base, sending at most one probe. It
// returns at once when the clock is already good enough.
async::Task<void> MyAPI::freshSpeedClock(SpeedRecoveryOwner owner) {
  owner.requireCurrent();
  if (speedClock().fixedDeadline(ApiEndpoint::current())) co_return;
  auto token = std::make_shared<http::CancelToken>();
  bool fresh = false;
  try {
    co_await probeSpeedClock(owner, token);
    owner.requireCurrent();
    // A finished probe is not enough: the clock may have rejected its headers, so the clock is
    // asked again.
    fresh = speedClock().fixedDeadline(ApiEndpoint::current()).has_value();
  } catch (...) {
  }
  // After a timeout the request may still be running, and the cancel ends it. It is issued on
  // success too.
  token->cancel(QStringLiteral("speed_clock_request_complete"));
  // The owner is checked before the clock result, so a changed session is reported as that and not
  // as a clock problem.
  owner.requireCurrent();
  if (!fresh) throw clockUnavailable();
}

bool MyAPI::speedGrantHasTime(qint64 expiresAt) {
  const auto now = speedClock().current(ApiEndpoint::current());
  if (!now) throw clockUnavailable();
  // The clock counts milliseconds and expiresAt seconds. With now at 1700000000999 the division
  // gives 1700000000, so a grant expiring at 1700000000 is over and one at 1700000001 still has
  // time.
  return *now / 1000 < expiresAt;
}

async::Task<Json> MyAPI::reserveSpeedPoint(QString deviceId, QString region,
                                           std::shared_ptr<http::CancelToken> cancelToken,
                                           ScopePtr scope, Guard isCurrent) {
  co_return co_await reserveSpeedLease(std::move(deviceId), std::move(region),
                                       std::move(cancelToken), std::nullopt, std::move(scope),
                                       std::move(isCurrent));
}

async::Task<Json> MyAPI::reserveAlternativeSpeedPoint(
    QString deviceId, QString region, std::shared_ptr<http::CancelToken> cancelToken,
    QString previousId, QString previousToken, ScopePtr scope, Guard isCurrent) {
  Json previous{{"id", previousId.toStdString()}, {"token", previousToken.toStdString()}};
  co_return co_await reserveSpeedLease(std::move(deviceId), std::move(region),
                                       std::move(cancelToken), std::move(previous),
                                       std::move(scope), std::move(isCurrent));
}

async::Task<Json> MyAPI::reserveSpeedLease(QString deviceId, QString region,
                                           std::shared_ptr<http::CancelToken> cancelToken,
                                           std::optional<Json> previous, ScopePtr scope,
                                           Guard isCurrent) {
  // Cancelling is made part of the owner's validity, so the owner checks also stop a reservation
  // between its requests. A null token or an empty guard adds no condition.
  Guard extra = [cancelToken, isCurrent] {
    return !(cancelToken && cancelToken->isCancelled()) && (!isCurrent || isCurrent());
  };
  SpeedRecoveryOwner owner = speedOwner(scope, std::move(extra));
  // The journal composes the body and calls this to send it. Unlike both kinds of release, this
  // request carries the caller's cancel token.
  SpeedRecoveryJournal::Request reserve = [owner, cancelToken](Json body) {
    return speedLeaseRequest(QStringLiteral("POST"),
                             QStringLiteral("/speed-check/recoverable-lease-v1"), std::move(body),
                             owner, cancelToken);
  };
  co_return co_await speedRecovery().reserve(std::move(deviceId), owner, std::move(reserve),
                                             std::move(region), std::move(previous));
}

async::Task<void> MyAPI::releaseSpeedPoint(QString leaseId, QString leaseToken, ScopePtr scope) {
  SpeedRecoveryOwner owner = speedOwner(scope, {});
  Json body{{"id", leaseId.toStdString()}, {"token", leaseToken.toStdString()}};
  // Owner and body are captured by value and the body is copied on each call, so a repeated
  // release sends the same content.
  std::function<async::Task<Json>()> release = [owner, body] {
    return speedLeaseRequest(QStringLiteral("DELETE"), QStringLiteral("/speed-check/lease"), body,
                             owner, nullptr);
  };
  co_await speedRecovery().release(std::move(leaseId), owner, std::move(release),
                                   std::move(leaseToken));
}

// Returns nothing when there is no access token, when the request fails or when the account
// changed during the wait. Callers cannot tell these cases apart.
async::Task<std::optional<Json>> MyAPI::getMeasurementRequests(ScopePtr accountScope,
                                                               Guard isCurrent) {
  if (!accessToken) co_return std::nullopt;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  try {
    http::RequestPtr options =
        accountOptions(scope, nullptr, nullptr, nullptr, isCurrent, 10s, 10s);
    const http::Response reply = co_await client().get(
        ApiEndpoint::current() + QStringLiteral("/measurement-requests"), options);
    if (guard()) co_return reply.data;
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Task<void> MyAPI::postVpnDiagnostics(Json report, ScopePtr accountScope, Guard isCurrent) {
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  if (!guard()) co_return;
  QString failure;
  try {
    // Going through text gives a copy independent of the report. dump() throws on text that is not
    // valid UTF-8, and inside the try that ends as a log line.
    const Json copy = Json::parse(report.dump());
    http::Headers headers;
    headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    http::RequestPtr options = accountOptions(scope, nullptr, nullptr, &headers, guard, 10s, 10s);
    co_await client().post(ApiEndpoint::current() + QStringLiteral("/vpn/diagnostics"), copy,
                           options);
    co_return;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  // A failure that belongs to an account no longer current is not logged.
  if (guard())
    qDebug().noquote() << QStringLiteral("[diagnostics] report not delivered: ") + failure;
}

}  // namespace tolvan::services
