#pragma once

// The inbox feeds' lists kept in the preferences, one record per key,
// stamped with the account owner: a record of another owner reads as absent.
// Stored form: {"owner", "items": [...], "unread" (only when known)}.

#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/services/shared_preferences.h"
#include "app/utils/serial_queue.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The account a feed's change was made for: current while the account
// revision and the token's owner are still the captured ones.
struct InboxCacheOwner {
  QString id;  // empty when signed out
  int accountRevision = 0;
  bool isCurrent() const;
  static InboxCacheOwner capture();
};

struct InboxCacheRecord {
  nlohmann::json items = nlohmann::json::array();
  std::optional<int> unread;
};

class InboxAccountCache {
 public:
  // Nothing for an empty owner; writes only while the owner is current.
  async::Task<> write(std::string key, nlohmann::json items, InboxCacheOwner owner,
                      std::optional<int> unread = std::nullopt);
  // Removes the keys in order while the owner stays current.
  async::Task<> remove(std::vector<std::string> keys, InboxCacheOwner owner);
  // Waits for pending writes; none for another owner, a wrong shape or a
  // stale owner. Text that is not JSON fails with the decoding error.
  async::Task<std::optional<InboxCacheRecord>> read(std::string key, InboxCacheOwner owner);

 private:
  // One after another; a failed change does not stop the later ones.
  async::Task<> mutate(InboxCacheOwner owner,
                       std::function<async::Task<>(SharedPreferences&)> action);
  SerialQueue queue_;
};

}  // namespace tolvan::app
