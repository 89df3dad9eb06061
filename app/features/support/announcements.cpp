#include "app/features/support/announcements.h"

#include <QDebug>
#include <algorithm>

#include "app/features/notifications/inbox_mutation_queue.h"
#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using models::Announcement;
using services::MyAPI;

namespace {

nlohmann::json jsonOf(const std::vector<Announcement>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : list) out.push_back(nlohmann::json::parse(item.toJson().dump()));
  return out;
}

int unreadIn(const std::vector<Announcement>& list) {
  return static_cast<int>(
      std::count_if(list.begin(), list.end(), [](const Announcement& a) { return !a.readAt; }));
}

}  // namespace

ValueNotifier<std::vector<Announcement>>& Announcements::items() {
  static ValueNotifier<std::vector<Announcement>> list;
  ensureOwner();
  return list;
}

ValueNotifier<int>& Announcements::unread() {
  static ValueNotifier<int> count{0};
  ensureOwner();
  return count;
}

InboxAccountCache& Announcements::cache() {
  static InboxAccountCache c;
  return c;
}

QString Announcements::language(const QString& locale) {
  const QString lang = primaryLanguage(locale);
  if (lang == QLatin1String("ru") || lang == QLatin1String("zh")) return lang;
  return QStringLiteral("en");
}

void Announcements::ensureOwner() {
  if (!listening_) {
    listening_ = true;
    MyAPI::accountRevision().addListener([](int) { ownerChanged(); });
  }
  ownerChanged();
}

// Another owner, or any revision change while signed out, starts the feed
// empty with a refresh gate of its own.
void Announcements::ownerChanged() {
  const QString owner = MyAPI::accessTokenOwner(MyAPI::accessToken);
  const int revision = MyAPI::accountRevision().value();
  if (owner == owner_ && (!owner.isEmpty() || revision == revision_)) return;
  owner_ = owner;
  revision_ = revision;
  ++generation_;
  refreshedAt_.reset();
  refresh_ = std::make_shared<InboxRefresh>();
  items().setValue({});
  unread().setValue(0);
}

void Announcements::persist(const InboxCacheOwner& owner) {
  async::detach(cache().write(kCacheKey, jsonOf(items().value()), owner, unread().value()));
}

async::Task<> Announcements::restore() {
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
  std::vector<Announcement> list;
  for (const auto& element : record->items)
    if (auto a = Announcement::fromJson(models::Json(element))) list.push_back(*a);
  const int count = record->unread.value_or(unreadIn(list));
  items().setValue(std::move(list));
  if (owner.isCurrent() && generation_ == generation) unread().setValue(count);
}

async::Task<> Announcements::refresh(bool force) {
  ++refreshes_;
  ensureOwner();
  if (!MyAPI::accessToken) {
    co_await clear_();
    co_return;
  }
  const QDateTime now = clock();
  if (!force && refreshedAt_ && refreshedAt_->secsTo(now) < kRefreshSeconds) co_return;
  const std::shared_ptr<InboxRefresh> gate = refresh_;
  const InboxRefresh::Step step = &Announcements::fetchStep;
  co_await gate->run(step, force);
}

async::Task<> Announcements::fetchStep() {
  if (!MyAPI::accessToken) co_return;
  const int revision = MyAPI::accountRevision().value();
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const int generation = generation_;
  auto fetch = MyAPI::fetchAnnouncements(language(Translations::instance().locale()));
  std::optional<models::AnnouncementsFeed> feed = co_await std::move(fetch);
  if (MyAPI::accountRevision().value() != revision || !owner.isCurrent() ||
      generation_ != generation || !feed)
    co_return;
  const int mine = ++generation_;
  refreshedAt_ = clock();
  items().setValue(std::move(feed->items));
  if (owner.isCurrent() && generation_ == mine) {
    unread().setValue(feed->unread);
    persist(owner);
  }
}

async::Task<bool> Announcements::refreshReadState(services::ScopePtr scope) {
  ensureOwner();
  if (!scope || !scope->isCurrent() || !MyAPI::accessToken) co_return false;
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const int noted = ++generation_;
  refreshedAt_.reset();
  std::optional<models::AnnouncementsFeed> feed;
  try {
    auto fetch = MyAPI::fetchAnnouncements(language(Translations::instance().locale()), scope);
    feed = co_await std::move(fetch);
  } catch (...) {
    co_return false;
  }
  if (!feed || !scope->isCurrent() || !owner.isCurrent() || generation_ != noted) co_return false;
  const int mine = ++generation_;
  items().setValue(std::move(feed->items));
  if (!scope->isCurrent() || !owner.isCurrent() || generation_ != mine) co_return false;
  unread().setValue(feed->unread);
  persist(owner);
  refreshedAt_ = clock();
  co_return true;
}

void Announcements::clear() {
  ++clears_;
  async::detach(clear_());
}

async::Task<> Announcements::clear_() {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const int mine = ++generation_;
  refreshedAt_.reset();
  items().setValue({});
  if (!owner.isCurrent() || generation_ != mine) co_return;
  unread().setValue(0);
  try {
    const std::vector<std::string> keys{kCacheKey, kPopupSeenKey};
    co_await cache().remove(keys, owner);
  } catch (...) {
  }
}

void Announcements::applyLocally(std::int64_t id, const InboxCacheOwner& owner,
                                 std::optional<bool> dismissed,
                                 std::optional<models::DateTime> readAt) {
  if (!owner.isCurrent()) return;
  const int generation = generation_;
  std::vector<Announcement> next = items().value();
  for (auto& a : next)
    if (a.id == id) a = a.copyWith(dismissed, readAt);
  items().setValue(std::move(next));
  if (owner.isCurrent() && generation_ == generation) persist(owner);
}

async::Task<> Announcements::markRead(Announcement announcement) {
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const auto& list = items().value();
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&](const Announcement& a) { return a.id == announcement.id; });
  if (found == list.end() || found->readAt) co_return;
  const int mine = ++generation_;
  unread().setValue(std::max(0, unread().value() - 1));
  if (owner.isCurrent() && generation_ == mine)
    applyLocally(announcement.id, owner, std::nullopt, models::DateTime::now());
  if (!owner.isCurrent()) co_return;
  auto touch = MyAPI::touchAnnouncement(announcement.id, QStringLiteral("read"));
  const std::optional<int> serverCount = co_await std::move(touch);
  if (owner.isCurrent() && generation_ == mine && serverCount) {
    unread().setValue(*serverCount);
    persist(owner);
  }
}

void Announcements::markClicked(const Announcement& announcement) {
  const auto& list = items().value();
  const bool known = std::any_of(list.begin(), list.end(),
                                 [&](const Announcement& a) { return a.id == announcement.id; });
  if (!known || !InboxCacheOwner::capture().isCurrent()) return;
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
  ++generation_;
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
  try {
    record = co_await cache().read(kPopupSeenKey, owner);
  } catch (...) {
  }
  if (!owner.isCurrent() || owner.id.isEmpty()) co_return std::nullopt;
  nlohmann::json seen = record ? record->items : nlohmann::json::array();
  const std::string id = std::to_string(candidate->id);
  for (const auto& s : seen)
    if (s.is_string() && s.get<std::string>() == id) co_return std::nullopt;
  seen.push_back(id);
  co_await cache().write(kPopupSeenKey, seen, owner);
  for (const auto& a : items().value())
    if (a.id == candidate->id && a.popup && !a.readAt && !a.dismissed && owner.isCurrent())
      co_return a;
  co_return std::nullopt;
}

async::Task<bool> Announcements::setHidden(Announcement announcement, bool hidden) {
  ensureOwner();
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int expected = scope->expectedAccountRevision;
  const std::string key = (owner.id.isEmpty() ? "revision:" + std::to_string(expected)
                                              : "owner:" + owner.id.toStdString()) +
                          ":announcement:" + std::to_string(announcement.id);
  ++generation_;
  refreshedAt_.reset();
  const std::function<async::Task<bool>()> step = [announcement, hidden, owner, scope,
                                                   expected]() -> async::Task<bool> {
    if (!owner.isCurrent() || !scope->isCurrent()) co_return false;
    ++generation_;
    const bool done = co_await MyAPI::setInboxHidden(QStringLiteral("announcement"),
                                                     announcement.id, hidden, expected);
    if (!done || !owner.isCurrent() || !scope->isCurrent()) co_return false;
    const int mine = ++generation_;
    std::optional<Announcement> found;
    std::vector<Announcement> next;
    for (const auto& a : items().value()) {
      if (!found && a.id == announcement.id)
        found = a;
      else
        next.push_back(a);
    }
    if (!hidden) next.push_back(found.value_or(announcement));
    std::stable_sort(next.begin(), next.end(), [](const Announcement& a, const Announcement& b) {
      return a.publishedAt > b.publishedAt;
    });
    int change = 0;
    if (hidden && found && !found->readAt) change = -1;
    if (!hidden && !found && !announcement.readAt) change = 1;
    items().setValue(std::move(next));
    if (owner.isCurrent() && scope->isCurrent() && generation_ == mine) {
      unread().setValue(std::max(0, unread().value() + change));
      refreshedAt_.reset();
      persist(owner);
    }
    co_return scope->isCurrent();
  };
  const bool result = co_await InboxMutationQueue::run(key, step);
  co_return result;
}

void Announcements::resetForTesting() {
  owner_.clear();
  revision_ = -1;
  ++generation_;
  refreshedAt_.reset();
  refresh_ = std::make_shared<InboxRefresh>();
  items().setValue({});
  unread().setValue(0);
}

}  // namespace tolvan::app
