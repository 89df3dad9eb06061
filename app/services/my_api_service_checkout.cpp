// Checkouts of an existing service (renewal, recurring subscription through
// the gateway or a store), shared-tier store quotes, and the web gateway's
// trial offer and eligibility.

#include <QDebug>
#include <QRegularExpression>
#include <QUrl>

#include "app/models/checkout_failure_details.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::HttpError;
using CheckoutResult = DataOrFailure<models::OrderResponse>;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace service_checkout {

// Written out and parsed again, so the copy has the models' JSON type and shares nothing with the
// reply.
models::Json modelCopy(const http::Json& body) {
  return models::Json::parse(body.dump());
}

// The message is the untranslated key itself and equals the code, so callers can recognise the
// case from either one.
CheckoutResult accountSuperseded(const FailureCause& cause = {}) {
  return CheckoutResult::failure(QStringLiteral("account_superseded"), cause,
                                 QStringLiteral("account_superseded"));
}

// Only an object whose status is exactly the text "success" counts.
bool successEnvelope(const http::Json& body) {
  return body.is_object() && body.contains("status") && body["status"] == "success";
}

// The order of a success envelope; none when the envelope holds no order that reads.
std::optional<models::OrderResponse> orderOf(const http::Json& body) {
  if (!successEnvelope(body) || !body.contains("data") || !body["data"].is_object())
    return std::nullopt;
  // A throwing reader is turned into "no order", which leaves the choice of outcome to
  // readCheckout.
  try {
    return models::OrderResponse::fromJson(modelCopy(body["data"]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A paid order needs no link. Otherwise the payment link must parse strictly and use https: a
// missing link becomes an empty text without a scheme and fails, as does an http one.
bool payableOrder(const models::OrderResponse& order) {
  if (order.paid) return true;
  const QUrl url(QString::fromStdString(order.paymentUrl.value_or(std::string())),
                 QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https");
}

// The answer of a renewal or a gateway subscription, with `failureKey` for what cannot be paid.
CheckoutResult readCheckout(const http::Response& reply, const QString& failureKey,
                            const QString& method, bool unknownOnUnreadable) {
  // An order that reads but cannot be paid is a plain failure, even for a renewal. Only an order
  // that does not read reaches the check for an unknown outcome below.
  if (auto order = orderOf(reply.data)) {
    if (!payableOrder(*order)) return CheckoutResult::failure(tr(failureKey));
    return CheckoutResult::success(std::move(*order));
  }
  // The server took the renewal but its answer names no order: another press must not pay
  // twice, so it is an outcome to find out, not a refusal.
  if (unknownOnUnreadable && reply.statusCode >= 200 && reply.statusCode < 300 &&
      successEnvelope(reply.data))
    return CheckoutResult::expected(tr(QStringLiteral("renewal_payment_unknown")),
                                    QStringLiteral("checkout_processing"),
                                    nlohmann::json(models::checkout_details::outcomeUnknown(
                                        method.toStdString(), "server_error")));
  return CheckoutResult::failure(tr(failureKey));
}

std::string utf8(const QString& text) {
  return text.toStdString();
}

// A bearer GET on the shared client for the trial reads: the reply while the same
// session and revision hold, else none.
async::Task<std::optional<http::Json>> trialRead(QString path, int& revision) {
  // `revision` is an output, left untouched when there is no token, which is why callers start it
  // at 0. Exceptions of the request pass through to the caller.
  if (!MyAPI::accessToken) co_return std::nullopt;
  const QString token = *MyAPI::accessToken;
  revision = MyAPI::accountRevision().value();
  auto options = std::make_shared<http::RequestOptions>();
  options->headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
  auto sending = MyAPI::client().get(ApiEndpoint::current() + path, options);
  const http::Response reply = co_await std::move(sending);
  // Only the presence of a token and the revision are compared, so a token renewed during the
  // request does not discard the reply, while a sign-out or an account change does.
  if (!MyAPI::accessToken || MyAPI::accountRevision().value() != revision ||
      reply.statusCode != 200 || !reply.data.is_object())
    co_return std::nullopt;
  co_return reply.data;
}

// The owner is stored together with the revision its reply was read under, so the two belong
// together and must be written as a pair. A client_id that is missing, empty or not a string
// leaves the earlier pair in place.
void rememberTrialOwner(const http::Json& data, int revision) {
  if (!data.is_object() || !data.contains("client_id") || !data["client_id"].is_string()) return;
  const QString owner = QString::fromStdString(data["client_id"].get<std::string>());
  if (owner.isEmpty()) return;
  MyAPI::trialOwnerCache_ = owner;
  MyAPI::trialOwnerCacheRevision_ = revision;
}

}  // namespace service_checkout

// The request is sent inside the try block and the errors are sorted after it. The results
// separate a superseded account, a definite refusal and an unknown outcome. The last has the code
// checkout_processing, because the payment may have gone through.
async::Task<CheckoutResult> MyAPI::renewServiceCheckout(
    QString serviceId, QString paymentMethod, ScopePtr accountScope,
    std::optional<http::Json> expectedTotal, Guard isCurrent, QString pricingId,
    double referralAmount, double referralTotal, std::optional<models::PromoQuote> promoQuote) {
  using namespace service_checkout;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard current = scopeGuard(scope, isCurrent);
  const bool referral = referralAmount > 0;
  // An expected total that is JSON null counts as not given.
  const bool total = expectedTotal && !expectedTotal->is_null();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["service_id"] = utf8(serviceId);
  body["payment_method"] = utf8(paymentMethod);
  // The pricing id goes along only when something depends on the price: a promo quote, a referral
  // amount or an expected total.
  if (promoQuote || referral || total) body["pricing_id"] = utf8(pricingId);
  // A promo quote takes the place of the expected total: with both given, the body carries the
  // promo code and quote id but no expected_total. An empty pricing id leaves the total out as
  // well.
  if (!promoQuote && !pricingId.isEmpty() && total)
    body["expected_total"] = nlohmann::ordered_json::parse(expectedTotal->dump());
  // The three referral fields are sent together or not at all; an amount of 0 sends none of them.
  if (referral) {
    body["use_referral_balance"] = true;
    body["expected_referral_amount"] = referralAmount;
    body["expected_checkout_total"] = referralTotal;
  }
  if (promoQuote) {
    body["promo_code"] = promoQuote->code;
    body["promo_quote_id"] = promoQuote->quoteId;
  }
  std::optional<HttpError> clientError;
  std::exception_ptr otherError;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    // The ordered body keeps its fields in the order they were added above.
    args.orderedData = body;
    args.isCurrent = current;
    // The renewal sets its own receive limit. Running into it ends in the unknown outcome below,
    // not in a refusal.
    args.receiveTimeout = orderReceiveLimit;
    auto sending = callerAccountRequest(ApiEndpoint::current() + QStringLiteral("/orders/renew"),
                                        scope, std::move(args));
    const http::Response reply = co_await std::move(sending);
    // The last argument asks for the unknown outcome when the server reports success but the order
    // cannot be read.
    co_return readCheckout(reply, QStringLiteral("renewal_load_error"), paymentMethod, true);
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
    otherError = std::current_exception();
  }
  // Comes before the sorting of errors, so a failure that belongs to an earlier account is not
  // shown as one of the live account.
  if (!current()) co_return accountSuperseded(causeOf(clientError));
  if (otherError) {
    const QString failed = tr(QStringLiteral("renewal_payment_error"));
    // Both fallbacks are the same text, so a failed token refresh reads like any other failed
    // renewal here.
    const UnansweredFailure f =
        unansweredFailure(otherError, {.fallback = failed, .refreshFallback = failed});
    co_return CheckoutResult::failure(f.message, f.cause);
  }
  // The try block did not return and otherError is empty, so clientError is set. The pointer below
  // is null when the request got no answer.
  const HttpError& e = *clientError;
  const http::Response* response = e.response() ? &*e.response() : nullptr;
  if (response) {
    const models::Json errorBody = modelCopy(response->data);
    // Tested before the bare server error, so an answer that names an unavailable gateway stays a
    // definite refusal whatever its status code.
    if (models::GatewayUnavailable::fromResponse(errorBody, utf8(paymentMethod), false))
      co_return CheckoutResult::failure(tr(QStringLiteral("checkout_gateway_unavailable_body")), e,
                                        QStringLiteral("gateway_unavailable"),
                                        nlohmann::json(models::checkout_details::gatewayUnavailable(
                                            errorBody, utf8(paymentMethod), false)));
    // Any other answer that is not a bare server error is a refusal as well. What remains is a
    // bare server error or no answer at all, and in both cases the server may have taken the
    // payment.
    if (!models::CheckoutOutcomeUnknown::isBareServerError(response->statusCode, errorBody))
      co_return CheckoutResult::failure(tr(QStringLiteral("renewal_payment_error")), e);
  }
  // Tells the user that the outcome is unknown instead of inviting another payment. The details
  // say "server_error" when there was a response and "timeout" when there was none, whatever kept
  // it away.
  co_return CheckoutResult::failure(
      tr(QStringLiteral("renewal_payment_unknown")), e, QStringLiteral("checkout_processing"),
      nlohmann::json(models::checkout_details::outcomeUnknown(
          utf8(paymentMethod), response ? "server_error" : "timeout")));
}

// Works like the renewal but knows no unknown outcome: apart from a superseded account and the
// texts unansweredFailure chooses, failures share one message.
async::Task<CheckoutResult> MyAPI::subscribeServiceCheckout(QString serviceId,
                                                            QString paymentMethod,
                                                            ScopePtr accountScope,
                                                            std::optional<http::Json> expectedTotal,
                                                            Guard isCurrent, QString pricingId) {
  using namespace service_checkout;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard current = scopeGuard(scope, isCurrent);
  const QString failureKey = QStringLiteral("renewal_autorenew_error");
  // Tested before anything is sent, so a caller whose account has already changed starts no
  // subscription.
  if (!current()) co_return accountSuperseded();
  // The id names a path segment: a slash or a dot segment must not move the request.
  if (!isPathId(serviceId)) co_return CheckoutResult::failure(tr(failureKey));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["payment_method"] = utf8(paymentMethod);
  body["pricing_id"] = utf8(pricingId);
  // The field is present even without a total, then as null, whereas the renewal leaves it out.
  body["expected_total"] = expectedTotal ? nlohmann::ordered_json::parse(expectedTotal->dump())
                                         : nlohmann::ordered_json();
  std::optional<HttpError> clientError;
  std::exception_ptr otherError;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.orderedData = body;
    args.isCurrent = current;
    auto sending = callerAccountRequest(servicesUrl(serviceId, QStringLiteral("/subscribe")), scope,
                                        std::move(args));
    const http::Response reply = co_await std::move(sending);
    // With false, a success whose order cannot be read becomes an ordinary failure with the
    // subscription text.
    co_return readCheckout(reply, failureKey, paymentMethod, false);
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
    otherError = std::current_exception();
  }
  if (!current()) co_return accountSuperseded(causeOf(clientError));
  if (otherError) {
    const UnansweredFailure f = unansweredFailure(
        otherError, {.fallback = tr(failureKey), .refreshFallback = tr(failureKey)});
    co_return CheckoutResult::failure(f.message, f.cause);
  }
  // Neither a return nor another exception happened, so clientError holds a value.
  co_return CheckoutResult::failure(tr(failureKey), *clientError);
}

// The store variant returns no order but the store_account_token from the reply, and it succeeds
// only when the envelope reports success and the token has the form of a UUID.
async::Task<DataOrFailure<QString>> MyAPI::subscribeServiceStore(
    QString serviceId, QString storeProductId, ScopePtr accountScope, Guard isCurrent,
    std::optional<QString> quoteId, std::optional<QString> territory) {
  using namespace service_checkout;
  using Result = DataOrFailure<QString>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard current = scopeGuard(scope, isCurrent);
  const QString failureKey = QStringLiteral("renewal_autorenew_error");
  // Repeats accountSuperseded for this result type, which carries a text in place of an order.
  const auto superseded = [](const FailureCause& cause = {}) {
    return Result::failure(QStringLiteral("account_superseded"), cause,
                           QStringLiteral("account_superseded"));
  };
  if (!current()) co_return superseded();
  if (!isPathId(serviceId)) co_return Result::failure(tr(failureKey));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["payment_method"] = "applepay";
  body["store_product_id"] = utf8(storeProductId);
  // Quote and territory are left out of the body when not given, not sent as null.
  if (quoteId) body["quote_id"] = utf8(*quoteId);
  if (territory) body["territory"] = utf8(*territory);
  std::optional<HttpError> clientError;
  std::exception_ptr otherError;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.orderedData = body;
    args.isCurrent = current;
    auto sending = callerAccountRequest(servicesUrl(serviceId, QStringLiteral("/subscribe")), scope,
                                        std::move(args));
    const http::Response reply = co_await std::move(sending);
    // Compiled once and reused on later calls. The anchors make the whole text count, and hex
    // digits may be in either case.
    static const QRegularExpression uuid(QStringLiteral(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    const http::Json& answer = reply.data;
    QString token;
    if (answer.is_object() && answer.contains("data") && answer["data"].is_object()) {
      const http::Json& data = answer["data"];
      if (data.contains("store_account_token") && data["store_account_token"].is_string())
        token = QString::fromStdString(data["store_account_token"].get<std::string>());
    }
    // A token that is missing or not a string leaves `token` empty, which the pattern refuses, so
    // this one test covers absent and malformed tokens alike.
    if (successEnvelope(answer) && uuid.match(token).hasMatch()) co_return Result::success(token);
    co_return Result::failure(tr(failureKey));
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
    otherError = std::current_exception();
  }
  if (!current()) co_return superseded(causeOf(clientError));
  if (otherError) co_return Result::failure(tr(failureKey));
  const HttpError& e = *clientError;
  // Stays empty unless the answer holds a text error_code, and an empty code compares unequal to
  // any text below.
  std::optional<QString> code;
  if (e.response() && e.response()->data.is_object()) {
    const http::Json& b = e.response()->data;
    if (b.contains("error_code") && b["error_code"].is_string())
      code = QString::fromStdString(b["error_code"].get<std::string>());
  }
  // An active store subscription gets its own message. Other codes keep the general one, but the
  // code is still handed to the caller.
  co_return Result::failure(tr(code == QLatin1String("store_subscription_active")
                                   ? QStringLiteral("renewal_autorenew_store_active")
                                   : failureKey),
                            e, code);
}

// Asks for a quote with a GET whose query holds the whole offer. Two kinds of failure share one
// message and differ in code: account_superseded when the account changed, store_quote_unavailable
// for the rest.
async::Task<DataOrFailure<models::SharedStoreQuote>> MyAPI::sharedStoreQuote(
    ScopePtr accountScope, Guard isCurrent, std::optional<QString> offerId, QString pricingId,
    QString productId, QString provider, std::optional<QString> storePrice, QString territory,
    int quantity, int otherLocations) {
  using Result = DataOrFailure<models::SharedStoreQuote>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard current = scopeGuard(scope, isCurrent);
  const auto outdated = [] {
    return Result::expected(tr(QStringLiteral("store_offer_changed")),
                            QStringLiteral("account_superseded"));
  };
  const auto unavailable = [](const FailureCause& cause = {}) {
    return Result::failure(tr(QStringLiteral("store_offer_changed")), cause,
                           QStringLiteral("store_quote_unavailable"));
  };
  if (!current()) co_return outdated();
  // The server reads the parameters in this order, so the query is built here, not from a map.
  QStringList query;
  const auto add = [&query](const char* name, const QString& value) {
    // The values are percent-encoded, so an "&" or "=" inside one cannot split the query: "1&2"
    // becomes "1%262".
    query << QString::fromLatin1(name) + QLatin1Char('=') +
                 QString::fromLatin1(QUrl::toPercentEncoding(value));
  };
  add("provider", provider);
  add("territory", territory);
  add("pricing_id", pricingId);
  add("product_id", productId);
  if (offerId) add("offer_id", *offerId);
  // Optional parts are added only when they say something: an empty price, a quantity of 1 and 0
  // other locations are left out. A quantity of 3 without other locations adds just quantity=3.
  if (storePrice && !storePrice->isEmpty()) add("store_price", *storePrice);
  if (quantity > 1) add("quantity", QString::number(quantity));
  if (otherLocations > 0) add("other_locations", QString::number(otherLocations));
  std::optional<HttpError> clientError;
  try {
    AccountRequestArgs args;
    args.isCurrent = current;
    auto sending =
        callerAccountRequest(ApiEndpoint::current() + QStringLiteral("/shared-vpn/store-quotes?") +
                                 query.join(QLatin1Char('&')),
                             scope, std::move(args));
    const http::Response reply = co_await std::move(sending);
    if (!current()) co_return outdated();
    http::Json body = reply.data;
    // The quote may sit under "data" or be the body itself. The inner object is copied before the
    // assignment because it lives inside the value being replaced.
    if (body.is_object() && body.contains("data") && body["data"].is_object())
      body = http::Json(body["data"]);
    if (!body.is_object()) co_return unavailable();
    // If the model reader throws, the catch-all takes it and the call ends as unavailable, without
    // a cause.
    co_return Result::success(models::SharedStoreQuote::fromJson(models::Json::parse(body.dump())));
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
  }
  // A changed account outranks whatever error occurred, so the guard is asked again before the
  // error is used.
  if (!current()) co_return outdated();
  if (clientError) co_return unavailable(*clientError);
  co_return unavailable();
}

// Gives nullopt when there is no session, the reply does not qualify or something throws. A
// standard exception is logged, so the cause of a missing offer can be found there.
async::Task<std::optional<models::GatewayTrialOffer>> MyAPI::gatewayTrialOffer(
    std::optional<int> termMonths) {
  using namespace service_checkout;
  QString path = QStringLiteral("/subscriptions/recurring/trial");
  // Only terms of 3, 6 or 12 months go into the query. For another value, such as 1 or 24, the
  // offer is requested without a term.
  if (termMonths && (*termMonths == 3 || *termMonths == 6 || *termMonths == 12))
    path += QStringLiteral("?term_months=%1").arg(*termMonths);
  try {
    int revision = 0;
    auto reading = trialRead(path, revision);
    const std::optional<http::Json> body = co_await std::move(reading);
    if (!body) co_return std::nullopt;
    // Without "data" a null is passed on, which rememberTrialOwner ignores, so the stored owner
    // stays as it was.
    const http::Json data = body->contains("data") ? (*body)["data"] : http::Json();
    rememberTrialOwner(data, revision);
    co_return models::GatewayTrialOffer::fromJson(models::Json::parse(data.dump()));
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("gatewayTrialOffer: ") + QString::fromUtf8(e.what());
  }
  co_return std::nullopt;
}

// Falls back to a default-made eligibility when there is no session, the revision changed, the
// reply holds no data object or something throws, so callers need no error handling.
async::Task<models::TrialWelcomeEligibility> MyAPI::trialWelcomeEligibility() {
  using namespace service_checkout;
  try {
    int revision = 0;
    auto reading = trialRead(QStringLiteral("/subscriptions/trial-eligibility"), revision);
    const std::optional<http::Json> body = co_await std::move(reading);
    if (!body || !body->contains("data") || !(*body)["data"].is_object())
      co_return models::TrialWelcomeEligibility{};
    const models::Json data = models::Json::parse((*body)["data"].dump());
    // Runs before eligibility is worked out, so the owner is remembered for an account that is not
    // eligible too.
    rememberTrialOwner((*body)["data"], revision);
    models::TrialWelcomeEligibility out;
    // Needs both a success status and a JSON true: the text "true" or the number 1 does not count.
    out.eligible = (*body).value("status", http::Json()) == "success" &&
                   data.contains("eligible") && data["eligible"] == true;
    // Read independently of the line above, so a window can be present while eligible is false.
    out.offerWindow =
        models::GatewayTrialOffer::windowOn(models::json::field(data, "offer_window"));
    co_return out;
  } catch (...) {
  }
  co_return models::TrialWelcomeEligibility{};
}

// A failed read is not visible here: it arrives as the default eligibility, and only its flag is
// returned.
async::Task<bool> MyAPI::trialWelcomeEligible() {
  auto reading = trialWelcomeEligibility();
  const models::TrialWelcomeEligibility eligibility = co_await std::move(reading);
  co_return eligibility.eligible;
}

}  // namespace tolvan::services
