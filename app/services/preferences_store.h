#pragma once

// The platform store behind SharedPreferences: where the whole key-value map
// lives. The application replaces the in-memory default at start.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/async/task.h"

namespace tolvan::app {

// The preference map: member order is insertion order, as the file keeps it.
using PrefsMap = nlohmann::ordered_json;

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  // Every entry whose key begins with `prefix`.
  virtual async::Task<PrefsMap> getAllWithParameters(std::string prefix) = 0;
  virtual async::Task<PrefsMap> getAll();
  // The value type ("String", "Bool", "Int", "Double", "StringList") is informational.
  virtual async::Task<bool> setValue(std::string valueType, std::string key,
                                     nlohmann::ordered_json value) = 0;
  virtual async::Task<bool> remove(std::string key) = 0;

  // The store every SharedPreferences instance uses.
  static PreferencesStore& instance();
  static void setInstance(std::unique_ptr<PreferencesStore> store);
};

// Keeps the map in memory only: the default until a real store is installed.
class InMemoryPreferencesStore final : public PreferencesStore {
 public:
  async::Task<PrefsMap> getAllWithParameters(std::string prefix) override;
  async::Task<bool> setValue(std::string valueType, std::string key,
                             nlohmann::ordered_json value) override;
  async::Task<bool> remove(std::string key) override;

 private:
  PrefsMap map_ = PrefsMap::object();
};

// Copy of `map` with only the keys that begin with `prefix`.
PrefsMap filterByPrefix(const PrefsMap& map, const std::string& prefix);

}  // namespace tolvan::app
