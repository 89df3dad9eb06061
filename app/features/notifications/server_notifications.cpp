#include "app/features/notifications/server_notifications.h"

#include <QDebug>
#include <algorithm>

#include "app/features/notifications/inbox_mutation_queue.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using models::ServerNotification;
using services::MyAPI;

namespace {

nlohmann::json jsonOf(const std::vector<ServerNotification>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : list) out.push_back(nlohmann::json::parse(item.toJson().dump()));
  return out;
}

int unreadIn(const std::vector<ServerNotification>& list) {
  return static_cast<int>(std::count_if(list.begin(), list.end(),
                                        [](const ServerNotification& n) { return n.unread(); }));
}

}  // namespace

ValueNotifier<std::vector<ServerNotification>>& ServerNotifications::items() {
  static ValueNotifier<std::vector<ServerNotification>> list;
  return list;
}

ValueNotifier<int>& ServerNotifications::unread() {
  static ValueNotifier<int> count{0};
  return count;
}

InboxAccountCache& ServerNotifications::cache() {
  static InboxAccountCache c;
  return c;
}

void ServerNotifications::ensureOwner() {
  if (!listening_) {
    listening_ = true;
    MyAPI::accountRevision().addListener([](int) { ownerChanged(); });
  }
  ownerChanged();
}

// Another owner, or any revision change while signed out, starts the feed
// empty with a refresh runner of its own.
void ServerNotifications::ownerChanged() {
  const QString owner = MyAPI::accessTokenOwner(MyAPI::accessToken);
  const int revision = MyAPI::accountRevision().value();
  if (owner == owner_ && (!owner.isEmpty() || revision == revision_)) return;
  owner_ = owner;
  revision_ = revision;
  ++generation_;
  lastFetch_.reset();
  refresh_ = std::make_shared<InboxRefresh>();
  items().setValue({});
  unread().setValue(0);
}

void ServerNotifications::persist(const InboxCacheOwner& owner) {
  async::detach(cache().write(kCacheKey, jsonOf(items().value()), owner, unread().value()));
}

async::Task<bool> ServerNotifications::refresh(bool force) {
  ++refreshes_;
  ensureOwner();
  if (!MyAPI::accessToken) {
    co_await clear();
    co_return false;
  }
  const QDateTime now = clock();
  if (!force && lastFetch_ && lastFetch_->secsTo(now) < kRefreshSeconds) co_return true;
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const std::shared_ptr<InboxRefresh> runner = refresh_;
  const InboxRefresh::Step step = &ServerNotifications::fetchStep;
  co_await runner->run(step, force);
  co_return owner.isCurrent() && lastFetch_.has_value();
}

async::Task<> ServerNotifications::fetchStep() {
  const int revision = MyAPI::accountRevision().value();
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const int generation = generation_;
  std::optional<models::ServerNotificationsFeed> feed = co_await MyAPI::fetchServerNotifications();
  if (MyAPI::accountRevision().value() != revision || !owner.isCurrent() ||
      generation_ != generation || !feed)
    co_return;
  const int mine = ++generation_;
  lastFetch_ = clock();
  items().setValue(std::move(feed->items));
  if (owner.isCurrent() && generation_ == mine) {
    unread().setValue(feed->unread);
    persist(owner);
  }
}

async::Task<> ServerNotifications::markRead(ServerNotification notification) {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  ensureOwner();
  const auto& list = items().value();
  const auto found = std::find_if(list.begin(), list.end(), [&](const ServerNotification& n) {
    return n.id == notification.id;
  });
  if (found == list.end() || !found->unread()) co_return;
  const int mine = ++generation_;
  unread().setValue(std::max(0, unread().value() - 1));
  if (owner.isCurrent() && generation_ == mine) {
    std::vector<ServerNotification> next = list;
    for (auto& n : next)
      if (n.id == notification.id) n = n.copyWith(models::DateTime::now());
    items().setValue(std::move(next));
    persist(owner);
  }
  if (!owner.isCurrent()) co_return;
  const std::optional<int> serverCount =
      co_await MyAPI::markServerNotificationRead(notification.id);
  if (owner.isCurrent() && generation_ == mine && serverCount) {
    unread().setValue(*serverCount);
    persist(owner);
  }
}

async::Task<> ServerNotifications::markReadByText(QString title, QString body) {
  ensureOwner();
  const std::string t = title.trimmed().toStdString();
  const std::string b = body.trimmed().toStdString();
  for (const auto& n : items().value()) {
    if (!n.unread() || n.title != t || n.body != b) continue;
    const ServerNotification copy = n;
    co_await markRead(copy);
    co_return;
  }
}

async::Task<> ServerNotifications::clear() {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const int mine = ++generation_;
  lastFetch_.reset();
  items().setValue({});
  if (owner.isCurrent() && generation_ == mine) {
    unread().setValue(0);
    try {
      const std::vector<std::string> keys{kCacheKey};
      co_await cache().remove(keys, owner);
    } catch (...) {
    }
  }
}

async::Task<> ServerNotifications::restore() {
  ++restores_;
  ensureOwner();
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const int generation = generation_;
  std::optional<InboxCacheRecord> record;
  try {
    record = co_await cache().read(kCacheKey, owner);
  } catch (...) {
    co_return;
  }
  if (!record || !owner.isCurrent() || generation_ != generation) co_return;
  std::vector<ServerNotification> list;
  for (const auto& element : record->items)
    if (auto n = ServerNotification::fromJson(models::Json(element))) list.push_back(*n);
  const int count = record->unread.value_or(unreadIn(list));
  items().setValue(std::move(list));
  unread().setValue(count);
}

async::Task<bool> ServerNotifications::refreshReadState(services::ScopePtr scope) {
  ensureOwner();
  if (!scope || !scope->isCurrent() || !MyAPI::accessToken) co_return false;
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const int noted = ++generation_;
  lastFetch_.reset();
  std::optional<models::ServerNotificationsFeed> feed;
  try {
    feed = co_await MyAPI::fetchServerNotifications(scope);
  } catch (...) {
    co_return false;
  }
  if (!feed || !scope->isCurrent() || !owner.isCurrent() || generation_ != noted) co_return false;
  const int mine = ++generation_;
  items().setValue(std::move(feed->items));
  if (!scope->isCurrent() || !owner.isCurrent() || generation_ != mine) co_return false;
  unread().setValue(feed->unread);
  persist(owner);
  lastFetch_ = clock();
  co_return true;
}

async::Task<bool> ServerNotifications::setHidden(ServerNotification notification, bool hidden) {
  ensureOwner();
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int expected = scope->expectedAccountRevision;
  const std::string key = (owner.id.isEmpty() ? "revision:" + std::to_string(expected)
                                              : "owner:" + owner.id.toStdString()) +
                          ":push:" + std::to_string(notification.id);
  ++generation_;
  lastFetch_.reset();
  const std::function<async::Task<bool>()> step = [notification, hidden, owner, scope,
                                                   expected]() -> async::Task<bool> {
    if (!owner.isCurrent() || !scope->isCurrent()) co_return false;
    ++generation_;
    const bool done =
        co_await MyAPI::setInboxHidden(QStringLiteral("push"), notification.id, hidden, expected);
    if (!done || !owner.isCurrent() || !scope->isCurrent()) co_return false;
    const int mine = ++generation_;
    std::optional<ServerNotification> found;
    std::vector<ServerNotification> next;
    for (const auto& n : items().value()) {
      if (!found && n.id == notification.id)
        found = n;
      else
        next.push_back(n);
    }
    if (!hidden) next.push_back(found.value_or(notification));
    std::stable_sort(next.begin(), next.end(),
                     [](const ServerNotification& a, const ServerNotification& b) {
                       return a.createdAt > b.createdAt;
                     });
    int change = 0;
    if (hidden && found && found->unread()) change = -1;
    if (!hidden && !found && notification.unread()) change = 1;
    items().setValue(std::move(next));
    if (owner.isCurrent() && scope->isCurrent() && generation_ == mine) {
      unread().setValue(std::max(0, unread().value() + change));
      lastFetch_.reset();
      persist(owner);
    }
    co_return scope->isCurrent();
  };
  const bool result = co_await InboxMutationQueue::run(key, step);
  co_return result;
}

void ServerNotifications::resetForTesting() {
  owner_.clear();
  revision_ = -1;
  ++generation_;
  lastFetch_.reset();
  refresh_ = std::make_shared<InboxRefresh>();
  items().setValue({});
  unread().setValue(0);
}

}  // namespace tolvan::app
