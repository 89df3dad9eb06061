// An unpaid order of the account; only the fields the data model reads.

#pragma once

#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct PendingOrder {
  std::string invoiceId;
  std::string serviceId;

  static std::optional<PendingOrder> fromJson(const Json& object);
};

}  // namespace tolvan::models
