// The account deletion's backend operations: how the account must confirm
// it, the subscriptions that would outlive it, the confirmation requests on
// the primary base, and the deletion itself with its local clean-up.

#include "app/services/account_deletion_api_gateway.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/client_identity.h"
#include "app/services/my_api.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/service_configuration_cache.h"
#include "app/services/session_store.h"

#include <set>

namespace tolvan::services {

using namespace std::chrono_literals;
using http::HttpError;
using nlohmann::json;

namespace {

// The user text of an account-confirmation failure code.
QString failureKey(const QString& code) {
  // The bare code and the text key differ only by this prefix: "invalid_payload" is looked up as
  // "p05_invalid_payload", while results carry the code without it.
  return QStringLiteral("p05_") + code;
}

// The codes a server answer may carry as they stand.
const std::set<QString>& delKnownCodes() {
  // Built once, on first use. delTableCode and deleteAccount replace a server code outside this
  // set with a general one, so failureKey builds no text key from a string the client doesn't
  // know. A code added here needs a text under its prefixed key.
  static const std::set<QString> codes = {"confirmation_unavailable",
                                          "provider_confirmation_unavailable",
                                          "session_confirmation_required",
                                          "account_identity_changed",
                                          "identity_enrollment_required",
                                          "confirmation_required",
                                          "confirmation_rate_limited",
                                          "account_code_delivery_failed",
                                          "invalid_payload",
                                          "invalid_challenge",
                                          "challenge_already_used",
                                          "provider_confirmation_failed",
                                          "invalid_account_code",
                                          "identity_enrollment_conflict",
                                          "deletion_status_unavailable"};
  return codes;
}

// Gives an empty string for every body that isn't an object with a string "error_code", so callers
// can pass in any answer unchecked.
QString delErrorCodeOf(const json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("error_code");
  if (it == body.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Both branches carry the user text and the bare code, so a caller can branch on the code. The
// cause decides which kind of failure it is: without one the result is an expected refusal.
template <typename T = json>
DataOrFailure<T> delFailWith(const QString& code, const FailureCause& cause = {}) {
  if (cause.empty()) return DataOrFailure<T>::expected(tr(failureKey(code)), code);
  return DataOrFailure<T>::failure(tr(failureKey(code)), cause, code);
}

// The code of a refusal: the server's own when known, else by the status.
QString delTableCode(const json& body, int status) {
  // A known code wins over the status, even on a 401. A 401 with an unlisted code becomes
  // "session_confirmation_required"; a 403 without a code becomes "confirmation_unavailable".
  const QString code = delErrorCodeOf(body);
  if (delKnownCodes().count(code)) return code;
  return status == 401 ? QStringLiteral("session_confirmation_required")
                       : QStringLiteral("confirmation_unavailable");
}

// True only for an object with "status" equal to "success" and an object under "data". Callers
// index "data" right after this check, so loosening it would let them read a missing or mistyped
// value.
bool delSuccessEnvelope(const json& body) {
  if (!body.is_object()) return false;
  const auto s = body.find("status");
  const auto d = body.find("data");
  return s != body.end() && s->is_string() && s->get<std::string>() == "success" &&
         d != body.end() && d->is_object();
}

http::HttpClient& delConfirmationClient() {
  // Created on the first call and kept until the process ends; the pointer is never deleted, so no
  // request can outlive the client at shutdown. The time limits and the redirect rule stay apart
  // from those of the shared client().
  static http::HttpClient* client = [] {
    auto* c = new http::HttpClient();
    c->options.connectTimeout = 12s;
    c->options.sendTimeout = 12s;
    c->options.receiveTimeout = 12s;
    c->options.contentType = QStringLiteral("application/json");
    // A redirect comes back as the answer instead of being followed, so the bearer token and the
    // confirmation body go to the primary base alone.
    c->options.followRedirects = false;
    return c;
  }();
  return *client;
}

http::RequestPtr delBearer() {
  auto r = std::make_shared<http::RequestOptions>();
  // The token is read when the request is built, so a caller that needs a certain account must
  // compare sessions first with no wait in between. With no token the header is sent without a
  // value after "Bearer".
  r->headers.set(QStringLiteral("Authorization"),
                 QStringLiteral("Bearer ") + MyAPI::accessToken.value_or(QString()));
  return r;
}

}  // namespace

QUrl MyAPI::primaryApiBase() {
  // The override wins over the deployment's base when set. Strict parsing turns a malformed
  // address into an invalid QUrl instead of a silently corrected one, and
  // accountConfirmationRequest checks the base before using it.
  return QUrl(primaryApiBaseOverride.value_or(ApiDeployment::current().primaryApiBase),
              QUrl::StrictMode);
}

AccountDeletionSession MyAPI::accountDeletionSession() {
  AccountDeletionSession s;
  // The snapshot tells whether the same account is still signed in: callers take one before a wait
  // and compare it with a new one afterwards. The revision is filled in even when the token is
  // missing or unreadable; the two ids then stay at their defaults.
  s.revision = accountRevision().value();
  if (!accessToken) return s;
  // A JWT is header, payload and signature joined by dots, so "a.b.c" splits into three parts and
  // the claims sit in parts[1]. A token without a dot gives one part and ends here.
  const QStringList parts = accessToken->split('.');
  if (parts.size() < 2) return s;
  // JWT parts use the URL alphabet of Base64. With the abort flag a foreign character fails the
  // decoding; without it the character would be skipped and the rest decoded to something else.
  const auto decoded = QByteArray::fromBase64Encoding(
      parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return s;
  // The last argument turns parse exceptions off, so bad JSON arrives as a discarded value and is
  // tested on the next line.
  const json claims = json::parse(decoded.decoded.toStdString(), nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return s;
  // Each claim is taken on its own: a missing or non-string "client_id" doesn't keep "sid" from
  // being read.
  if (const auto it = claims.find("client_id"); it != claims.end() && it->is_string())
    s.clientId = QString::fromStdString(it->get<std::string>());
  if (const auto it = claims.find("sid"); it != claims.end() && it->is_string())
    s.sid = QString::fromStdString(it->get<std::string>());
  return s;
}

async::Task<DataOrFailure<json>> MyAPI::accountConfirmationRequest(
    QString path, AccountDeletionSession session, QString method,
    std::optional<nlohmann::ordered_json> body) {
  const QString changed = QStringLiteral("account_identity_changed");
  // The caller's snapshot must still match before anything is sent. No wait lies between this
  // check and delBearer below, so the header carries the token of the checked account.
  if (!session.sameAs(accountDeletionSession()) || !accessToken) co_return delFailWith(changed);
  const QUrl base = primaryApiBase();
  // The path is appended to the base as it stands, so the required "/account/" start keeps this
  // function to account routes.
  if (!validPrimaryApiBase(base) || !path.startsWith(QLatin1String("/account/")))
    co_return delFailWith(QStringLiteral("confirmation_unavailable"));
  // Always the primary base, never a mirror or the base the failover chose.
  const QUrl url(base.toString(QUrl::FullyEncoded) + path, QUrl::StrictMode);
  auto request = delBearer();
  request->method = method;
  request->url = url;
  request->headers.set(QStringLiteral("X-Client-Platform"), QStringLiteral("windows"));
  request->headers.set(QStringLiteral("X-Client-Version"), ClientIdentity::version);
  request->headers.set(QStringLiteral("X-Client-Install"), ClientIdentity::installKind);
  // The ordered JSON type keeps the caller's key order in the bytes sent. Without a body rawData
  // is left untouched.
  if (body) request->rawData = QByteArray::fromStdString(body->dump());
  std::optional<http::Response> reply;
  std::optional<HttpError> httpError;
  try {
    reply = co_await delConfirmationClient().fetch(request);
  } catch (const HttpError& e) {
    // Kept for after the try block, so that the session check comes first however the request
    // ended. If both optionals stay empty, something other than an HTTP error was thrown.
    httpError = e;
  } catch (...) {
  }
  // Compared before the reply is looked at: even a successful answer is dropped when the account
  // changed during the wait, since it speaks for the earlier one.
  if (!session.sameAs(accountDeletionSession())) co_return delFailWith(changed);
  if (reply) {
    if (delSuccessEnvelope(reply->data))
      co_return DataOrFailure<json>::success(reply->data["data"]);
    // A reply without the success envelope counts as a refusal too, whatever its status.
    co_return delFailWith(delTableCode(reply->data, reply->statusCode));
  }
  if (httpError && httpError->response())
    co_return delFailWith(
        delTableCode(httpError->response()->data, httpError->response()->statusCode), *httpError);
  co_return delFailWith(QStringLiteral("confirmation_unavailable"),
                        httpError ? FailureCause(*httpError) : FailureCause{});
}

async::Task<DataOrFailure<models::AccountDeletionConfirmation>> MyAPI::getDeletionConfirmation() {
  using R = DataOrFailure<models::AccountDeletionConfirmation>;
  // delFailWith returns a JSON-typed failure here, so its message and code are copied into the
  // result type of this method, with no data.
  auto fail = [](const QString& code) {
    const auto f = delFailWith(code);
    return R{std::nullopt, f.message, f.code, std::nullopt};
  };
  const AccountDeletionSession session = accountDeletionSession();
  std::optional<http::Response> reply;
  std::optional<HttpError> httpError;
  try {
    auto request = delBearer();
    // Unlike accountConfirmationRequest, this read goes through the shared client to the API base
    // currently in use.
    request->url = QUrl(ApiEndpoint::current() + QStringLiteral("/account/registration-provider"));
    reply = co_await client().fetch(request);
  } catch (const HttpError& e) {
    httpError = e;
  } catch (...) {
  }
  if (!session.sameAs(accountDeletionSession()))
    co_return fail(QStringLiteral("account_identity_changed"));
  // A success envelope whose data fromJson can't read ends as "confirmation_unavailable", not as a
  // confirmation with defaults.
  if (reply && delSuccessEnvelope(reply->data)) {
    if (auto parsed =
            models::AccountDeletionConfirmation::fromJson(models::Json(reply->data["data"])))
      co_return R::success(*parsed);
    co_return fail(QStringLiteral("confirmation_unavailable"));
  }
  if (reply) co_return fail(delTableCode(reply->data, reply->statusCode));
  if (httpError && httpError->response())
    co_return fail(delTableCode(httpError->response()->data, httpError->response()->statusCode));
  co_return fail(QStringLiteral("confirmation_unavailable"));
}

async::Task<models::AccountDeletionBilling> MyAPI::getAccountDeletionBilling() {
  // Errors don't reach the caller: an exception, a status other than 200 or a missing envelope all
  // end in the default-constructed record below.
  try {
    auto request = delBearer();
    request->url = QUrl(ApiEndpoint::current() + QStringLiteral("/account/deletion-billing"));
    request->receiveTimeout = 10s;
    const http::Response reply = co_await client().fetch(request);
    if (reply.statusCode == 200 && delSuccessEnvelope(reply.data))
      co_return models::AccountDeletionBilling::fromJson(models::Json(reply.data["data"]));
  } catch (...) {
  }
  co_return models::AccountDeletionBilling{};
}

async::Task<DataOrFailure<>> MyAPI::deleteAccount(models::AccountDeletionConfirmation confirmation,
                                                  AccountDeletionSession session,
                                                  std::optional<QString> deletionGrant,
                                                  std::optional<QString> password) {
  using Mode = models::AccountDeletionMode;
  // Same retyping as in getDeletionConfirmation, but the result has no data type. The cause only
  // decides which kind of failure delFailWith builds; the copy keeps message and code.
  auto fail = [](const QString& code, const FailureCause& cause = {}) {
    const auto f = delFailWith(code, cause);
    return DataOrFailure<>{std::nullopt, f.message, f.code, std::nullopt};
  };
  const QString changed = QStringLiteral("account_identity_changed");
  if (!session.sameAs(accountDeletionSession())) co_return fail(changed);
  const Mode mode = confirmation.mode;
  // These modes can't lead to a deletion yet, so no request is sent. A provider confirmation needs
  // a non-empty grant; password mode passes here even without a password and leaves the verdict to
  // the server.
  if (mode == Mode::unavailable || mode == Mode::sessionConfirmationRequired ||
      mode == Mode::identityEnrollmentRequired ||
      (mode == Mode::providerConfirmation && (!deletionGrant || deletionGrant->isEmpty())))
    co_return fail(QStringLiteral("confirmation_required"));
  // Both tokens are copied before the deletion is sent. The clean-up compares stored values with
  // these copies, and by then the live fields may already belong to another session.
  const std::optional<QString> access = accessToken;
  std::optional<QString> refresh = currentRefreshToken;
  // The refresh token may not be in memory, and reading it from the store is a wait. The session
  // is therefore compared again before the request is built.
  if (!refresh) {
    const RefreshTokenRead read = co_await readRefreshToken();
    refresh = read.token;
  }
  if (!session.sameAs(accountDeletionSession())) co_return fail(changed);

  auto request = delBearer();
  request->method = QStringLiteral("POST");
  request->url = QUrl(ApiEndpoint::current() + QStringLiteral("/account/delete"));
  nlohmann::ordered_json body;
  // The body stays a JSON null until a key is assigned, so a mode that needs neither password nor
  // grant sends no body at all.
  if (mode == Mode::password) {
    body["password"] = password.value_or(QString()).toStdString();
  } else if (deletionGrant && !deletionGrant->isEmpty()) {
    body["deletion_grant"] = deletionGrant->toStdString();
  }
  if (!body.is_null()) request->rawData = QByteArray::fromStdString(body.dump());
  std::optional<http::Response> reply;
  std::optional<HttpError> httpError;
  bool otherError = false;
  try {
    reply = co_await client().fetch(request);
  } catch (const HttpError& e) {
    httpError = e;
  } catch (...) {
    otherError = true;
  }
  // Once the server confirmed the deletion, what belonged to the deleted
  // account goes even when another session came in meanwhile.
  if (reply && AccountDeletionReceipt::confirmed(reply->data)) {
    co_await cleanUpDeletedAccount_(session, access, refresh);
    co_return DataOrFailure<>::success();
  }
  // Only unconfirmed outcomes get this far. The failure belongs to the earlier account, so its
  // details aren't shown to the new one.
  if (!session.sameAs(accountDeletionSession())) co_return fail(changed);
  if (otherError) co_return fail(QStringLiteral("deletion_status_unavailable"));
  if (httpError) {
    const auto& answer = httpError->response();
    // The server's code decides before the status does. An unlisted code becomes
    // "confirmation_unavailable", and a 401 gets no special treatment here, unlike in
    // delTableCode.
    const QString code = answer ? delErrorCodeOf(answer->data) : QString();
    if (!code.isEmpty())
      co_return fail(
          delKnownCodes().count(code) ? code : QStringLiteral("confirmation_unavailable"),
          *httpError);
    // No answer, or a status of 0, counts as 500 and so falls through to the unknown outcome. A
    // 403 without a code gives "password_rejected" in password mode and "confirmation_unavailable"
    // in the others; a 503 gives "deletion_status_unavailable".
    const int status = answer && answer->statusCode ? answer->statusCode : 500;
    if (answer && status < 500) {
      if (mode == Mode::password)
        co_return DataOrFailure<>::failure(getErrorMessage(status, true), *httpError,
                                           QStringLiteral("password_rejected"));
      co_return fail(QStringLiteral("confirmation_unavailable"), *httpError);
    }
    // The account may or may not be gone.
    co_return fail(QStringLiteral("deletion_status_unavailable"), *httpError);
  }
  // The server replied but without a receipt that confirms the deletion, so the outcome is
  // reported as unknown.
  co_return fail(QStringLiteral("deletion_status_unavailable"));
}

async::Task<void> MyAPI::cleanUpDeletedAccount_(AccountDeletionSession identity,
                                                std::optional<QString> access,
                                                std::optional<QString> refresh) {
  // The server deleted the account: whatever identity is in force now, what
  // belonged to the deleted one goes, each store step guarded by its values.
  std::map<QString, std::optional<QString>> stored;
  stored[SessionStore::kAccess] = access;
  stored[SessionStore::kRefresh] = refresh;
  try {
    // An account without a client id has no identity to look up. A failure here is swallowed,
    // because the tokens below must still be removed.
    if (!identity.clientId.isEmpty()) co_await orvix::OrvixIdentityStore::forget(identity.clientId);
  } catch (...) {
  }
  // Forgetting the identity was a wait, so the session is compared again before any live field is
  // touched.
  if (!identity.sameAs(accountDeletionSession())) {
    // Another session came in meanwhile: it stays as it is.
    if (access) co_await forgetSavedAccountForToken(*access);
    co_await MyAPI::session().deleteMatching(std::move(stored));
    co_return;
  }
  // The live tokens go and the revision rises without a wait since the check above, so a new
  // sign-in can't be wiped by mistake and requests started during the store steps don't pick up
  // the deleted token.
  accessToken.reset();
  currentRefreshToken.reset();
  // Code that remembered the old revision, such as businessRequest, sees by this step that the
  // account has changed.
  accountRevision().setValue(accountRevision().value() + 1);
  if (accountNeighbours.forgetDesiredVpn) accountNeighbours.forgetDesiredVpn("account_deleted");
  // Started now, awaited last; it forgets the entry only while it holds the deleted token.
  std::optional<async::Task<void>> forgetEntry;
  if (access) forgetEntry.emplace(forgetSavedAccountForToken(*access));
  // Detached: the deletion doesn't wait for the cache to be cleared.
  async::detach(ServiceConfigurationCache::instance().clear());
  co_await MyAPI::session().deleteMatching(std::move(stored));
  // A sign-in that landed during these steps keeps its session: every step
  // above compared stored values first, and the deletion is done either way.
  if (forgetEntry) co_await std::move(*forgetEntry);
}

}  // namespace tolvan::services
