// The facts of a device-link or login request shown before the user approves it.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

struct DeviceLinkInfo {
  std::string platform;
  std::string appVersion;
  std::string install;
  std::string deviceName;
  std::string ip;
  std::string status;
  std::string city;     // trimmed
  std::string country;  // trimmed
  std::optional<DateTime> createdAt;
  std::string kind = "device";  // "login" or "device"
  std::vector<std::string> matchOptions;
  bool matchRequired = false;

  static DeviceLinkInfo fromJson(const Json& object);

  std::string place() const;
  bool needsMatch() const { return kind == "login" && matchRequired && matchOptions.size() >= 2; }
  bool isPending() const { return status == "pending"; }
};

}  // namespace tolvan::models
