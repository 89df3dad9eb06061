/*
 * Keeps a checkout the account has started as an owner-stamped JSON record in the preferences, and
 * later works out whether it is still unfinished. The resolver drives the path: it loads the
 * record, asks for the unpaid orders and weighs both against the account's active services. The
 * outcome is the recorded checkout, else the first unpaid order, else nothing, and a record found
 * finished is cleared on the way. The account can change during a wait, so the resolver checks the
 * scope again after each one.
 */
#include "app/features/notifications/checkout_breadcrumb.h"

#include <QRegularExpression>
#include <algorithm>
#include <chrono>

#include "app/services/my_api.h"
#include "common/json/json_decode.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using namespace std::chrono_literals;
using services::MyAPI;

namespace {

// An absent key and a value of another type both give none, so a damaged optional field costs only
// itself and not the whole record.
std::optional<QString> breadcrumbText(const nlohmann::json& map, const char* name) {
  const auto it = map.find(name);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

QDateTime orderTime(const models::DateTime& t) {
  return QDateTime::fromMSecsSinceEpoch(
             std::chrono::duration_cast<std::chrono::milliseconds>(t.sinceEpoch()).count())
      .toLocalTime();
}

std::optional<QString> orderPrice(const models::PendingOrder& order) {
  if (order.amount.empty()) return std::nullopt;
  // Trimming drops the joining space when the order has no currency: "12.50" and "" give "12.50".
  return QString::fromStdString(order.amount + " " + order.currency).trimmed();
}

}  // namespace

std::optional<CheckoutBreadcrumb> CheckoutBreadcrumb::fromJson(const nlohmann::json& map) {
  if (!map.is_object()) return std::nullopt;
  // The start time is the one required field; without a readable one the whole record is refused.
  const auto started = breadcrumbText(map, "started_at");
  if (!started) return std::nullopt;
  const QDateTime at = QDateTime::fromString(*started, Qt::ISODateWithMs);
  if (!at.isValid()) return std::nullopt;
  CheckoutBreadcrumb b;
  b.startedAt = at.toLocalTime();
  b.kind = breadcrumbText(map, "kind").value_or(QStringLiteral("store"));
  b.serviceId = breadcrumbText(map, "service_id");
  b.price = breadcrumbText(map, "price");
  b.currency = breadcrumbText(map, "currency");
  // Only a JSON true counts; 1 or "true" reads as false. The contains test must come first, since
  // indexing a const object needs the key to exist.
  b.freeTrial = map.contains("free_trial") && map["free_trial"] == true;
  return b;
}

nlohmann::ordered_json CheckoutBreadcrumb::toJson() const {
  nlohmann::ordered_json out;
  // Stored in UTC with milliseconds, so a later change of the device's time zone does not move the
  // instant; fromJson turns it back into local time. 14:00 at UTC+2 is written as 12:00 with a Z.
  out["started_at"] = startedAt.toUTC().toString(Qt::ISODateWithMs).toStdString();
  out["kind"] = kind.toStdString();
  if (serviceId) out["service_id"] = serviceId->toStdString();
  if (price) out["price"] = price->toStdString();
  if (currency) out["currency"] = currency->toStdString();
  out["free_trial"] = freeTrial;
  return out;
}

async::Task<> CheckoutBreadcrumbStore::save(const CheckoutBreadcrumb& breadcrumbRef,
                                            const ReminderAccountScope& scopeRef) {
  // Copied into the coroutine's frame, so nothing after a suspension reads the caller's objects
  // through the references.
  const CheckoutBreadcrumb breadcrumb = breadcrumbRef;
  const ReminderAccountScope scope = scopeRef;
  // A coroutine lambda reads its captures from the closure, not from its own frame. Held in a
  // named local, the closure outlives the await below.
  const std::function<async::Task<bool>(SharedPreferences&)> write =
      [scope, breadcrumb](SharedPreferences& prefs) -> async::Task<bool> {
    // Asked inside the action, so the answer is the one that holds when the write is about to
    // happen.
    if (!scope.mayStore()) co_return false;
    nlohmann::ordered_json value;
    value["owner"] = scope.owner.toStdString();
    value["checkout"] = breadcrumb.toJson();
    co_return co_await prefs.setString(scope.key(kKeyBase), QString::fromStdString(value.dump()));
  };
  co_await ReminderOwnedPreferences::run<bool>(scope, write);
}

async::Task<std::optional<CheckoutBreadcrumb>> CheckoutBreadcrumbStore::load(
    const ReminderAccountScope& scopeRef) {
  const ReminderAccountScope scope = scopeRef;
  using Result = std::optional<CheckoutBreadcrumb>;
  const std::function<async::Task<Result>(SharedPreferences&)> read =
      [scope](SharedPreferences& prefs) -> async::Task<Result> {
    const auto stored = prefs.getString(scope.key(kKeyBase));
    if (!stored || stored->isEmpty()) co_return std::nullopt;
    try {
      const auto doc = ::orvix::json::DecodeOrThrow<nlohmann::json>(stored->toStdString());
      // A missing owner is none, which equals no string, so a record without an owner is refused
      // like another account's.
      if (!doc.is_object() || breadcrumbText(doc, "owner") != scope.owner ||
          !doc.contains("checkout") || !doc["checkout"].is_object())
        co_return std::nullopt;
      co_return CheckoutBreadcrumb::fromJson(doc["checkout"]);
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  };
  // Two optionals are nested here: the outer one belongs to the run, the inner one to the record.
  // Both kinds of none end as no breadcrumb.
  const std::optional<Result> loaded = co_await ReminderOwnedPreferences::run<Result>(scope, read);
  co_return loaded ? *loaded : std::nullopt;
}

async::Task<> CheckoutBreadcrumbStore::clear(const ReminderAccountScope& scopeRef) {
  const ReminderAccountScope scope = scopeRef;
  const std::function<async::Task<bool>(SharedPreferences&)> remove =
      [scope](SharedPreferences& prefs) -> async::Task<bool> {
    if (!scope.mayStore()) co_return false;
    co_return co_await prefs.remove(scope.key(kKeyBase));
  };
  co_await ReminderOwnedPreferences::run<bool>(scope, remove);
}

std::optional<QString> ResolvedCheckout::displayPrice() const {
  if (!price) return std::nullopt;
  const QString tidy = tidyPrice(price->trimmed());
  if (tidy.isEmpty()) return std::nullopt;
  return tidy;
}

PendingCheckout ResolvedCheckout::forPlanner() const {
  // A free trial hands the planner an empty price even when one is recorded.
  return {startedAt, freeTrial ? QString() : price.value_or(QString()), freeTrial};
}

std::optional<QString> PendingCheckoutResolver::price(const CheckoutBreadcrumb& breadcrumb,
                                                      const models::PendingOrder* matching) {
  const QString p = breadcrumb.price.value_or(QString()).trimmed();
  if (!p.isEmpty()) {
    // The currency is appended only to a bare number. "12.50" with "EUR" gives "12.50 EUR"; "12.50
    // EUR" already contains it, and "€12.50" fails the pattern, so both stay as they are.
    const QString c = breadcrumb.currency.value_or(QString()).trimmed();
    if (c.isEmpty() || p.contains(c)) return p;
    static const QRegularExpression plain(QStringLiteral("^[\\d.,\\s]+$"));
    if (plain.match(p).hasMatch()) return p + " " + c;
    return p;
  }
  if (matching) return orderPrice(*matching);
  return std::nullopt;
}

async::Task<std::optional<ResolvedCheckout>> PendingCheckoutResolver::resolve(
    std::vector<QString> serviceIds, std::optional<ReminderAccountScope> given) {
  const ReminderAccountScope scope = given.value_or(ReminderAccount::capture());
  if (!scope.mayStore() || !MyAPI::accessToken) co_return std::nullopt;
  const std::optional<CheckoutBreadcrumb> breadcrumb =
      co_await CheckoutBreadcrumbStore::load(scope);
  if (!scope.isCurrent()) co_return std::nullopt;

  // Unknown (none) when the orders cannot be read in time: a checkout then
  // still counts as pending.
  std::optional<std::vector<models::PendingOrder>> orders;
  try {
    auto fetch = fetchOrders ? fetchOrders(scope.accountRevision)
                             : MyAPI::getPendingOrders(scope.accountRevision);
    const auto result = co_await async::timeout(std::move(fetch), 6000ms);
    // A success without data becomes an empty list, which means no unpaid orders and can end a
    // checkout. A failed result leaves none, which cannot.
    if (result.isSuccess()) orders = result.data.value_or(std::vector<models::PendingOrder>{});
  } catch (const std::exception&) {
  }
  if (!scope.isCurrent()) co_return std::nullopt;

  // The pointer leads into the local orders list and is valid only within this call. With a
  // service id only that service's order matches; without one the first order stands in.
  const auto matching =
      [&](const std::optional<QString>& serviceId) -> const models::PendingOrder* {
    if (!orders || orders->empty()) return nullptr;
    if (!serviceId) return &orders->front();
    for (const auto& o : *orders)
      if (QString::fromStdString(o.serviceId) == *serviceId) return &o;
    return nullptr;
  };

  if (breadcrumb) {
    const auto& id = breadcrumb->serviceId;
    // An active service means the checkout went through, which outweighs a pending order and also
    // holds when the orders are unknown.
    const bool paid =
        id && std::find(serviceIds.begin(), serviceIds.end(), *id) != serviceIds.end();
    // Pending without proof when the orders or the service id are unknown. Otherwise an order must
    // name the service: for id "a", orders for "b" and "a" keep it pending, an order for "b" alone
    // does not.
    bool pending = !orders || !id;
    if (!pending)
      for (const auto& o : *orders) pending = pending || QString::fromStdString(o.serviceId) == *id;
    if (!paid && pending) {
      const models::PendingOrder* match = matching(id);
      ResolvedCheckout r;
      r.startedAt = breadcrumb->startedAt;
      r.freeTrial = breadcrumb->freeTrial;
      r.price = price(*breadcrumb, match);
      r.location = match ? QString::fromStdString(match->location) : QString();
      co_return r;
    }
    // The checkout is finished, so its record goes. Control then falls through, as an unpaid order
    // may still deserve a reminder.
    co_await CheckoutBreadcrumbStore::clear(scope);
    if (!scope.isCurrent()) co_return std::nullopt;
  }
  if (orders && !orders->empty()) {
    const models::PendingOrder& first = orders->front();
    ResolvedCheckout r;
    // An order without a billing date counts as started now.
    r.startedAt = first.dateBilled ? orderTime(*first.dateBilled) : QDateTime::currentDateTime();
    r.price = orderPrice(first);
    r.freeTrial = false;
    r.location = QString::fromStdString(first.location);
    co_return r;
  }
  co_return std::nullopt;
}

}  // namespace tolvan::app
