#pragma once

// The application's key-value preferences. One instance per process, loaded
// once from the platform store; reads are synchronous from then on, writes
// update the instance at once and resolve when the store has saved.
//
//   SharedPreferences& prefs = co_await SharedPreferences::getInstance();
//   QString lang = prefs.getString("locale").value_or("en");
//   co_await prefs.setString("locale", "de");

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "app/services/preferences_store.h"
#include "platform/async/task.h"

namespace tolvan::app {

class SharedPreferences {
 public:
  // Every key is stored under this prefix ("locale" as "qt.locale").
  static constexpr const char* kKeyPrefix = "qt.";

  // Loads on first use; a failed load is not remembered, so a later call tries again.
  static async::Task<SharedPreferences*> getInstance();
  // Forgets the loaded instance (tests, and a store that was replaced). The
  // old instance stays valid for whoever still holds it, but its writes no
  // longer reach the store, which may be another's now: they answer false.
  static void resetInstance();

  std::optional<QString> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<qint64> getInt(const std::string& key) const;
  std::optional<double> getDouble(const std::string& key) const;
  std::optional<QStringList> getStringList(const std::string& key) const;
  bool containsKey(const std::string& key) const;
  QStringList getKeys() const;

  async::Task<bool> setString(const std::string& key, const QString& value);
  async::Task<bool> setBool(const std::string& key, bool value);
  async::Task<bool> setInt(const std::string& key, qint64 value);
  async::Task<bool> setDouble(const std::string& key, double value);
  async::Task<bool> setStringList(const std::string& key, const QStringList& value);
  async::Task<bool> remove(const std::string& key);

 private:
  explicit SharedPreferences(PrefsMap values) : values_(std::move(values)) {}
  async::Task<bool> set(const char* type, const std::string& key, nlohmann::ordered_json value);
  const nlohmann::ordered_json* find(const std::string& key) const;

  // Keys without the prefix.
  PrefsMap values_;
  bool retired_ = false;
};

}  // namespace tolvan::app
