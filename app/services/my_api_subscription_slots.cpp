// Subscription slots of the account and orders into a free slot, the last
// catalogue read for the page that shows it at once, and the unpaid invoice
// that a new order replaces.

#include "app/models/json_read.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::Json;

namespace {

struct CachedCatalogue {
  QString owner;
  int revision = -1;
  std::vector<models::VpnCountry> countries;
};
std::optional<CachedCatalogue>& cachedCatalogue() {
  static std::optional<CachedCatalogue> cache;
  return cache;
}

struct ReplacedInvoice {
  QString invoiceId;
  int revision = 0;
};
std::optional<ReplacedInvoice>& replacedInvoice() {
  static std::optional<ReplacedInvoice> invoice;
  return invoice;
}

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
  cachedCatalogue() = CachedCatalogue{scope->owner, scope->expectedAccountRevision, list};
}

std::optional<std::vector<models::VpnCountry>> MyAPI::peekCachedFullPackageList(
    ScopePtr accountScope) {
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const auto& cache = cachedCatalogue();
  if (!cache || cache->owner != scope->owner || cache->revision != scope->expectedAccountRevision ||
      !scope->isCurrentNativeSession())
    return std::nullopt;
  return cache->countries;
}

std::optional<QString> MyAPI::replacingInvoiceId() {
  const auto& invoice = replacedInvoice();
  if (!invoice || invoice->revision != accountRevision().value()) return std::nullopt;
  return invoice->invoiceId;
}

void MyAPI::setReplacingInvoiceId(std::optional<QString> invoiceId) {
  if (!invoiceId || invoiceId->isEmpty()) {
    replacedInvoice().reset();
    return;
  }
  replacedInvoice() = ReplacedInvoice{*invoiceId, accountRevision().value()};
}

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
    if (passesEnvelope(reply, Json::value_t::object)) {
      const auto slots = models::SubscriptionSlots::fromJson(models::Json(reply.data["data"]));
      co_return slots.forTier(tier.toStdString(), true);
    }
  } catch (...) {
  }
  co_return models::SubscriptionSlots::empty();
}

async::Task<SlotOrderResult> MyAPI::createSubscriptionSlotOrder(ScopePtr scope, QString cityId,
                                                                QString groupId, Guard isCurrent,
                                                                QString pricingId,
                                                                std::optional<QString> protocolId,
                                                                QString vpnTier) {
  const ScopePtr s = scope ? scope : captureAccountRequestScope();
  const Guard guard = scopeGuard(s, isCurrent);
  nlohmann::ordered_json body;
  body["pricing_id"] = pricingId.toStdString();
  if (!groupId.isEmpty()) body["group_id"] = groupId.toStdString();
  if (!cityId.isEmpty()) body["city_id"] = cityId.toStdString();
  body["use_subscription_slot"] = true;
  if (vpnTier == QLatin1String("shared")) body["vpn_tier"] = "shared";
  if (protocolId) {
    const QString p = protocolId->trimmed().toLower();
    if (!p.isEmpty()) body["protocol_id"] = p.toStdString();
  }
  if (const auto replaced = replacingInvoiceId()) {
    bool whole = false;
    const qlonglong id = replaced->toLongLong(&whole);
    if (whole) body["replaces_invoice_id"] = id;
  }
  SlotOrderResult out;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.data = Json::parse(body.dump());
    args.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    args.isCurrent = guard;
    args.acceptHttpStatus = true;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/orders/create"), s, args);
    if (!guard()) {
      out.message = tr(QStringLiteral("unexpected_error"));
      co_return out;
    }
    const Json& data = reply.data;
    if (reply.statusCode == 200 && passesEnvelope(reply, Json::value_t::object)) {
      out.invoiceId = textOf(data["data"], "invoice_id");
      out.serviceId = textOf(data["data"], "service_id");
      if (out.created()) {
        setReplacingInvoiceId(std::nullopt);
        co_return out;
      }
    }
    if (textOf(data, "error_code") == QLatin1String("no_subscription_slots_available")) {
      out.noSlots = true;
      co_return out;
    }
    if (vpnTier == QLatin1String("shared"))
      out.capacity = models::SharedCapacityAnswer::fromResponse(models::Json(data));
    const QString message = textOf(data, "message").trimmed();
    out.message = message.isEmpty() ? tr(QStringLiteral("unexpected_error")) : message;
  } catch (...) {
    out.message = tr(QStringLiteral("unexpected_error"));
  }
  co_return out;
}

}  // namespace tolvan::services
