#include "app/services/suspended_notice_dismissals.h"

#include <QDebug>
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/services/shared_preferences.h"

namespace tolvan::services {

namespace {
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

std::optional<qint64> wholeNumber(const nlohmann::json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  bool ok = false;
  const qint64 n = QString::fromStdString(text).toLongLong(&ok);
  return ok ? std::optional<qint64>(n) : std::nullopt;
}
}  // namespace

SuspendedNoticeDismissals& SuspendedNoticeDismissals::instance() {
  static SuspendedNoticeDismissals dismissals;
  return dismissals;
}

bool SuspendedNoticeDismissals::isHidden(const models::SuspendedService& service) const {
  const auto found = dismissedAt_.find(service.id);
  if (found == dismissedAt_.end()) return false;
  const QDateTime at = found->second;
  const QDateTime current = now();
  if (at.msecsTo(current) >= kDayMs) return false;
  if (!service.restoreUntil) return true;
  const QDateTime deadline = *service.restoreUntil;
  // Closed in its last day already, or the deadline is still more than a day away.
  return deadline <= at.addMSecs(kDayMs) || deadline > current.addMSecs(kDayMs);
}

std::vector<models::SuspendedService> SuspendedNoticeDismissals::visible(
    const std::vector<models::SuspendedService>& services) const {
  std::vector<models::SuspendedService> rest;
  std::copy_if(services.begin(), services.end(), std::back_inserter(rest),
               [](const models::SuspendedService& s) { return !s.restoring(); });
  const bool anyShown =
      std::any_of(rest.begin(), rest.end(), [this](const auto& s) { return !isHidden(s); });
  return anyShown ? rest : std::vector<models::SuspendedService>();
}

async::Task<void> SuspendedNoticeDismissals::dismiss(
    std::vector<models::SuspendedService> services) {
  const QDateTime current = now();
  for (const auto& s : services) dismissedAt_[s.id] = current;
  std::erase_if(dismissedAt_,
                [&](const auto& entry) { return entry.second.msecsTo(current) >= kDayMs; });
  bump_();
  co_await save_();
}

async::Task<void> SuspendedNoticeDismissals::load() {
  if (loaded_ || loading_) co_return;
  loading_ = true;
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    if (const auto text = prefs->getString(kPreferenceKey)) {
      const auto stored = nlohmann::json::parse(text->toStdString());
      if (stored.is_object()) {
        std::map<std::string, QDateTime> merged;
        for (const auto& [id, value] : stored.items()) {
          if (const auto ms = wholeNumber(value))
            merged[id] = QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime();
        }
        for (const auto& [id, at] : dismissedAt_) merged[id] = at;
        dismissedAt_ = std::move(merged);
      }
    }
  } catch (const std::exception& e) {
    qDebug("[SUSPENDED] notice dismissals unreadable: %s", e.what());
  }
  loading_ = false;
  loaded_ = true;
  bump_();
  if (saveAfterLoad_) {
    saveAfterLoad_ = false;
    co_await save_();
  }
}

async::Task<void> SuspendedNoticeDismissals::save_() {
  // A write before the stored closings were read would drop them.
  if (loading_ || !loaded_) {
    saveAfterLoad_ = true;
    if (!loading_) co_await load();
    co_return;
  }
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, at] : dismissedAt_) object[id] = at.toMSecsSinceEpoch();
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->setString(kPreferenceKey, QString::fromStdString(object.dump()));
  } catch (const std::exception& e) {
    qDebug("[SUSPENDED] notice dismissals not saved: %s", e.what());
  }
}

}  // namespace tolvan::services
