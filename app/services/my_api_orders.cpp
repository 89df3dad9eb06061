// Orders: creation under an idempotency key, paying and dismissing an unpaid
// order, and the refusal texts the checkout shares.

#include <QDebug>
#include <QRegularExpression>

#include "app/models/checkout_failure_details.h"
#include "app/models/json_read.h"
#include "app/services/api_endpoint.h"
#include "app/services/checkout_keys.h"
#include "app/services/my_api.h"
#include "app/services/purchased_service_intent.h"

namespace tolvan::services {

using http::HttpError;
using OrderResult = DataOrFailure<models::OrderResponse>;
namespace details = models::checkout_details;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace order_api {

// Creates orders and pays or dismisses unpaid ones. createOrder builds the body once, gets an
// idempotency key for its text from CheckoutKeys, and sends both until it has a final answer. The
// key is settled when an order comes back, forgotten after a definite refusal, and kept while the
// outcome is unknown, so that asking again repeats the same order. Paying and dismissing address
// an existing invoice and carry no such key. The failure readers turn refusal bodies into codes
// and translated texts.
void log(const QString& line) {
  qDebug().noquote() << line;
}

std::string utf8(const QString& text) {
  return text.toStdString();
}

// Converts by way of text. A discarded value has to be caught first, because its dump is not valid
// JSON and parsing it would throw.
models::Json modelJson(const http::Json& body) {
  return body.is_discarded() ? models::Json() : models::Json::parse(body.dump());
}

// Gives an empty string for a body that is no object, a missing key or a value that is not a
// string, so callers need only one test.
QString textMember(const http::Json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

OrderResult superseded() {
  return OrderResult::failure(tr(QStringLiteral("promo_account_changed")), {},
                              QStringLiteral("account_superseded"));
}

bool storeCheckoutMethod(const QString& method) {
  return method == QLatin1String("applepay") || method == QLatin1String("googlepay");
}

QString checkoutUnavailableMessage(const QString& method) {
  return tr(storeCheckoutMethod(method) ? QStringLiteral("checkout_no_answer")
                                        : QStringLiteral("checkout_gateway_unavailable_body"));
}

// Tells the caller that the order may or may not exist. createOrder returns this without
// forgetting the key; the reason is "timeout", "processing" or "server_error".
OrderResult checkoutOutcomeUnknown(const QString& method, const char* reason) {
  return OrderResult::expected(tr(QStringLiteral("checkout_recovery_title")),
                               QStringLiteral("checkout_processing"),
                               nlohmann::json(details::outcomeUnknown(utf8(method), reason)));
}

// A refusal of the order itself: its code, and the promo block the body names.
OrderResult orderFailure(const QString& message, const http::Json& body,
                         const FailureCause& cause = {}) {
  const std::optional<QString> code = MyAPI::orderFailureCode(body);
  // An order still in progress is an expected state, so it is returned without cause or promo
  // details.
  if (code == QLatin1String("checkout_processing")) return OrderResult::expected(message, code);
  std::optional<nlohmann::json> blockDetails;
  const models::Json modelBody = modelJson(body);
  if (models::PromoBlock::tryParse(modelBody))
    blockDetails = nlohmann::json(details::tagged(details::kPromoBlock, modelBody));
  return OrderResult::failure(message, cause, code, blockDetails);
}

// Failures without an answer after which createOrder may send once more. The unknown kind is
// included, and the resend carries the same idempotency key.
bool transportResendable(const HttpError& e) {
  switch (e.kind()) {
    case http::ErrorKind::receiveTimeout:
    case http::ErrorKind::sendTimeout:
    case http::ErrorKind::connectionTimeout:
    case http::ErrorKind::connectionError:
    case http::ErrorKind::unknown:
      return true;
    default:
      return false;
  }
}

bool isSuccessEnvelope(const http::Json& body) {
  return body.is_object() && body.contains("status") && body["status"] == "success";
}

}  // namespace order_api

// Reads "error_code" first and "code" second. The first of them that is present and not null
// decides: a null error_code with code "x" gives "x", but an error_code of 5 gives nothing and
// "code" is not tried. Text that does not fit the pattern is dropped.
std::optional<QString> MyAPI::orderFailureCode(const http::Json& body) {
  using namespace order_api;
  if (!body.is_object()) return std::nullopt;
  static const QRegularExpression shape(QStringLiteral("^[a-zA-Z0-9_.-]{1,100}$"));
  for (const char* key : {"error_code", "code"}) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    const QString code = QString::fromStdString(it->get<std::string>());
    return shape.match(code).hasMatch() ? std::optional<QString>(code) : std::nullopt;
  }
  return std::nullopt;
}

// Knows only the codes in the table and returns nothing for others, so callers can go on to a more
// general text. Several codes share one text, as shared_promo_unavailable and
// shared_quantity_locked do, which is why the result carries the code too.
std::optional<SharedVpnFailure> MyAPI::sharedVpnFailure(const http::Json& body) {
  using namespace order_api;
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("error_code");
  if (it == body.end() || it->is_null()) return std::nullopt;
  const QString code = it->is_string() ? QString::fromStdString(it->get<std::string>())
                                       : QString::fromStdString(it->dump());
  static const std::map<QString, QString> keys = {
      {"shared_personal_unavailable", "shared_error_sold_out"},
      {"shared_store_unavailable", "shared_error_store"},
      {"shared_store_quote_unavailable", "shared_error_store"},
      {"shared_store_tariff_mismatch", "shared_error_store"},
      {"shared_location_mismatch", "shared_error_location"},
      {"shared_promo_unavailable", "shared_error_option"},
      {"shared_trial_unavailable", "shared_error_option"},
      {"shared_quantity_unavailable", "shared_error_option"},
      {"shared_quantity_locked", "shared_error_option"},
      {"shared_relay_unavailable", "shared_error_option"},
      {"shared_subscription_slot_unavailable", "shared_error_option"},
      {"shared_capacity_limited", "shared_error_capacity"},
      {"shared_capacity_preparing", "shared_error_capacity"},
      {"shared_guest_unavailable", "shared_error_guest"},
      {"shared_offer_expired", "shared_error_offer_expired"},
      {"shared_personal_operation_unsupported", "shared_error_operation"},
  };
  const auto found = keys.find(code);
  if (found == keys.end()) return std::nullopt;
  return SharedVpnFailure{code, tr(found->second)};
}

std::optional<QString> MyAPI::trialQuantityLimitFailure(const http::Json& body) {
  using namespace order_api;
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("error_code");
  if (it == body.end() || it->is_null()) return std::nullopt;
  const std::string code = it->is_string() ? it->get<std::string>() : it->dump();
  if (code != "trial_quantity_limit") return std::nullopt;
  return tr(QStringLiteral("trial_quantity_limit"));
}

// Wait before asking again about an order in progress. The header is held between 1 and 10
// seconds: "0" gives 1 and "120" gives 10. A missing header, an HTTP date or a number too large
// for int leaves the default of 3.
std::chrono::milliseconds MyAPI::checkoutRetryAfter(const http::Response* response) {
  using namespace order_api;
  int seconds = 3;
  if (response) {
    bool whole = false;
    const QString text =
        response->headers.value(QStringLiteral("retry-after")).value_or(QString()).trimmed();
    const int parsed = text.toInt(&whole, 10);
    if (whole) seconds = std::clamp(parsed, 1, 10);
  }
  return std::chrono::seconds(seconds);
}

// The dumped text of this body also goes into the choice of idempotency key, so key order and
// optional fields matter: a field that is added or reordered makes a different text. The invoice
// being replaced is read from the service's state, not from the arguments.
nlohmann::ordered_json MyAPI::orderBody(const QString& pricingId, const QString& currency,
                                        const QString& paymentMethod, const QString& groupId,
                                        const QString& cityId, const OrderOptions& o) {
  using namespace order_api;
  const bool shared = o.vpnTier == QLatin1String("shared");
  const bool referral = o.referralAmount > 0;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["pricing_id"] = utf8(pricingId);
  // A trial counts only together with a subscription. With trial set but subscribe unset the order
  // is "paid", and the "trial" flag further down is left out as well.
  body["purchase_intent"] = o.subscribe && o.trial ? "trial" : "paid";
  if (shared) body["vpn_tier"] = "shared";
  // The balance is used only for a positive amount, and the amount and total the caller expects go
  // along with it.
  if (referral) {
    body["use_referral_balance"] = true;
    body["expected_referral_amount"] = o.referralAmount;
    body["expected_checkout_total"] = o.referralTotal;
  }
  if (o.promoCode && !o.promoCode->isEmpty()) body["promo_code"] = utf8(*o.promoCode);
  if (o.promoQuoteId && !o.promoQuoteId->isEmpty()) body["promo_quote_id"] = utf8(*o.promoQuoteId);
  if (!groupId.isEmpty()) body["group_id"] = utf8(groupId);
  if (!cityId.isEmpty()) body["city_id"] = utf8(cityId);
  if (o.storeTrial) body["store_trial"] = true;
  if (o.storeProductId) body["store_product_id"] = utf8(*o.storeProductId);
  if (shared && o.storeTerritory) body["store_territory"] = utf8(*o.storeTerritory);
  if (shared && o.storeQuoteId) body["store_quote_id"] = utf8(*o.storeQuoteId);
  if (o.storeOfferId && !o.storeOfferId->isEmpty()) body["store_offer_id"] = utf8(*o.storeOfferId);
  if (o.subscribe) body["subscribe"] = true;
  // A subscription states its quantity in every case and at least one per location: quantity 1
  // with three locations sends 3. Without a subscription only a shared order above one states it.
  if (o.subscribe)
    body["quantity"] = std::max<int>(o.quantity, static_cast<int>(o.locations.size()));
  else if (shared && o.quantity > 1)
    body["quantity"] = o.quantity;
  // The list starts at two locations. With a single one the place is given by group_id and city_id
  // alone.
  if (o.locations.size() > 1) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& l : o.locations) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["group_id"] = utf8(l.groupId);
      if (l.cityId && !l.cityId->isEmpty()) entry["city_id"] = utf8(*l.cityId);
      list.push_back(std::move(entry));
    }
    body["locations"] = std::move(list);
  }
  if (o.subscribe && o.trial) body["trial"] = true;
  body["currency"] = utf8(currency);
  body["payment_method"] = utf8(paymentMethod);
  // Trimmed and lowered, so " Abc " is sent as "abc"; an id of blanks only is left out.
  if (o.protocolId) {
    const QString protocol = o.protocolId->trimmed().toLower();
    if (!protocol.isEmpty()) body["protocol_id"] = utf8(protocol);
  }
  // Sent as a number. A noted id that does not parse as one is omitted, and the order goes out as
  // an ordinary new one.
  if (const auto replaced = replacingInvoiceId()) {
    bool whole = false;
    const qlonglong id = replaced->toLongLong(&whole);
    if (whole) body["replaces_invoice_id"] = id;
  }
  if (o.ruOpenCheck) {
    const auto flags = models::RuClosedAnswer::requestFlags(o.acceptClosed);
    // The flags' own map sorts its keys; the server reads them in this order.
    for (const char* flag : {"ru_open_check", "accept_closed"})
      if (const auto it = flags.find(flag); it != flags.end()) body[flag] = it->second;
  }
  return body;
}

// Sends an order until its outcome is final, unknown or no longer wanted by the caller. Each exit
// must treat the key correctly: forgetting it while the order may exist would let the next attempt
// create a second one.
async::Task<OrderResult> MyAPI::createOrder(QString pricingId, QString currency,
                                            QString paymentMethod, QString groupId, QString cityId,
                                            std::optional<int> expectedAccountRevision,
                                            OrderOptions o) {
  using namespace order_api;
  const ScopePtr scope =
      o.accountScope ? o.accountScope : captureAccountRequestScope(expectedAccountRevision);
  const Guard callerCheck = o.isCurrent;
  // The revision is compared with the scope's because a scope passed in by the caller may have
  // been captured under another one.
  const Guard ownerCurrent = [scope, expectedAccountRevision, callerCheck] {
    return (!expectedAccountRevision ||
            *expectedAccountRevision == scope->expectedAccountRevision) &&
           (!callerCheck || callerCheck());
  };
  const Guard current = [scope, ownerCurrent] { return scope->isCurrent() && ownerCurrent(); };
  // Remembered so that success clears only this replaced invoice. If another one has been noted
  // during the wait, it stays.
  const std::optional<QString> notedReplaced = replacingInvoiceId();
  if (!current()) co_return superseded();

  log(QStringLiteral("📝 [API] Creating order..."));
  log(QStringLiteral("📝 [API] Pricing ID: ") + pricingId);
  log(QStringLiteral("📝 [API] Currency: ") + currency);
  log(QStringLiteral("📝 [API] Payment method: ") + paymentMethod);

  // Built once, outside the loop, so that each resend has the same text and the same key.
  const nlohmann::ordered_json body =
      orderBody(pricingId, currency, paymentMethod, groupId, cityId, o);
  const std::string bodyText = body.dump();
  CheckoutKeys& keys = CheckoutKeys::instance();
  const QString owner = scope->owner;
  const int revision = scope->expectedAccountRevision;
  const QString key = keys.keyFor(owner, revision, bodyText);
  const auto forget = [&keys, owner, revision, bodyText] {
    keys.forget(owner, revision, bodyText);
  };
  const QString url = ApiEndpoint::current() + QStringLiteral("/orders/create");

  // Two separate allowances: one resend after a lost connection and three while the server is
  // processing. With the first attempt that makes five sends at most.
  int transportResends = 0;
  int processingResends = 0;
  for (;;) {
    std::optional<http::Response> reply;
    // Errors are stored and dealt with after the try block, since the pauses below use co_await,
    // which is not allowed inside a handler. They are declared anew in each pass, so nothing is
    // left over from the one before.
    std::optional<HttpError> clientError;
    std::exception_ptr otherError;
    try {
      AccountRequestArgs args;
      args.method = QStringLiteral("POST");
      args.orderedData = body;
      args.headers.set(QStringLiteral("Idempotency-Key"), key);
      args.isCurrent = current;
      args.receiveTimeout = orderReceiveLimit;
      auto sending = callerAccountRequest(url, scope, std::move(args));
      reply = co_await std::move(sending);
    } catch (const HttpError& e) {
      clientError = e;
    } catch (...) {
      otherError = std::current_exception();
    }

    // A reply is used before the account is checked again: an order that was created is reported
    // even if the account has changed meanwhile.
    if (reply) {
      log(QStringLiteral("📝 [API] Order response status: ") + QString::number(reply->statusCode));
      const http::Json& answer = reply->data;
      if (reply->statusCode >= 200 && reply->statusCode < 300 && isSuccessEnvelope(answer)) {
        std::optional<models::OrderResponse> order;
        if (answer.contains("data") && answer["data"].is_object()) {
          try {
            order = models::OrderResponse::fromJson(modelJson(answer["data"]));
          } catch (const std::exception&) {
          }
        }
        // The server took the order but its answer says nothing usable: the key stays, so that
        // asking again cannot pay a second time.
        if (!order) co_return checkoutOutcomeUnknown(paymentMethod, "server_error");
        // Done only once the order has been read, as an unreadable answer must leave the key in
        // place.
        keys.settle(owner, revision, bodyText);
        if (current() && replacingInvoiceId() == notedReplaced && notedReplaced)
          setReplacingInvoiceId(std::nullopt);
        // Runs detached, so the caller gets the order without waiting for it to be remembered.
        async::detach(PurchasedServiceIntent::instance().remember(
            QString::fromStdString(order->serviceId), accessTokenOwner(accessToken)));
        log(QStringLiteral("✅ [API] Order created successfully:"));
        log(QStringLiteral("  - Service ID: ") + QString::fromStdString(order->serviceId) +
            QStringLiteral(" (type: String)"));
        log(QStringLiteral("  - Invoice ID: ") + QString::fromStdString(order->invoiceId) +
            QStringLiteral(" (type: String)"));
        co_return OrderResult::success(std::move(*order));
      }
      log(QStringLiteral("❌ [API] Failed to create order: ") +
          bodyMessage(answer).value_or(QString()));
      // The server answered and did not report success, so the attempt is over and the next one
      // should not reuse this key.
      forget();
      const QString message = textMember(answer, "message");
      co_return orderFailure(message.isEmpty() ? tr(QStringLiteral("unexpected_error")) : message,
                             answer);
    }

    // Comes before any forget(), so a change of account leaves the key as it is.
    if (!current()) co_return superseded();
    if (otherError) {
      const UnansweredFailure f = unansweredFailure(
          otherError, {.fallback = QStringLiteral("unknown error"), .exceptionText = true});
      if (!f.refreshFailed)
        log(QStringLiteral("💥 [API] Exception during order creation: ") + f.message);
      forget();
      co_return OrderResult::failure(f.message, f.cause);
    }

    // At this point there was neither a reply nor another error, so clientError is set.
    const HttpError& e = *clientError;
    log(QStringLiteral("💥 [API] Exception during order creation: ") + e.message());
    const http::Response* response = e.response() ? &*e.response() : nullptr;
    const std::optional<int> status =
        response ? std::optional<int>(response->statusCode) : std::nullopt;
    const http::Json errorBody = response ? response->data : http::Json();
    log(QStringLiteral("💥 [API] Status code: ") +
        (status ? QString::number(*status) : QStringLiteral("null")));
    log(QStringLiteral("💥 [API] Response data: ") + http::bodyPrefix(errorBody));

    // No status means no answer, and the order may have been created. Both the resend and the
    // unknown outcome therefore keep the key.
    if (!status) {
      if (transportResendable(e) && transportResends == 0) {
        co_await pauseFor(std::chrono::seconds(1));
        // The pause gives the account time to change, so it is checked again before anything is
        // sent.
        if (!current()) co_return superseded();
        ++transportResends;
        continue;
      }
      co_return checkoutOutcomeUnknown(paymentMethod, "timeout");
    }
    const std::optional<QString> code = orderFailureCode(errorBody);
    // An earlier send is still being worked on. With the default wait of 3 seconds the three
    // resends add 9 seconds of pauses, and at most 30 with the longest one; after that the outcome
    // is reported as unknown.
    if (*status == 409 && code == QLatin1String("checkout_processing")) {
      if (processingResends >= 3) co_return checkoutOutcomeUnknown(paymentMethod, "processing");
      co_await pauseFor(checkoutRetryAfter(response));
      if (!current()) co_return superseded();
      ++processingResends;
      continue;
    }
    const models::Json modelBody = modelJson(errorBody);
    // Must stay above forget(): a bare server error does not say whether the order exists, so the
    // key is still needed.
    if (models::CheckoutOutcomeUnknown::isBareServerError(*status, modelBody))
      co_return checkoutOutcomeUnknown(paymentMethod, "server_error");
    // From here on the answer is taken as a definite refusal. The tests below run from special
    // cases to the general text, and the first match returns.
    forget();
    if (models::RuClosedAnswer::fromResponse(*status, modelBody))
      co_return OrderResult::failure(
          tr(QStringLiteral("ru_closed_title")), e, QStringLiteral("location_not_open_from_russia"),
          nlohmann::json(details::tagged(details::kRuClosed, modelBody)));
    if (auto limit = trialQuantityLimitFailure(errorBody))
      co_return OrderResult::failure(*limit, e);
    // Tested before the other shared refusals because their table holds capacity codes too. This
    // branch returns an expected result with the capacity details, which the plain shared failure
    // would lose.
    if (auto capacity = models::SharedCapacityAnswer::fromResponse(modelBody)) {
      const auto shared = sharedVpnFailure(errorBody);
      co_return OrderResult::expected(
          shared ? shared->message : tr(QStringLiteral("shared_error_capacity")),
          QString::fromStdString(capacity->code),
          nlohmann::json(details::tagged(details::kSharedCapacity, modelBody)));
    }
    if (auto shared = sharedVpnFailure(errorBody))
      co_return OrderResult::failure(shared->message, e, shared->code);
    if (models::GatewayUnavailable::fromResponse(modelBody, utf8(paymentMethod), o.subscribe))
      co_return OrderResult::expected(
          checkoutUnavailableMessage(paymentMethod), QStringLiteral("gateway_unavailable"),
          nlohmann::json(details::gatewayUnavailable(modelBody, utf8(paymentMethod), o.subscribe)));
    // With a promo code in the order, the text comes from promoFailure instead of the general
    // message.
    if (o.promoCode && !o.promoCode->isEmpty())
      co_return orderFailure(promoFailure(errorBody), errorBody, e);
    const QString message = textMember(errorBody, "message").trimmed();
    // The server's own message is preferred; if it is blank after trimming, the text for the
    // status is used.
    co_return orderFailure(message.isEmpty() ? getErrorMessage(*status) : message, errorBody, e);
  }
}

// Asks for a payment address for an existing invoice. Only status 200 with a "success" envelope
// and a non-empty payment_url is a success; any other reply becomes a failure with the reply's
// text.
async::Task<DataOrFailure<QString>> MyAPI::payPendingOrder(QString invoiceId, QString paymentMethod,
                                                           ScopePtr accountScope,
                                                           int expectedAccountRevision,
                                                           Guard isCurrent) {
  using namespace order_api;
  using Result = DataOrFailure<QString>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  // The scope must be current and also belong to the revision the caller expects, which matters
  // when the scope was passed in.
  const Guard current = [scope, expectedAccountRevision, isCurrent] {
    return scope->isCurrent() && scope->expectedAccountRevision == expectedAccountRevision &&
           (!isCurrent || isCurrent());
  };
  const auto outdated = [](const FailureCause& cause = {}) {
    return Result::failure(tr(QStringLiteral("promo_account_changed")), cause,
                           QStringLiteral("account_superseded"));
  };
  if (!current()) co_return outdated();
  // An invoice is a number: anything else must not move the request to another path.
  static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
  if (!digits.match(invoiceId).hasMatch())
    co_return Result::failure(tr(QStringLiteral("pay_order_gone")));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["payment_method"] = utf8(paymentMethod);
  std::optional<HttpError> clientError;
  std::exception_ptr otherError;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.orderedData = body;
    args.isCurrent = current;
    auto sending = callerAccountRequest(ApiEndpoint::current() + QStringLiteral("/orders/") +
                                            pathSegment(invoiceId) + QStringLiteral("/pay"),
                                        scope, std::move(args));
    const http::Response reply = co_await std::move(sending);
    const http::Json& answer = reply.data;
    QString url;
    if (answer.is_object() && answer.contains("data"))
      url = textMember(answer["data"], "payment_url");
    if (reply.statusCode == 200 && isSuccessEnvelope(answer) && !url.isEmpty())
      co_return Result::success(url);
    co_return Result::failure(replyFailureText(answer));
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
    otherError = std::current_exception();
  }
  // Checked after an exception only, so a payment address that has arrived is still returned. The
  // HTTP error, if there was one, is kept as the cause.
  if (!current()) co_return outdated(causeOf(clientError));
  if (otherError) {
    const UnansweredFailure f =
        unansweredFailure(otherError, {.fallback = tr(QStringLiteral("unexpected_error"))});
    co_return Result::failure(f.message, f.cause);
  }
  const HttpError& e = *clientError;
  // A 404 gets the same text as an id that is no number: for the user the order is gone in both
  // cases.
  if (e.response() && e.response()->statusCode == 404)
    co_return Result::failure(tr(QStringLiteral("pay_order_gone")), e);
  if (e.response()) {
    // Shared refusals keep their code beside the text, so the caller can tell apart those that
    // share one message.
    if (auto shared = sharedVpnFailure(e.response()->data))
      co_return Result::failure(shared->message, e, shared->code);
  }
  co_return Result::failure(tr(QStringLiteral("unexpected_error")), e);
}

// A best-effort call with no result. An id that is not numeric ends it silently before a scope is
// captured, and an exception from the request is swallowed, so the caller cannot learn whether the
// order was dismissed.
async::Task<void> MyAPI::dismissPendingOrder(QString invoiceId, ScopePtr accountScope,
                                             Guard isCurrent) {
  using namespace order_api;
  static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
  if (!digits.match(invoiceId).hasMatch()) co_return;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.isCurrent = isCurrent;
    auto sending = callerAccountRequest(ApiEndpoint::current() + QStringLiteral("/orders/") +
                                            invoiceId + QStringLiteral("/dismiss"),
                                        scope, std::move(args));
    co_await std::move(sending);
  } catch (...) {
  }
}

}  // namespace tolvan::services
