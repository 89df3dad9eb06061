#include "app/services/preferences_store.h"

#include "app/services/shared_preferences.h"

namespace tolvan::app {

namespace {
std::unique_ptr<PreferencesStore>& slot() {
  static std::unique_ptr<PreferencesStore> store = std::make_unique<InMemoryPreferencesStore>();
  return store;
}
}  // namespace

PreferencesStore& PreferencesStore::instance() {
  return *slot();
}

void PreferencesStore::setInstance(std::unique_ptr<PreferencesStore> store) {
  slot() = std::move(store);
}

async::Task<PrefsMap> PreferencesStore::getAll() {
  co_return co_await getAllWithParameters(SharedPreferences::kKeyPrefix);
}

PrefsMap filterByPrefix(const PrefsMap& map, const std::string& prefix) {
  PrefsMap out = PrefsMap::object();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it.key().starts_with(prefix)) out[it.key()] = it.value();
  }
  return out;
}

async::Task<PrefsMap> InMemoryPreferencesStore::getAllWithParameters(std::string prefix) {
  co_return filterByPrefix(map_, prefix);
}

async::Task<bool> InMemoryPreferencesStore::setValue(std::string, std::string key,
                                                     nlohmann::ordered_json value) {
  map_[key] = std::move(value);
  co_return true;
}

async::Task<bool> InMemoryPreferencesStore::remove(std::string key) {
  map_.erase(key);
  co_return true;
}

}  // namespace tolvan::app
