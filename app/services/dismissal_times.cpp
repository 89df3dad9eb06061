/*
 * Loads and saves one preference that maps ids to dismissal times. Both directions wait for the
 * shared preferences and convert between epoch milliseconds and QDateTime; a std::exception on the
 * way ends in a debug line, so the reader's caller sees an empty optional and the writer's caller
 * sees nothing.
 */
#include "app/services/dismissal_times.h"

#include <QDebug>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/services/shared_preferences.h"
#include "common/json/json_decode.h"

namespace tolvan::services {

namespace {
// Numbers and strings share one path, because a number is first dumped to its JSON text: 1500 and
// "1500" both parse, while 1.5, true and null fail and lose only their own entry.
std::optional<qint64> dismissalWholeNumber(const nlohmann::json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  bool ok = false;
  const qint64 n = QString::fromStdString(text).toLongLong(&ok);
  return ok ? std::optional<qint64>(n) : std::nullopt;
}
}  // namespace

async::Task<std::optional<DismissalTimes>> readDismissalTimes(std::string key, std::string logTag) {
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    const auto text = prefs->getString(key);
    if (!text) co_return std::nullopt;
    const auto stored = ::orvix::json::DecodeOrThrow<nlohmann::json>(text->toStdString());
    if (!stored.is_object()) co_return std::nullopt;
    DismissalTimes times;
    for (const auto& [id, value] : stored.items()) {
      if (const auto ms = dismissalWholeNumber(value))
        times[id] = QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime();
    }
    co_return times;
  } catch (const std::exception& e) {
    qDebug("[%s] dismissals unreadable: %s", logTag.c_str(), e.what());
  }
  co_return std::nullopt;
}

async::Task<void> writeDismissalTimes(std::string key, DismissalTimes times, std::string logTag) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, at] : times) object[id] = at.toMSecsSinceEpoch();
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    // dump() throws on an id that is not valid UTF-8, so it has to stay inside the try.
    co_await prefs->setString(key, QString::fromStdString(object.dump()));
  } catch (const std::exception& e) {
    qDebug("[%s] dismissals not saved: %s", logTag.c_str(), e.what());
  }
}

}  // namespace tolvan::services
