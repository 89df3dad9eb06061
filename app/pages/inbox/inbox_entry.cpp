/*
 * Gives announcements, reminders and server notifications one common face, so the inbox can key,
 * sort, filter and show them alike. Each factory fills exactly one of the three optionals, and the
 * accessors test for an announcement, then a reminder, and otherwise read the notification without
 * a test. That last step relies on the factories, and a fourth kind would need a branch in each
 * accessor. The free functions at the end turn a body and a time into the short texts of a row.
 */
#include "app/pages/inbox/inbox_entry.h"

#include "app/features/support/announcements.h"
#include "app/utils/service_dates.h"

namespace tolvan::app {

// The model counts microseconds, so the division drops the rest below a millisecond: 1999 becomes
// 1. The result is in the system's local time zone.
QDateTime localTimeOf(const models::DateTime& time) {
  return QDateTime::fromMSecsSinceEpoch(time.sinceEpoch().count() / 1000);
}

InboxEntry InboxEntry::announcement(models::Announcement a) {
  InboxEntry e;
  e.announcement_ = std::move(a);
  return e;
}
InboxEntry InboxEntry::reminder(LoggedReminder r) {
  InboxEntry e;
  e.reminder_ = std::move(r);
  return e;
}
InboxEntry InboxEntry::notification(models::ServerNotification n) {
  InboxEntry e;
  e.notification_ = std::move(n);
  return e;
}

// The prefix keeps ids of different feeds apart: announcement 7 and reminder 7 give
// "announcement:7" and "local:7".
QString InboxEntry::identity() const {
  if (announcement_) return QStringLiteral("announcement:") + QString::number(announcement_->id);
  if (reminder_) return QStringLiteral("local:") + QString::number(reminder_->id);
  return QStringLiteral("push:") + QString::number(notification_->id);
}

QString InboxEntry::title() const {
  if (announcement_) return QString::fromStdString(announcement_->title);
  if (reminder_) return reminder_->title;
  return QString::fromStdString(notification_->title);
}

QString InboxEntry::body() const {
  if (announcement_) return QString::fromStdString(announcement_->body);
  if (reminder_) return reminder_->body;
  return QString::fromStdString(notification_->body);
}

QDateTime InboxEntry::time() const {
  if (announcement_) return localTimeOf(announcement_->publishedAt);
  if (reminder_) return reminder_->firesAt;
  return localTimeOf(notification_->createdAt);
}

bool InboxEntry::isUnread() const {
  if (announcement_) return !announcement_->readAt;
  if (reminder_) return !reminder_->readAt;
  return notification_->unread();
}

// Announcements have no category to compare, so they appear under `all` and `news` and no other
// filter.
bool InboxEntry::matches(InboxFilter filter) const {
  if (announcement_) return filter == InboxFilter::all || filter == InboxFilter::news;
  if (reminder_) return InboxFilterCopy::matchesReminder(filter, reminder_->category);
  return InboxFilterCopy::matchesServerCategory(filter,
                                                QString::fromStdString(notification_->category));
}

QString InboxEntry::icon() const {
  if (announcement_) return announcementKindIcon(QString::fromStdString(announcement_->kind));
  if (reminder_) return inboxEntryIcon(std::nullopt, reminder_->category, std::nullopt);
  return inboxEntryIcon(std::nullopt, std::nullopt,
                        QString::fromStdString(notification_->category));
}

async::Task<bool> InboxEntry::setHidden(bool hidden) const {
  if (announcement_) {
    // The copy lives in the coroutine frame, so the awaited call does not depend on this entry
    // outliving it.
    const models::Announcement a = *announcement_;
    co_return co_await Announcements::setHidden(a, hidden);
  }
  if (reminder_) co_return co_await ReminderLog::setHidden(reminder_->id, hidden);
  const models::ServerNotification n = *notification_;
  co_return co_await ServerNotifications::setHidden(n, hidden);
}

// Characters are removed wherever they stand, also inside words: "**Hi**\r\nmy_file" becomes "Hi
// myfile".
QString inboxPreview(const QString& body) {
  QString out = body;
  out.remove(QLatin1Char('#'));
  out.remove(QLatin1Char('*'));
  out.remove(QLatin1Char('`'));
  out.remove(QLatin1Char('_'));
  // The pair has to go before the single characters, or one "\r\n" would leave two spaces.
  out.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  out.replace(QLatin1Char('\n'), QLatin1Char(' '));
  out.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return out.trimmed();
}

QString inboxWhen(const QDateTime& at, const QString& localeName) {
  const QDateTime local = at.toLocalTime();
  return formatSkeleton(local, localeName, "MMMd") + QStringLiteral(", ") +
         formatSkeleton(local, localeName, "Hm");
}

}  // namespace tolvan::app
