// A service suspended for non-payment that can still be restored.

#pragma once

#include <QDateTime>
#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct SuspendedService {
  std::string id;
  std::string label;
  std::string locationName;
  std::string country;
  std::optional<QDateTime> restoreUntil;
  std::string price;
  std::string currency;
  std::string renewalAction;
  std::string flag;
  std::string location;
  bool canDelete = true;  // never while restoring

  static SuspendedService fromJson(const Json& object);
  bool restoring() const { return renewalAction == "restoring"; }
};

}  // namespace tolvan::models
