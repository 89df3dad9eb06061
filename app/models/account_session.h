// One signed-in device of the account, as "/account/sessions" lists it.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

struct AccountSession {
  std::int64_t id = 0;
  bool current = false;  // this device's own session
  std::string loginMethod;
  std::string platform;
  std::string appVersion;
  std::string install;
  std::string deviceName;
  std::string ip;
  std::optional<DateTime> createdAt;  // local time
  std::optional<DateTime> lastSeenAt;

  static AccountSession fromJson(const Json& object);
};

}  // namespace tolvan::models
