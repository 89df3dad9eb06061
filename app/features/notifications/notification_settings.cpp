/*
 * Converts the notification settings between their stored and server forms, and keeps them per
 * account. load and save go through ReminderOwnedPreferences with a document that names its owner,
 * and check again after each wait that the account is still the current one. syncFromServer pulls
 * the server's values, merges them over the local ones and saves the result without pushing it
 * back. The time and owner of the last push are shared by save and syncFromServer, so a pull soon
 * after a push is skipped. A successful save also raises the revision counter.
 */
#include "app/features/notifications/notification_settings.h"

#include "app/services/my_api.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

const std::vector<ReminderFrequency> kFrequencies{
    ReminderFrequency::rare, ReminderFrequency::normal, ReminderFrequency::frequent};

// Compares against reminderFrequencyName, so the spellings exist in one place and a written name
// reads back as the same value.
std::optional<ReminderFrequency> frequencyNamed(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  for (auto f : kFrequencies) {
    if (reminderFrequencyName(f).toStdString() == value.get<std::string>()) return f;
  }
  return std::nullopt;
}

// A bool, or true when absent; anything else breaks the stored form.
bool flag(const nlohmann::json& map, const char* key, bool absent) {
  const auto it = map.find(key);
  if (it == map.end()) return absent;
  if (!it->is_boolean())
    throw NotificationSettingsError(std::string("\"") + key + "\" is not a bool");
  return it->get<bool>();
}

// More lenient than flag: a wrong type or an hour outside 0 to 23 gives the fallback instead of an
// error. The range is tested on 64 bits before narrowing, so a huge number cannot wrap into a
// valid hour; 24 gives the fallback.
int hour(const nlohmann::json& map, const char* key, int fallback) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number_integer()) return fallback;
  const auto h = it->get<qint64>();
  return h >= 0 && h <= 23 ? static_cast<int>(h) : fallback;
}

}  // namespace

QString reminderFrequencyName(ReminderFrequency frequency) {
  switch (frequency) {
    case ReminderFrequency::rare:
      return QStringLiteral("rare");
    case ReminderFrequency::normal:
      return QStringLiteral("normal");
    case ReminderFrequency::frequent:
      return QStringLiteral("frequent");
  }
  return QStringLiteral("normal");
}

NotificationSettings NotificationSettings::fromJson(const nlohmann::json& map) {
  NotificationSettings s;
  if (!map.is_object()) throw NotificationSettingsError("settings are not an object");
  // A missing list keeps the default categories, while an empty list means none. Names that are
  // unknown or not texts are dropped one by one.
  if (const auto c = map.find("categories"); c != map.end() && c->is_array()) {
    s.categories.clear();
    for (const auto& name : *c) {
      if (!name.is_string()) continue;
      if (auto category = reminderCategoryFromName(QString::fromStdString(name.get<std::string>())))
        s.categories.insert(*category);
    }
  }
  if (const auto f = map.find("frequency"); f != map.end())
    s.frequency = frequencyNamed(*f).value_or(ReminderFrequency::normal);
  // A switch that is present but not a bool throws here and gives up the whole form; load then
  // answers the defaults.
  s.enabled = flag(map, "enabled", true);
  s.connectionAlerts = flag(map, "connection_alerts", true);
  s.quietHours = flag(map, "quiet_hours", true);
  s.emailEnabled = flag(map, "email_enabled", true);
  s.quietStartHour = hour(map, "quiet_start_hour", 22);
  s.quietEndHour = hour(map, "quiet_end_hour", 9);
  // The one switch that counts as off when absent.
  s.permissionRequested = flag(map, "permission_requested", false);
  return s;
}

nlohmann::ordered_json NotificationSettings::toJson() const {
  std::vector<std::string> names;
  for (auto c : categories) names.push_back(reminderCategoryName(c).toStdString());
  // Sorting by name makes the stored text independent of the order in which the set is walked.
  std::sort(names.begin(), names.end());
  return {{"enabled", enabled},
          {"connection_alerts", connectionAlerts},
          {"categories", names},
          {"frequency", reminderFrequencyName(frequency).toStdString()},
          {"quiet_hours", quietHours},
          {"quiet_start_hour", quietStartHour},
          {"quiet_end_hour", quietEndHour},
          {"permission_requested", permissionRequested},
          {"email_enabled", emailEnabled}};
}

// Categories become separate bools instead of a list. The quiet hours' start and end, the
// connection alerts and the permission mark are not sent; mergeServerJson leaves those fields
// alone.
nlohmann::ordered_json NotificationSettings::toServerJson() const {
  nlohmann::ordered_json form{{"enabled", enabled}};
  for (auto c : {ReminderCategory::onboarding, ReminderCategory::checkout,
                 ReminderCategory::renewal, ReminderCategory::reengagement})
    form[reminderCategoryName(c).toStdString()] = categories.contains(c);
  form["frequency"] = reminderFrequencyName(frequency).toStdString();
  form["quiet_hours"] = quietHours;
  form["email_enabled"] = emailEnabled;
  return form;
}

// Starts from a copy of the local settings and overwrites only what the server states in a usable
// form. An unknown frequency keeps the local one, whereas fromJson turns it into normal.
NotificationSettings NotificationSettings::mergeServerJson(const NotificationSettings& settings,
                                                           const nlohmann::json& server) {
  NotificationSettings merged = settings;
  if (!server.is_object()) return merged;
  auto boolean = [&](const char* key) -> std::optional<bool> {
    const auto it = server.find(key);
    if (it == server.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  for (auto c : NotificationSettings::kAllCategories) {
    const auto on = boolean(reminderCategoryName(c).toStdString().c_str());
    if (!on) continue;  // not a bool: the local choice stands
    if (*on) {
      merged.categories.insert(c);
    } else {
      merged.categories.erase(c);
    }
  }
  if (const auto f = server.find("frequency"); f != server.end())
    merged.frequency = frequencyNamed(*f).value_or(merged.frequency);
  // A value of another type keeps the local one, so a switched-off user stays off.
  merged.enabled = boolean("enabled").value_or(merged.enabled);
  merged.quietHours = boolean("quiet_hours").value_or(merged.quietHours);
  merged.emailEnabled = boolean("email_enabled").value_or(merged.emailEnabled);
  return merged;
}

ValueNotifier<int>& NotificationSettingsStore::revision() {
  static ValueNotifier<int> counter(0);
  return counter;
}

// Clears the pause after a push, so the next syncFromServer may pull at once. The revision counter
// keeps its value.
void NotificationSettingsStore::resetForTesting() {
  lastPushAt_.reset();
  lastPushOwner_.clear();
}

async::Task<NotificationSettings> NotificationSettingsStore::load(
    const std::optional<ReminderAccountScope>& given) {
  // The scope is fixed before the first wait, so an account switch in between cannot change which
  // key is read.
  const ReminderAccountScope scope = given.value_or(ReminderAccount::capture());
  const std::function<async::Task<NotificationSettings>(SharedPreferences&)> read =
      [scope](SharedPreferences& prefs) -> async::Task<NotificationSettings> {
    const auto stored = prefs.getString(scope.key(kKeyBase));
    if (!stored || stored->isEmpty()) co_return NotificationSettings{};
    // Malformed text gives a discarded value instead of an exception, and is_object() is false for
    // it.
    const auto doc = nlohmann::json::parse(stored->toStdString(), nullptr, false);
    // A document of another owner is treated like a missing one. The contains() tests must come
    // before the lookups, which would otherwise add the missing keys.
    if (!doc.is_object() || !doc.contains("owner") || doc["owner"] != scope.owner.toStdString() ||
        !doc.contains("settings") || !doc["settings"].is_object())
      co_return NotificationSettings{};
    co_return NotificationSettings::fromJson(doc["settings"]);
  };
  try {
    const auto settings = co_await ReminderOwnedPreferences::run<NotificationSettings>(scope, read);
    // The account may have changed while the read was waiting; its settings must not be handed to
    // the next one.
    if (!settings || !scope.isCurrent()) co_return NotificationSettings{};
    co_return *settings;
  } catch (...) {
  }
  co_return NotificationSettings{};
}

async::Task<bool> NotificationSettingsStore::save(
    const NotificationSettings& settings, bool push,
    const std::optional<ReminderAccountScope>& given) {
  const ReminderAccountScope scope = given.value_or(ReminderAccount::capture());
  // Copied because the write runs in a coroutine that can outlive the caller's reference.
  const NotificationSettings value = settings;
  const std::function<async::Task<bool>(SharedPreferences&)> write =
      [scope, value](SharedPreferences& prefs) -> async::Task<bool> {
    if (!scope.mayStore()) co_return false;
    const nlohmann::ordered_json doc{{"owner", scope.owner.toStdString()},
                                     {"settings", value.toJson()}};
    const std::string key = scope.key(kKeyBase);
    const QString text = QString::fromStdString(doc.dump());
    const bool saved = co_await prefs.setString(key, text);
    co_return saved;
  };
  try {
    const auto saved = co_await ReminderOwnedPreferences::run<bool>(scope, write);
    if (!saved.value_or(false) || !scope.isCurrent()) co_return false;
    if (push) {
      // Noted before the upload starts, so a pull cannot bring older server values back over the
      // choice just made.
      lastPushAt_ = QDateTime::currentDateTime();
      lastPushOwner_ = scope.owner;
    }
    revision().setValue(revision().value() + 1);
    // Tested again after the counter's change, so the upload below does not start for an account
    // that is no longer current.
    if (!scope.isCurrent()) co_return false;
    if (push && MyAPI::accessToken) {
      const http::Json form = http::Json::parse(value.toServerJson().dump());
      // The upload is detached: the true below means stored on this device, not accepted by the
      // server.
      async::detach(MyAPI::saveNotificationPrefs(form, scope.accountRevision));
    }
    co_return true;
  } catch (...) {
  }
  co_return false;
}

async::Task<NotificationSettings> NotificationSettingsStore::syncFromServer(
    const NotificationSettings& settings, const std::optional<ReminderAccountScope>& given) {
  const ReminderAccountScope scope = given.value_or(ReminderAccount::capture());
  const NotificationSettings local = settings;
  if (!scope.mayStore() || !MyAPI::accessToken) co_return local;
  // Applies to the owner who pushed; another account may pull right away.
  if (lastPushAt_ && lastPushOwner_ == scope.owner &&
      lastPushAt_->secsTo(QDateTime::currentDateTime()) < kPullPauseSecs)
    co_return local;
  const auto server = co_await MyAPI::getNotificationPrefs(scope.accountRevision);
  if (!server || !scope.isCurrent()) co_return local;
  const NotificationSettings merged = NotificationSettings::mergeServerJson(local, *server);
  // Without a difference nothing is written and the revision stays as it is.
  if (merged == local) co_return local;
  const std::optional<ReminderAccountScope> saveScope = scope;
  // No push, since the values came from the server; this also leaves the pause untouched. The same
  // scope is handed on so that save does not capture a different account.
  const bool saved = co_await save(merged, false, saveScope);
  // The merged settings are returned only once stored, so the caller does not hold values that a
  // later load would not find.
  if (!saved || !scope.isCurrent()) co_return local;
  co_return merged;
}

}  // namespace tolvan::app
