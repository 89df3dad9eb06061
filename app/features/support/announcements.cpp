/*
 * Keeps the announcements in one shared InboxFeed and sends the user's read, click and dismiss
 * marks to the server. Read and dismiss change the list here first, then send the mark; a click is
 * only sent. The methods that change the feed capture the owner at the start and test it again
 * before later steps, so work begun for an earlier account stops. markRead and markDismissed also
 * raise the feed's generation, by which markRead knows that its reply has been overtaken.
 */
#include "app/features/support/announcements.h"

#include <algorithm>

#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using models::Announcement;
using services::MyAPI;

Announcements::Feed& Announcements::feed() {
  // The locale is read inside the lambda, so each fetch uses the language set at that time. The
  // clock is passed by address, so one replaced by a test takes effect here too.
  static Feed f(
      {kCacheKey,
       "announcement",
       {kCacheKey, kPopupSeenKey},
       [](const Announcement& a) { return !a.readAt; },
       [](const Announcement& a) { return a.publishedAt; }},
      [](services::ScopePtr scope) {
        return MyAPI::fetchAnnouncements(language(Translations::instance().locale()),
                                         std::move(scope));
      },
      &clock);
  return f;
}

ValueNotifier<std::vector<Announcement>>& Announcements::items() {
  feed().ensureOwner();
  return feed().items;
}

ValueNotifier<int>& Announcements::unread() {
  feed().ensureOwner();
  return feed().unread;
}

QString Announcements::language(const QString& locale) {
  const QString lang = primaryLanguage(locale);
  if (lang == QLatin1String("ru") || lang == QLatin1String("zh")) return lang;
  return QStringLiteral("en");
}

async::Task<> Announcements::restore() {
  ++restores_;
  co_await feed().restore();
}

async::Task<bool> Announcements::refresh(bool force) {
  ++refreshes_;
  const bool fetched = co_await feed().refresh(force, kRefreshSeconds);
  co_return fetched;
}

async::Task<bool> Announcements::refreshReadState(services::ScopePtr scope) {
  const bool applied = co_await feed().refreshReadState(std::move(scope));
  co_return applied;
}

void Announcements::clear() {
  ++clears_;
  async::detach(feed().clear());
}

void Announcements::applyLocally(std::int64_t id, const InboxCacheOwner& owner,
                                 std::optional<bool> dismissed,
                                 std::optional<models::DateTime> readAt) {
  if (!owner.isCurrent()) return;
  // If the account or the generation changes while the new list is being set, the list is not
  // stored.
  const int generation = feed().generation;
  std::vector<Announcement> next = items().value();
  for (auto& a : next)
    if (a.id == id) a = a.copyWith(dismissed, readAt);
  items().setValue(std::move(next));
  if (owner.isCurrent() && feed().generation == generation) feed().persist(owner);
}

async::Task<> Announcements::markRead(Announcement announcement) {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const auto& list = items().value();
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&](const Announcement& a) { return a.id == announcement.id; });
  // An unknown or already read announcement ends here, so the count is not lowered twice. found
  // points into the list and must not be used once the list is replaced below.
  if (found == list.end() || found->readAt) co_return;
  const int mine = ++feed().generation;
  unread().setValue(std::max(0, unread().value() - 1));
  if (owner.isCurrent() && feed().generation == mine)
    applyLocally(announcement.id, owner, std::nullopt, models::DateTime::now());
  if (!owner.isCurrent()) co_return;
  auto touch = MyAPI::touchAnnouncement(announcement.id, QStringLiteral("read"));
  const std::optional<int> serverCount = co_await std::move(touch);
  // If this call made the generation 8 and another read made it 9, this reply is dropped. With no
  // count in the reply the local one stays, for example 2 after 3.
  if (owner.isCurrent() && feed().generation == mine && serverCount) {
    unread().setValue(*serverCount);
    feed().persist(owner);
  }
}

void Announcements::markClicked(const Announcement& announcement) {
  const auto& list = items().value();
  const bool known = std::any_of(list.begin(), list.end(),
                                 [&](const Announcement& a) { return a.id == announcement.id; });
  if (!known || !InboxCacheOwner::capture().isCurrent()) return;
  // The id is a parameter and not a capture: the lambda object is gone after this statement, while
  // a parameter lives in the coroutine's frame.
  async::detach([](std::int64_t id) -> async::Task<> {
    auto touch = MyAPI::touchAnnouncement(id, QStringLiteral("clicked"));
    co_await std::move(touch);
  }(announcement.id));
}

async::Task<> Announcements::markDismissed(Announcement announcement) {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const auto& list = items().value();
  const bool known = std::any_of(list.begin(), list.end(),
                                 [&](const Announcement& a) { return a.id == announcement.id; });
  if (!known || !owner.isCurrent()) co_return;
  // Raising the generation makes a markRead still waiting for its reply ignore the count it gets.
  ++feed().generation;
  applyLocally(announcement.id, owner, true, std::nullopt);
  if (!owner.isCurrent()) co_return;
  async::detach([](std::int64_t id) -> async::Task<> {
    auto touch = MyAPI::touchAnnouncement(id, QStringLiteral("dismissed"));
    co_await std::move(touch);
  }(announcement.id));
}

async::Task<std::optional<Announcement>> Announcements::popupDue() {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  std::optional<Announcement> candidate;
  for (const auto& a : items().value()) {
    if (a.popup && !a.readAt && !a.dismissed) {
      candidate = a;
      break;
    }
  }
  if (!candidate) co_return std::nullopt;
  std::optional<InboxCacheRecord> record;
  // A failed read counts as nothing seen, so the popup can still be given.
  try {
    record = co_await feed().cache.read(kPopupSeenKey, owner);
  } catch (...) {
  }
  if (!owner.isCurrent() || owner.id.isEmpty()) co_return std::nullopt;
  nlohmann::json seen = record ? record->items : nlohmann::json::array();
  const std::string id = std::to_string(candidate->id);
  for (const auto& s : seen)
    if (s.is_string() && s.get<std::string>() == id) co_return std::nullopt;
  seen.push_back(id);
  co_await feed().cache.write(kPopupSeenKey, seen, owner);
  // The list may have changed during the waits, so the entry is looked up again and its current
  // state returned. If it was read or dismissed meanwhile, none is given, although it is already
  // recorded as seen.
  for (const auto& a : items().value())
    if (a.id == candidate->id && a.popup && !a.readAt && !a.dismissed && owner.isCurrent())
      co_return a;
  co_return std::nullopt;
}

async::Task<bool> Announcements::setHidden(Announcement announcement, bool hidden) {
  const bool done = co_await feed().setHidden(std::move(announcement), hidden);
  co_return done;
}

void Announcements::resetForTesting() {
  feed().resetForTesting();
}

}  // namespace tolvan::app
