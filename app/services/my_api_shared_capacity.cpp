// Shared-plan seats: what a plan has left, and the waiting request for more
// that the capacity sheet polls and may withdraw. None of these retries after
// a token refresh, and none reports to the user itself.

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {
namespace {

// The "data" object of a reply, when there is one.
std::optional<models::Json> dataObject(const http::Json& body) {
  // A missing "data", or one that is null, a list or plain text, gives nullopt, so callers handle
  // a single case of no usable reply.
  if (!body.is_object()) return std::nullopt;
  const auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return std::nullopt;
  return models::Json(*data);
}

// Gives the full address, not just a path: id 42 ends in "/shared-vpn/capacity-requests/42".
QString requestPath(std::int64_t id) {
  return ApiEndpoint::current() + QStringLiteral("/shared-vpn/capacity-requests/") +
         QString::number(id);
}

}  // namespace

// Every failure becomes nullopt, be it a network error, a superseded account or a reply without a
// data object, so the caller cannot tell them apart.
async::Task<std::optional<models::SharedCapacity>> MyAPI::sharedCapacity(QString pricingId) {
  const ScopePtr scope = captureAccountRequestScope();
  try {
    AccountRequestArgs args;
    // With retryAuth off, a 401 skips the refresh and ends in the catch block.
    args.retryAuth = false;
    args.queryParameters[QStringLiteral("pricing_id")] = pricingId;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/shared-vpn/capacity"), scope, args);
    if (const auto data = dataObject(reply.data)) co_return models::SharedCapacity::fromJson(*data);
  } catch (...) {
  }
  co_return std::nullopt;
}

// Failures come back as expected results with a general message. Only the code sets them apart,
// and it is "gone" for a 404 and empty otherwise, so a poller can tell a vanished request from a
// passing fault.
async::Task<DataOrFailure<models::SharedCapacityRequest>> MyAPI::sharedCapacityRequest(
    std::int64_t id) {
  using Result = DataOrFailure<models::SharedCapacityRequest>;
  const ScopePtr scope = captureAccountRequestScope();
  std::optional<QString> code;
  try {
    AccountRequestArgs args;
    args.retryAuth = false;
    const http::Response reply = co_await callerAccountRequest(requestPath(id), scope, args);
    // A reply without a data object falls through to the error at the end, with no code.
    if (const auto data = dataObject(reply.data)) {
      co_return Result::success(models::SharedCapacityRequest::fromJson(*data));
    }
  } catch (const http::HttpError& error) {
    if (error.response() && error.response()->statusCode == 404) code = QStringLiteral("gone");
  } catch (...) {
  }
  co_return Result::expected(tr(QStringLiteral("unexpected_error")), code);
}

// True means the call completed without an exception. False does not prove that the request still
// stands, because a reply lost on the way gives false too.
async::Task<bool> MyAPI::cancelSharedCapacityRequest(std::int64_t id) {
  const ScopePtr scope = captureAccountRequestScope();
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("DELETE");
    args.retryAuth = false;
    co_await callerAccountRequest(requestPath(id), scope, args);
    co_return true;
  } catch (...) {
  }
  co_return false;
}

// Returns the server's code as it is, known or not: "promo_expired" stays so, and the number 17
// becomes "17". A missing, null or empty code gives "promo_unavailable".
QString MyAPI::promoFailureCode(const http::Json& body) {
  if (body.is_object()) {
    const auto code = body.find("error_code");
    if (code != body.end() && !code->is_null()) {
      const QString text = code->is_string() ? QString::fromStdString(code->get<std::string>())
                                             : QString::fromStdString(code->dump());
      if (!text.isEmpty()) return text;
    }
  }
  return QStringLiteral("promo_unavailable");
}

namespace {
// These strings serve both as server codes and as translation keys. A code added here needs a
// text, and promoRefusalIsFinal() treats it as final unless it is also put in the retryable list.
const QStringList& knownPromoRefusals() {
  static const QStringList known = {"promo_store_shared_unsupported",
                                    "promo_not_found",
                                    "promo_first_purchase_only",
                                    "promo_returning_requires_purchase",
                                    "promo_returning_wait",
                                    "promo_personal_only",
                                    "promo_not_started",
                                    "promo_expired",
                                    "promo_app_update_required",
                                    "promo_activation_pending",
                                    "promo_relay_unavailable",
                                    "promo_inactive",
                                    "promo_account_ineligible",
                                    "promo_tariff_ineligible",
                                    "promo_limit_reached",
                                    "promo_already_used",
                                    "promo_checkout_pending",
                                    "promo_order_closed",
                                    "promo_quote_expired",
                                    "promo_terms_changed",
                                    "promo_price_changed",
                                    "promo_cart_changed",
                                    "promo_cart_unsupported",
                                    "promo_method_unsupported"};
  return known;
}
}  // namespace

// Unlike promoFailureCode(), this returns text for the user. A code outside the known list falls
// back to the general message, so a raw code is not passed to tr().
QString MyAPI::promoFailure(const http::Json& body) {
  if (body.is_object()) {
    const auto code = body.find("error_code");
    if (code != body.end() && code->is_string()) {
      const QString text = QString::fromStdString(code->get<std::string>());
      if (knownPromoRefusals().contains(text)) return tr(text);
    }
  }
  return tr(QStringLiteral("promo_unavailable"));
}

// Final means known and not retryable: "promo_expired" gives true and "promo_price_changed" false.
// An unknown code also gives false, and so does "promo_unavailable", the fallback of
// promoFailureCode(), which is not in the list.
bool MyAPI::promoRefusalIsFinal(const std::optional<QString>& code) {
  const QStringList& known = knownPromoRefusals();
  static const QStringList retryable = {"promo_relay_unavailable", "promo_activation_pending",
                                        "promo_quote_expired",     "promo_terms_changed",
                                        "promo_price_changed",     "promo_cart_changed"};
  return code && known.contains(*code) && !retryable.contains(*code);
}

}  // namespace tolvan::services
