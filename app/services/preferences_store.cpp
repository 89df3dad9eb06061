/*
 * Keeps one process-wide preferences store, in memory until setInstance() replaces it, and the
 * ordered map in which stores hand out their entries. PrefsMap pairs a list, which fixes the
 * order, with a hash index of iterators into that list; set() and erase() change both together.
 * getAll() is getAllWithParameters() with the SharedPreferences prefix.
 */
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

// `store` must not be null, because instance() dereferences the slot unchecked. References
// obtained from instance() earlier end with the old store.
void PreferencesStore::setInstance(std::unique_ptr<PreferencesStore> store) {
  slot() = std::move(store);
}

async::Task<PrefsMap> PreferencesStore::getAll() {
  co_return co_await getAllWithParameters(SharedPreferences::kKeyPrefix);
}

// Rebuilt entry by entry, since copied iterators would still point into the other map's list.
PrefsMap::PrefsMap(const PrefsMap& other) {
  index_.reserve(other.size());
  for (const auto& [key, value] : other) set(key, value);
}

PrefsMap& PrefsMap::operator=(const PrefsMap& other) {
  if (this != &other) {
    PrefsMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const PrefsMap::Value* PrefsMap::find(const std::string& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

void PrefsMap::set(const std::string& key, Value value) {
  if (const auto it = index_.find(key); it != index_.end()) {
    // An existing key keeps its place: with a, b stored, setting a leaves the order a, b.
    it->second->second = std::move(value);
    return;
  }
  entries_.emplace_back(key, std::move(value));
  index_.emplace(key, std::prev(entries_.end()));
}

void PrefsMap::erase(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  // The list entry goes first, while `it` still holds its iterator.
  entries_.erase(it->second);
  index_.erase(it);
}

std::string PrefsMap::dump() const {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string out = "{";
  for (const auto& [key, value] : entries_) {
    if (out.size() > 1) out += ',';
    // Wrapping the key in a Value gets it quoted and escaped.
    out += Value(key).dump(-1, ' ', false, kReplace);
    out += ':';
    out += value.dump(-1, ' ', false, kReplace);
  }
  out += '}';
  return out;
}

PrefsMap filterByPrefix(const PrefsMap& map, const std::string& prefix) {
  PrefsMap out;
  for (const auto& [key, value] : map) {
    if (key.starts_with(prefix)) out.set(key, value);
  }
  return out;
}

async::Task<PrefsMap> InMemoryPreferencesStore::getAllWithParameters(std::string prefix) {
  co_return filterByPrefix(map_, prefix);
}

async::Task<bool> InMemoryPreferencesStore::setValue(std::string, std::string key,
                                                     nlohmann::ordered_json value) {
  map_.set(key, std::move(value));
  co_return true;
}

async::Task<bool> InMemoryPreferencesStore::remove(std::string key) {
  map_.erase(key);
  co_return true;
}

}  // namespace tolvan::app
