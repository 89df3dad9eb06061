/*
 * Reads the speed limits set for a share: one limit for the guest and a list of devices, built
 * from SpeedLimit and SpeedLimitValue. Missing or mistyped parts keep the member defaults, so a
 * partly malformed answer still gives an object.
 */
#include "app/models/share_speed_limit.h"

namespace tolvan::models {

std::optional<ShareSpeedLimitDevice> ShareSpeedLimitDevice::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ShareSpeedLimitDevice device;
  device.deviceId = json::text(value, "device_id");
  device.serviceName = json::text(value, "service_name");
  device.label = json::text(value, "label");
  if (const Json* limit = json::field(value, "speed_limit"); limit && limit->is_object())
    device.speedLimit = SpeedLimit::fromJson(*limit);
  if (const Json* effective = json::field(value, "effective"))
    device.effective = SpeedLimitValue::tryParse(*effective);
  if (const Json* status = json::field(value, "status"); status && status->is_object()) {
    if (const Json* state = json::field(*status, "state")) device.state = *state;
  }
  return device;
}

ShareSpeedLimit ShareSpeedLimit::fromJson(const Json& value) {
  ShareSpeedLimit out;
  if (!value.is_object()) return out;
  const Json* available = json::field(value, "available");
  // The type is checked first because get<bool> throws on another type; the text "true" therefore
  // counts as false.
  out.available = available && available->is_boolean() && available->get<bool>();
  if (const Json* guest = json::field(value, "guest"); guest && guest->is_object()) {
    // Without a limit object the guest stays unlimited, whereas a device falls back to inherit.
    if (const Json* limit = json::field(*guest, "speed_limit"); limit && limit->is_object())
      out.guest = SpeedLimit::fromJson(*limit);
  }
  out.devices = json::listOf(value, "devices", ShareSpeedLimitDevice::fromJson);
  return out;
}

}  // namespace tolvan::models
