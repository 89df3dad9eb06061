#pragma once

// The bookkeeping one inbox feed (announcements or server notifications)
// needs: its items and unread count, cached per owner, emptied when the
// account changes, fetched one pass at a time, hidden and restored through
// the mutation queue.
//
// Every change advances one generation counter; an asynchronous step
// publishes only while the generation it noted is still current, so a later
// change wins over an earlier one that finishes later.

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/features/notifications/inbox_account_cache.h"
#include "app/features/notifications/inbox_mutation_queue.h"
#include "app/features/notifications/inbox_refresh.h"
#include "app/services/my_api.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

template <class Item, class Feed>
class InboxFeed {
 public:
  struct Kind {
    const char* cacheKey;
    // The word of the hide and restore paths: "announcement" or "push".
    const char* hideKind;
    // What an account's clearing removes besides the items.
    std::vector<std::string> clearedKeys;
    bool (*unread)(const Item&);
    models::DateTime (*when)(const Item&);
  };
  using Fetch = std::function<async::Task<std::optional<Feed>>(services::ScopePtr)>;
  using Clock = std::function<QDateTime()>;

  InboxFeed(Kind kind, Fetch fetch, const Clock* clock)
      : kind_(std::move(kind)), fetch_(std::move(fetch)), clock_(clock) {}

  ValueNotifier<std::vector<Item>> items;
  ValueNotifier<int> unread{0};
  InboxAccountCache cache;
  int generation = 0;
  std::optional<QDateTime> fetchedAt;

  void ensureOwner() {
    if (!listening_) {
      listening_ = true;
      services::MyAPI::accountRevision().addListener([this](int) { ownerChanged(); });
    }
    ownerChanged();
  }

  void persist(const InboxCacheOwner& owner) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items.value())
      list.push_back(nlohmann::json::parse(item.toJson().dump()));
    async::detach(cache.write(kind_.cacheKey, std::move(list), owner, unread.value()));
  }

  // Loads the owner's cached feed unless something changed meanwhile.
  async::Task<> restore() {
    ensureOwner();
    const InboxCacheOwner owner = InboxCacheOwner::capture();
    const int noted = generation;
    std::optional<InboxCacheRecord> record;
    try {
      record = co_await cache.read(kind_.cacheKey, owner);
    } catch (...) {
      co_return;
    }
    if (!record || !owner.isCurrent() || generation != noted) co_return;
    std::vector<Item> list;
    for (const auto& element : record->items)
      if (auto item = Item::fromJson(models::Json(element))) list.push_back(*item);
    const int count = record->unread.value_or(unreadIn(list));
    items.setValue(std::move(list));
    if (owner.isCurrent() && generation == noted) unread.setValue(count);
  }

  // Fetches unless a fetch came less than two minutes ago (force fetches
  // anyway, once more after one already running). True when the items are
  // those of a fetch for this account: a failed pass gives false.
  async::Task<bool> refresh(bool force, int windowSeconds) {
    ensureOwner();
    if (!services::MyAPI::accessToken) {
      co_await clear();
      co_return false;
    }
    const QDateTime now = (*clock_)();
    if (!force && fetchedAt && fetchedAt->secsTo(now) < windowSeconds) co_return true;
    const InboxCacheOwner owner = InboxCacheOwner::capture();
    const std::shared_ptr<InboxRefresh> runner = refresh_;
    const InboxRefresh::Step step = [this]() { return fetchStep(); };
    co_await runner->run(step, force);
    co_return owner.isCurrent() && lastPassApplied_;
  }

  // After a read-all: refetches for this scope only; true when applied and stored.
  async::Task<bool> refreshReadState(services::ScopePtr scope) {
    ensureOwner();
    if (!scope || !scope->isCurrent() || !services::MyAPI::accessToken) co_return false;
    const InboxCacheOwner owner = InboxCacheOwner::capture();
    const int noted = ++generation;
    fetchedAt.reset();
    std::optional<Feed> feed;
    try {
      auto fetching = fetch_(scope);
      feed = co_await std::move(fetching);
    } catch (...) {
      co_return false;
    }
    if (!feed || !scope->isCurrent() || !owner.isCurrent() || generation != noted) co_return false;
    const int mine = ++generation;
    items.setValue(std::move(feed->items));
    if (!scope->isCurrent() || !owner.isCurrent() || generation != mine) co_return false;
    unread.setValue(feed->unread);
    persist(owner);
    fetchedAt = (*clock_)();
    co_return true;
  }

  // Empties the feed and removes the owner's stored keys.
  async::Task<> clear() {
    const InboxCacheOwner owner = InboxCacheOwner::capture();
    const int mine = ++generation;
    fetchedAt.reset();
    items.setValue({});
    if (!owner.isCurrent() || generation != mine) co_return;
    unread.setValue(0);
    try {
      co_await cache.remove(kind_.clearedKeys, owner);
    } catch (...) {
    }
  }

  // Hides or restores one item on the server, then in the list and count.
  async::Task<bool> setHidden(Item item, bool hidden) {
    ensureOwner();
    const InboxCacheOwner owner = InboxCacheOwner::capture();
    const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
    const int expected = scope->expectedAccountRevision;
    const std::string key = (owner.id.isEmpty() ? "revision:" + std::to_string(expected)
                                                : "owner:" + owner.id.toStdString()) +
                            ":" + kind_.hideKind + ":" + std::to_string(item.id);
    ++generation;
    fetchedAt.reset();
    const std::function<async::Task<bool>()> step = [this, item, hidden, owner, scope,
                                                     expected]() -> async::Task<bool> {
      if (!owner.isCurrent() || !scope->isCurrent()) co_return false;
      ++generation;
      const bool done = co_await services::MyAPI::setInboxHidden(
          QString::fromLatin1(kind_.hideKind), item.id, hidden, expected);
      if (!done || !owner.isCurrent() || !scope->isCurrent()) co_return false;
      const int mine = ++generation;
      std::optional<Item> found;
      std::vector<Item> next;
      for (const auto& each : items.value()) {
        if (!found && each.id == item.id)
          found = each;
        else
          next.push_back(each);
      }
      if (!hidden) next.push_back(found.value_or(item));
      std::stable_sort(next.begin(), next.end(), [this](const Item& a, const Item& b) {
        return kind_.when(a) > kind_.when(b);
      });
      int change = 0;
      if (hidden && found && kind_.unread(*found)) change = -1;
      if (!hidden && !found && kind_.unread(item)) change = 1;
      items.setValue(std::move(next));
      if (owner.isCurrent() && scope->isCurrent() && generation == mine) {
        unread.setValue(std::max(0, unread.value() + change));
        fetchedAt.reset();
        persist(owner);
      }
      co_return scope->isCurrent();
    };
    const bool result = co_await InboxMutationQueue::run(key, step);
    co_return result;
  }

  void resetForTesting() {
    owner_.clear();
    revision_ = -1;
    reset();
  }

 private:
  int unreadIn(const std::vector<Item>& list) const {
    return static_cast<int>(std::count_if(list.begin(), list.end(), kind_.unread));
  }

  // Another owner, or any revision change while signed out, starts the feed
  // empty with a refresh runner of its own.
  void ownerChanged() {
    const QString owner = services::MyAPI::accessTokenOwner(services::MyAPI::accessToken);
    const int revision = services::MyAPI::accountRevision().value();
    if (owner == owner_ && (!owner.isEmpty() || revision == revision_)) return;
    owner_ = owner;
    revision_ = revision;
    reset();
  }

  void reset() {
    ++generation;
    fetchedAt.reset();
    refresh_ = std::make_shared<InboxRefresh>();
    items.setValue({});
    unread.setValue(0);
  }

  async::Task<> fetchStep() {
    lastPassApplied_ = false;
    if (!services::MyAPI::accessToken) co_return;
    const int revision = services::MyAPI::accountRevision().value();
    const InboxCacheOwner owner = InboxCacheOwner::capture();
    const int noted = generation;
    auto fetching = fetch_(nullptr);
    std::optional<Feed> feed = co_await std::move(fetching);
    if (services::MyAPI::accountRevision().value() != revision || !owner.isCurrent() ||
        generation != noted || !feed)
      co_return;
    const int mine = ++generation;
    fetchedAt = (*clock_)();
    lastPassApplied_ = true;
    items.setValue(std::move(feed->items));
    if (owner.isCurrent() && generation == mine) {
      unread.setValue(feed->unread);
      persist(owner);
    }
  }

  Kind kind_;
  Fetch fetch_;
  const Clock* clock_;
  bool listening_ = false;
  QString owner_;
  int revision_ = -1;
  bool lastPassApplied_ = false;
  std::shared_ptr<InboxRefresh> refresh_ = std::make_shared<InboxRefresh>();
};

}  // namespace tolvan::app
