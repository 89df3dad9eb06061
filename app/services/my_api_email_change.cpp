// The e-mail change's request function and the adoption of the tokens a
// confirmed change returns: the same owner's new tokens, in force without a
// change of account.

#include "app/services/api_endpoint.h"
#include "app/services/email_change_api.h"
#include "app/services/my_api.h"
#include "app/services/session_store.h"

#include <set>

namespace tolvan::services {

namespace {

// A locally made 401 in the backend's format, for use when there is no session. Its code is among
// emailChangeCall's own refusals, so it does not set off a token refresh.
EmailChangeCallAnswer ecSignInAgain() {
  return {EmailJson{{"error_code", "session_confirmation_required"}}, 401};
}

// Gives an empty string for a missing body, another shape or a code that is not text. An empty
// code is not in the refusal list, so a bare 401 leads to a refresh.
QString ecErrorCodeOf(const std::optional<EmailJson>& body) {
  if (!body || !body->is_object()) return {};
  const auto it = body->find("error_code");
  if (it == body->end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Sends one request and turns its outcome into a value. An HTTP error with a response keeps its
// body and status, so the caller can read the refusal; an error without one gives a default
// answer.
async::Task<EmailChangeCallAnswer> ecSingleCall(QString method, QString path,
                                                std::optional<nlohmann::ordered_json> data) {
  if (!MyAPI::accessToken) co_return ecSignInAgain();
  try {
    const ScopePtr scope = MyAPI::captureAccountRequestScope();
    http::RequestPtr request = MyAPI::accountOptions(scope);
    request->method = method;
    request->url = QUrl(ApiEndpoint::current() + QStringLiteral("/account/email-change") + path,
                        QUrl::StrictMode);
    if (data) request->rawData = QByteArray::fromStdString(data->dump());
    const http::Response reply = co_await MyAPI::client().fetch(request);
    co_return EmailChangeCallAnswer{reply.data, reply.statusCode};
  } catch (const http::HttpError& e) {
    if (e.response()) co_return EmailChangeCallAnswer{e.response()->data, e.response()->statusCode};
  } catch (...) {
  }
  co_return EmailChangeCallAnswer{};
}

}  // namespace

async::Task<EmailChangeCallAnswer> MyAPI::emailChangeCall(
    QString method, QString path, std::optional<nlohmann::ordered_json> data) {
  try {
    // A failure here is ignored, because the request below can still succeed or bring a 401 that
    // is handled there.
    co_await ensureFreshToken();
  } catch (...) {
  }
  EmailChangeCallAnswer answer = co_await ecSingleCall(method, path, data);
  // With these codes a 401 concerns the password, code or confirmation given, not an expired
  // token. Refreshing would not change that, and repeating would submit the same wrong entry
  // again.
  static const std::set<QString> ownRefusals = {"session_confirmation_required", "invalid_password",
                                                "provider_reauth_required", "invalid_code"};
  if (answer.status == 401 && !ownRefusals.count(ecErrorCodeOf(answer.body))) {
    const RefreshResult refreshed = co_await refreshToken();
    if (!refreshed->isSuccess()) co_return ecSignInAgain();
    // The repeat's answer is final, even if it is another 401.
    co_return co_await ecSingleCall(method, path, data);
  }
  co_return answer;
}

// Replaces the tokens of the signed-in account. Unlike adoptTokens it leaves the account revision
// as it is, so whatever watches the revision sees no switch of account.
async::Task<bool> MyAPI::adoptEmailChangeTokens(QString access, std::optional<QString> refresh) {
  const int revision = accountRevision().value();
  const int generation = authGeneration;
  const std::optional<QString> old = accessToken;
  const QString owner = accessTokenOwner(old);
  if (!old || access.isEmpty()) co_return false;
  // Tokens of another account are never adopted here.
  if (!owner.isEmpty() && accessTokenOwner(access) != owner) co_return false;
  // The state must match the snapshot in all three parts. If a sign-in raises the generation from
  // 5 to 6 during a wait, these tokens are dropped.
  auto unchanged = [revision, generation, old] {
    return accountRevision().value() == revision && authGeneration == generation &&
           accessToken == old;
  };
  // The refresh token is sought in turn in the answer, in memory and in storage, so an answer
  // without one does not lose the one already held.
  std::optional<QString> keptRefresh = refresh && !refresh->isEmpty() ? refresh : std::nullopt;
  if (!keptRefresh) keptRefresh = currentRefreshToken;
  if (!keptRefresh) {
    const RefreshTokenRead read = co_await readRefreshToken();
    keptRefresh = read.token;
  }
  if (!unchanged()) co_return false;

  const http::Json claims = savedClaims(access);
  const QString newOwner = accessTokenOwner(access);
  nlohmann::ordered_json entry;
  const auto email = claims.find("email");
  entry["email"] = email != claims.end() && email->is_string() ? email->get<std::string>()
                                                               : newOwner.toStdString();
  entry["access"] = access.toStdString();
  entry["refresh"] =
      keptRefresh ? nlohmann::ordered_json(keptRefresh->toStdString()) : nlohmann::ordered_json();
  auto apply = [revision, generation, old, access, keptRefresh] {
    // A refresh already under way counts for the new token.
    if (refreshInFlightKey_ == SessionKey{revision, generation, old})
      refreshInFlightKey_ = SessionKey{revision, generation, access};
    accessToken = access;
    currentRefreshToken = keptRefresh;
  };
  std::optional<nlohmann::ordered_json> saved;
  std::optional<QString> savedOwner;
  if (!newOwner.isEmpty()) {
    saved = entry;
    savedOwner = newOwner;
  }
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  const SessionStore::Guard stillCurrent = unchanged;
  const std::function<void()> onCommitted = apply;
  const bool committed = co_await session().commitSession(access, savedOwner, saved, stillCurrent,
                                                          onCommitted, keptRefresh);
  // Another change may have replaced the token after the commit, so the token in force is compared
  // before success is reported and the daemon is updated.
  if (!committed || accessToken != access) co_return false;
  co_await syncLinuxDaemonSession();
  co_return true;
}

}  // namespace tolvan::services
