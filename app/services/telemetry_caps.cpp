/*
 * Decides whether an event enters a journal queue and counts the refused ones until a summary
 * collects them. admit asks TelemetryCaps whether the name is high-volume, limited or both, then
 * runs it through a byte budget and counters that belong to the JournalAdmission object. The
 * per-name cap and the list of limited names are static, so a server reply given to
 * applyServerLimits changes them for every such object. Callers supply the time in milliseconds;
 * nothing here reads a clock.
 */
#include "app/services/telemetry_caps.h"

#include <QDebug>
#include <algorithm>
#include <cmath>

namespace tolvan::services {

const std::set<std::string>& TelemetryCaps::appList() {
  static const std::set<std::string> names{"api_request_finished", "api_request_started",
                                           "navigation_changed", "ui_interaction",
                                           "ui_notice_shown"};
  return names;
}

// Starts as a copy of the app list; applyServerLimits can narrow it but not add a name from
// outside that list.
std::set<std::string>& TelemetryCaps::limitedNames() {
  static std::set<std::string> names = appList();
  return names;
}

bool TelemetryCaps::isSelfReport(const std::string& name) {
  return name == "diagnostic_storage_failed" || name == "diagnostic_event_rejected";
}

bool TelemetryCaps::isHighVolume(const std::string& name) {
  return name == "ui_interaction" || name == "api_request_started" ||
         name == "api_request_finished";
}

bool TelemetryCaps::isLimited(const std::string& name) {
  return limitedNames().count(name) > 0 && !isSelfReport(name);
}

void TelemetryCaps::applyServerLimits(const nlohmann::json& limits) {
  if (!limits.is_object()) return;
  if (const auto it = limits.find("name_per_minute"); it != limits.end() && it->is_number()) {
    const double n = it->get<double>();
    // The range is checked before the cast, as converting a double outside the range of int is
    // undefined. 0 turns the per-name cap off, 90.7 becomes 90, and 30 is ignored, which leaves
    // the former value.
    if (std::isfinite(n) && n >= 0 && n <= 100'000) {
      if (n == 0) {
        namePerMinute = 0;
      } else if (n >= 60) {
        namePerMinute = int(n);
      } else {
        qDebug().noquote() << QStringLiteral("[telemetry] name_per_minute=") +
                                  QString::fromStdString(it->dump()) +
                                  QStringLiteral(" below 60 ignored");
      }
    }
  }
  // One entry that is not a string, or more than 200 entries, rejects the whole list, while an
  // unknown name is only skipped. An empty list is valid and leaves no name limited.
  if (const auto it = limits.find("limited_names");
      it != limits.end() && it->is_array() && it->size() <= 200 &&
      std::all_of(it->begin(), it->end(), [](const auto& v) { return v.is_string(); })) {
    std::set<std::string> next;
    for (const auto& v : *it) {
      const std::string name = v.get<std::string>();
      if (appList().count(name) && !isSelfReport(name)) {
        next.insert(name);
      } else {
        qDebug().noquote() << QStringLiteral("[telemetry] limited name ") +
                                  QString::fromStdString(name) +
                                  QStringLiteral(" not in the app list ignored");
      }
    }
    limitedNames() = std::move(next);
  }
}

void TelemetryCaps::resetForTesting() {
  namePerMinute = 300;
  limitedNames() = appList();
}

// Refused calls count too, but only until the window changes: with a limit of 50 per 1000 ms, the
// 51st call at 1999 is refused, and one at 2000 falls in window 2 and starts again at 1.
bool RateWindow::take(std::int64_t now) {
  const std::int64_t w = now / windowMs;
  if (w != windowIndex) {
    windowIndex = w;
    count = 0;
  }
  ++count;
  return count <= limit;
}

bool NameRate::take(const std::string& name, std::int64_t now, int cap) {
  if (cap <= 0) return true;
  const std::int64_t m = now / 60'000;
  const auto it = minuteByName.find(name);
  if (it == minuteByName.end() || it->second != m) {
    // Past 500 names everything is forgotten, which bounds the memory but also restarts the
    // current minute's counts of the other names.
    if (minuteByName.size() > 500) {
      minuteByName.clear();
      countByName.clear();
    }
    minuteByName[name] = m;
    countByName[name] = 0;
  }
  return ++countByName[name] <= cap;
}

void JournalAdmission::countDrop(const std::string& queue, const std::string& reason,
                                 std::int64_t bytes) {
  auto q =
      std::find_if(drops_.begin(), drops_.end(), [&](const auto& e) { return e.first == queue; });
  if (q == drops_.end()) q = drops_.insert(drops_.end(), {queue, {}});
  auto r = std::find_if(q->second.begin(), q->second.end(),
                        [&](const auto& e) { return e.first == reason; });
  if (r == q->second.end()) r = q->second.insert(q->second.end(), {reason, {}});
  r->second.count += 1;
  r->second.bytes += bytes;
}

std::optional<std::string> JournalAdmission::admit(bool aggregated, std::int64_t bytes,
                                                   const std::string& name, std::int64_t now,
                                                   std::int64_t pending, const std::string& queue) {
  if (aggregated) return std::nullopt;
  const bool high = TelemetryCaps::isHighVolume(name);
  const bool limited = TelemetryCaps::isLimited(name);
  if (!high && !limited) return std::nullopt;
  std::optional<std::string> reason;
  // The order matters, since each take() spends from its counter: an event refused for its bytes
  // uses up nothing, while one refused by the per-second cap has already been counted by the caps
  // before it. navigation_changed is not high-volume, so only the per-name cap can refuse it.
  if (high && bytes + pending > maxPendingBytes) {
    reason = "overflow";
  } else if (name == "ui_interaction" && !hourly.take(now)) {
    reason = "hourly_capped";
  } else if (limited && !nameRate.take(name, now, TelemetryCaps::namePerMinute)) {
    reason = "name_rate_capped";
  } else if (high && !perSecond.take(now)) {
    reason = "rate_capped";
  }
  if (reason) countDrop(queue, *reason, bytes);
  return reason;
}

std::vector<nlohmann::ordered_json> JournalAdmission::takeSummaries(bool force, std::int64_t now,
                                                                    const std::string& queue) {
  auto q =
      std::find_if(drops_.begin(), drops_.end(), [&](const auto& e) { return e.first == queue; });
  if (q == drops_.end() || q->second.empty()) return {};
  // A queue with no earlier summary passes at once; later ones wait until 60,000 ms have gone by.
  // A forced call skips the wait but still restarts it.
  if (const auto last = lastSummaryAt_.find(queue);
      !force && last != lastSummaryAt_.end() && now - last->second < kSummaryEveryMs)
    return {};
  lastSummaryAt_[queue] = now;
  std::vector<nlohmann::ordered_json> out;
  for (const auto& [reason, drop] : q->second) {
    out.push_back({{"reason", reason},
                   {"occurrence_count", drop.count},
                   {"discarded_bytes", drop.bytes},
                   {"ok", false}});
  }
  // The queue's own entry stays, so it keeps its place in the order; queuesWithDrops skips it
  // while it is empty.
  q->second.clear();
  return out;
}

std::vector<std::string> JournalAdmission::queuesWithDrops() const {
  std::vector<std::string> out;
  for (const auto& [queue, reasons] : drops_)
    if (!reasons.empty()) out.push_back(queue);
  return out;
}

bool JournalAdmission::hasDropped() const {
  return !queuesWithDrops().empty();
}

}  // namespace tolvan::services
