// The assistant's one request function over "/assistant/" of the API base.

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/qel_protocol.h"
#include "app/utils/app_errors.h"

namespace tolvan::services {

using app::QelRequestFailure;
using http::ErrorKind;
using http::HttpError;

namespace {

models::Json assistantJson(const http::Json& data) {
  // A body that came as text is parsed here, and text that isn't JSON gives a null value instead
  // of an exception. Other bodies are dumped and parsed again to change from the HTTP layer's JSON
  // type to the models' type.
  if (data.is_string()) {
    auto parsed = models::Json::parse(data.get<std::string>(), nullptr, false);
    return parsed.is_discarded() ? models::Json() : parsed;
  }
  return models::Json::parse(data.dump());
}

}  // namespace

QelRequestFailure MyAPI::qelFailureFromClientError(const HttpError& error) {
  const auto& response = error.response();
  if (!response) {
    // Without an answer, only a failed or timed-out connection counts as a connection failure;
    // other kinds give a failure without status or code.
    if (error.kind() == ErrorKind::connectionError || error.kind() == ErrorKind::connectionTimeout)
      return QelRequestFailure::connection();
    return QelRequestFailure(std::nullopt, std::nullopt, false);
  }
  return QelRequestFailure::fromResponse(response->statusCode, assistantJson(response->data));
}

async::Task<models::Json> MyAPI::assistantRequest(QString path, QString method,
                                                  std::optional<models::Json> data,
                                                  ScopePtr accountScope, Guard isCurrent) {
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  if (!accessToken) throw app::FormatException("qel_sign_in");
  // The scope and the guard are captured by value because the check travels with the request
  // arguments and is used again after the wait.
  auto current = [scope, isCurrent] { return scope->isCurrent() && (!isCurrent || isCurrent()); };
  AccountRequestArgs args;
  args.method = method;
  args.orderedData = std::move(data);
  args.headers = optionsHeaders();
  args.receiveTimeout = assistantReceiveTimeout;
  args.isCurrent = Guard(current);
  args.retryAuth = false;
  const QString url = ApiEndpoint::current() + QStringLiteral("/assistant/") + path;
  std::optional<http::Response> reply;
  std::optional<HttpError> failure;
  try {
    auto sending = callerAccountRequest(url, scope, std::move(args));
    reply = co_await std::move(sending);
  } catch (const HttpError& e) {
    failure = e;
  }
  // This check comes before the failure is looked at, so a superseded request throws StateError
  // whether it succeeded or ended in an HTTP error. Exceptions of other types have already passed
  // through.
  if (!current()) throw StateError("Account request superseded");
  if (failure) throw qelFailureFromClientError(*failure);
  const models::Json body = assistantJson(reply->data);
  // Accepted is only an object such as {"status": "success", "data": {"schema": 1}}. A missing
  // schema or a 2 throws "qel_unavailable", and the caller receives the inner object without its
  // envelope.
  const models::Json* answer = body.is_object() ? models::json::field(body, "data") : nullptr;
  const bool success = body.is_object() && body.value("status", models::Json()) == "success";
  if (!success || !answer || !answer->is_object() || !answer->contains("schema") ||
      (*answer)["schema"] != 1)
    throw app::FormatException("qel_unavailable");
  co_return *answer;
}

}  // namespace tolvan::services
