// The state of a split exit that is down, as the services list reports it.

#pragma once

#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct SplitExitStatus {
  bool down = true;  // only down exits are reported
  std::string entry;
  std::string via;
  bool othersExit = false;

  static std::optional<SplitExitStatus> fromJson(const Json& value);
  Json toJson() const;

  bool operator==(const SplitExitStatus&) const = default;
};

}  // namespace tolvan::models
