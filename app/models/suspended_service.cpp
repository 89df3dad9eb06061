#include "app/models/suspended_service.h"

#include "app/utils/service_dates.h"

namespace tolvan::models {

SuspendedService SuspendedService::fromJson(const Json& object) {
  SuspendedService s;
  s.id = json::text(object, "id");
  s.label = json::text(object, "label");
  s.locationName = json::text(object, "location_name");
  s.country = json::text(object, "country");
  if (const Json* restore = json::present(object, "restore_until")) {
    s.restoreUntil = app::parseServiceDate(nlohmann::json::parse(restore->dump()));
  }
  s.price = json::text(object, "price");
  s.currency = json::text(object, "currency");
  s.renewalAction = json::text(object, "renewal_action");
  s.flag = json::text(object, "flag");
  s.location = json::text(object, "location");
  if (s.restoring()) {
    s.canDelete = false;
  } else if (json::field(object, "can_delete") != nullptr) {
    s.canDelete = json::isTrue(object, "can_delete");
  }
  return s;
}

}  // namespace tolvan::models
