#include "app/services/connection_failure_memory/connection_failure_memory.h"

#include "app/services/shared_preferences.h"

namespace tolvan::app {

async::Task<> ConnectionFailureMemory::recordFailure() {
  last_ = clockMs();
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setInt(kKey, *last_);
  } catch (...) {
  }
}

async::Task<> ConnectionFailureMemory::load() {
  if (loaded_) co_return;
  loaded_ = true;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const qint64 stored = prefs->getInt(kKey).value_or(0);
    if (stored > 0 && (!last_ || stored > *last_)) last_ = stored;
  } catch (...) {
  }
}

async::Task<bool> ConnectionFailureMemory::hadRecentFailure() {
  co_await load();
  if (!last_) co_return false;
  co_return clockMs() - *last_ <= std::chrono::milliseconds(kRecent).count();
}

void ConnectionFailureMemory::resetForTesting() {
  last_.reset();
  loaded_ = false;
  clockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

}  // namespace tolvan::app
