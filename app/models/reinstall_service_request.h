// The body of the reinstall request.

#pragma once

#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct ReinstallServiceRequest {
  std::string serviceId;

  // {service_id: the id, trimmed}
  Json toJson() const;
};

}  // namespace tolvan::models
