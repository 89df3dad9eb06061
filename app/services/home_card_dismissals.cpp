/*
 * Keeps a set of closed card keys in memory and mirrors it to one list in the preferences. A
 * change alters the set and raises the revision first, then saves; the save waits for the shared
 * load, so the stored keys are merged in before the list is overwritten. Standard exceptions from
 * the preferences are logged, not passed on.
 */
#include "app/services/home_card_dismissals.h"

#include <QDebug>
#include <QStringList>
#include <exception>

#include "app/services/shared_preferences.h"

namespace tolvan::services {

HomeCardDismissals& HomeCardDismissals::instance() {
  static HomeCardDismissals dismissals;
  return dismissals;
}

async::Task<void> HomeCardDismissals::load() {
  if (loaded_) co_return;
  // Callers during the read share it, so none writes before it ends.
  if (!loading_.valid()) loading_ = SharedTask<std::monostate>(read_());
  const SharedTask<std::monostate> reading = loading_;
  co_await reading.get();
}

async::Task<std::monostate> HomeCardDismissals::read_() {
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    std::set<std::string> stored;
    for (const QString& key : prefs->getStringList(kPreferenceKey).value_or(QStringList()))
      stored.insert(key.toStdString());
    // With a and b stored and c closed during the read, the set becomes a, b, c.
    stored.insert(dismissed_.begin(), dismissed_.end());
    dismissed_ = std::move(stored);
  } catch (const std::exception& e) {
    qDebug("[HOME CARDS] dismissals unreadable: %s", e.what());
  }
  // Set before the bump, so a listener finds loaded() true.
  loaded_ = true;
  bump_();
  co_return std::monostate{};
}

async::Task<void> HomeCardDismissals::dismiss(std::string key) {
  // A key already in the set neither raises the revision nor writes.
  if (!dismissed_.insert(std::move(key)).second) co_return;
  bump_();
  co_await save_();
}

async::Task<void> HomeCardDismissals::reconcile(std::set<std::string> present) {
  if (dismissed_.empty()) co_return;
  std::set<std::string> kept;
  for (const std::string& key : dismissed_)
    if (present.count(key)) kept.insert(key);
  // kept is a subset of dismissed_, so equal sizes mean that nothing was removed.
  if (kept.size() == dismissed_.size()) co_return;
  dismissed_ = std::move(kept);
  bump_();
  co_await save_();
}

async::Task<void> HomeCardDismissals::save_() {
  // A write before the stored keys were read would drop them: the load
  // merges them with those closed meanwhile first.
  co_await load();
  // Built after the wait, so keys closed during it are written too.
  QStringList keys;
  for (const std::string& key : dismissed_) keys.append(QString::fromStdString(key));  // sorted
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->setStringList(kPreferenceKey, keys);
  } catch (const std::exception& e) {
    qDebug("[HOME CARDS] dismissals not saved: %s", e.what());
  }
}

}  // namespace tolvan::services
