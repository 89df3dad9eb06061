// The live session: single-flight token refresh, session end, start-up
// restore, freshness helpers and the account request style.

#include <QDebug>
#include <QStandardPaths>

#include "app/models/json_read.h"
#include "app/services/api_backoff.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/session_store.h"
#include "app/services/translate.h"
#include "app/utils/app_errors.h"

namespace tolvan::services {

using namespace std::chrono_literals;
using http::HttpError;

namespace {

// The shared_ptr matters beyond sharing one answer between waiters: outcomeOf() looks a result up
// by its address, so each call here makes a result with an identity of its own.
RefreshResult make(DataOrFailure<> r) {
  return std::make_shared<const DataOrFailure<>>(std::move(r));
}
// The answer for a refresh whose caller or session no longer matches. It carries no code and does
// not end the session by itself.
RefreshResult unauthorized() {
  return make(DataOrFailure<>::expected(tr(QStringLiteral("unauthorized_please_try_again"))));
}

// Holds the one store that session() fills on first use and setSessionStoreForTesting() replaces.
// It starts empty.
std::unique_ptr<SessionStore>& storeSlot() {
  static std::unique_ptr<SessionStore> s;
  return s;
}

// A JSON string gives its bare text, without quotes; any other value gives its JSON form, so the
// number 42 becomes "42".
QString textOf(const http::Json& v) {
  return QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump());
}

// Success needs status 200, "status" equal to "success" and a string at data.access_token.
// refreshTokenOnce() relies on this when it indexes the reply without further checks.
bool isRefreshSuccess(const http::Response& r) {
  if (r.statusCode != 200 || models::json::strictText(r.data, "status") != "success") return false;
  const auto it = r.data.find("data");
  return it != r.data.end() && it->is_object() && it->contains("access_token") &&
         (*it)["access_token"].is_string();
}

}  // namespace

const char* refreshOutcomeName(RefreshOutcome o) {
  switch (o) {
    case RefreshOutcome::failed:
      return "failed";
    case RefreshOutcome::refreshed:
      return "refreshed";
    case RefreshOutcome::sessionEnded:
      return "sessionEnded";
    case RefreshOutcome::unreachable:
      return "unreachable";
  }
  return "failed";
}

SessionRefreshFailed::SessionRefreshFailed(RefreshOutcome o)
    : outcome(o), text_(std::string("SessionRefreshFailed(") + refreshOutcomeName(o) + ")") {}

// Builds the platform store on the first call and returns the same one after that. The folder is
// looked up by a callback, which answers nullopt when Qt knows no writable location.
SessionStore& MyAPI::session() {
  auto& s = storeSlot();
  if (!s) {
    s = std::make_unique<SessionStore>(
        sys::SecureStore::platformDefault(), []() -> std::optional<QString> {
          const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
          if (folder.isEmpty()) return std::nullopt;
          return folder;
        });
  }
  return *s;
}

// Destroys the previous store, so a reference taken earlier from session() must not be used
// afterwards. Passing null makes the next session() call build the platform store again.
void MyAPI::setSessionStoreForTesting(std::unique_ptr<SessionStore> store) {
  storeSlot() = std::move(store);
}

// Finds the outcome that runFlight() recorded for this very result object. The map holds only a
// weak pointer, so it does not keep results alive. A result without a live entry, such as one made
// by alreadyRotatedSince(), reads as failed.
RefreshOutcome MyAPI::outcomeOf(const RefreshResult& result) {
  auto it = refreshResultOutcomes_.find(result.get());
  if (it == refreshResultOutcomes_.end() || it->second.first.expired())
    return RefreshOutcome::failed;
  return it->second.second;
}

// Prefers the token in the reply body and falls back to the Set-Cookie headers. nullopt means the
// reply named no new token, and refreshTokenOnce() then keeps the one it sent.
std::optional<QString> MyAPI::extractRefreshToken(const http::Response& reply) {
  const auto& body = reply.data;
  if (body.is_object() && body.contains("data") && body["data"].is_object() &&
      body["data"].contains("refresh_token") && body["data"]["refresh_token"].is_string())
    return QString::fromStdString(body["data"]["refresh_token"].get<std::string>());
  QList<QString> cookies = reply.headers.values(QStringLiteral("set-cookie"));
  for (const QString& c : cookies) {
    if (!c.startsWith(QLatin1String("refresh_token="))) continue;
    // Cuts off the cookie attributes: "refresh_token=abc==; Path=/" becomes "refresh_token=abc==",
    // and the value taken from it is "abc==".
    const QString pair = c.section(';', 0, 0);
    // The value starts after the first "=": a token may end in "=" padding.
    const QString value = pair.mid(pair.indexOf('=') + 1).trimmed();
    if (!value.isEmpty()) return value;  // an empty one (a deletion) names no token
  }
  return std::nullopt;
}

// True when the live token is a different one from the token in the key but belongs to the same
// session and owner, so that a caller holding the old token can go on without another refresh.
bool MyAPI::rotatedWhileWaiting(const SessionKey& k) {
  if (!accessToken || !k.accessToken || *k.accessToken == *accessToken) return false;
  if (k.accountRevision != accountRevision().value() || k.authGeneration != authGeneration)
    return false;
  const QString owner = accessTokenOwner(k.accessToken);
  // An empty owner means none could be read from the token. It is refused, because two unreadable
  // tokens would otherwise count as the same owner.
  if (owner.isEmpty() || owner != accessTokenOwner(accessToken)) return false;
  const auto exp = accessTokenExpiry(accessToken);
  // The new token must have more than 30 seconds left: with 20 seconds the answer is false, with
  // 45 it is true. A token whose expiry cannot be read is accepted.
  return !exp || *exp > nowUtc().addSecs(30);
}

// Reads the header the request really went out with, which may hold an older token than the live
// one. Header names are matched without regard to case.
std::optional<QString> MyAPI::sentAuthorization(const http::RequestOptions* request) {
  if (!request) return std::nullopt;
  for (const auto& [n, v] : request->headers.entries())
    if (n.toLower() == QLatin1String("authorization")) return v;
  return std::nullopt;
}

// Answers success at once when the request was sent with an older token and a refresh has since
// put a new one in place. nullopt means a refresh is still needed.
std::optional<RefreshResult> MyAPI::alreadyRotatedSince(const std::optional<QString>& h) {
  if (!h || !accessToken || lastRotatedToken_ != accessToken) return std::nullopt;
  if (*h == QStringLiteral("Bearer ") + *accessToken || !h->startsWith(QLatin1String("Bearer ")))
    return std::nullopt;
  // The key is built from the live revision and generation, so those two comparisons always hold
  // here; the owner and the remaining lifetime decide. mid(7) drops the seven characters of
  // "Bearer ".
  if (!rotatedWhileWaiting({accountRevision().value(), authGeneration, h->mid(7)}))
    return std::nullopt;
  return make(DataOrFailure<>::success());
}

// Two requests sent with token A may both get a 401. The first refreshes to B; when the second 401
// arrives after that, its header still says A, so it is told success and can repeat with B instead
// of spending another refresh.
async::Task<RefreshResult> MyAPI::refreshAfter401(const http::RequestOptions* request,
                                                  GuardPtr isCurrent) {
  if (auto done = alreadyRotatedSince(sentAuthorization(request))) co_return *done;
  co_return co_await refreshToken(std::move(isCurrent));
}

// Joins the running refresh only when both the session key and the guard are the same. A caller
// with another guard gets its own flight, which runFlight() lines up behind the running one, so
// that one caller's cancellation does not decide another's result.
async::Task<RefreshResult> MyAPI::refreshToken(GuardPtr isCurrent) {
  const SessionKey key = liveKey();
  const auto flight = refreshInFlight_;
  const auto flightKey = refreshInFlightKey_;
  // The account scope is captured only for guarded callers; without a guard the caller check is
  // always true and only the session checks inside the flight apply.
  ScopePtr scope = isCurrent ? captureAccountRequestScope() : nullptr;
  Guard callerCheck = [scope, isCurrent] {
    return (!scope || scope->isCurrent()) && (!isCurrent || (*isCurrent)());
  };
  if (!callerCheck()) co_return unauthorized();
  if (flight && flightKey == key && refreshInFlightGuard_ == isCurrent)
    co_return co_await flight->get();

  // Starts as failed, so a path that records nothing counts as a failure. It is shared because the
  // flight and the recorder it hands to refreshTokenOnce() both write to it.
  auto outcome = std::make_shared<RefreshOutcome>(RefreshOutcome::failed);
  SharedTask<RefreshResult> mine(
      runFlight(key, flight, flightKey, isCurrent, callerCheck, outcome));
  // No co_await lies between reading the in-flight fields above and setting them here, apart from
  // the joining path, which returns. Keep it so: a wait in between would let a second caller start
  // a flight unseen.
  refreshInFlight_ = mine;
  refreshInFlightKey_ = key;
  refreshInFlightGuard_ = isCurrent;
  RefreshResult result = co_await mine.get();
  // A later call may have put its own flight in the slot during the wait, so the slot is cleared
  // only if it still holds this one.
  if (refreshInFlight_ && *refreshInFlight_ == mine) refreshInFlight_.reset();
  co_return result;
}

// Runs one flight: waits for an earlier flight of the same session, reuses its new token if that
// will do, otherwise refreshes itself, and finally records the outcome under the address of the
// result.
async::Task<RefreshResult> MyAPI::runFlight(SessionKey key,
                                            std::optional<SharedTask<RefreshResult>> previous,
                                            std::optional<SessionKey> previousKey,
                                            GuardPtr isCurrent, Guard callerCheck,
                                            std::shared_ptr<RefreshOutcome> outcome) {
  RefreshResult result;
  // Only a flight with the same revision and generation is waited for. One left over from another
  // session has no token to offer here.
  if (previous && previousKey && previousKey->accountRevision == key.accountRevision &&
      previousKey->authGeneration == key.authGeneration) {
    RefreshResult earlier = co_await previous->get();
    // The earlier flight can report failure although it did store a new token, because its own
    // caller had gone by then. Comparing lastRotatedToken_ with the live token catches that case.
    if ((earlier->isSuccess() || lastRotatedToken_ == accessToken) && rotatedWhileWaiting(key) &&
        callerCheck()) {
      *outcome = RefreshOutcome::refreshed;
      result = make(DataOrFailure<>::success());
    }
  }
  if (!result) {
    const QString keyOwner = accessTokenOwner(key.accessToken);
    // The token may have changed during the wait as long as its owner did not. When the owner in
    // the key cannot be read, only the identical token passes.
    const bool sameSession = key.accountRevision == accountRevision().value() &&
                             key.authGeneration == authGeneration &&
                             (key.accessToken == accessToken ||
                              (!keyOwner.isEmpty() && keyOwner == accessTokenOwner(accessToken)));
    if (sameSession && callerCheck()) {
      // Passes on the combined check, so the account scope is tested along with the caller's guard
      // at each later step.
      GuardPtr guard = isCurrent ? std::make_shared<const Guard>(callerCheck) : nullptr;
      const std::function<void(RefreshOutcome)> recordOutcome = [outcome](RefreshOutcome o) {
        *outcome = o;
      };
      result = co_await refreshTokenOnce(guard, recordOutcome);
    } else {
      result = unauthorized();
    }
  }
  // Entries whose result nobody holds any more are dropped on each flight, which keeps the map
  // from growing.
  std::erase_if(refreshResultOutcomes_,
                [](const auto& entry) { return entry.second.first.expired(); });
  refreshResultOutcomes_[result.get()] = {result, *outcome};
  // Marks the live token as one that came from a refresh; alreadyRotatedSince() and a waiting
  // flight rely on this mark.
  if (result->isSuccess()) lastRotatedToken_ = accessToken;
  co_return result;
}

// Uses the token in memory and goes to the store only without one. A failed read is kept apart
// from a missing token, because refreshTokenOnce() ends the session when the token is really
// missing.
async::Task<MyAPI::RefreshTokenRead> MyAPI::readRefreshToken() {
  const SessionKey before = liveKey();
  if (currentRefreshToken) co_return RefreshTokenRead{false, currentRefreshToken};
  try {
    auto value = co_await session().read(SessionStore::kRefresh);
    if (liveKey() == before) co_return RefreshTokenRead{false, value};
    // The session changed during the read, so the value may belong to another one. Reporting it as
    // a storage failure keeps the new session from being ended for lack of a token.
    co_return RefreshTokenRead{true, std::nullopt};
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[STORAGE] Failed to read refresh_token: ") +
                              QString::fromStdString(app::errorTypeName(std::current_exception()));
  }
  co_return RefreshTokenRead{true, std::nullopt};
}

// Does one exchange with the server. Each wait is followed by a check that the session is still
// the one it started with. The outcome goes out through record, the message through the result.
async::Task<RefreshResult> MyAPI::refreshTokenOnce(GuardPtr isCurrent,
                                                   std::function<void(RefreshOutcome)> record) {
  const int r0 = accountRevision().value();
  const int g0 = authGeneration;
  // t0 is the token this flight regards as its own. It is shared so that adopt can move it to the
  // new token, and sessionCheck then still holds after the flight's own change. firstToken keeps
  // the original value.
  auto t0 = std::make_shared<std::optional<QString>>(accessToken);
  const std::optional<QString> firstToken = accessToken;
  const QString o0 = accessTokenOwner(accessToken);
  Guard sessionCheck = [r0, g0, t0] {
    return accountRevision().value() == r0 && authGeneration == g0 && accessToken == *t0;
  };
  // sessionCheck asks whether the session is unchanged, requestCheck also whether the caller still
  // wants the answer. The difference counts after a successful reply, which is stored even if the
  // caller has gone.
  Guard requestCheck = [sessionCheck, isCurrent] {
    return sessionCheck() && (!isCurrent || (*isCurrent)());
  };
  if (isCurrent && !(*isCurrent)()) co_return unauthorized();

  const RefreshTokenRead read = co_await readRefreshToken();
  if (!requestCheck()) co_return unauthorized();
  if (!read.token) {
    if (read.storageFailed)
      co_return make(DataOrFailure<>::failure(tr(QStringLiteral("unexpected_error"))));
    record(RefreshOutcome::sessionEnded);
    // Without an access token there was no live session to end, so this is an expected result with
    // the code "not_signed_in", and expireSession() is not called.
    if (!firstToken)
      co_return make(DataOrFailure<>::expected(tr(QStringLiteral("session_expired_sign_in_again")),
                                               QStringLiteral("not_signed_in")));
    if (requestCheck()) {
      try {
        co_await expireSession();
      } catch (...) {
        co_return unauthorized();
      }
    }
    co_return make(DataOrFailure<>::failure(tr(QStringLiteral("session_expired_sign_in_again"))));
  }

  auto request = std::make_shared<http::RequestOptions>();
  request->headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  request->headers.set(QStringLiteral("Cookie"), QStringLiteral("refresh_token=") + *read.token);
  if (firstToken)
    request->headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + *firstToken);
  request->sendTimeout = 10s;
  request->receiveTimeout = 12s;
  request->deadline = refreshDeadline;
  request->extra.set(extras::accountOwnerGuard, requestCheck);
  request->extra.set(extras::refreshSuccessOwnerGuard, sessionCheck);

  // Exactly one of these three is set after the try block. The errors are kept for later because
  // C++ does not allow co_await inside a catch handler, and some paths below wait for
  // expireSession().
  std::optional<http::Response> reply;
  std::optional<HttpError> clientError;
  std::exception_ptr other;
  try {
    const QString url = ApiEndpoint::current() + QStringLiteral("/refresh-token");
    reply = co_await client().post(url, std::nullopt, request);
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
    other = std::current_exception();
  }

  if (reply && isRefreshSuccess(*reply)) {
    // Only the session is checked here, not the caller: new tokens for an unchanged session are
    // worth keeping even when the caller has left.
    if (!sessionCheck()) co_return unauthorized();
    const QString a =
        QString::fromStdString((*reply).data["data"]["access_token"].get<std::string>());
    // A token for a different owner is not adopted. When the old token names no owner there is
    // nothing to compare, and the check is skipped.
    if (!o0.isEmpty() && accessTokenOwner(a) != o0)
      co_return make(DataOrFailure<>::failure(tr(QStringLiteral("unauthorized_please_try_again"))));
    // If the reply brings no refresh token, the one just sent stays in use.
    const QString n = extractRefreshToken(*reply).value_or(*read.token);
    const http::Json claims = savedClaims(a);
    std::optional<QString> c;
    if (claims.contains("client_id") && !claims["client_id"].is_null())
      c = textOf(claims["client_id"]);
    nlohmann::ordered_json entry;
    // The owner of the old token stands in when the new claims carry no email.
    entry["email"] =
        (claims.contains("email") && !claims["email"].is_null() ? textOf(claims["email"]) : o0)
            .toStdString();
    entry["access"] = a.toStdString();
    entry["refresh"] = n.toStdString();
    // Puts the new tokens in memory, and is handed to commitSession() along with sessionCheck. The
    // in-flight key must be compared before *t0 changes. Moving that key to the new token lets
    // callers who already see the new token join this flight instead of starting another.
    auto adopt = [r0, g0, t0, a, n, record] {
      if (refreshInFlightKey_ == SessionKey{r0, g0, *t0})
        refreshInFlightKey_ = SessionKey{r0, g0, a};
      *t0 = a;
      accessToken = a;
      lastRotatedToken_ = a;
      currentRefreshToken = n;
      record(RefreshOutcome::refreshed);
    };
    bool committed = false;
    try {
      std::optional<nlohmann::ordered_json> saved;  // no saved account without an owner id
      if (c) saved = entry;
      committed = co_await session().commitSession(a, c, saved, sessionCheck, adopt, n);
    } catch (const std::exception& e) {
      co_return make(DataOrFailure<>::failure(QString::fromUtf8(e.what())));
    }
    // The tokens may be stored although the caller has gone. That caller still gets the
    // unauthorized answer, while a flight waiting behind this one can pick up the new token.
    if (committed && requestCheck()) co_return make(DataOrFailure<>::success());
    co_return unauthorized();
  }
  if (reply) {
    // A body that is not a JSON object counts as unreachable rather than as a refusal. Other
    // replies without success keep the initial failed outcome, and neither ends the session.
    if (!reply->data.is_object()) record(RefreshOutcome::unreachable);
    const auto& b = reply->data;
    if (b.is_object() && b.contains("message") && !b["message"].is_null())
      co_return make(DataOrFailure<>::failure(http::bodyPrefix(b["message"])));
    co_return make(DataOrFailure<>::failure(tr(QStringLiteral("unexpected_error"))));
  }
  // Checked before the error is judged, so that a 401 for an old session or a departed caller
  // cannot end the present session.
  if (!requestCheck()) co_return unauthorized();
  if (other) {
    record(RefreshOutcome::failed);
    QString text = QStringLiteral("unknown error");
    try {
      std::rethrow_exception(other);
    } catch (const std::exception& e) {
      text = QString::fromUtf8(e.what());
    } catch (...) {
    }
    co_return make(DataOrFailure<>::failure(text));
  }
  const HttpError& e = *clientError;
  // No response means the server gave no verdict on the token, so the session is kept and the
  // outcome is unreachable.
  if (!e.response()) {
    record(RefreshOutcome::unreachable);
    co_return make(DataOrFailure<>::failure(formatErrorForUser(std::make_exception_ptr(e)), e));
  }
  const int status = e.response()->statusCode;
  // Only these two statuses are taken as a refusal of the session itself. Another one, such as
  // 500, ends as failed below and leaves the user signed in.
  if (status == 401 || status == 403) {
    record(RefreshOutcome::sessionEnded);
    if (requestCheck()) {
      try {
        co_await expireSession();
      } catch (const std::exception& x) {
        co_return make(DataOrFailure<>::failure(QString::fromUtf8(x.what()), e));
      }
    }
    co_return make(
        DataOrFailure<>::failure(tr(QStringLiteral("session_expired_sign_in_again")), e));
  }
  record(RefreshOutcome::failed);
  co_return make(DataOrFailure<>::failure(getErrorMessage(status), e));
}

// Clears memory first and storage last. Nothing waits before the storage call, so the hooks and
// every guard already see the ended session. A second call finds both tokens empty and returns at
// once.
async::Task<void> MyAPI::expireSession() {
  if (!accessToken && !currentRefreshToken) co_return;
  const auto access = accessToken;
  const auto refresh = currentRefreshToken;
  accessToken.reset();
  currentRefreshToken.reset();
  // The new revision makes the checks of requests and refreshes that started under the old one
  // fail.
  accountRevision().setValue(accountRevision().value() + 1);
  for (const auto& hook : sessionEndHooks) {
    // A hook that throws must not keep the later hooks or the storage deletion from running.
    try {
      hook();
    } catch (...) {
    }
  }
  // Passes the values copied before the reset, so that the store can tell the ended session's
  // entries from newer ones.
  std::map<QString, std::optional<QString>> expected;
  expected[SessionStore::kAccess] = access;
  expected[SessionStore::kRefresh] = refresh;
  co_await session().deleteMatching(std::move(expected));
}

// Refreshes before a request when the token has 60 seconds or less left: 45 seconds triggers it,
// 90 does not. A token without a readable expiry is left alone. A superseded guard throws
// StateError, both before and after the wait.
async::Task<void> MyAPI::ensureFreshToken(GuardPtr isCurrent) {
  if (isCurrent && !(*isCurrent)()) throw StateError("Account request superseded");
  const auto exp = accessTokenExpiry();
  if (accessToken && exp && *exp <= nowUtc().addSecs(60)) {
    co_await refreshToken(isCurrent);  // a failure meets the 401 road instead
    if (isCurrent && !(*isCurrent)()) throw StateError("Account request superseded");
  }
}

// Background upkeep with a wider margin of 120 seconds, so that it tends to act before
// ensureFreshToken() has to. Errors are swallowed, since no caller depends on the result.
async::Task<void> MyAPI::keepTokenFresh() {
  const auto exp = accessTokenExpiry();
  const QDateTime now = nowUtc();
  if (!accessToken || !exp || *exp > now.addSecs(120)) co_return;
  // Allows one try per 30 seconds. The absolute value covers a clock set back: ten minutes back
  // gives -600, which without it would be below 30 and block tries until the clock caught up.
  if (lastKeepFreshAt && std::llabs(lastKeepFreshAt->secsTo(now)) < 30) co_return;
  if (!ApiBackoff::instance().allow()) co_return;
  // Set before the wait, so a failed try also starts the 30-second pause.
  lastKeepFreshAt = now;
  try {
    co_await refreshToken();
  } catch (...) {
  }
}

// Loads the stored tokens into an empty session. The revision, generation and live token are
// tested again after each read, so a sign-in during the wait wins over the stored values.
async::Task<void> MyAPI::restoreSession() {
  if (accessToken) co_return;
  const int rev = accountRevision().value();
  const int gen = authGeneration;
  try {
    const auto value = co_await session().read(SessionStore::kAccess);
    if (rev != accountRevision().value() || gen != authGeneration || accessToken || !value ||
        value->isEmpty())
      co_return;
    const RefreshTokenRead refresh = co_await readRefreshToken();
    if (rev != accountRevision().value() || gen != authGeneration || accessToken) co_return;
    accessToken = value;
    // A missing or unreadable refresh token does not stop the restore; readRefreshToken() goes to
    // the store again when a refresh needs one.
    if (!currentRefreshToken) currentRefreshToken = refresh.token;
    accountRevision().setValue(accountRevision().value() + 1);
    // Must follow the increment, so that it names the revision of the restored session.
    restoredSessionRevision = accountRevision().value();
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[STORAGE] Failed to restore session: ") +
                              QString::fromUtf8(e.what());
  }
}

// Reports a 401 once the refresh after it has failed; callerAccountRequest() does not call this
// when the refresh succeeds. The request is taken from the error first, then from the response.
// Without one, or after an account change, nothing is reported.
void MyAPI::finishDeferredAuthError(const HttpError* error, const http::Response* response) {
  http::RequestOptions* request = error && error->request()       ? error->request().get()
                                  : response && response->request ? response->request.get()
                                                                  : nullptr;
  if (request && accountRequestIsCurrent(*request))
    ClientDiagnostics::requestFinished(*request, response, error);
}

// Sends a request at most twice. With retryAuth, a 401 on attempt 0 leads to a refresh and, if
// that succeeds, to attempt 1, whose answer is final even if it is another 401. The scope must not
// be null. Loss of the scope or the guard ends the call with StateError.
async::Task<http::Response> MyAPI::callerAccountRequest(QString url, ScopePtr scope,
                                                        AccountRequestArgs args) {
  Guard callerGuard = args.isCurrent;
  Guard requestCurrent = [scope, callerGuard] {
    return scope->isCurrent() && (!callerGuard || callerGuard());
  };
  auto superseded = [] { return StateError("Account request superseded"); };
  if (!requestCurrent()) throw superseded();
  std::optional<http::Json> body;
  if (args.data) body = http::Json::parse(args.data->dump());  // one copy for every attempt
  std::optional<QByteArray> orderedBody;
  if (args.orderedData) orderedBody = QByteArray::fromStdString(args.orderedData->dump());
  const QUrl full = http::withQueryParameters(QUrl(url), args.queryParameters);
  int attempt = 0;
  for (;;) {
    if (!requestCurrent()) throw superseded();
    http::Extras extra;
    // Only the first attempt carries this mark, as a second 401 is not retried. The options are
    // built anew for each attempt.
    if (args.retryAuth && attempt == 0) extra.set(extras::authRetryable, true);
    http::RequestPtr options = accountOptions(scope, nullptr, &extra, &args.headers, requestCurrent,
                                              args.receiveTimeout, std::nullopt);
    options->method = args.method;
    options->url = full;
    options->data = body;
    options->rawData = orderedBody;
    if (args.acceptHttpStatus) options->acceptAnyStatus = true;

    std::optional<http::Response> reply;
    std::optional<HttpError> clientError;
    try {
      auto sending = client().fetch(options);
      reply = co_await std::move(sending);
    } catch (const HttpError& e) {
      clientError = e;
    }
    // Comes before the reply or the error is looked at, so nothing from a superseded request
    // reaches the caller.
    if (!requestCurrent()) throw superseded();
    const bool firstAuthFailure =
        args.retryAuth && attempt == 0 &&
        ((reply && reply->statusCode == 401) ||
         (clientError && clientError->response() && clientError->response()->statusCode == 401));
    if (!firstAuthFailure) {
      if (reply) co_return *reply;
      throw *clientError;
    }
    // The options as sent, not newly built ones: refreshAfter401() reads from them which token the
    // server refused.
    const http::RequestOptions* sent =
        clientError ? clientError->request().get() : reply->request.get();
    auto guard = std::make_shared<const Guard>(requestCurrent);
    RefreshResult refreshed = co_await refreshAfter401(sent, guard);
    if (!requestCurrent()) throw superseded();
    attempt = 1;
    if (refreshed->isSuccess()) continue;
    finishDeferredAuthError(clientError ? &*clientError : nullptr, reply ? &*reply : nullptr);
    // After a failed refresh, a 401 that came as a reply is returned as it is, while one that came
    // as an error is thrown with the refresh message attached.
    if (reply) co_return *reply;
    throw AccountRefreshFailed(*clientError, refreshed->message.value_or(QString()));
  }
}

}  // namespace tolvan::services
