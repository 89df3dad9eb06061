/*
 * Holds one process-wide pair of accessors, backed by a shared in-memory map while no reader is
 * set.
 */
#include "app/services/preference_access.h"

#include <memory>

namespace tolvan::services {

namespace {
std::map<QString, QString>& installInMemory(PreferenceAccess& access) {
  static auto values = std::make_shared<std::map<QString, QString>>();
  // The map is static, so installing again also empties it for closures handed out earlier.
  values->clear();
  access.read = [v = values](const QString& key) -> async::Task<std::optional<QString>> {
    auto it = v->find(key);
    co_return it == v->end() ? std::nullopt : std::optional<QString>(it->second);
  };
  access.write = [v = values](const QString& key, const QString& value) -> async::Task<void> {
    (*v)[key] = value;
    co_return;
  };
  return *values;
}
}  // namespace

PreferenceAccess& PreferenceAccess::current() {
  static PreferenceAccess access;
  // Only `read` is tested, so a `write` set alone is replaced here.
  if (!access.read) installInMemory(access);
  return access;
}

std::map<QString, QString>& PreferenceAccess::useInMemory() { return installInMemory(current()); }

}  // namespace tolvan::services
