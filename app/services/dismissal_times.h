#pragma once

// A preference holding dismissal times by id: a JSON object of id to epoch
// milliseconds, written whole. The stores of dismissed notices and sheets
// keep their own rules for how long a dismissal lasts.

#include <QDateTime>
#include <map>
#include <optional>
#include <string>

#include "platform/async/task.h"

namespace tolvan::services {

using DismissalTimes = std::map<std::string, QDateTime>;

// The stored times in local time, members whose value is no whole number
// skipped; none when the preference is missing, unreadable or no object.
async::Task<std::optional<DismissalTimes>> readDismissalTimes(std::string key, std::string logTag);
// A failure to write is logged and dropped.
async::Task<void> writeDismissalTimes(std::string key, DismissalTimes times, std::string logTag);

}  // namespace tolvan::services
