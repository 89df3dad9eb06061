/*
 * Remembers when each service's sheet was put off and hides it for a day. The stored times are
 * read through a shared task, and dismiss waits for that read before it changes the map and writes
 * the whole of it back. Until load has ended, isHidden knows just the times held in memory.
 */
#include "app/features/renewal/past_due_dismissals.h"

#include <algorithm>

#include "app/features/renewal/past_due_flow.h"

namespace tolvan::app {

namespace {
constexpr qint64 kPastDueDayMs = 24LL * 60 * 60 * 1000;
}  // namespace

PastDueDismissals& PastDueDismissals::instance() {
  static PastDueDismissals dismissals;
  return dismissals;
}

bool PastDueDismissals::isHidden(const std::string& serviceId) const {
  const auto found = dismissedAt_.find(serviceId);
  return found != dismissedAt_.end() && found->second.msecsTo(now()) < kPastDueDayMs;
}

std::vector<PastDueEntry> PastDueDismissals::visible(
    const std::vector<PastDueEntry>& entries) const {
  // One visible entry brings the hidden ones along: of three with two put off, all three are
  // returned. An empty list gives none.
  const bool anyShown = std::any_of(entries.begin(), entries.end(),
                                    [this](const auto& e) { return !isHidden(e.service.id); });
  return anyShown ? entries : std::vector<PastDueEntry>();
}

async::Task<void> PastDueDismissals::dismiss(std::vector<PastDueEntry> entries) {
  // Writing before the stored ones were read would drop them.
  co_await load();
  const QDateTime current = now();
  for (const auto& e : entries) dismissedAt_[e.service.id] = current;
  // Same limit as isHidden, so a dropped time was no longer hiding anything.
  std::erase_if(dismissedAt_,
                [&](const auto& entry) { return entry.second.msecsTo(current) >= kPastDueDayMs; });
  co_await services::writeDismissalTimes(kPreferenceKey, dismissedAt_, "PASTDUE");
}

async::Task<void> PastDueDismissals::load() {
  if (loaded_) co_return;
  // Callers during the read share it, so none writes before it ends.
  if (!loading_.valid()) loading_ = SharedTask<std::monostate>(read_());
  const SharedTask<std::monostate> reading = loading_;
  co_await reading.get();
}

async::Task<std::monostate> PastDueDismissals::read_() {
  if (auto stored = co_await services::readDismissalTimes(kPreferenceKey, "PASTDUE")) {
    // For an id in both maps the time in memory wins over the stored one.
    for (const auto& [id, at] : dismissedAt_) (*stored)[id] = at;
    dismissedAt_ = std::move(*stored);
  }
  // Also set when the read gave nothing, so it is not repeated.
  loaded_ = true;
  co_return std::monostate{};
}

}  // namespace tolvan::app
