/*
 * Stores inbox lists as JSON text in the preferences, each stamped with the account that owns it.
 * Writes, removals and the preference access of reads take turns in one queue, so they run one
 * after another. A caller captures the owner first and passes it in; it is compared with the live
 * account again after the waits, so a change queued before an account switch is dropped.
 */
#include "app/features/notifications/inbox_account_cache.h"

#include "app/services/my_api.h"

namespace tolvan::app {

using services::MyAPI;

// Both parts must match: the revision tells apart two sessions of the same account, the token's
// owner two accounts.
bool InboxCacheOwner::isCurrent() const {
  return MyAPI::accountRevision().value() == accountRevision &&
         MyAPI::accessTokenOwner(MyAPI::accessToken) == id;
}

InboxCacheOwner InboxCacheOwner::capture() {
  return {MyAPI::accessTokenOwner(MyAPI::accessToken), MyAPI::accountRevision().value()};
}

async::Task<> InboxAccountCache::mutate(InboxCacheOwner owner,
                                        std::function<async::Task<>(SharedPreferences&)> action) {
  // The turn is held until this coroutine ends, so the next change starts only after the action
  // has finished. Waiting for it can take long enough for the account to change, hence the check
  // that follows.
  auto turn = co_await queue_.enter();
  if (!owner.isCurrent()) co_return;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!owner.isCurrent()) co_return;
  try {
    co_await action(*prefs);
  } catch (...) {
    // A failed change leaves the record as it was; the next write replaces it.
  }
}

async::Task<> InboxAccountCache::write(std::string key, nlohmann::json items, InboxCacheOwner owner,
                                       std::optional<int> unread) {
  if (owner.id.isEmpty()) co_return;
  nlohmann::ordered_json record{{"owner", owner.id.toStdString()}, {"items", std::move(items)}};
  // Left out when unknown, so a reader can tell an unknown count from zero.
  if (unread) record["unread"] = *unread;
  const QString text = QString::fromStdString(record.dump());
  const std::function<async::Task<>(SharedPreferences&)> set =
      [key, text, owner](SharedPreferences& prefs) -> async::Task<> {
    if (owner.isCurrent()) co_await prefs.setString(key, text);
  };
  co_await mutate(owner, set);
}

async::Task<> InboxAccountCache::remove(std::vector<std::string> keys, InboxCacheOwner owner) {
  const std::function<async::Task<>(SharedPreferences&)> drop =
      [keys, owner](SharedPreferences& prefs) -> async::Task<> {
    for (const auto& key : keys) {
      // Checked before each key, because a removal can suspend. If the account changes midway, the
      // remaining keys stay.
      if (!owner.isCurrent()) co_return;
      co_await prefs.remove(key);
    }
  };
  co_await mutate(owner, drop);
}

async::Task<std::optional<InboxCacheRecord>> InboxAccountCache::read(std::string key,
                                                                     InboxCacheOwner owner) {
  if (owner.id.isEmpty() || !owner.isCurrent()) co_return std::nullopt;
  std::optional<QString> text;
  {
    // Behind the pending writes, so a read never sees a half-done one.
    auto turn = co_await queue_.enter();
    if (!owner.isCurrent()) co_return std::nullopt;
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (!owner.isCurrent()) co_return std::nullopt;
    text = prefs->getString(key);
  }
  // The turn ended with the block above, so parsing does not hold up queued changes.
  if (!text || text->isEmpty()) co_return std::nullopt;
  const nlohmann::json value = nlohmann::json::parse(text->toStdString());
  if (!value.is_object()) co_return std::nullopt;
  const auto storedOwner = value.find("owner");
  const auto items = value.find("items");
  // The order matters: each lookup is compared with end, and its type tested, before it is used.
  if (storedOwner == value.end() || !storedOwner->is_string() ||
      storedOwner->get<std::string>() != owner.id.toStdString() || items == value.end() ||
      !items->is_array())
    co_return std::nullopt;
  InboxCacheRecord record;
  record.items = *items;
  const auto unread = value.find("unread");
  // A count outside 0 to INT32_MAX is dropped while the items are still returned: -1 or 3000000000
  // leaves unread unset. The range test makes the narrowing cast lossless.
  if (unread != value.end() && unread->is_number_integer() && unread->get<std::int64_t>() >= 0 &&
      unread->get<std::int64_t>() <= INT32_MAX)
    record.unread = static_cast<int>(unread->get<std::int64_t>());
  co_return record;
}

}  // namespace tolvan::app
