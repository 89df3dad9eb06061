/*
 * Stores one start time per service as text in the shared preferences, reads it back, and formats
 * a number of seconds for display. Saving, reading and removing share one key builder, so they
 * agree on the entry. A write reported as failed and a standard exception both end as a printed
 * warning.
 */
#include "app/services/server_config_timer.h"

#include <QDebug>
#include <exception>

#include "app/services/shared_preferences.h"

namespace tolvan::app {

namespace {

// Service "42" gets the key "server_config_start_42"; with a changed prefix, times already stored
// would no longer be found.
std::string keyFor(const std::string& serviceId) {
  return ServerConfigTimer::kKeyPrefix + serviceId;
}

void warn(const char* what, const QString& error) {
  // Both texts go into a single arg call, so a percent sign inside the error is not taken for a
  // place marker.
  qWarning().noquote() << QStringLiteral("\u26A0\uFE0F [TIMER] Error %1 config start time: %2")
                              .arg(QLatin1String(what), error);
}

}  // namespace

// The id is taken by value because the coroutine needs it after suspending. A second save replaces
// the first time.
async::Task<> ServerConfigTimer::saveConfigStartTime(std::string serviceId) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const QString now = QString::fromStdString(models::DateTime::now().toIso8601());
    if (const auto awaited = co_await prefs->setString(keyFor(serviceId), now); !awaited)
      warn("saving", QStringLiteral("the preference was not written"));
  } catch (const std::exception& e) {
    warn("saving", QString::fromUtf8(e.what()));
  }
}

async::Task<std::optional<models::DateTime>> ServerConfigTimer::getConfigStartTime(
    std::string serviceId) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const std::optional<QString> stored = prefs->getString(keyFor(serviceId));
    // A missing entry is an ordinary case and prints nothing, unlike text that does not parse; the
    // caller gets no value either way.
    if (!stored) co_return std::nullopt;
    auto parsed = models::DateTime::parse(stored->toStdString());
    if (!parsed) warn("getting", QStringLiteral("invalid date: ") + *stored);
    co_return parsed;
  } catch (const std::exception& e) {
    warn("getting", QString::fromUtf8(e.what()));
  }
  co_return std::nullopt;
}

async::Task<> ServerConfigTimer::removeConfigStartTime(std::string serviceId) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (const auto awaited = co_await prefs->remove(keyFor(serviceId)); !awaited)
      warn("removing", QStringLiteral("the preference was not removed"));
  } catch (const std::exception& e) {
    warn("removing", QString::fromUtf8(e.what()));
  }
}

// 125 gives "02:05" and 6000 gives "100:00", since the width of 2 is only a minimum.
QString ServerConfigTimer::formatTime(long long seconds) {
  const long long minutes = seconds / 60;
  const long long rest = seconds % 60;
  return QStringLiteral("%1:%2")
      .arg(minutes, 2, 10, QLatin1Char('0'))
      .arg(rest, 2, 10, QLatin1Char('0'));
}

}  // namespace tolvan::app
