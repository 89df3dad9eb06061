/*
 * Presents the shared notification feed to QML as ready-to-show maps. It keeps no copy: the
 * getters read the feed's present values, and two listeners turn a change in either into changed,
 * so a refresh begun elsewhere updates the page too.
 */
#include "app/pages/announcements_page.h"

#include "app/features/notifications/reminders.h"
#include "app/localization/translations.h"
#include "app/utils/service_dates.h"

namespace tolvan::app {

namespace {
QDateTime qtTimeOf(const models::DateTime& time) {
  // The division brings the count down to the milliseconds Qt expects: 1500000 becomes 1500.
  return QDateTime::fromMSecsSinceEpoch(time.sinceEpoch().count() / 1000);
}
}  // namespace

AnnouncementsPageState::AnnouncementsPageState(QObject* parent) : QObject(parent) {
  itemsListener_ = ServerNotifications::items().addListener(
      [this](const std::vector<models::ServerNotification>&) { Q_EMIT changed(); });
  unreadListener_ = ServerNotifications::unread().addListener([this](int) { Q_EMIT changed(); });
}

AnnouncementsPageState::~AnnouncementsPageState() {
  *life_ = false;
  // The listeners capture this, so they must leave the static feed before the object does.
  ServerNotifications::items().removeListener(itemsListener_);
  ServerNotifications::unread().removeListener(unreadListener_);
}

QVariantList AnnouncementsPageState::entries() const {
  QVariantList out;
  const QString locale = serviceDateLocale();
  for (const auto& item : ServerNotifications::items().value()) {
    out.push_back(QVariantMap{
        {"id", QVariant::fromValue<qint64>(item.id)},
        {"title", QString::fromStdString(item.title)},
        {"body", QString::fromStdString(item.body)},
        {"date", formatSkeleton(qtTimeOf(item.createdAt), locale, "yMMMMd")},
        {"unread", item.unread()},
    });
  }
  return out;
}

int AnnouncementsPageState::unread() const {
  return ServerNotifications::unread().value();
}

async::Task<> AnnouncementsPageState::reload() {
  // The coroutine's own copy of the pointer outlives the page; after the wait it has to be read
  // before any member is touched.
  auto life = life_;
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  const bool fetched = co_await ServerNotifications::refresh(true);
  if (!*life) co_return;
  loading_ = false;
  // Entries fetched before stay readable; the error state is for a page with nothing to show.
  if (!fetched && ServerNotifications::items().value().empty())
    error_ = app::tr(QStringLiteral("announcements_load_failed"));
  Q_EMIT changed();
}

}  // namespace tolvan::app
