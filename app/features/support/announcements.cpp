#include "app/features/support/announcements.h"

#include <algorithm>

#include "app/features/notifications/inbox_account_cache.h"
#include "app/features/notifications/inbox_mutation_queue.h"
#include "app/features/notifications/reminders.h"
#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {

using models::Announcement;
using services::MyAPI;

async::Task<> Announcements::markRead(Announcement announcement) {
  std::vector<Announcement> next = items().value();
  bool changed = false;
  for (auto& a : next) {
    if (a.id != announcement.id || a.readAt) continue;
    a = a.copyWith(std::nullopt, models::DateTime::now());
    changed = true;
  }
  if (!changed) co_return;
  items().setValue(std::move(next));
  unread().setValue(std::max(0, unread().value() - 1));
}

async::Task<std::optional<Announcement>> Announcements::popupDue() {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  if (owner.id.isEmpty()) co_return std::nullopt;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!owner.isCurrent()) co_return std::nullopt;
  const std::string key =
      std::string(kPopupSeenKey) + ".owner." + encodeOwnerComponent(owner.id).toStdString();
  QStringList seen = prefs->getStringList(key).value_or(QStringList());
  for (const auto& a : items().value()) {
    if (!a.popup || a.readAt || a.dismissed) continue;
    const QString id = QString::number(a.id);
    if (seen.contains(id)) continue;
    seen.append(id);
    const Announcement due = a;
    co_await prefs->setStringList(key, seen);
    co_return due;
  }
  co_return std::nullopt;
}

async::Task<bool> Announcements::setHidden(Announcement announcement, bool hidden) {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int expected = scope->expectedAccountRevision;
  const std::string key = (owner.id.isEmpty() ? "revision:" + std::to_string(expected)
                                              : "owner:" + owner.id.toStdString()) +
                          ":announcement:" + std::to_string(announcement.id);
  const std::function<async::Task<bool>()> step = [announcement, hidden, owner, scope,
                                                   expected]() -> async::Task<bool> {
    if (!owner.isCurrent() || !scope->isCurrent()) co_return false;
    const bool done = co_await MyAPI::setInboxHidden(QStringLiteral("announcement"),
                                                     announcement.id, hidden, expected);
    if (!done || !owner.isCurrent() || !scope->isCurrent()) co_return false;
    std::vector<Announcement> next;
    bool found = false;
    for (const auto& a : items().value()) {
      if (a.id == announcement.id) {
        found = true;
        if (hidden && !a.readAt) unread().setValue(std::max(0, unread().value() - 1));
        continue;
      }
      next.push_back(a);
    }
    if (!hidden) {
      next.push_back(announcement);
      if (!found && !announcement.readAt) unread().setValue(unread().value() + 1);
      std::stable_sort(next.begin(), next.end(), [](const Announcement& a, const Announcement& b) {
        return a.publishedAt > b.publishedAt;
      });
    }
    items().setValue(std::move(next));
    co_return scope->isCurrent();
  };
  const bool result = co_await InboxMutationQueue::run(key, step);
  co_return result;
}

}  // namespace tolvan::app
