#include "app/services/shared_preferences.h"

#include <memory>
#include <vector>

#include "platform/async/completer.h"

namespace tolvan::app {

namespace {
std::unique_ptr<SharedPreferences>& loaded() {
  static std::unique_ptr<SharedPreferences> instance;
  return instance;
}
// Callers waiting for the load in progress; empty when none runs.
std::vector<std::shared_ptr<async::Completer<SharedPreferences*>>>& waiting() {
  static std::vector<std::shared_ptr<async::Completer<SharedPreferences*>>> list;
  return list;
}
bool& loading() {
  static bool flag = false;
  return flag;
}
// Instances forgotten by resetInstance: a run that took one before a wait
// may still read or write it after.
std::vector<std::unique_ptr<SharedPreferences>>& retired() {
  static std::vector<std::unique_ptr<SharedPreferences>> list;
  return list;
}
}  // namespace

async::Task<SharedPreferences*> SharedPreferences::getInstance() {
  if (loaded()) co_return loaded().get();
  auto done = async::Completer<SharedPreferences*>::create();
  waiting().push_back(done);
  if (!loading()) {
    loading() = true;
    std::exception_ptr error;
    PrefsMap all;
    try {
      all = co_await PreferencesStore::instance().getAll();
    } catch (...) {
      error = std::current_exception();
    }
    loading() = false;
    auto waiters = std::move(waiting());
    waiting().clear();
    if (error) {
      for (auto& w : waiters) w->fail(error);
    } else {
      PrefsMap values;
      const std::string prefix = kKeyPrefix;
      for (const auto& [key, value] : all) {
        if (key.starts_with(prefix)) values.set(key.substr(prefix.size()), value);
      }
      loaded().reset(new SharedPreferences(std::move(values)));
      for (auto& w : waiters) w->complete(loaded().get());
    }
  }
  co_return co_await *done;
}

void SharedPreferences::resetInstance() {
  if (!loaded()) return;
  loaded()->retired_ = true;
  retired().push_back(std::move(loaded()));
}

const nlohmann::ordered_json* SharedPreferences::find(const std::string& key) const {
  return values_.find(key);
}

std::optional<QString> SharedPreferences::getString(const std::string& key) const {
  const auto* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->get<std::string>());
}

std::optional<bool> SharedPreferences::getBool(const std::string& key) const {
  const auto* v = find(key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<qint64> SharedPreferences::getInt(const std::string& key) const {
  const auto* v = find(key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<qint64>();
}

std::optional<double> SharedPreferences::getDouble(const std::string& key) const {
  const auto* v = find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<QStringList> SharedPreferences::getStringList(const std::string& key) const {
  const auto* v = find(key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  QStringList out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    out << QString::fromStdString(item.get<std::string>());
  }
  return out;
}

bool SharedPreferences::containsKey(const std::string& key) const {
  return find(key) != nullptr;
}

QStringList SharedPreferences::getKeys() const {
  QStringList keys;
  for (const auto& entry : values_) keys << QString::fromStdString(entry.first);
  return keys;
}

async::Task<bool> SharedPreferences::set(const char* type, const std::string& key,
                                         nlohmann::ordered_json value) {
  values_.set(key, value);
  if (retired_) co_return false;
  co_return co_await PreferencesStore::instance().setValue(type, kKeyPrefix + key,
                                                           std::move(value));
}

async::Task<bool> SharedPreferences::setString(const std::string& key, const QString& value) {
  return set("String", key, value.toStdString());
}
async::Task<bool> SharedPreferences::setBool(const std::string& key, bool value) {
  return set("Bool", key, value);
}
async::Task<bool> SharedPreferences::setInt(const std::string& key, qint64 value) {
  return set("Int", key, value);
}
async::Task<bool> SharedPreferences::setDouble(const std::string& key, double value) {
  return set("Double", key, value);
}
async::Task<bool> SharedPreferences::setStringList(const std::string& key,
                                                   const QStringList& value) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const QString& s : value) list.push_back(s.toStdString());
  return set("StringList", key, std::move(list));
}

async::Task<bool> SharedPreferences::remove(const std::string& key) {
  values_.erase(key);
  if (retired_) co_return false;
  co_return co_await PreferencesStore::instance().remove(kKeyPrefix + key);
}

}  // namespace tolvan::app
