/*
 * Keeps a map from service id to closing time, decides from it which notices to show, and writes
 * it to the preferences. dismiss changes the map and raises the revision before it saves, so
 * listeners see the closing at once. Saving first waits for the load, and the load lays what is in
 * memory over what was stored, so an early closing and the stored ones both survive.
 */
#include "app/services/suspended_notice_dismissals.h"

#include <algorithm>

#include "app/services/dismissal_times.h"

namespace tolvan::services {

namespace {
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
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
  // Closed Monday 10:00 with a deadline of Tuesday 18:00, the notice is hidden until Monday 18:00,
  // when the deadline is no longer more than 24 h off. Closed Monday 19:00, it stays hidden for
  // the full 24 h.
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
  // One open notice brings the closed ones back with it: with A closed and B new, both are
  // returned.
  return anyShown ? rest : std::vector<models::SuspendedService>();
}

async::Task<void> SuspendedNoticeDismissals::dismiss(
    std::vector<models::SuspendedService> services) {
  const QDateTime current = now();
  for (const auto& s : services) dismissedAt_[s.id] = current;
  // Entries this old no longer hide anything, so dropping them only keeps the map small.
  std::erase_if(dismissedAt_,
                [&](const auto& entry) { return entry.second.msecsTo(current) >= kDayMs; });
  bump_();
  co_await save_();
}

async::Task<void> SuspendedNoticeDismissals::load() {
  if (loaded_) co_return;
  // Callers during the read share it, so none writes before it ends.
  if (!loading_.valid()) loading_ = SharedTask<std::monostate>(read_());
  const SharedTask<std::monostate> reading = loading_;
  co_await reading.get();
}

void SuspendedNoticeDismissals::resetForTesting() {
  dismissedAt_.clear();
  loaded_ = false;
  loading_ = {};
  now = [] { return QDateTime::currentDateTime(); };
}

async::Task<std::monostate> SuspendedNoticeDismissals::read_() {
  if (auto stored = co_await readDismissalTimes(kPreferenceKey, "SUSPENDED")) {
    // A closing made during the read is newer than the stored one for the same id, so it wins.
    for (const auto& [id, at] : dismissedAt_) (*stored)[id] = at;
    dismissedAt_ = std::move(*stored);
  }
  loaded_ = true;
  bump_();
  co_return std::monostate{};
}

async::Task<void> SuspendedNoticeDismissals::save_() {
  // A write before the stored closings were read would drop them.
  co_await load();
  co_await writeDismissalTimes(kPreferenceKey, dismissedAt_, "SUSPENDED");
}

}  // namespace tolvan::services
