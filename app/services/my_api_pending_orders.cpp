// The account's unpaid orders, as the checkout reminders match them.

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

async::Task<DataOrFailure<std::vector<models::PendingOrder>>> MyAPI::getPendingOrders(
    std::optional<int> expectedAccountRevision, std::optional<QString> lang, bool retryAuth) {
  using Result = DataOrFailure<std::vector<models::PendingOrder>>;
  const ScopePtr scope = captureAccountRequestScope(expectedAccountRevision);
  const QString superseded = QStringLiteral("account_superseded");
  if (!scope->isCurrent()) co_return Result::failure(superseded);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.retryAuth = retryAuth;
    args.acceptHttpStatus = true;
    args.isCurrent = [scope] { return scope->isCurrent(); };
    if (lang && !lang->isEmpty()) args.queryParameters[QStringLiteral("lang")] = *lang;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/orders/pending"), scope, std::move(args));
    if (!scope->isCurrent()) co_return Result::failure(superseded);
    const auto& body = reply.data;
    if (reply.statusCode == 200 && body.is_object() && body.contains("status") &&
        body["status"] == "success" && body.contains("data") && body["data"].is_array()) {
      std::vector<models::PendingOrder> orders;
      for (const auto& element : body["data"])
        if (auto order = models::PendingOrder::fromJson(models::Json(element)))
          orders.push_back(std::move(*order));
      co_return Result::success(std::move(orders));
    }
    co_return Result::failure(replyFailureText(body));
  } catch (...) {
    error = std::current_exception();
  }
  if (!scope->isCurrent()) co_return Result::failure(superseded);
  co_return Result::failure(formatErrorForUser(error));
}

}  // namespace tolvan::services
