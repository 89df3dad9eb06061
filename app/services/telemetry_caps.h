#pragma once

// Admission of the frequent event names into a journal queue: a byte budget,
// an hourly, a per-second and a per-name per-minute cap, with the refusals
// counted per queue and reason for the summary events.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::services {

class TelemetryCaps {
 public:
  static inline int namePerMinute = 300;
  static std::set<std::string>& limitedNames();

  static const std::set<std::string>& appList();
  static bool isSelfReport(const std::string& name);
  static bool isHighVolume(const std::string& name);
  static bool isLimited(const std::string& name);
  static bool isKeyEvent(const std::string& name) { return !isLimited(name); }
  // The `client_limits` of a batch reply; malformed fields are ignored one by one.
  static void applyServerLimits(const nlohmann::json& limits);
  static void resetForTesting();
};

// A counter over fixed windows aligned on the wall clock.
struct RateWindow {
  int limit = 0;
  std::int64_t windowMs = 1000;
  std::int64_t windowIndex = -1;
  int count = 0;
  bool take(std::int64_t now);
};

struct NameRate {
  std::map<std::string, std::int64_t> minuteByName;
  std::map<std::string, int> countByName;
  bool take(const std::string& name, std::int64_t now, int cap);
};

class JournalAdmission {
 public:
  static constexpr std::int64_t kMaxPendingBytes = 20'971'520;
  static constexpr std::int64_t kSummaryEveryMs = 60'000;

  std::int64_t maxPendingBytes = kMaxPendingBytes;
  RateWindow perSecond{50, 1000};
  RateWindow hourly{5000, 3'600'000};
  NameRate nameRate;

  // None admits; else the drop reason, counted for the queue.
  std::optional<std::string> admit(bool aggregated, std::int64_t bytes, const std::string& name,
                                   std::int64_t now, std::int64_t pending,
                                   const std::string& queue);
  // The summaries due for the queue ({reason, occurrence_count,
  // discarded_bytes, ok}); the queue's counts are cleared.
  std::vector<nlohmann::ordered_json> takeSummaries(bool force, std::int64_t now,
                                                    const std::string& queue);
  std::vector<std::string> queuesWithDrops() const;
  bool hasDropped() const;
  // Counts a refusal that did not come from admit (a record that could not be kept).
  void countDrop(const std::string& queue, const std::string& reason, std::int64_t bytes);

 private:
  struct Drop {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
  };
  // Insertion-ordered: queues in first-seen order, reasons likewise.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, Drop>>>> drops_;
  std::map<std::string, std::int64_t> lastSummaryAt_;
};

}  // namespace tolvan::services
