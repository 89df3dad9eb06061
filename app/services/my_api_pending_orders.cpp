// The account's unpaid orders, as the checkout reminders match them.

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

async::Task<DataOrFailure<std::vector<models::PendingOrder>>> MyAPI::getPendingOrders(
    std::optional<int> expectedAccountRevision, std::optional<QString> lang, bool retryAuth) {
  using Result = DataOrFailure<std::vector<models::PendingOrder>>;
  const ScopePtr scope = captureAccountRequestScope(expectedAccountRevision);
  const auto superseded = [] {
    return Result::expected(QStringLiteral("account_superseded"),
                            QStringLiteral("account_superseded"));
  };
  if (!scope->isCurrent()) co_return superseded();
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.retryAuth = retryAuth;
    args.isCurrent = [scope] { return scope->isCurrent(); };
    QString url = ApiEndpoint::current() + QStringLiteral("/orders/pending");
    // Form encoding: a blank travels as a plus sign.
    if (lang)
      url += QStringLiteral("?lang=") +
             QString::fromLatin1(QUrl::toPercentEncoding(*lang).replace("%20", "+"));
    auto sending = callerAccountRequest(url, scope, std::move(args));
    const http::Response reply = co_await std::move(sending);
    if (!scope->isCurrent()) co_return superseded();
    const auto& body = reply.data;
    if (reply.statusCode == 200 && body.is_object() && body.contains("status") &&
        body["status"] == "success") {
      std::vector<models::PendingOrder> orders;
      if (body.contains("data") && body["data"].is_array()) {
        for (const auto& element : body["data"]) {
          if (!element.is_object()) continue;
          if (auto order = models::PendingOrder::fromJson(models::Json::parse(element.dump())))
            orders.push_back(std::move(*order));
        }
      }
      co_return Result::success(std::move(orders));
    }
    co_return Result::failure(replyFailureText(body));
  } catch (...) {
    error = std::current_exception();
  }
  if (!scope->isCurrent()) co_return superseded();
  try {
    std::rethrow_exception(error);
  } catch (const AccountRefreshFailed& e) {
    co_return Result::expected(refreshFailureText(e.message));
  } catch (const http::HttpError&) {
    co_return Result::expected(formatErrorForUser(error));
  } catch (...) {
  }
  co_return Result::failure(tr(QStringLiteral("unexpected_error")));
}

}  // namespace tolvan::services
