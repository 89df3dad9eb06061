// The account operations: sign-in, sign-up and Google's code exchange under
// a sign-in attempt whose tokens become the session only through adoption;
// password reset; sign-out on the server and then here; account info.

#include <QDebug>
#include <QLocale>

#include "app/models/json_read.h"
#include "app/services/api_endpoint.h"
#include "app/services/exception_text.h"
#include "app/services/my_api.h"
#include "app/services/network_failure_reason.h"
#include "app/services/service_configuration_cache.h"
#include "app/services/session_store.h"
#include "app/utils/app_errors.h"

namespace tolvan::services {

using http::HttpError;

namespace {

// Translation key for failures with no better text. It goes through tr() before display, and the
// result's separate code tells such failures apart.
const QString kUnexpectedError = QStringLiteral("unexpected_error");

// Rethrowing is how an exception_ptr reveals its type, so the pointer must not be null. StateError
// is named here by hand; anything else falls through to app::errorTypeName.
QString accountErrorType(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StateError&) {
    return QStringLiteral("StateError");
  } catch (...) {
  }
  return QString::fromStdString(app::errorTypeName(error));
}

void setAccountBody(http::RequestOptions& request, const nlohmann::ordered_json& body) {
  request.rawData = QByteArray::fromStdString(body.dump());
}

// HTTP 200, an object with "status" "success" and an object in "data".
bool accountEnvelope(const http::Response& reply) {
  // The order of the tests matters: const operator[] on a missing key is undefined in
  // nlohmann::json, so contains() has to come before b["data"]. Callers rely on a true result to
  // index into data without checking again.
  const auto& b = reply.data;
  return reply.statusCode == 200 && models::json::strictText(b, "status") == "success" &&
         b.contains("data") && b["data"].is_object();
}

// The attempt-owning request's answer: tokens adopted, or why not.
async::Task<DataOrFailure<>> tokenReply(const http::Response& reply, AttemptPtr attempt) {
  // The reply is held by reference, so the caller must keep it alive until this task ends; the
  // callers do so by awaiting it while the reply sits in their own frame. A success envelope whose
  // token is missing or not a string ends as "rejected", the same as a refusal.
  if (accountEnvelope(reply) && reply.data["data"].contains("token") &&
      reply.data["data"]["token"].is_string()) {
    const bool stored = co_await MyAPI::storeTokens(reply, attempt);
    // A false result carries no reason itself. The reason is read from the attempt afterwards by
    // authenticationCommitFailure.
    if (stored) co_return DataOrFailure<>::success();
    co_return MyAPI::authenticationCommitFailure(attempt);
  }
  co_return DataOrFailure<>::failure(MyAPI::replyFailureText(reply.data), {},
                                     QStringLiteral("rejected"));
}

// Meant for errors without a response; where a response exists, callers build an "http_" code from
// its status instead.
QString networkReasonCode(const HttpError& e) {
  return QStringLiteral("net_") +
         QString::fromLatin1(networkFailureReasonName(describeUnreachableFailure(e)));
}

}  // namespace

DataOrFailure<> MyAPI::authenticationSuperseded() {
  return DataOrFailure<>::failure(tr(QStringLiteral("session_expired_sign_in_again")), {},
                                  QStringLiteral("auth_superseded"));
}

// Turns a refused adoption into a result, the most specific reason first. A recorded refusal or
// VPN stop failure is reported even if the attempt is no longer current. An attempt that is still
// current with neither recorded means the tokens could not be persisted. A null or outdated
// attempt ends as superseded.
DataOrFailure<> MyAPI::authenticationCommitFailure(const AttemptPtr& attempt) {
  if (attempt && attempt->otherOwnerRefused)
    return DataOrFailure<>::failure(tr(QStringLiteral("reauth_other_account")), {},
                                    QStringLiteral("other_account"));
  if (attempt && attempt->accountChangeStopFailure)
    return DataOrFailure<>::failure(
        tr(QStringLiteral("account_switch_vpn_stop_failed")), {},
        QStringLiteral("vpn_stop_") + *attempt->accountChangeStopFailure);
  if (attempt && attempt->isCurrent())
    return DataOrFailure<>::failure(tr(kUnexpectedError), {},
                                    QStringLiteral("session_persistence_failed"));
  return authenticationSuperseded();
}

// First step of error handling in the three attempt-based calls. A value means the caller returns
// it as it stands; nullopt means the error belongs to a live attempt and the caller maps it
// itself.
std::optional<DataOrFailure<>> MyAPI::ownedAuthenticationError(const AttemptPtr& attempt,
                                                               std::exception_ptr error) {
  // Checked before the error is looked at, so a late network error of an abandoned attempt is
  // reported as superseded and not as a fresh failure.
  if (!attempt || !attempt->isCurrent()) return authenticationSuperseded();
  try {
    std::rethrow_exception(error);
  } catch (const StateError& e) {
    const QString message = QString::fromUtf8(e.what());
    // Store errors carry their code in the exception text, so the message becomes the result's
    // code while the user sees the general text. A StateError without this prefix falls through to
    // nullopt.
    if (message.startsWith(QLatin1String("session_store_")))
      return DataOrFailure<>::failure(tr(kUnexpectedError), {}, message);
  } catch (...) {
  }
  return std::nullopt;
}

// A reply with status 401 gives "http_401", an HttpError without a response gives "net_" plus the
// reason name, and other exceptions give their type name.
QString MyAPI::authFailureCode(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    if (e.response()) return QStringLiteral("http_%1").arg(e.response()->statusCode);
    return networkReasonCode(e);
  } catch (...) {
  }
  return accountErrorType(error);
}

// With a response, the status alone picks the text and nothing is logged. Without one, the failure
// is logged in detail and the user gets the general network wording.
QString MyAPI::authFailureMessage(const HttpError& e) {
  if (e.response()) return getErrorMessage(e.response()->statusCode, true);
  const NetworkFailureReason reason = describeUnreachableFailure(e);
  QString underlying = QStringLiteral("-");
  if (const auto* s = e.causeAs<http::SocketCause>()) underlying = s->message;
  // All four values go into one arg() call, which fills the placeholders in a single pass. Chained
  // calls would treat a "%1" inside an error message as another placeholder.
  qDebug().noquote() << QStringLiteral("❌ [API] auth network failure: %1 (%2, %3) %4")
                            .arg(QString::fromLatin1(networkFailureReasonName(reason)),
                                 QString::fromLatin1(http::errorKindName(e.kind())), underlying,
                                 e.message());
  return formatErrorForUser(std::make_exception_ptr(e));
}

// Requires data.token to be a string, which tokenReply has checked; get<std::string>() throws on
// any other type. The result says whether the tokens became the session.
async::Task<bool> MyAPI::storeTokens(const http::Response& reply, AttemptPtr attempt) {
  const QString access = QString::fromStdString(reply.data["data"]["token"].get<std::string>());
  const bool adopted = co_await adoptTokens(access, extractRefreshToken(reply), std::move(attempt));
  co_return adopted;
}

async::Task<DataOrFailure<>> MyAPI::signIn(AttemptPtr attempt, QString email, QString password) {
  // A null or outdated attempt ends here, before any request is built or sent.
  if (!attempt || !attempt->isCurrent()) co_return authenticationSuperseded();
  const http::RequestPtr options = authenticationOptions(attempt);
  setAccountBody(*options, {{"email", email.toStdString()}, {"password", password.toStdString()}});
  std::exception_ptr error;
  try {
    const http::Response reply = co_await client().post(
        ApiEndpoint::current() + QStringLiteral("/sign-in"), std::nullopt, options);
    DataOrFailure<> result = co_await tokenReply(reply, attempt);
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }
  // Attempt and store failures are sorted out first. What remains is an HttpError, mapped by
  // status or network reason, or some other exception, reported by its text and type.
  if (auto owned = ownedAuthenticationError(attempt, error)) co_return *owned;
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    co_return DataOrFailure<>::failure(authFailureMessage(e), e, authFailureCode(error));
  } catch (...) {
  }
  co_return DataOrFailure<>::failure(exceptionText(error), {}, accountErrorType(error));
}

// Matches on the server's wording, ignoring case, so "Email Already Registered" counts. The type
// checks come first because get<std::string>() throws on a non-string message.
bool MyAPI::isEmailTakenResponse(const http::Json& body) {
  if (!body.is_object() || !body.contains("message") || !body["message"].is_string()) return false;
  return QString::fromStdString(body["message"].get<std::string>())
      .toLower()
      .contains(QLatin1String("already registered"));
}

// The email travels as "username". Runs inside signUp's try, so an exception from the attribution
// hook ends the sign-up before a request is sent and is mapped there like any other error.
async::Task<nlohmann::ordered_json> MyAPI::signUpBody(QString confirmPassword, QString email,
                                                      QString language, QString password) {
  nlohmann::ordered_json body;
  body["username"] = email.toStdString();
  body["new_password"] = password.toStdString();
  body["confirm_password"] = confirmPassword.toStdString();
  body["language"] = language.toStdString();
  body["platform"] = "windows";
  // Attribution is optional twice over: the hook may be unset, and it may return nothing. In both
  // cases the key is left out rather than sent as null.
  if (accountNeighbours.signupAttribution) {
    if (auto attribution = co_await accountNeighbours.signupAttribution())
      body["install_attribution"] = std::move(*attribution);
  }
  co_return body;
}

async::Task<DataOrFailure<>> MyAPI::signUp(AttemptPtr attempt, QString confirmPassword,
                                           QString email, QString language, QString password) {
  if (!attempt || !attempt->isCurrent()) co_return authenticationSuperseded();
  std::exception_ptr error;
  try {
    const nlohmann::ordered_json body =
        co_await signUpBody(confirmPassword, email, language, password);
    const http::RequestPtr options = authenticationOptions(attempt);
    setAccountBody(*options, body);
    const http::Response reply = co_await client().post(
        ApiEndpoint::current() + QStringLiteral("/signup"), std::nullopt, options);
    DataOrFailure<> result = co_await tokenReply(reply, attempt);
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }
  if (auto owned = ownedAuthenticationError(attempt, error)) co_return *owned;
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    if (!e.response())
      co_return DataOrFailure<>::failure(formatErrorForUser(error), e, networkReasonCode(e));
    // A 400 whose message says "already registered" gives "email_taken". A 400 with another
    // message gives "http_400", and a 409 gives "http_409" whatever its message says.
    const int status = e.response()->statusCode;
    // The page recognises this message by its key.
    if (status == 400 && isEmailTakenResponse(e.response()->data))
      co_return DataOrFailure<>::failure(QStringLiteral("email_already_registered"), e,
                                         QStringLiteral("email_taken"));
    co_return DataOrFailure<>::failure(getErrorMessage(status), e,
                                       QStringLiteral("http_%1").arg(status));
  } catch (...) {
  }
  co_return DataOrFailure<>::failure(exceptionText(error), {}, accountErrorType(error));
}

async::Task<DataOrFailure<>> MyAPI::googleDesktopAuth(AttemptPtr attempt, QString code,
                                                      QString codeVerifier, QString redirectUri) {
  if (!attempt || !attempt->isCurrent()) co_return authenticationSuperseded();
  // Names have the form "de_AT"; section('_', 0, 0) below keeps the part before the underscore,
  // here "de". A name without an underscore is sent whole.
  const QString locale = QLocale::system().name();
  const http::RequestPtr options = authenticationOptions(attempt);
  setAccountBody(*options, {{"code", code.toStdString()},
                            {"redirect_uri", redirectUri.toStdString()},
                            {"code_verifier", codeVerifier.toStdString()},
                            {"language", locale.section('_', 0, 0).toStdString()}});
  std::exception_ptr error;
  try {
    const http::Response reply = co_await client().post(
        ApiEndpoint::current() + QStringLiteral("/oauth/google/desktop"), std::nullopt, options);
    DataOrFailure<> result = co_await tokenReply(reply, attempt);
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }
  // Same order as in signIn: an outdated attempt or a store failure takes precedence over what the
  // HTTP error says.
  if (auto owned = ownedAuthenticationError(attempt, error)) co_return *owned;
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    if (!e.response())
      co_return DataOrFailure<>::failure(formatErrorForUser(error), e, networkReasonCode(e));
    const int status = e.response()->statusCode;
    co_return DataOrFailure<>::failure(getErrorMessage(status, true), e,
                                       QStringLiteral("http_%1").arg(status));
  } catch (...) {
  }
  co_return DataOrFailure<>::failure(exceptionText(error), {}, accountErrorType(error));
}

// Runs outside any sign-in attempt, so there is no owner to check and no token to adopt. Its
// failures carry a text but no code of their own.
async::Task<DataOrFailure<>> MyAPI::requestPasswordReset(QString email) {
  const http::RequestPtr request = options();
  setAccountBody(*request, {{"email", email.toStdString()}});
  std::exception_ptr error;
  try {
    const http::Response reply = co_await client().post(
        ApiEndpoint::current() + QStringLiteral("/password-reset/request"), std::nullopt, request);
    // Only the status is required here, not the data object that accountEnvelope insists on.
    if (reply.statusCode == 200 && models::json::strictText(reply.data, "status") == "success")
      co_return DataOrFailure<>::success();
    co_return DataOrFailure<>::failure(replyFailureText(reply.data));
  } catch (...) {
    error = std::current_exception();
  }
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    if (!e.response()) co_return DataOrFailure<>::failure(formatErrorForUser(error), e);
    const int status = e.response()->statusCode;
    const auto message = bodyMessage(e.response()->data);
    // For 400 and 500 the server's own message is shown if the body has one. Other statuses, such
    // as 429, get the general text for the status even when a message came along.
    if (status == 400 || status == 500)
      co_return DataOrFailure<>::failure(message.value_or(getErrorMessage(status)), e);
    co_return DataOrFailure<>::failure(getErrorMessage(status), e);
  } catch (...) {
  }
  co_return DataOrFailure<>::failure(exceptionText(error));
}

// Does nothing for an empty token or one whose owner can't be read, since the saved entry is
// addressed by both.
async::Task<void> MyAPI::forgetSavedAccountForToken(QString token) {
  const QString owner = accessTokenOwner(token);
  if (owner.isEmpty() || token.isEmpty()) co_return;
  // Snapshot of the session as it is now. The guard compares it with the live key each time it is
  // called, so it turns false once another session takes over while the store is working.
  const auto start = std::make_shared<const SessionKey>(liveKey());
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  const SessionStore::Guard unchanged = [start] { return liveKey() == *start; };
  co_await session().forgetSession(owner, token, unchanged);
}

namespace {

// The local half of a sign-out: the stored tokens go first, so that a
// session the store could not forget never comes back signed out in memory
// only; then memory, the revision, the desired VPN and the caches.
async::Task<DataOrFailure<>> signOutLocally(std::shared_ptr<const SessionKey> start, QString access,
                                            std::optional<QString> refresh, bool serverEnded) {
  // Unchanged, or (for a session the server ended) emptied by that refresh.
  auto unchanged = [start, serverEnded] {
    // The generation has to match in both modes, so an empty token left by a later sign-out is not
    // mistaken for this one's. After that, serverEnded accepts a missing access token even if the
    // revision has moved; otherwise revision and token must both be as they were at the start.
    if (MyAPI::authGeneration != start->authGeneration) return false;
    if (serverEnded && !MyAPI::accessToken) return true;
    return MyAPI::accountRevision().value() == start->accountRevision &&
           MyAPI::accessToken == start->accessToken;
  };
  co_await MyAPI::forgetSavedAccountForToken(access);
  // Checked again after each await up to the memory reset: another sign-in can complete while this
  // coroutine is suspended, and its session must not be torn down.
  if (!unchanged()) co_return MyAPI::authenticationSuperseded();
  // The owner comes from the access parameter, not from MyAPI::accessToken, which may already be
  // empty when the server ended the session.
  co_await MyAPI::forgetOrvixIdentity_(MyAPI::accessTokenOwner(access));
  if (!unchanged()) co_return MyAPI::authenticationSuperseded();
  try {
    // The keys are paired with the values seen at the start, so the delete is tied to this
    // session's tokens and not to whatever is stored by now.
    std::map<QString, std::optional<QString>> expected;
    expected[SessionStore::kAccess] = access;
    expected[SessionStore::kRefresh] = refresh;
    co_await MyAPI::session().deleteMatching(std::move(expected));
    // A store that skipped the delete would bring the session back at the next start.
    const auto left = co_await MyAPI::session().read(SessionStore::kAccess);
    // Finding a different token is no failure: it belongs to another session. Only this session's
    // own token still in place counts as an unconfirmed cleanup.
    if (left && *left == access) throw StateError("session_store_cleanup_unconfirmed");
  } catch (const StateError& e) {
    // Memory has not been touched yet, so the user is still signed in here and the sign-out can be
    // tried again.
    co_return DataOrFailure<>::failure(tr(kUnexpectedError), {}, QString::fromUtf8(e.what()));
  }
  // Last check before memory is changed. No co_await stands between it and the resets below;
  // adding one would let another session slip in and be wiped.
  if (!unchanged()) co_return MyAPI::authenticationSuperseded();
  ++MyAPI::authGeneration;
  // Has to be read before the reset. With a token present, revision 7 becomes 8; if a refresh had
  // already emptied the token, the revision stays as it is. The generation rises in both cases,
  // which turns guards from before the sign-out false.
  const bool wasSignedIn = MyAPI::accessToken.has_value();
  MyAPI::accessToken.reset();
  MyAPI::currentRefreshToken.reset();
  if (wasSignedIn) MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  const auto& n = MyAPI::accountNeighbours;
  if (n.forgetDesiredVpn) n.forgetDesiredVpn("logout");
  if (n.dropAutoRestore) co_await n.dropAutoRestore("logout");
  // Detached: the sign-out neither waits for the cache to be cleared nor depends on the outcome.
  async::detach(ServiceConfigurationCache::instance().clear());
  co_return DataOrFailure<>::success();
}

}  // namespace

// Ends the session on the server first and locally only once the server has confirmed it or no
// longer knows it. Other failures, such as being offline, leave the user signed in here. retryAuth
// allows one refresh after a 401; the repeated call passes false, so there is no loop.
async::Task<DataOrFailure<>> MyAPI::logout(bool retryAuth) {
  // Shared, not copied into the guards: the guard outlives this frame.
  const auto start = std::make_shared<const SessionKey>(liveKey());
  // The tokens and owner are copied before the first await, so later steps act on the session that
  // was live when sign-out began.
  const std::optional<QString> refresh = currentRefreshToken;
  const QString access = accessToken.value_or(QString());
  const QString owner = accessTokenOwner(accessToken);
  auto unchanged = [start] { return liveKey() == *start; };

  // The diagnostics handover and the hook run while the session still exists. Both can suspend,
  // hence the check that follows before anything is sent.
  co_await ClientDiagnostics::handOverBeforeAccountChange();
  if (signOutHook) co_await signOutHook();
  if (!unchanged()) co_return authenticationSuperseded();

  auto request = std::make_shared<http::RequestOptions>();
  request->headers = optionsHeaders();
  // Uses the copied token, so the request names the session being ended even if the live one
  // changes. The guard below lets the client make the same comparison.
  request->headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + access);
  request->extra.set(extras::accountOwnerGuard, Guard(unchanged));
  std::exception_ptr error;
  try {
    const http::Response reply = co_await client().post(
        ApiEndpoint::current() + QStringLiteral("/logout"), std::nullopt, request);
    // The session may have been replaced while the request was under way; in that case the reply
    // concerns the old one and the new one is left alone.
    if (!unchanged()) co_return authenticationSuperseded();
    if (reply.statusCode == 200 && models::json::strictText(reply.data, "status") == "success") {
      DataOrFailure<> result = co_await signOutLocally(start, access, refresh, false);
      co_return result;
    }
    co_return DataOrFailure<>::failure(replyFailureText(reply.data));
  } catch (...) {
    error = std::current_exception();
  }
  // The error is copied out of the handler because a coroutine can't co_await inside a catch
  // block, and the 401 path below has to await a refresh.
  std::optional<HttpError> clientError;
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
  }
  const bool unauthorized =
      clientError && clientError->response() && clientError->response()->statusCode == 401;
  if (unauthorized && retryAuth && unchanged()) {
    const RefreshResult refreshed = co_await refreshToken();
    // The server no longer knows the session: nothing is left to end there.
    if (outcomeOf(refreshed) == RefreshOutcome::sessionEnded)
      co_return co_await signOutLocally(start, access, refresh, true);
    // A refresh replaces the access token, so the full key can't be compared any more. The same
    // revision, generation and token owner stand in for it. The owner must not be empty, or two
    // unreadable tokens would count as the same account. The repeated call starts over with the
    // new token, including the handover and the hook.
    if (refreshed->isSuccess() && accountRevision().value() == start->accountRevision &&
        authGeneration == start->authGeneration && !owner.isEmpty() &&
        owner == accessTokenOwner(accessToken))
      co_return co_await logout(false);
    // Reached when the refresh failed or its token did not pass the checks above. A changed
    // session is reported as superseded; otherwise the refresh's message is returned together with
    // the original 401.
    if (accountRevision().value() != start->accountRevision ||
        authGeneration != start->authGeneration)
      co_return authenticationSuperseded();
    co_return DataOrFailure<>::failure(refreshFailureText(refreshed->message.value_or(QString())),
                                       *clientError);
  }
  if (!unchanged()) co_return authenticationSuperseded();
  if (clientError) co_return DataOrFailure<>::failure(formatErrorForUser(error), *clientError);
  co_return DataOrFailure<>::failure(formatErrorForUser(error));
}

// Signs out here without waiting for the server, unlike logout. With no access token there is
// nothing to end, and that counts as success.
async::Task<DataOrFailure<>> MyAPI::endSessionHere() {
  if (!accessToken) co_return DataOrFailure<>::success();
  const auto start = std::make_shared<const SessionKey>(liveKey());
  const std::optional<QString> refresh = currentRefreshToken;
  // Copied because the local sign-out clears the live token, while the queue below still needs it.
  const QString access = *accessToken;
  // Passing true doesn't mean the server has ended the session; it makes the guard accept an
  // access token that has been emptied in the meantime.
  auto ending = signOutLocally(start, access, refresh, true);
  DataOrFailure<> result = co_await std::move(ending);
  // The server still holds the session: it is ended there once it can be.
  if (result.isSuccess()) {
    auto queued = LogoutRevocations::instance().queue(access);
    co_await std::move(queued);
  }
  co_return result;
}

// Works from the token it is given and changes no session state, so it can run while another
// account is signed in. It doesn't throw request errors on: they become an answer to drop the
// entry or try again.
async::Task<LogoutRevocations::Sent> MyAPI::revokeSession(QString access) {
  using Sent = LogoutRevocations::Sent;
  auto request = std::make_shared<http::RequestOptions>();
  request->headers = optionsHeaders();
  request->headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + access);
  const QString url = ApiEndpoint::current() + QStringLiteral("/logout");
  try {
    auto posting = client().post(url, std::nullopt, request);
    const http::Response reply = co_await std::move(posting);
    // The status alone decides; unlike logout, the body is not read.
    co_return reply.statusCode >= 200 && reply.statusCode < 300 ? Sent::ended : Sent::retry;
  } catch (const HttpError& e) {
    // The server no longer knows the session (or never will accept it).
    const int status = e.response() ? e.response()->statusCode : 0;
    // These three count as ended because repeating the request would gain nothing. A 500, or 0 for
    // no response, falls through to retry.
    if (status == 401 || status == 403 || status == 404) co_return Sent::ended;
  } catch (...) {
  }
  co_return Sent::retry;
}

async::Task<DataOrFailure<models::AccountInfo>> MyAPI::getAccountInfo(ScopePtr accountScope,
                                                                      bool forCheckout,
                                                                      Guard isCurrent,
                                                                      bool reviewPrompt) {
  using Result = DataOrFailure<models::AccountInfo>;
  ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  // Kept from the scope the request ran under, so accountInfoRead learns which account revision
  // the info belongs to.
  const int revision = scope->expectedAccountRevision;
  // The scope is captured by value and so lives as long as the guard does. The caller's own guard
  // is optional; when it is set, both must hold.
  auto current = [scope, isCurrent] { return scope->isCurrent() && (!isCurrent || isCurrent()); };
  const QString superseded = QStringLiteral("account_superseded");
  if (!current()) co_return Result::expected(superseded, superseded);
  // Awaiting the checkout headers can take time, which is why current() is tested again before the
  // request is put together.
  http::Headers extra;
  if (forCheckout && accountNeighbours.storeCheckoutHeaders)
    extra = co_await accountNeighbours.storeCheckoutHeaders();
  if (!current()) co_return Result::failure(tr(QStringLiteral("session_expired_sign_in_again")));
  AccountRequestArgs args;
  args.isCurrent = current;
  args.headers.set(QStringLiteral("X-Checkout-Reasons"),
                   QStringLiteral("store_catalog_failed,current_storefront"));
  if (reviewPrompt) args.headers.set(QStringLiteral("X-Review-Prompt"), QStringLiteral("1"));
  for (const auto& [name, value] : extra.entries()) args.headers.set(name, value);
  std::exception_ptr error;
  try {
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/account/info"), scope, std::move(args));
    if (accountEnvelope(reply)) {
      // Stops a reply that arrives after an account change from reaching the accountInfoRead hook
      // or the caller.
      if (!current())
        co_return Result::failure(tr(QStringLiteral("session_expired_sign_in_again")));
      // Parsing happens inside the try, so an exception from it ends in the mapping below and does
      // not escape to the caller.
      const models::AccountInfo info =
          models::AccountInfo::fromJson(models::Json(reply.data["data"]));
      if (accountNeighbours.accountInfoRead) accountNeighbours.accountInfoRead(info, revision);
      co_return Result::success(info);
    }
    co_return Result::failure(replyFailureText(reply.data));
  } catch (...) {
    error = std::current_exception();
  }
  // Tested before the error is mapped: once the account has changed, an error of the old request
  // is returned as an expected outcome, not as a failure to show.
  if (!current()) co_return Result::expected(superseded, superseded);
  try {
    // A failed refresh brings its own message and error and is worded as a refresh problem. HTTP
    // errors go by network reason or status, and the rest by exception text.
    std::rethrow_exception(error);
  } catch (const AccountRefreshFailed& e) {
    co_return Result::failure(refreshFailureText(e.message), e.error);
  } catch (const HttpError& e) {
    if (!e.response()) co_return Result::failure(formatErrorForUser(error), e);
    co_return Result::failure(getErrorMessage(e.response()->statusCode), e);
  } catch (...) {
  }
  co_return Result::failure(exceptionText(error));
}

}  // namespace tolvan::services
