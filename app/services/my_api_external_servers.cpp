// A server the user rents elsewhere, attached to the account from the
// bootstrap text of its import link, and detached again; and the history of
// the account's services.

#include "app/models/service_history.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/translate.h"

namespace tolvan::services {

using namespace std::chrono_literals;

namespace {

// The scope of a bearer request that must still belong to the account when its answer comes.
async::Task<std::optional<ScopePtr>> freshBearerScope(FailureCause* cause) {
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const auto isCurrent = std::make_shared<const Guard>([scope] { return scope->isCurrent(); });
  bool stale = false;
  try {
    co_await MyAPI::ensureFreshToken(isCurrent);
  } catch (const http::HttpError& e) {
    *cause = e;
    stale = true;
  } catch (...) {
    stale = true;
  }
  if (stale || !scope->isCurrent() || !MyAPI::accessToken) co_return std::nullopt;
  co_return scope;
}

}  // namespace

async::Task<DataOrFailure<models::ActiveService>> MyAPI::claimExternalServer(QString bootstrap) {
  using Result = DataOrFailure<models::ActiveService>;
  FailureCause cause;
  const auto scope = co_await freshBearerScope(&cause);
  if (!scope) co_return Result::failure(tr(QStringLiteral("unauthorized_please_try_again")), cause);

  http::RequestPtr request = shareAuth();
  request->receiveTimeout = 55s;
  request->sendTimeout = 10s;
  request->deadline = 75s;
  http::Json body = http::Json::object();
  body["bootstrap"] = bootstrap.toStdString();
  const QString url = ApiEndpoint::current() + QStringLiteral("/external-servers/claim");
  try {
    const http::Response reply = co_await client().post(url, body, request);
    // Only a success envelope attaches the server: a 2xx that says "error" did not.
    if ((*scope)->isCurrent() && passesEnvelope(reply, http::Json::value_t::object)) {
      if (auto service = models::ActiveService::fromJson(models::Json(reply.data["data"])))
        co_return Result::success(*service);
    }
  } catch (const http::HttpError& e) {
    cause = e;
  } catch (...) {
  }
  co_return Result::failure(tr(QStringLiteral("external_server_unavailable")), cause);
}

async::Task<DataOrFailure<bool>> MyAPI::deleteExternalServer(QString id) {
  using Result = DataOrFailure<bool>;
  const QString failed = tr(QStringLiteral("external_server_delete_failed"));
  if (!isPathId(id)) co_return Result::failure(failed);
  FailureCause cause;
  const auto scope = co_await freshBearerScope(&cause);
  if (!scope) co_return Result::failure(tr(QStringLiteral("unauthorized_please_try_again")), cause);

  http::RequestPtr request = shareAuth();
  request->receiveTimeout = 25s;
  request->sendTimeout = 10s;
  const QString url =
      ApiEndpoint::current() + QStringLiteral("/external-servers/") + pathSegment(id);
  try {
    const http::Response reply = co_await client().deleteRequest(url, std::nullopt, request);
    // 204 No Content is how a delete usually answers.
    if ((*scope)->isCurrent() && (reply.statusCode == 200 || reply.statusCode == 204))
      co_return Result::success(true);
  } catch (const http::HttpError& e) {
    cause = e;
  } catch (...) {
  }
  co_return Result::failure(failed, cause);
}

async::Task<DataOrFailure<std::vector<models::ServiceHistoryItem>>> MyAPI::getServiceHistory(
    ScopePtr accountScope, Guard isCurrent, QString language) {
  using Result = DataOrFailure<std::vector<models::ServiceHistoryItem>>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    if (!language.isEmpty()) args.queryParameters[QStringLiteral("lang")] = language;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/services/history"), scope, args);
    if (!guard()) co_return accountFailure<std::vector<models::ServiceHistoryItem>>(nullptr, guard);
    if (passesEnvelope(reply, std::nullopt)) {
      http::Json list = reply.data.value("data", http::Json());
      if (list.is_object()) list = list.value("services", http::Json());
      if (list.is_array()) {
        std::vector<models::ServiceHistoryItem> items;
        for (const auto& element : list) {
          if (!element.is_object()) continue;
          auto item = models::ServiceHistoryItem::fromJson(models::Json(element));
          if (!item.id.empty()) items.push_back(std::move(item));
        }
        co_return Result::success(std::move(items));
      }
    }
    co_return Result::failure(tr(QStringLiteral("service_history_error")));
  } catch (...) {
    error = std::current_exception();
  }
  if (!guard()) co_return accountFailure<std::vector<models::ServiceHistoryItem>>(error, guard);
  try {
    std::rethrow_exception(error);
  } catch (const AccountRefreshFailed&) {
    co_return accountFailure<std::vector<models::ServiceHistoryItem>>(error, guard);
  } catch (const http::HttpError& e) {
    co_return Result::failure(tr(QStringLiteral("service_history_error")), e);
  } catch (...) {
  }
  co_return Result::failure(tr(QStringLiteral("service_history_error")));
}

}  // namespace tolvan::services

namespace tolvan::services {

async::Task<std::optional<NopayLastTest>> MyAPI::nopayLastTest(ScopePtr accountScope) {
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  if (!scope->accessToken) co_return std::nullopt;
  std::optional<http::HttpError> failure;
  try {
    http::RequestPtr options = accountOptions(scope, nullptr, nullptr, nullptr, {});
    const http::Response reply =
        co_await client().get(ApiEndpoint::current() + QStringLiteral("/nopay/last-test"), options);
    if (!scope->isCurrent()) co_return std::nullopt;
    co_return NopayLastTest{shareBody(reply.data), reply.statusCode};
  } catch (const http::HttpError& e) {
    failure = e;
  } catch (...) {
    co_return std::nullopt;
  }
  if (!scope->isCurrent() || !failure->response()) co_return std::nullopt;
  co_return NopayLastTest{std::nullopt, failure->response()->statusCode};
}

}  // namespace tolvan::services
