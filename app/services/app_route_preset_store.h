// The account's app route presets, kept in the preferences under
// "app_route_presets.v1." followed by the account key, as a JSON list.
//
//   auto presets = co_await AppRoutePresetStore::instance().load();
//
// An unreadable value reads as no presets and is left as it is; without a
// signed-in account nothing is read or written. The last save wins.

#pragma once

#include <string>
#include <vector>

#include "app/models/app_route_preset.h"
#include "platform/async/task.h"

namespace tolvan::services {

class AppRoutePresetStore {
 public:
  static constexpr const char* kKeyPrefix = "app_route_presets.v1.";

  static AppRoutePresetStore& instance();

  // The presets with an id and at least one program.
  async::Task<std::vector<models::AppRoutePreset>> load();
  // Keeps the presets with a program and a destination; true when written.
  async::Task<bool> save(std::vector<models::AppRoutePreset> presets);
  // What load gives; there is no older form to move here.
  async::Task<std::vector<models::AppRoutePreset>> migrateLegacy() { return load(); }

 private:
  AppRoutePresetStore() = default;
};

}  // namespace tolvan::services
