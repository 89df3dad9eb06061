// What the split pages read of the blocked-site history and the switch of
// its system notices.
//
// The blocked-site notices own the history while they can serve it; when
// they cannot (no notices installed, or no start under their custody), the
// history comes straight from the core channel's "blockedEvents".

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/models/blocked_site.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

// The blocked-site notices as the split pages use them; the notifications
// service installs its implementation at start-up.
class BlockedSiteNotices {
 public:
  virtual ~BlockedSiteNotices() = default;
  virtual async::Task<std::vector<models::BlockedSite>> fetch() = 0;
  // "available" when the notices can serve the history.
  virtual std::string availability() const = 0;
  virtual async::Task<void> clear() = 0;
  virtual async::Task<void> setNotifications(bool on) = 0;
  virtual async::Task<bool> notificationsOn() = 0;
  // The core start whose history the notices hold; none without one. Only
  // its identity is compared.
  virtual std::shared_ptr<const void> currentStart() const { return nullptr; }
  // The start is still the current one and its receipt still the account's.
  virtual bool isCurrentReceipt(const std::shared_ptr<const void>& start) const {
    (void)start;
    return false;
  }
  // The system notification permission the current start saw: "granted",
  // "denied" or "unknown".
  virtual std::string permission() const { return "unknown"; }
};

class SplitBlockedSites {
 public:
  SplitBlockedSites() = delete;

  // Never throws; sets lastAvailability.
  static async::Task<std::vector<models::BlockedSite>> fetch();
  static async::Task<void> clear();
  static async::Task<void> setNotifications(bool on);
  // False while no notices are installed.
  static async::Task<bool> notificationsOn();

  // "available" when the last fetch had a source, else why not.
  static inline std::string lastAvailability = "unavailable";

  static void installNotices(std::shared_ptr<BlockedSiteNotices> notices);
  static std::shared_ptr<const void> currentStart();
  static bool isCurrentReceipt(const std::shared_ptr<const void>& start);
  static std::string permission();
  // Bumped whenever the notices' availability changes.
  static ValueNotifier<int>& availabilityChanged();

 private:
  static std::string noticesAvailability_();
  static async::Task<std::vector<models::BlockedSite>> fetch_();

  static inline std::shared_ptr<BlockedSiteNotices> notices_;
};

}  // namespace tolvan::services
