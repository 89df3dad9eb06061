#include "app/models/pending_order.h"

namespace tolvan::models {

std::optional<PendingOrder> PendingOrder::fromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  return PendingOrder{json::text(object, "invoice_id"), json::text(object, "service_id")};
}

}  // namespace tolvan::models
