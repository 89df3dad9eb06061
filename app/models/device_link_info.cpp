/*
 * Fills the facts of a link request from JSON and joins its city and country into one line for
 * display.
 */
#include "app/models/device_link_info.h"

namespace tolvan::models {

DeviceLinkInfo DeviceLinkInfo::fromJson(const Json& object) {
  DeviceLinkInfo info;
  info.platform = json::text(object, "platform");
  info.appVersion = json::text(object, "app_version");
  info.install = json::text(object, "install");
  info.deviceName = json::text(object, "device_name");
  info.ip = json::text(object, "ip");
  info.status = json::text(object, "status");
  info.city = json::trim(json::text(object, "city"));
  info.country = json::trim(json::text(object, "country"));
  if (auto created = json::optionalText(object, "created_at")) {
    info.createdAt = DateTime::parse(*created);
  }
  // Any kind other than "login" becomes "device", for which needsMatch() is false.
  info.kind = json::text(object, "kind") == "login" ? "login" : "device";
  for (const std::string& option : json::textList(object, "match_options")) {
    std::string trimmed = json::trim(option);
    // Blank options are dropped because needsMatch() counts the list and wants at least two.
    if (!trimmed.empty()) info.matchOptions.push_back(std::move(trimmed));
  }
  info.matchRequired = json::isTrue(object, "match_required");
  return info;
}

// Relies on both parts being trimmed, so a blank one leaves no stray comma.
std::string DeviceLinkInfo::place() const {
  if (city.empty()) return country;
  if (country.empty()) return city;
  return city + ", " + country;
}

}  // namespace tolvan::models
