#pragma once

// The reminders an account should have scheduled now: a pure computation
// over what the app knows of the account, with no waiting or storage.

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/features/notifications/notification_settings.h"
#include "app/features/notifications/reminders.h"

namespace tolvan::app {

struct ReminderService {
  QString id;
  QString location;
  std::optional<QDateTime> expiresAt;
  bool autoRenew = false;
  QString billingMode;
  bool billingIssue = false;
  std::optional<QDateTime> billingIssueSince;
  std::optional<QDateTime> trialUntil;
  bool isGuest = false;
};

struct SuspendedReminderService {
  QString id;
  QString locationName;
  std::optional<QDateTime> restoreDeadline;
  QString priceText;
  bool isNew = false;
};

struct PendingCheckout {
  QDateTime startedAt;
  QString price;
  bool freeTrial = false;
};

struct ReminderInput {
  using Translate = std::function<QString(const QString& key, const QVariantMap& args)>;
  QDateTime now;
  NotificationSettings settings;
  Translate translate;
  std::optional<QDateTime> registeredAt;
  std::vector<ReminderService> services;
  bool everHadService = false;
  std::optional<PendingCheckout> pendingCheckout;
  bool storeTrialAvailable = false;
  std::optional<QDateTime> lastConnectedAt;
  std::vector<SuspendedReminderService> suspended;
};

inline constexpr qint64 kPlanHorizonSecs = 60;
inline constexpr size_t kMaxPlannedReminders = 32;

// Sorted by fire time, at most 32, none earlier than now + 60 s, moved out
// of quiet hours; empty when notifications are off.
std::vector<PlannedNotification> buildReminderPlan(const ReminderInput& input);
std::vector<PlannedNotification> renewalPlan(const ReminderInput& input);
std::vector<PlannedNotification> reengagementPlan(const ReminderInput& input);
std::vector<PlannedNotification> checkoutPlan(const ReminderInput& input);
std::vector<PlannedNotification> billingIssuePlan(const ReminderInput& input);
std::vector<PlannedNotification> suspendedPlan(const ReminderInput& input);
std::vector<PlannedNotification> trialEndingPlan(const ReminderInput& input);
std::vector<PlannedNotification> onboardingPlan(const ReminderInput& input);
// Whether the server sends this reminder itself (the channel is its key).
bool reminderServerOwns(const PlannedNotification& planned, const std::set<QString>& ownedKeys);
// The first moment out of the quiet hours, counted in calendar days of the
// local zone (a day across a clock change is not 24 hours).
QDateTime outsideQuietHours(const QDateTime& time, const NotificationSettings& settings);
// "12.34567 RUB" → "12.35 RUB": over-long decimals rounded to two.
QString tidyPrice(const QString& text);
bool reminderPayloadIsActionable(const QString& payload);

}  // namespace tolvan::app
