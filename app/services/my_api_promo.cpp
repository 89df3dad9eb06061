// Promo codes: a cart's quote, the offers for a checkout, the plans a code
// applies to and a code's store offer.

#include "app/models/checkout_failure_details.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::HttpError;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace promo_api {

std::string utf8(const QString& text) {
  return text.toStdString();
}

models::Json modelCopy(const http::Json& body) {
  return models::Json::parse(body.dump());
}

// A bearer request on the shared client with the live token and an ordered body.
http::RequestPtr liveBearer(const nlohmann::ordered_json& body) {
  auto options = std::make_shared<http::RequestOptions>();
  options->headers.set(QStringLiteral("Authorization"),
                       QStringLiteral("Bearer ") + MyAPI::accessToken.value_or(QString()));
  options->rawData = QByteArray::fromStdString(body.dump());
  return options;
}

std::optional<qint64> decimalInteger(const QString& text) {
  bool ok = false;
  const qint64 value = text.toLongLong(&ok, 10);
  if (!ok || text.trimmed() != text || text.isEmpty()) return std::nullopt;
  return value;
}

std::vector<nlohmann::ordered_json> objectsOf(const http::Json& list) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : list)
    if (e.is_object()) out.push_back(nlohmann::ordered_json::parse(e.dump()));
  return out;
}

}  // namespace promo_api

async::Task<DataOrFailure<models::PromoQuote>> MyAPI::quotePromo(
    ScopePtr accountScope, QString cartKey, QString promoCode, Guard isCurrent,
    QString paymentMethod, QString pricingId, PromoQuoteCart cart) {
  using namespace promo_api;
  using Result = DataOrFailure<models::PromoQuote>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard current = scopeGuard(scope, isCurrent);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["promo_code"] = utf8(promoCode);
  body["purchase_intent"] = "paid";
  if (cart.vpnTier == QLatin1String("shared")) body["vpn_tier"] = "shared";
  body["subscribe"] = cart.subscribe;
  body["quantity"] = cart.quantity;
  if (cart.promoMode) body["promo_mode"] = utf8(*cart.promoMode);
  if (cart.promoServiceId) body["promo_service_id"] = *cart.promoServiceId;
  body["pricing_id"] = utf8(pricingId);
  body["payment_method"] = utf8(paymentMethod);
  if (cart.groupId && !cart.groupId->isEmpty()) body["group_id"] = utf8(*cart.groupId);
  if (cart.cityId && !cart.cityId->isEmpty()) body["city_id"] = utf8(*cart.cityId);
  const auto refusal = [](const http::Json& errorBody, const FailureCause& cause) {
    const models::Json model = modelCopy(errorBody);
    std::optional<nlohmann::json> block;
    if (models::PromoBlock::tryParse(model))
      block = nlohmann::json(
          models::checkout_details::tagged(models::checkout_details::kPromoBlock, model));
    return Result::failure(promoFailure(errorBody), cause, promoFailureCode(errorBody), block);
  };
  std::optional<HttpError> clientError;
  std::optional<AccountRefreshFailed> refreshFailed;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.orderedData = body;
    args.isCurrent = current;
    auto sending = callerAccountRequest(ApiEndpoint::current() + QStringLiteral("/orders/quote"),
                                        scope, std::move(args));
    const http::Response reply = co_await std::move(sending);
    const http::Json& answer = reply.data;
    if (answer.is_object() && answer.contains("data") && answer["data"].is_object())
      co_return Result::success(
          models::PromoQuote::fromJson(modelCopy(answer["data"]), utf8(cartKey)));
  } catch (const HttpError& e) {
    clientError = e;
  } catch (const AccountRefreshFailed& e) {
    refreshFailed = e;
  } catch (...) {
  }
  if (!current())
    co_return Result::failure(QStringLiteral("account_superseded"), {},
                              QStringLiteral("account_superseded"));
  if (clientError)
    co_return refusal(clientError->response() ? clientError->response()->data : http::Json(),
                      *clientError);
  if (refreshFailed)
    co_return refusal(
        refreshFailed->error.response() ? refreshFailed->error.response()->data : http::Json(),
        refreshFailed->error);
  co_return Result::failure(tr(QStringLiteral("promo_unavailable")), {},
                            QStringLiteral("promo_unavailable"));
}

async::Task<std::vector<nlohmann::ordered_json>> MyAPI::promoOffers(ScopePtr accountScope,
                                                                    Guard isCurrent,
                                                                    QString paymentMethod,
                                                                    QString pricingId, int quantity,
                                                                    bool subscribe) {
  using namespace promo_api;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard current = scopeGuard(scope, isCurrent);
  if (!current()) co_return std::vector<nlohmann::ordered_json>{};
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["pricing_id"] = utf8(pricingId);
  body["payment_method"] = utf8(paymentMethod);
  body["subscribe"] = subscribe;
  body["quantity"] = quantity;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.orderedData = body;
    args.isCurrent = current;
    auto sending = callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/promocodes/offers"), scope, std::move(args));
    const http::Response reply = co_await std::move(sending);
    if (current() && reply.data.is_object() && reply.data.contains("data") &&
        reply.data["data"].is_array())
      co_return objectsOf(reply.data["data"]);
  } catch (...) {
  }
  co_return std::vector<nlohmann::ordered_json>{};
}

async::Task<DataOrFailure<std::vector<nlohmann::ordered_json>>> MyAPI::promoPlans(
    QString promoCode, QString platform, QString pricingId) {
  using namespace promo_api;
  using Result = DataOrFailure<std::vector<nlohmann::ordered_json>>;
  const std::optional<qint64> pricing = decimalInteger(pricingId);
  if (!pricing) co_return Result::failure(tr(QStringLiteral("promo_unavailable")));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = utf8(promoCode);
  body["pricing_id"] = *pricing;
  body["platform"] = utf8(platform);
  body["method"] = "";
  std::optional<HttpError> clientError;
  try {
    auto sending = client().post(ApiEndpoint::current() + QStringLiteral("/promocodes/plans"),
                                 std::nullopt, liveBearer(body));
    const http::Response reply = co_await std::move(sending);
    if (reply.data.is_object() && reply.data.contains("data") && reply.data["data"].is_array())
      co_return Result::success(objectsOf(reply.data["data"]));
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
  }
  if (clientError)
    co_return Result::failure(
        promoFailure(clientError->response() ? clientError->response()->data : http::Json()),
        *clientError);
  co_return Result::failure(tr(QStringLiteral("promo_unavailable")));
}

async::Task<DataOrFailure<nlohmann::ordered_json>> MyAPI::storePromo(
    QString promoCode, QString environment, QString platform, QString pricingId, QString productId,
    bool retry) {
  using namespace promo_api;
  using Result = DataOrFailure<nlohmann::ordered_json>;
  const std::optional<qint64> pricing = decimalInteger(pricingId);
  if (!pricing) co_return Result::failure(tr(QStringLiteral("promo_unavailable")));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = utf8(promoCode);
  body["product_id"] = utf8(productId);
  body["pricing_id"] = *pricing;
  body["platform"] = utf8(platform);
  body["environment"] = utf8(environment);
  std::optional<HttpError> clientError;
  try {
    auto sending = client().post(ApiEndpoint::current() + QStringLiteral("/promocodes/store-offer"),
                                 std::nullopt, liveBearer(body));
    const http::Response reply = co_await std::move(sending);
    if (reply.data.is_object() && reply.data.contains("data") && reply.data["data"].is_object())
      co_return Result::success(nlohmann::ordered_json::parse(reply.data["data"].dump()));
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
  }
  if (!clientError) co_return Result::failure(tr(QStringLiteral("promo_unavailable")));
  const HttpError& e = *clientError;
  const int status = e.response() ? e.response()->statusCode : 0;
  if (status == 401 && retry) {
    auto refreshing = refreshToken();
    const RefreshResult refreshed = co_await std::move(refreshing);
    if (refreshed->isSuccess()) {
      auto again = storePromo(promoCode, environment, platform, pricingId, productId, false);
      co_return co_await std::move(again);
    }
  }
  const http::Json errorBody = e.response() ? e.response()->data : http::Json();
  std::optional<QString> code;
  if (errorBody.is_object() && errorBody.contains("error_code") &&
      errorBody["error_code"].is_string())
    code = QString::fromStdString(errorBody["error_code"].get<std::string>());
  co_return Result::failure(promoFailure(errorBody), e, code);
}

}  // namespace tolvan::services
