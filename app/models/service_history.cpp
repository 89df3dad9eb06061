#include "app/models/service_history.h"

#include <algorithm>

#include "app/utils/service_dates.h"

#undef forever

namespace tolvan::models {

namespace {

std::optional<QDateTime> serviceDate(const Json& object, const char* key) {
  const Json* value = json::present(object, key);
  if (value == nullptr) return std::nullopt;
  return app::parseServiceDate(nlohmann::json::parse(value->dump()));
}

std::string trimmedText(const Json& object, const char* key) {
  return json::trim(json::text(object, key));
}

std::optional<std::string> nonEmpty(std::string text) {
  return text.empty() ? std::nullopt : std::optional(std::move(text));
}

}  // namespace

std::optional<ServiceHistoryEvent> ServiceHistoryEvent::fromJson(const Json& object) {
  auto at = serviceDate(object, "at");
  if (!at) return std::nullopt;
  return ServiceHistoryEvent{*at, json::toLower(trimmedText(object, "kind")),
                             nonEmpty(trimmedText(object, "reason"))};
}

ServiceHistoryItem ServiceHistoryItem::fromJson(const Json& object) {
  ServiceHistoryItem item;
  item.id = trimmedText(object, "id");
  item.label = trimmedText(object, "label");
  item.locationName = trimmedText(object, "location_name");
  item.country = trimmedText(object, "country");
  item.flag = trimmedText(object, "flag");
  item.status = json::toLower(trimmedText(object, "status"));
  item.forever = json::isTrue(object, "forever");
  item.dateAdded = serviceDate(object, "date_added");
  item.paidUntil = serviceDate(object, "paid_until");
  item.dateSuspended = serviceDate(object, "date_suspended");
  item.restoreUntil = serviceDate(object, "restore_until");
  item.dateCanceled = serviceDate(object, "date_canceled");
  item.endReason = nonEmpty(trimmedText(object, "end_reason"));
  if (const Json* canDelete = json::field(object, "can_delete");
      canDelete != nullptr && canDelete->is_boolean()) {
    item.canDelete = canDelete->get<bool>();
  }
  if (const Json* order = json::field(object, "pending_order")) {
    item.pendingOrder = PendingOrder::fromJson(*order);
  }
  item.events = json::listOf(object, "events", [](const Json& e) {
    return e.is_object() ? ServiceHistoryEvent::fromJson(e) : std::nullopt;
  });
  std::stable_sort(item.events.begin(), item.events.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  return item;
}

bool ServiceHistoryItem::isForever() const {
  return forever || app::isForeverDate(paidUntil);
}

bool ServiceHistoryItem::payable() const {
  return status == "pending" && pendingOrder && pendingOrder->serviceId == id &&
         !pendingOrder->invoiceId.empty();
}

}  // namespace tolvan::models
