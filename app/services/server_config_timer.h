#pragma once

// When the user started a change that gives a service a new configuration
// (a new location, a new IP, a reinstall, a purchase), so that the home
// screen's provisioning notice can show the time since. One preference per
// service; failures are printed and never reach the caller.

#include <QString>
#include <optional>
#include <string>

#include "app/utils/date_time.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ServerConfigTimer {
 public:
  static constexpr const char* kKeyPrefix = "server_config_start_";

  // Stores now, as local ISO-8601 text.
  static async::Task<> saveConfigStartTime(std::string serviceId);
  static async::Task<std::optional<models::DateTime>> getConfigStartTime(std::string serviceId);
  static async::Task<> removeConfigStartTime(std::string serviceId);
  // "mm:ss"; more than 99 minutes take more digits.
  static QString formatTime(long long seconds);
};

}  // namespace tolvan::app
