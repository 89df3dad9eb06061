// Subscription slots of the account and orders into a free slot, the last
// catalogue read for the page that shows it at once, and the unpaid invoice
// that a new order replaces.

#include <QDebug>

#include "app/models/gateway_unavailable.h"
#include "app/models/json_read.h"
#include "app/services/api_endpoint.h"
#include "app/services/checkout_keys.h"
#include "app/services/my_api.h"
#include "app/services/purchased_service_intent.h"

namespace tolvan::services {

using http::Json;

namespace {

// One remembered catalogue with the owner, account revision and time it was stored under. It may
// be shown only while all three still fit.
struct CachedCatalogue {
  QString owner;
  int revision = -1;
  qint64 storedAtMs = 0;
  std::vector<models::VpnCountry> countries;
};
// The record lives in a function static, created on first use and shared by the whole process.
// Callers get a reference and assign or reset through it.
std::optional<CachedCatalogue>& cachedCatalogue() {
  static std::optional<CachedCatalogue> cache;
  return cache;
}

// The revision ties the invoice to one account state; replacingInvoiceId() ignores it under
// another.
struct ReplacedInvoice {
  QString invoiceId;
  int revision = 0;
};
std::optional<ReplacedInvoice>& replacedInvoice() {
  static std::optional<ReplacedInvoice> invoice;
  return invoice;
}

// Reads an id that may come as a string or as a whole number: "42" and 42 both give "42". A
// missing key, null, a fraction such as 4.2 or a value that is no object gives empty text.
QString textOf(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  if (it->is_number_integer()) return QString::number(it->get<std::int64_t>());
  return {};
}

}  // namespace

void MyAPI::rememberFullPackageList(const ScopePtr& scope,
                                    const std::vector<models::VpnCountry>& list) {
  // The whole record is replaced, so a catalogue of another owner or revision does not remain
  // beside the new one.
  cachedCatalogue() = CachedCatalogue{scope->owner, scope->expectedAccountRevision,
                                      nowUtc().toMSecsSinceEpoch(), list};
}

void MyAPI::forgetCachedFullPackageList() { cachedCatalogue().reset(); }

std::optional<std::vector<models::VpnCountry>> MyAPI::peekCachedFullPackageList(
    ScopePtr accountScope) {
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const auto& cache = cachedCatalogue();
  // An empty list counts as no cache. The revision is compared too, because the same owner can
  // return under a later session.
  if (!cache || cache->countries.empty() || cache->owner != scope->owner ||
      cache->revision != scope->expectedAccountRevision || !scope->isCurrentNativeSession())
    return std::nullopt;
  const qint64 age = nowUtc().toMSecsSinceEpoch() - cache->storedAtMs;
  // An age of exactly kCatalogueFreshMs still counts as fresh. A stale record is left in place
  // until it is replaced or forgotten.
  if (age > kCatalogueFreshMs) return std::nullopt;
  return cache->countries;
}

std::optional<QString> MyAPI::replacingInvoiceId() {
  const auto& invoice = replacedInvoice();
  // A change of account revision hides the invoice without clearing it.
  if (!invoice || invoice->revision != accountRevision().value()) return std::nullopt;
  return invoice->invoiceId;
}

void MyAPI::setReplacingInvoiceId(std::optional<QString> invoiceId) {
  // Empty text means the same as no value, so readers get either a non-empty id or nothing.
  if (!invoiceId || invoiceId->isEmpty()) {
    replacedInvoice().reset();
    return;
  }
  replacedInvoice() = ReplacedInvoice{*invoiceId, accountRevision().value()};
}

// Reads the slots for one tier. A failure, an answer of the wrong shape and a changed account all
// give the empty value, so the caller has no exception to handle.
async::Task<models::SubscriptionSlots> MyAPI::getSubscriptionSlots(ScopePtr scope, Guard isCurrent,
                                                                   QString tier) {
  const ScopePtr s = scope ? scope : captureAccountRequestScope();
  const Guard guard = scopeGuard(s, isCurrent);
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    args.queryParameters[QStringLiteral("vpn_tier")] = tier;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/subscriptions/slots"), s, args);
    if (!guard()) co_return models::SubscriptionSlots::empty();
    // The envelope must be checked before "data" is indexed: operator[] on a constant JSON object
    // requires the key to exist.
    if (passesEnvelope(reply, Json::value_t::object)) {
      const auto slots = models::SubscriptionSlots::fromJson(models::Json(reply.data["data"]));
      co_return slots.forTier(tier.toStdString(), true);
    }
  } catch (const std::exception& e) {
    if (guard())
      qDebug().noquote() << QStringLiteral("⚠️ [API] getSubscriptionSlots failed: ") +
                                QString::fromUtf8(e.what());
  } catch (...) {
  }
  co_return models::SubscriptionSlots::empty();
}

// Places an order into a free slot under an idempotency key. The key is settled on success,
// forgotten after a definite refusal, and kept while the outcome is unknown, so that pressing
// again repeats the same order.
async::Task<SlotOrderResult> MyAPI::createSubscriptionSlotOrder(ScopePtr scope, QString cityId,
                                                                QString groupId, Guard isCurrent,
                                                                QString pricingId,
                                                                std::optional<QString> protocolId,
                                                                QString vpnTier) {
  const ScopePtr s = scope ? scope : captureAccountRequestScope();
  const Guard guard = scopeGuard(s, isCurrent);
  // Noted before the wait, so that the success path can tell whether another invoice was set
  // meanwhile.
  const std::optional<QString> notedReplaced = replacingInvoiceId();
  // Fields keep their insertion order, so the same choices give the same text, and the key is
  // looked up by that text.
  nlohmann::ordered_json body;
  body["pricing_id"] = pricingId.toStdString();
  if (!groupId.isEmpty()) body["group_id"] = groupId.toStdString();
  if (!cityId.isEmpty()) body["city_id"] = cityId.toStdString();
  body["use_subscription_slot"] = true;
  if (vpnTier == QLatin1String("shared")) body["vpn_tier"] = "shared";
  // The id is normalised before it enters the body: " ABC " is sent as "abc", and blank text
  // leaves the field out.
  if (protocolId) {
    const QString p = protocolId->trimmed().toLower();
    if (!p.isEmpty()) body["protocol_id"] = p.toStdString();
  }
  if (notedReplaced) {
    // Only an id that is a whole number is sent, and as a number: "17" becomes 17, while "17a"
    // leaves the field out.
    bool whole = false;
    const qlonglong id = notedReplaced->toLongLong(&whole);
    if (whole) body["replaces_invoice_id"] = id;
  }
  SlotOrderResult out;
  const auto outdated = [] {
    SlotOrderResult r;
    r.message = tr(QStringLiteral("promo_account_changed"));
    return r;
  };
  if (!guard()) co_return outdated();
  // A slot is free to take, so a lost answer must not take a second one: the order's key
  // follows the same rules as a paid order's.
  const std::string bodyText = body.dump();
  CheckoutKeys& keys = CheckoutKeys::instance();
  const QString owner = s->owner;
  const int revision = s->expectedAccountRevision;
  // Owner, revision and exact body select the key, so an order with another price or city is
  // looked up separately.
  const QString key = keys.keyFor(owner, revision, bodyText);
  std::optional<http::HttpError> clientError;
  std::exception_ptr otherError;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.orderedData = body;
    args.headers.set(QStringLiteral("Idempotency-Key"), key);
    args.isCurrent = guard;
    auto sending = callerAccountRequest(ApiEndpoint::current() + QStringLiteral("/orders/create"),
                                        s, std::move(args));
    const http::Response reply = co_await std::move(sending);
    // After an account change the key is neither settled nor forgotten, since the result belongs
    // to the earlier session.
    if (!guard()) co_return outdated();
    const Json& answer = reply.data;
    const bool accepted = reply.statusCode >= 200 && reply.statusCode < 300 &&
                          answer.is_object() && answer.value("status", Json()) == "success";
    // Success needs an invoice id as well as the envelope; without one the code below decides by
    // accepted.
    const QString invoiceId = passesEnvelope(reply, Json::value_t::object)
                                  ? textOf(answer["data"], "invoice_id")
                                  : QString();
    if (!invoiceId.isEmpty()) {
      keys.settle(owner, revision, bodyText);
      // Cleared only when it is still the invoice this order named. One that was set during the
      // wait stays.
      if (replacingInvoiceId() == notedReplaced && notedReplaced) setReplacingInvoiceId(std::nullopt);
      out.invoiceId = invoiceId;
      out.serviceId = textOf(answer["data"], "service_id");
      // Detached, so the caller gets its result without waiting for the intent to be stored.
      async::detach(
          PurchasedServiceIntent::instance().remember(out.serviceId, accessTokenOwner(accessToken)));
      co_return out;
    }
    // The server took the order but says nothing usable about it: the key stays, so that asking
    // again cannot take a second slot.
    if (!accepted) keys.forget(owner, revision, bodyText);
    // An accepted answer without an invoice id gets the general error text, because its message
    // would not describe a failure.
    const QString message = accepted ? QString() : textOf(answer, "message");
    out.message = message.isEmpty() ? tr(QStringLiteral("unexpected_error")) : message;
    co_return out;
  } catch (const http::HttpError& e) {
    clientError = e;
  } catch (...) {
    otherError = std::current_exception();
  }
  if (!guard()) co_return outdated();
  // Anything other than an HttpError lands here, and unlike a missing reply it releases the key.
  if (otherError) {
    keys.forget(owner, revision, bodyText);
    out.message = unansweredFailure(otherError, {.fallback = tr(QStringLiteral("unexpected_error")),
                                                 .exceptionText = true})
                      .message;
    co_return out;
  }
  // Set at this point: the successful path has returned, and the other handler was dealt with
  // above.
  const http::HttpError& e = *clientError;
  if (!e.response()) {
    // No answer: the slot may be taken already; the key stays for the next press.
    out.message = formatErrorForUser(std::make_exception_ptr(e));
    co_return out;
  }
  const Json& errorBody = e.response()->data;
  const models::Json modelBody = models::Json::parse(errorBody.dump());
  // A bare server error, or an order the server is still working on, may have taken the slot:
  // the key stays for the next press.
  const bool processing = e.response()->statusCode == 409 &&
                          orderFailureCode(errorBody) == QLatin1String("checkout_processing");
  // What is left after these two tests is a definite refusal, so the next press may start a new
  // order with a new key.
  if (!processing &&
      !models::CheckoutOutcomeUnknown::isBareServerError(e.response()->statusCode, modelBody))
    keys.forget(owner, revision, bodyText);
  // Reported as a flag without a message, and tested before the general texts so that the caller
  // can tell a lack of slots from other errors.
  if (textOf(errorBody, "error_code") == QLatin1String("no_subscription_slots_available")) {
    SlotOrderResult none;
    none.noSlots = true;
    co_return none;
  }
  // Tested before the plain shared failure because it also carries the capacity details, which the
  // branch below would lose.
  if (auto capacity = models::SharedCapacityAnswer::fromResponse(modelBody)) {
    const auto shared = sharedVpnFailure(errorBody);
    out.message = shared ? shared->message : tr(QStringLiteral("shared_error_capacity"));
    out.errorCode = QString::fromStdString(capacity->code);
    out.capacity = std::move(*capacity);
    co_return out;
  }
  if (auto shared = sharedVpnFailure(errorBody)) {
    out.message = shared->message;
    out.errorCode = shared->code;
    co_return out;
  }
  out.message = getErrorMessage(e.response()->statusCode);
  co_return out;
}

}  // namespace tolvan::services
