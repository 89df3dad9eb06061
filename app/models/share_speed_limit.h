// The speed limits the owner of a share set for one of its services: for the
// guest as a whole and for each device the guest uses.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/share_load.h"

namespace tolvan::models {

struct ShareSpeedLimitDevice {
  std::string deviceId;
  std::string serviceName;
  std::string label;
  SpeedLimit speedLimit;  // inherit when absent
  // The limit in force; none when no direction has a positive rate.
  std::optional<SpeedLimitValue> effective;
  // The rollout state of the limit on the device ("status" → "state"), as
  // sent; the screens read it. Null without one.
  Json state;

  // Texts of the values, empty when absent.
  static std::optional<ShareSpeedLimitDevice> fromJson(const Json& value);
  bool operator==(const ShareSpeedLimitDevice&) const = default;
};

struct ShareSpeedLimit {
  // Limits can be set for this share and service only when the answer says true.
  bool available = false;
  SpeedLimit guest = SpeedLimit::unlimitedLimit();
  std::vector<ShareSpeedLimitDevice> devices;  // the answer's order, objects only

  // Anything but an object reads as an empty one.
  static ShareSpeedLimit fromJson(const Json& value);
  bool operator==(const ShareSpeedLimit&) const = default;
};

}  // namespace tolvan::models
