// The plan catalogue request, and the place-name cache it feeds. Part of the
// app library rather than the API client's own: the catalogue's records live
// there.

#include "app/models/cancel_reason.h"
#include "app/models/json_read.h"
#include "app/models/vpn_package_model.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/service_place.h"
#include "app/services/shared_price_hint.h"
#include "app/services/translate.h"

namespace tolvan::services {

using http::HttpError;
using Countries = std::vector<models::VpnCountry>;

namespace {

DataOrFailure<Countries> superseded() {
  return DataOrFailure<Countries>::failure(tr(QStringLiteral("promo_account_changed")), {},
                                           QStringLiteral("account_superseded"));
}

}  // namespace

async::Task<DataOrFailure<Countries>> MyAPI::getFullPackageList(ScopePtr accountScope,
                                                                Guard isCurrent) {
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const bool anonymous = !scope->accessToken;
  const Guard guard = [scope, anonymous, isCurrent] {
    return (anonymous ? scope->isCurrentNativeSession() : scope->isCurrent()) &&
           (!isCurrent || isCurrent());
  };
  const QString url = ApiEndpoint::current() + QStringLiteral("/packages/full-list");
  for (int attempt = 0;; ++attempt) {
    if (!guard()) co_return superseded();
    http::RequestPtr options;
    if (anonymous) {
      options = MyAPI::options();
      options->extra.set(extras::accountOwnerGuard, guard);
      options->extra.set(extras::anonymousCatalog, true);
    } else {
      http::Extras extra;
      if (attempt == 0) extra.set(extras::authRetryable, true);
      try {
        options = accountOptions(scope, nullptr, &extra, nullptr, guard);
      } catch (const StateError&) {
        co_return superseded();
      }
    }
    std::optional<http::Response> reply;
    std::optional<HttpError> clientError;
    std::optional<QString> otherError;
    try {
      auto sending = client().get(url, options);
      reply = co_await std::move(sending);
    } catch (const HttpError& e) {
      clientError = e;
    } catch (const std::exception& e) {
      otherError = QString::fromUtf8(e.what());
    }
    if (!guard()) co_return superseded();
    if (reply) {
      const http::Json& body = reply->data;
      if (reply->statusCode == 200 && models::json::strictText(body, "status") == "success" &&
          body.contains("data") && body["data"].is_array()) {
        Countries countries;
        for (const auto& element : body["data"]) {
          if (!element.is_object()) continue;
          if (auto country = models::VpnCountry::fromJson(models::Json(element)))
            countries.push_back(std::move(*country));
        }
        rememberFullPackageList(scope, countries);
        SharedPriceHint::remember(countries);
        co_return DataOrFailure<Countries>::success(std::move(countries));
      }
      co_return DataOrFailure<Countries>::failure(replyFailureText(body));
    }
    if (otherError) co_return DataOrFailure<Countries>::failure(*otherError);
    const HttpError& e = *clientError;
    if (!e.response())
      co_return DataOrFailure<Countries>::failure(formatErrorForUser(std::make_exception_ptr(e)),
                                                  e);
    const int status = e.response()->statusCode;
    if (status != 401) co_return DataOrFailure<Countries>::failure(getErrorMessage(status), e);
    if (anonymous)
      co_return DataOrFailure<Countries>::expected(
          tr(QStringLiteral("unauthorized_please_try_again")));
    if (attempt > 0)
      co_return DataOrFailure<Countries>::failure(
          tr(QStringLiteral("unauthorized_please_try_again")), e);
    auto guardPtr = std::make_shared<const Guard>(guard);
    RefreshResult refreshed = co_await refreshAfter401(e.request().get(), guardPtr);
    if (!scope->isCurrent() || (isCurrent && !isCurrent())) co_return superseded();
    if (refreshed->isSuccess()) continue;
    finishDeferredAuthError(&e, nullptr);
    co_return DataOrFailure<Countries>::failure(refreshed->message.value_or(QString()), e);
  }
}

// The place-name cache learns its cities from this catalogue while signed in.
void MyAPI::wirePlaceCatalog() {
  models::ServicePlaceCatalog::setSource([] { return auth(); },
                                         []() -> async::Task<std::optional<Countries>> {
                                           auto result = co_await getFullPackageList();
                                           co_return result.data;
                                         });
}

std::optional<QString> MyAPI::cancelServiceErrorText(const std::optional<QString>& code) {
  if (!code) return std::nullopt;
  static const std::map<QString, QString> keys = {
      {"store_founder", "recurring_store_founder_cancel"},
      {"not_subscription_service", "recurring_not_subscription_service"},
      {"service_restoring", "suspended_delete_unavailable"},
      {"not_suspended", "suspended_delete_not_suspended"},
      {"not_pending", "pending_order_delete_processing"},
      {"payment_in_progress", "pending_order_delete_processing"},
      {"gateway_stop_failed", "pending_order_delete_gateway_failed"},
  };
  const auto it = keys.find(*code);
  if (it == keys.end()) return std::nullopt;
  return tr(it->second);
}

async::Task<DataOrFailure<QString>> MyAPI::cancelSubscriptionService(
    qint64 serviceId, ScopePtr accountScope, Guard isCurrent, std::optional<std::string> reason,
    std::optional<std::string> comment, bool pendingOrder) {
  using Result = DataOrFailure<QString>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  const auto superseded = [] {
    return Result::failure(tr(QStringLiteral("promo_account_changed")), {},
                           QStringLiteral("account_superseded"));
  };
  const QString url =
      ApiEndpoint::current() + QStringLiteral("/services/") + QString::number(serviceId) +
      (pendingOrder ? QStringLiteral("/delete-pending") : QStringLiteral("/cancel"));
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.isCurrent = guard;
    if (auto body = models::cancelReasonBody(reason, comment))
      args.orderedData = *body;
    auto sending = callerAccountRequest(url, scope, std::move(args));
    const http::Response reply = co_await std::move(sending);
    if (!guard()) co_return superseded();
    const std::optional<QString> message = bodyMessage(reply.data);
    if (reply.statusCode == 200) co_return Result::success(message.value_or(QString()));
    co_return Result::failure(message.value_or(QStringLiteral("Unexpected response")));
  } catch (const HttpError& e) {
    if (!guard()) co_return superseded();
    const http::Json body = e.response() ? e.response()->data : http::Json();
    std::optional<QString> code;
    if (body.is_object() && body.contains("error_code") && !body["error_code"].is_null())
      code = QString::fromStdString(body["error_code"].is_string()
                                        ? body["error_code"].get<std::string>()
                                        : body["error_code"].dump());
    if (auto text = cancelServiceErrorText(code)) co_return Result::failure(*text, e, code);
    if (auto message = bodyMessage(body)) co_return Result::failure(*message, e, code);
    co_return Result::failure(e.message().isEmpty() ? QString::fromUtf8(e.what()) : e.message(), e,
                              code);
  } catch (...) {
    error = std::current_exception();
  }
  if (!guard()) co_return superseded();
  co_return accountFailure<QString>(error, guard);
}

}  // namespace tolvan::services
