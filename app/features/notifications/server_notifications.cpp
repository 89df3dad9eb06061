#include "app/features/notifications/reminders.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::MyAPI;

ValueNotifier<std::vector<models::ServerNotification>>& ServerNotifications::items() {
  static ValueNotifier<std::vector<models::ServerNotification>> list;
  return list;
}

ValueNotifier<int>& ServerNotifications::unread() {
  static ValueNotifier<int> count{0};
  return count;
}

// Another account (or a sign-out) drops what the last one fetched.
void ServerNotifications::followOwner() {
  const QString owner = MyAPI::accessTokenOwner(MyAPI::accessToken);
  const int revision = MyAPI::accountRevision().value();
  if (owner == owner_ && (!owner.isEmpty() || revision == revision_)) return;
  owner_ = owner;
  revision_ = revision;
  lastFetch_.reset();
  items().setValue({});
  unread().setValue(0);
}

async::Task<bool> ServerNotifications::refresh(bool force) {
  ++refreshes_;
  followOwner();
  if (!MyAPI::auth()) {
    lastFetch_.reset();
    items().setValue({});
    unread().setValue(0);
    co_return false;
  }
  const QDateTime now = QDateTime::currentDateTimeUtc();
  if (!force && lastFetch_ && lastFetch_->secsTo(now) < 120) co_return true;
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const QString owner = owner_;
  std::optional<models::ServerNotificationsFeed> feed = co_await MyAPI::fetchServerNotifications();
  followOwner();
  if (!feed || !scope->isCurrent() || owner != owner_) co_return false;
  lastFetch_ = QDateTime::currentDateTimeUtc();
  items().setValue(std::move(feed->items));
  unread().setValue(feed->unread);
  co_return true;
}

void ServerNotifications::resetForTesting() {
  owner_.clear();
  revision_ = -1;
  lastFetch_.reset();
  items().setValue({});
  unread().setValue(0);
}

}  // namespace tolvan::app
