// The requests of an autofix run: start, poll, apply and the closing
// feedback. Direct requests with the account options of the caller's scope;
// a run that belonged to an account the user has left never reports data.

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::HttpError;
using http::Json;

Json MyAPI::autofixBody(const Json& reply) {
  // {"data": {"a": 1}} gives {"a": 1}. A reply without an object under "data" is returned whole,
  // so bare records and error bodies can be read the same way.
  if (reply.is_object() && reply.contains("data") && reply["data"].is_object())
    return reply["data"];
  return reply;
}

std::optional<QString> MyAPI::autofixUrl(const QString& serviceId, const QString& fixId,
                                         const QString& action) {
  // Both ids become parts of the path, so they are checked first; callers send nothing when this
  // gives no value. Fix "f1" with action "/apply" ends in "/autofix/f1/apply".
  if (!isPathId(serviceId) || !isPathId(fixId)) return std::nullopt;
  return servicesUrl(serviceId, QStringLiteral("/autofix/") + pathSegment(fixId) + action);
}

template <typename T>
DataOrFailure<T> MyAPI::autofixFailure(const std::optional<HttpError>& error) {
  // The user text is the same for every failure from this function; the code is what tells callers
  // the cases apart.
  const QString text = tr(QStringLiteral("unexpected_error"));
  if (!error) return DataOrFailure<T>::failure(text);
  const int status = error->response() ? error->response()->statusCode : 0;
  Json body = error->response() ? autofixBody(error->response()->data) : Json::object();
  // A text, array or null body is treated as an empty object, so the lookups below simply find
  // nothing.
  if (!body.is_object()) body = Json::object();
  const std::string code = body.contains("code") && !body["code"].is_null()
                               ? models::json::textOf(body["code"]).value_or("")
                               : "";
  // The order matters: 404 wins over any code in the body, then the rate limit, then the server's
  // own code. A 409 with the code "busy" reports "busy".
  if (status == 404)
    return DataOrFailure<T>::failure(text, *error, QStringLiteral("autofix_unavailable"));
  // Either sign is enough: the code marks a rate limit under any status but 404, and a 429 needs
  // no code.
  if (status == 429 || code == "autofix_too_often") {
    // A wait out of 64 bits (1e300, inf) is no wait at all, not undefined.
    std::optional<Json> wait;
    const models::Json ordered(body);
    if (const auto seconds =
            models::autofix_read::optionalInt(models::json::field(ordered, "retry_after_sec")))
      wait = Json(*seconds);
    return DataOrFailure<T>::failure(text, *error, QStringLiteral("autofix_too_often"), wait);
  }
  if (!code.empty()) return DataOrFailure<T>::failure(text, *error, QString::fromStdString(code));
  return DataOrFailure<T>::failure(text, *error);
}

template <typename R>
async::Task<DataOrFailure<R>> MyAPI::autofixRequest(
    AutofixCall call, ScopePtr scope, bool retryAuth,
    std::function<std::optional<R>(const models::Json&)> read) {
  using Result = DataOrFailure<R>;
  // The loop header turns the repeat off after the first pass. With retryAuth set, a 401 and a
  // good refresh lead to a second pass; another 401 there goes straight to autofixFailure.
  for (bool retry = retryAuth;; retry = false) {
    std::optional<HttpError> httpError;
    bool failed = false;
    try {
      scope->requireCurrent();
      http::Extras extra;
      // The mark is set only for calls declared idempotent: startAutofix declares it, applyAutofix
      // and getAutofix don't.
      if (call.idempotent) extra.set(extras::idempotentRetry, true);
      http::RequestPtr options = accountOptions(scope, nullptr, &extra);
      options->method = call.method;
      options->url = QUrl(call.url, QUrl::StrictMode);
      options->data = call.body;
      const http::Response reply = co_await client().fetch(options);
      // The account may have changed during the wait. The check throws before the reply is read,
      // and the handlers below turn that into "account_changed".
      scope->requireCurrent();
      // A reply the reader can't turn into a record is a failure with the reply attached, and it
      // isn't sent again.
      if (auto record = read(models::Json(autofixBody(reply.data))))
        co_return Result::success(std::move(*record));
      co_return Result::failure(tr(QStringLiteral("unexpected_error")), reply);
    } catch (const HttpError& e) {
      httpError = e;
      failed = true;
    } catch (...) {
      failed = true;
    }
    if (!failed) continue;
    // Tested before the 401 case, so no token refresh is started on behalf of an account the user
    // has left.
    if (!scope->isCurrent())
      co_return httpError ? Result::failure(QStringLiteral("account_changed"), *httpError)
                          : Result::failure(QStringLiteral("account_changed"));
    if (httpError && httpError->response() && httpError->response()->statusCode == 401 && retry) {
      const RefreshResult refreshed = co_await refreshToken();
      // The refresh is a wait too, so the scope is checked again. If either test fails, the
      // original 401 is what gets reported.
      if (refreshed->isSuccess() && scope->isCurrent()) continue;
    }
    co_return autofixFailure<R>(httpError);
  }
}

namespace {

template <typename R>
std::function<std::optional<R>(const models::Json&)> reader() {
  // Wraps the record's static fromJson in the function type autofixRequest expects, so one request
  // loop serves all three record types.
  return [](const models::Json& body) { return R::fromJson(body); };
}

}  // namespace

async::Task<DataOrFailure<models::AutofixStarted>> MyAPI::startAutofix(
    QString serviceId, ScopePtr scope, std::optional<QString> attemptId, std::optional<Json> device,
    bool retryAuth) {
  using Result = DataOrFailure<models::AutofixStarted>;
  if (!isPathId(serviceId)) co_return Result::expected(QStringLiteral("service_id is required"));
  // The optional keys are left out when they have no value; they aren't sent as null.
  Json body{{"source", "app"}};
  if (device) body["device"] = *device;
  if (attemptId) body["attempt_id"] = attemptId->toStdString();
  AutofixCall call{QStringLiteral("POST"), servicesUrl(serviceId, QStringLiteral("/autofix")),
                   std::move(body), true};
  auto read = reader<models::AutofixStarted>();
  co_return co_await autofixRequest<models::AutofixStarted>(std::move(call), scope, retryAuth,
                                                            std::move(read));
}

async::Task<DataOrFailure<models::AutofixState>> MyAPI::getAutofix(QString serviceId, QString fixId,
                                                                   ScopePtr scope, bool retryAuth) {
  using Result = DataOrFailure<models::AutofixState>;
  const auto url = autofixUrl(serviceId, fixId);
  if (!url) co_return Result::expected(QStringLiteral("service_id and fix_id are required"));
  AutofixCall call{QStringLiteral("GET"), *url, std::nullopt, false};
  auto read = reader<models::AutofixState>();
  co_return co_await autofixRequest<models::AutofixState>(std::move(call), scope, retryAuth,
                                                          std::move(read));
}

async::Task<DataOrFailure<models::AutofixApplyResult>> MyAPI::applyAutofix(
    QString serviceId, QString fixId, int choice, ScopePtr scope, std::optional<QString> attemptId,
    bool retryAuth) {
  using Result = DataOrFailure<models::AutofixApplyResult>;
  const auto url = autofixUrl(serviceId, fixId, QStringLiteral("/apply"));
  if (!url) co_return Result::expected(QStringLiteral("service_id and fix_id are required"));
  // The choice is sent as given, with no range check on this side.
  Json body{{"choice", choice}};
  if (attemptId) body["attempt_id"] = attemptId->toStdString();
  AutofixCall call{QStringLiteral("POST"), *url, std::move(body), false};
  auto read = reader<models::AutofixApplyResult>();
  co_return co_await autofixRequest<models::AutofixApplyResult>(std::move(call), scope, retryAuth,
                                                                std::move(read));
}

async::Task<void> MyAPI::autofixFeedback(QString serviceId, QString fixId, ScopePtr scope,
                                         std::optional<QString> attemptId, QString outcome) {
  // Feedback reports nothing back: a bad id, a refusal or an exception just ends the task.
  const auto url = autofixUrl(serviceId, fixId, QStringLiteral("/feedback"));
  if (!url) co_return;
  Json body{{"outcome", outcome.toStdString()}};
  if (attemptId) body["attempt_id"] = attemptId->toStdString();
  // At most two sends. The second follows a 401 with a successful refresh, a missing answer or a
  // 5xx: two 503 answers end it after two sends, a 400 after one.
  for (int attempt = 0; attempt < 2 && scope->isCurrent(); ++attempt) {
    std::optional<HttpError> httpError;
    try {
      http::RequestPtr options = accountOptions(scope);
      co_await client().post(*url, body, options);
      co_return;
    } catch (const HttpError& e) {
      httpError = e;
    } catch (...) {
      // Anything but an HTTP error ends the task without a repeat.
      co_return;
    }
    // Checked before the refresh, since the user may have left the account while the request was
    // under way.
    if (!scope->isCurrent()) co_return;
    const int status = httpError->response() ? httpError->response()->statusCode : 0;
    if (status == 401) {
      const RefreshResult refreshed = co_await refreshToken();
      if (!refreshed->isSuccess() || !scope->isCurrent()) co_return;
    } else if (status != 0 && status < 500) {
      co_return;
    }
  }
}

}  // namespace tolvan::services
