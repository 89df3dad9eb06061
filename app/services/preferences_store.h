#pragma once

// The platform store behind SharedPreferences: where the whole key-value map
// lives. The application replaces the in-memory default at start.

#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/async/task.h"

namespace tolvan::app {

// The preference map: members in insertion order, as the file keeps them,
// with constant-time look-up (files hold tens of thousands of keys).
class PrefsMap {
 public:
  using Value = nlohmann::ordered_json;
  using Entry = std::pair<const std::string, Value>;
  using const_iterator = std::list<Entry>::const_iterator;

  PrefsMap() = default;
  PrefsMap(const PrefsMap& other);
  PrefsMap& operator=(const PrefsMap& other);
  PrefsMap(PrefsMap&&) noexcept = default;
  PrefsMap& operator=(PrefsMap&&) noexcept = default;

  const Value* find(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  // Replaces the value in place, or appends the key.
  void set(const std::string& key, Value value);
  void erase(const std::string& key);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Compact JSON, members in order; invalid UTF-8 is replaced.
  std::string dump() const;

 private:
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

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
  PrefsMap map_;
};

// Copy of `map` with only the keys that begin with `prefix`.
PrefsMap filterByPrefix(const PrefsMap& map, const std::string& prefix);

}  // namespace tolvan::app
