#include "app/models/reinstall_service_request.h"

namespace tolvan::models {

Json ReinstallServiceRequest::toJson() const {
  Json out = Json::object();
  out["service_id"] = json::trim(serviceId);
  return out;
}

}  // namespace tolvan::models
