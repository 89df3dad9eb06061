#pragma once

// How the API client reads and writes its few preferences. Start-up points
// these at the app's preferences store; until then (and in tests) they use
// an in-memory map.

#include <QString>
#include <functional>
#include <map>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::services {

struct PreferenceAccess {
  std::function<async::Task<std::optional<QString>>(const QString& key)> read;
  std::function<async::Task<void>(const QString& key, const QString& value)> write;

  static PreferenceAccess& current();
  // Resets to an empty in-memory map, for tests.
  static std::map<QString, QString>& useInMemory();
};

}  // namespace tolvan::services
