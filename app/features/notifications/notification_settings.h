#pragma once

// The account's notification settings: which reminders, how often and when,
// stored per owner and mirrored to the server.

#include <QDateTime>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/features/notifications/reminders.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class ReminderFrequency { rare, normal, frequent };
QString reminderFrequencyName(ReminderFrequency frequency);

// A stored form that breaks the settings' types.
class NotificationSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NotificationSettings {
  static inline const std::set<ReminderCategory> kAllCategories{
      ReminderCategory::onboarding, ReminderCategory::checkout, ReminderCategory::renewal,
      ReminderCategory::reengagement};

  bool enabled = true;
  bool connectionAlerts = true;
  std::set<ReminderCategory> categories = kAllCategories;
  ReminderFrequency frequency = ReminderFrequency::normal;
  bool quietHours = true;
  int quietStartHour = 22;
  int quietEndHour = 9;
  bool permissionRequested = false;
  bool emailEnabled = true;

  bool allows(ReminderCategory category) const { return enabled && categories.contains(category); }
  // Throws NotificationSettingsError for a flag that is not a bool.
  static NotificationSettings fromJson(const nlohmann::json& map);
  nlohmann::ordered_json toJson() const;
  nlohmann::ordered_json toServerJson() const;
  // The server's form over these settings: only values of the right type count.
  static NotificationSettings mergeServerJson(const NotificationSettings& settings,
                                              const nlohmann::json& server);
  bool operator==(const NotificationSettings&) const = default;
};

class NotificationSettingsStore {
 public:
  static constexpr const char* kKeyBase = "notifications.settings.v1";
  // A pull within this long of the owner's last pushed save is skipped.
  static constexpr qint64 kPullPauseSecs = 20;

  // Grows by one after every save.
  static ValueNotifier<int>& revision();
  // Parameters by reference, without defaults, and copied at once: g++ 12
  // destroys aggregates passed by value to a coroutine, and temporaries in a
  // co_await operand, twice. No scope means the current account's.
  // The scope's settings; the defaults for anything unreadable or stale.
  static async::Task<NotificationSettings> load(const std::optional<ReminderAccountScope>& scope);
  static async::Task<bool> save(const NotificationSettings& settings, bool push,
                                const std::optional<ReminderAccountScope>& scope);
  // The server's form merged in, unless this owner pushed a save moments ago.
  static async::Task<NotificationSettings> syncFromServer(
      const NotificationSettings& settings, const std::optional<ReminderAccountScope>& scope);
  static void resetForTesting();

 private:
  static inline std::optional<QDateTime> lastPushAt_;
  static inline QString lastPushOwner_;
};

}  // namespace tolvan::app
