/*
 * Puts one shared feed behind static calls: fetching, restoring, hiding and clearing are passed on
 * to it, while marking an item read is worked out here. That path changes the count and list first
 * and asks the server afterwards. The server's count is taken only if account and feed generation
 * are unchanged by then.
 */
#include "app/features/notifications/server_notifications.h"

#include <algorithm>

#include "app/services/my_api.h"

namespace tolvan::app {

using models::ServerNotification;
using services::MyAPI;

ServerNotifications::Feed& ServerNotifications::feed() {
  // Built on first use. It receives the address of `clock`, so a function assigned there later is
  // found at the same place.
  static Feed f(
      {kCacheKey,
       "push",
       {kCacheKey},
       [](const ServerNotification& n) { return n.unread(); },
       [](const ServerNotification& n) { return n.createdAt; }},
      [](services::ScopePtr scope) { return MyAPI::fetchServerNotifications(std::move(scope)); },
      &clock);
  return f;
}

ValueNotifier<std::vector<ServerNotification>>& ServerNotifications::items() {
  return feed().items;
}

ValueNotifier<int>& ServerNotifications::unread() {
  return feed().unread;
}

async::Task<bool> ServerNotifications::refresh(bool force) {
  ++refreshes_;
  const bool fetched = co_await feed().refresh(force, kRefreshSeconds);
  co_return fetched;
}

async::Task<> ServerNotifications::markRead(ServerNotification notification) {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  feed().ensureOwner();
  const auto& list = items().value();
  const auto found = std::find_if(list.begin(), list.end(), [&](const ServerNotification& n) {
    return n.id == notification.id;
  });
  // An unknown or already read item ends here, so a repeated tap cannot lower the count twice.
  if (found == list.end() || !found->unread()) co_return;
  // Lets a later change outdate this one: if A takes generation 5 and B then takes 6, A's answer
  // finds 6 and its count is dropped.
  const int mine = ++feed().generation;
  unread().setValue(std::max(0, unread().value() - 1));
  if (owner.isCurrent() && feed().generation == mine) {
    std::vector<ServerNotification> next = list;
    for (auto& n : next)
      if (n.id == notification.id) n = n.copyWith(models::DateTime::now());
    items().setValue(std::move(next));
    feed().persist(owner);
  }
  if (!owner.isCurrent()) co_return;
  const std::optional<int> serverCount =
      co_await MyAPI::markServerNotificationRead(notification.id);
  if (owner.isCurrent() && feed().generation == mine && serverCount) {
    unread().setValue(*serverCount);
    feed().persist(owner);
  }
}

async::Task<> ServerNotifications::markReadByText(QString title, QString body) {
  feed().ensureOwner();
  const std::string t = title.trimmed().toStdString();
  const std::string b = body.trimmed().toStdString();
  for (const auto& n : items().value()) {
    if (!n.unread() || n.title != t || n.body != b) continue;
    // Copied because markRead replaces the list `n` refers into; returning right afterwards keeps
    // the loop off the old iterators.
    const ServerNotification copy = n;
    co_await markRead(copy);
    co_return;
  }
}

async::Task<> ServerNotifications::clear() {
  co_await feed().clear();
}

async::Task<> ServerNotifications::restore() {
  ++restores_;
  co_await feed().restore();
}

async::Task<bool> ServerNotifications::refreshReadState(services::ScopePtr scope) {
  const bool applied = co_await feed().refreshReadState(std::move(scope));
  co_return applied;
}

async::Task<bool> ServerNotifications::setHidden(ServerNotification notification, bool hidden) {
  const bool done = co_await feed().setHidden(std::move(notification), hidden);
  co_return done;
}

void ServerNotifications::resetForTesting() {
  feed().resetForTesting();
}

}  // namespace tolvan::app
