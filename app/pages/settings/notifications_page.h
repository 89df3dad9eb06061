#pragma once

// The notification settings page's state: the account's reminder settings,
// the desktop's notification permission and the number of reminders
// planned. Every change is saved at once for the account and pushed to the
// server; a step that outlives an account change, a newer step or the page
// does nothing.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/notification_settings.h"
#include "platform/async/task.h"

namespace tolvan::app {

class NotificationsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(bool onboarding READ onboarding NOTIFY changed)
  Q_PROPERTY(bool checkout READ checkout NOTIFY changed)
  Q_PROPERTY(bool renewal READ renewal NOTIFY changed)
  Q_PROPERTY(bool reengagement READ reengagement NOTIFY changed)
  // "rare", "normal" or "frequent".
  Q_PROPERTY(QString frequency READ frequency NOTIFY changed)
  Q_PROPERTY(bool quietHours READ quietHours NOTIFY changed)
  Q_PROPERTY(int quietStart READ quietStart NOTIFY changed)
  Q_PROPERTY(int quietEnd READ quietEnd NOTIFY changed)
  // "granted", "denied" or "unknown".
  Q_PROPERTY(QString permission READ permission NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  // The reason of the error shown and a token that changes with each error.
  Q_PROPERTY(QString errorReason READ errorReason NOTIFY changed)
  Q_PROPERTY(int errorIdentity READ errorIdentity NOTIFY changed)
  Q_PROPERTY(int plannedCount READ plannedCount NOTIFY changed)
  // The navigator the page is shown in: a permission step ends once the page is no longer on top.
  Q_PROPERTY(QObject* navigator MEMBER navigator_)

 public:
  explicit NotificationsPageState(QObject* parent = nullptr);
  ~NotificationsPageState() override;

  bool loading() const { return loading_; }
  bool enabled() const { return settings_.enabled; }
  bool onboarding() const { return settings_.categories.contains(ReminderCategory::onboarding); }
  bool checkout() const { return settings_.categories.contains(ReminderCategory::checkout); }
  bool renewal() const { return settings_.categories.contains(ReminderCategory::renewal); }
  bool reengagement() const {
    return settings_.categories.contains(ReminderCategory::reengagement);
  }
  QString frequency() const { return reminderFrequencyName(settings_.frequency); }
  bool quietHours() const { return settings_.quietHours; }
  int quietStart() const { return settings_.quietStartHour; }
  int quietEnd() const { return settings_.quietEndHour; }
  QString permission() const;
  bool saving() const { return saving_; }
  QString message() const { return message_; }
  QString errorReason() const { return errorReason_; }
  int errorIdentity() const { return errorIdentity_; }
  int plannedCount() const;
  const NotificationSettings& settings() const { return settings_; }

  Q_INVOKABLE void setEnabled(bool on);
  Q_INVOKABLE void setCategory(const QString& name, bool on);
  Q_INVOKABLE void setFrequency(const QString& name);
  Q_INVOKABLE void setQuietHours(bool on);
  // Asks the desktop for the permission, or opens its settings once denied.
  Q_INVOKABLE void permissionAction();
  Q_INVOKABLE void sendTest();

  async::Task<> load();
  async::Task<> update(NotificationSettings next);
  async::Task<> sendTest_();
  // The permission button: the desktop's answer, the device-wide mark, the account's
  // settings saved with `permissionRequested`, then the answer shown.
  async::Task<> requestPermission();
  async::Task<> openSystemSettings(std::optional<QString> route);

  // Awaited before a load reads the settings (tests hold the page loading).
  static inline std::function<async::Task<>()> beforeLoad;

 Q_SIGNALS:
  void changed();

 private:
  void accountChanged();
  bool owns(int generation, const ReminderAccountScope& scope) const;
  void reportChanges(const NotificationSettings& before, const NotificationSettings& after);
  std::optional<QString> currentRoute() const;
  bool routeCurrent(const std::optional<QString>& route) const;
  void saveError(const QString& reason);

  bool loading_ = true;
  NotificationSettings settings_;
  NotificationPermission permission_ = NotificationPermission::unknown;
  bool saving_ = false;
  QString message_;
  QString errorReason_;
  int errorIdentity_ = 0;
  int generation_ = 0;
  int permissionRequest_ = 0;
  QPointer<QObject> navigator_;
  int accountListener_ = 0;
  int revisionListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
