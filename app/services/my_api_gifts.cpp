// Gift calls, the payment history and the renewal data of a service.

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::HttpError;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace gift_api {

bool tokenedCatalog(const QString& method, const QString& path) {
  return method.toUpper() == QLatin1String("GET") && path == QLatin1String("/gifts/catalog");
}

// A public gift call: the catalogue goes with the token while there is one, and once more
// without it when the token is refused.
async::Task<http::Response> publicGiftRequest(QString path, QString method,
                                              std::optional<nlohmann::ordered_json> body) {
  const bool withToken =
      tokenedCatalog(method, path) && MyAPI::accessToken && !MyAPI::accessToken->isEmpty();
  const auto send = [path, method, body](bool token) -> http::RequestPtr {
    auto options = std::make_shared<http::RequestOptions>();
    options->method = method.toUpper();
    options->url = QUrl(ApiEndpoint::current() + path);
    if (body) options->rawData = QByteArray::fromStdString(body->dump());
    options->acceptAnyStatus = true;
    if (token)
      options->headers.set(QStringLiteral("Authorization"),
                           QStringLiteral("Bearer ") + *MyAPI::accessToken);
    return options;
  };
  if (withToken) {
    bool again = false;
    try {
      auto first = MyAPI::client().fetch(send(true));
      http::Response reply = co_await std::move(first);
      if (reply.statusCode != 401 && reply.statusCode != 403) co_return reply;
      again = true;
    } catch (const HttpError&) {
      again = true;
    }
    if (again) {
      auto second = MyAPI::client().fetch(send(false));
      co_return co_await std::move(second);
    }
  }
  auto only = MyAPI::client().fetch(send(false));
  co_return co_await std::move(only);
}

QString textOf(const http::Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

}  // namespace gift_api

async::Task<DataOrFailure<nlohmann::ordered_json>> MyAPI::giftRequest(
    QString method, QString path, std::optional<nlohmann::ordered_json> body, bool auth,
    ScopePtr accountScope, Guard isCurrent) {
  using namespace gift_api;
  using Result = DataOrFailure<nlohmann::ordered_json>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard accountGuard = scopeGuard(scope, isCurrent);
  const Guard current = auth ? accountGuard : Guard([] { return true; });
  const auto superseded = [] {
    return Result::failure(tr(QStringLiteral("promo_account_changed")), {},
                           QStringLiteral("account_superseded"));
  };
  if (!current()) co_return superseded();
  // The store checkout headers of the catalogue stay empty here: there is no store.
  std::optional<http::Response> reply;
  std::optional<HttpError> clientError;
  QString otherText;
  try {
    if (auth) {
      AccountRequestArgs args;
      args.method = method.toUpper();
      args.orderedData = body;
      args.isCurrent = current;
      args.acceptHttpStatus = true;
      auto sending = callerAccountRequest(ApiEndpoint::current() + path, scope, std::move(args));
      reply = co_await std::move(sending);
    } else {
      auto sending = publicGiftRequest(path, method, body);
      reply = co_await std::move(sending);
    }
  } catch (const HttpError& e) {
    clientError = e;
  } catch (const std::exception& e) {
    otherText = QString::fromUtf8(e.what());
  }
  if (!current()) co_return superseded();
  if (clientError)
    co_return Result::failure(formatErrorForUser(std::make_exception_ptr(*clientError)),
                              *clientError);
  if (!reply)
    co_return Result::failure(otherText.isEmpty() ? QStringLiteral("unknown error") : otherText);
  const int status = reply->statusCode;
  if (status >= 200 && status < 300) {
    const std::optional<http::Json> data = shareBody(reply->data);
    co_return Result::success(data ? nlohmann::ordered_json::parse(data->dump())
                                   : nlohmann::ordered_json::object());
  }
  const http::Json errorBody = reply->data.is_object() ? reply->data : http::Json::object();
  const QString message = textOf(errorBody, "message");
  const QString code = textOf(errorBody, "error_code");
  std::optional<nlohmann::json> details;
  if (errorBody.contains("data") && errorBody["data"].is_object()) details = errorBody["data"];
  co_return Result::failure(message.isEmpty() ? getErrorMessage(status) : message, *reply,
                            code.isEmpty() ? std::nullopt : std::optional<QString>(code), details);
}

async::Task<DataOrFailure<std::vector<models::Transaction>>> MyAPI::getTransactionHistory(
    ScopePtr accountScope, Guard isCurrent) {
  using Result = DataOrFailure<std::vector<models::Transaction>>;
  // Bound to the account it started for: a late answer never reaches the next account, and
  // the repeat after a refresh goes only while this one holds.
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    auto sending = callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/transactions/history"), scope, std::move(args));
    const http::Response reply = co_await std::move(sending);
    if (!guard()) co_return accountFailure<std::vector<models::Transaction>>(nullptr, guard);
    const http::Json& body = reply.data;
    if (reply.statusCode == 200 && body.is_object() &&
        body.value("status", http::Json()) == "success") {
      std::vector<models::Transaction> history;
      if (body.contains("data") && body["data"].is_array()) {
        for (const auto& e : body["data"]) {
          if (!e.is_object()) throw models::JsonFormatError("transaction: not an object");
          history.push_back(models::Transaction::fromJson(models::Json::parse(e.dump())));
        }
      }
      co_return Result::success(std::move(history));
    }
    co_return Result::failure(replyFailureText(body));
  } catch (...) {
    error = std::current_exception();
  }
  if (!guard()) co_return accountFailure<std::vector<models::Transaction>>(nullptr, guard);
  try {
    std::rethrow_exception(error);
  } catch (const AccountRefreshFailed& e) {
    co_return Result::failure(e.message.isEmpty() ? getErrorMessage(401) : e.message, e.error);
  } catch (const HttpError& e) {
    if (!e.response()) co_return Result::failure(formatErrorForUser(error), e);
    co_return Result::failure(getErrorMessage(e.response()->statusCode), e);
  } catch (const std::exception& e) {
    co_return Result::failure(QString::fromUtf8(e.what()));
  } catch (...) {
  }
  co_return Result::failure(QStringLiteral("unknown error"));
}

async::Task<DataOrFailure<models::ServiceRenewalInfo>> MyAPI::getServiceRenewalInfo(
    QString serviceId, ScopePtr accountScope, Guard isCurrent) {
  using Result = DataOrFailure<models::ServiceRenewalInfo>;
  if (serviceId.isEmpty()) co_return Result::failure(QStringLiteral("service_id is required"));
  // The id is one path segment: a slash or a dot segment must not move the request.
  if (!isPathId(serviceId)) co_return Result::failure(tr(QStringLiteral("unexpected_error")));
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    auto sending = callerAccountRequest(servicesUrl(serviceId, QStringLiteral("/renewal-info")),
                                        scope, std::move(args));
    const http::Response reply = co_await std::move(sending);
    if (passesEnvelope(reply, http::Json::value_t::object))
      co_return Result::success(
          models::ServiceRenewalInfo::fromJson(models::Json::parse(reply.data["data"].dump())));
    co_return Result::failure(replyFailureText(reply.data));
  } catch (...) {
    error = std::current_exception();
  }
  if (!guard())
    co_return Result::failure(QStringLiteral("account_superseded"), {},
                              QStringLiteral("account_superseded"));
  try {
    std::rethrow_exception(error);
  } catch (const AccountRefreshFailed& e) {
    co_return Result::failure(refreshFailureText(e.message), e.error);
  } catch (const HttpError& e) {
    if (e.response())
      if (auto m = bodyMessage(e.response()->data)) co_return Result::failure(*m, e);
    co_return Result::failure(getErrorMessage(e.response() ? e.response()->statusCode : 0), e);
  } catch (const std::exception& e) {
    co_return Result::failure(QString::fromUtf8(e.what()));
  } catch (...) {
  }
  co_return Result::failure(QStringLiteral("unknown error"));
}

}  // namespace tolvan::services
