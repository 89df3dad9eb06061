/*
 * Ties reminder data to the account it was made for. A scope records the owner, the account
 * revision and a generation counter, and isCurrent compares all three with the live values, so
 * work can detect after an await that the account moved on. The account watch starts on first use.
 */
#include <QUrl>

#include "app/features/notifications/reminders.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::MyAPI;

namespace {
QString currentOwner() {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}
}  // namespace

QString encodeOwnerComponent(const QString& owner) {
  // Bytes outside the unreserved set become %XX, so "a b/c" gives "a%20b%2Fc" and different owners
  // keep different storage keys.
  return QString::fromLatin1(QUrl::toPercentEncoding(owner, "!~*'()"));
}

void ReminderAccount::start() {
  if (started_) return;
  started_ = true;
  // The baseline is taken before listening, so the first notification is compared with the state
  // at the start.
  owner_ = currentOwner();
  revision_ = MyAPI::accountRevision().value();
  MyAPI::accountRevision().addListener([](const int&) {
    const QString owner = currentOwner();
    const int revision = MyAPI::accountRevision().value();
    // While signed in, a new revision for the same owner is no change. While signed out the owner
    // is empty both times, so only the revision can tell.
    const bool changed = owner != owner_ || (owner.isEmpty() && revision != revision_);
    owner_ = owner;
    revision_ = revision;
    if (changed) ReminderAccount::changed();
  });
}

void ReminderAccount::changed() {
  // Raised before the callbacks run, so scopes captured earlier are already stale inside them.
  ++generation_;
  // Iterates over a copy, since a callback may add a listener and reallocate the vector.
  const auto listeners = listeners_;
  for (const auto& callback : listeners) callback();
}

void ReminderAccount::advance() {
  start();
  changed();
}

ReminderAccountScope ReminderAccount::capture() {
  start();
  return {currentOwner(), MyAPI::accountRevision().value(), generation_};
}

void ReminderAccount::addListener(std::function<void()> callback) {
  start();
  listeners_.push_back(std::move(callback));
}

bool ReminderAccountScope::isCurrent() const {
  return MyAPI::accountRevision().value() == accountRevision && currentOwner() == owner &&
         ReminderAccount::generation() == generation;
}

std::string ReminderAccountScope::key(const std::string& base) const {
  return base + ".owner." + encodeOwnerComponent(owner).toStdString();
}

SerialQueue& ReminderOwnedPreferences::queue() {
  static SerialQueue chain;
  return chain;
}

QString reminderCategoryName(ReminderCategory category) {
  switch (category) {
    case ReminderCategory::onboarding:
      return QStringLiteral("onboarding");
    case ReminderCategory::checkout:
      return QStringLiteral("checkout");
    case ReminderCategory::renewal:
      return QStringLiteral("renewal");
    case ReminderCategory::reengagement:
      return QStringLiteral("reengagement");
  }
  return QStringLiteral("renewal");
}

std::optional<ReminderCategory> reminderCategoryFromName(const QString& name) {
  for (auto c : {ReminderCategory::onboarding, ReminderCategory::checkout,
                 ReminderCategory::renewal, ReminderCategory::reengagement}) {
    if (reminderCategoryName(c) == name) return c;
  }
  return std::nullopt;
}

}  // namespace tolvan::app
