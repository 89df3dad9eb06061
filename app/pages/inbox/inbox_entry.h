#pragma once

// One row of the inbox: exactly one announcement, delivered reminder or
// server notification, with the values the page keys, sorts, filters and
// shows it by.

#include <QDateTime>
#include <QString>
#include <optional>

#include "app/features/notifications/inbox_filters.h"
#include "app/features/notifications/reminders.h"
#include "app/models/announcement.h"
#include "platform/async/task.h"

namespace tolvan::app {

QDateTime localTimeOf(const models::DateTime& time);

class InboxEntry {
 public:
  static InboxEntry announcement(models::Announcement a);
  static InboxEntry reminder(LoggedReminder r);
  static InboxEntry notification(models::ServerNotification n);

  const std::optional<models::Announcement>& asAnnouncement() const { return announcement_; }
  const std::optional<LoggedReminder>& asReminder() const { return reminder_; }
  const std::optional<models::ServerNotification>& asNotification() const { return notification_; }

  // "announcement:<id>", "local:<id>" or "push:<id>".
  QString identity() const;
  QString title() const;
  QString body() const;
  QDateTime time() const;
  bool isUnread() const;
  bool matches(InboxFilter filter) const;
  QString icon() const;
  // Hands the change to the entry's own feed: true when made on the server
  // (reminders: locally) and the account is still the same.
  async::Task<bool> setHidden(bool hidden) const;

 private:
  InboxEntry() = default;
  std::optional<models::Announcement> announcement_;
  std::optional<LoggedReminder> reminder_;
  std::optional<models::ServerNotification> notification_;
};

// One paragraph without the markup characters "#", "*", "`" and "_".
QString inboxPreview(const QString& body);
// "Mar 5, 14:07" in the UI language.
QString inboxWhen(const QDateTime& at, const QString& localeName);

}  // namespace tolvan::app
