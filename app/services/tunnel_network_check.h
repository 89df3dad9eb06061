#pragma once

// One check of a connected tunnel after a wake or a network change, from the
// moment it is seen to the verdict on the tunnel; its report goes out once as
// "tunnel_network_check". The core of this platform keeps no nudge
// statistics, so their properties stay absent unless a reader is set.

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/async/task.h"

namespace tolvan::app {

class TunnelNetworkCheck {
 public:
  using Json = nlohmann::json;
  struct Quality {
    std::optional<std::int64_t> carriers;
    std::optional<std::int64_t> linkDrops;
  };
  struct Snapshot {
    std::optional<Json> nudgeStats;
    std::optional<Quality> quality;
    bool complete = false;
  };

  // trigger is "wake" or "network_change"; asleepSeconds the sleep a wake reported.
  static async::Task<std::shared_ptr<TunnelNetworkCheck>> begin(
      QString trigger, std::optional<qint64> asleepSeconds);
  static async::Task<> noteEvent();
  // Nudges the core made while the app was closed, reported once at start-up.
  static async::Task<> reportWhileClosed();

  void noteStatus(bool connected);
  async::Task<> takeSnapshot();
  // action "none", "reconnect" or "give_up"; result "alive", "dead" or "unknown".
  async::Task<> finish(std::string action, std::string protocol, std::string result,
                       std::optional<std::string> skipped = std::nullopt);

  const QString& trigger() const { return trigger_; }
  bool finished() const { return finished_; }

  // Seams: the clock, the core's quality reply and its nudge statistics.
  static inline std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  static inline std::function<async::Task<Json>()> readQuality;
  static inline std::function<async::Task<std::optional<Json>>()> readNudgeStats;
  static constexpr const char* kSeenNudgesKey = "tunnel_network_check.seen_core_nudges.v1";

 private:
  static async::Task<std::optional<Json>> nudges_();
  static async::Task<Quality> quality_(std::chrono::milliseconds limit);
  static async::Task<Snapshot> read_();
  static async::Task<> remember_(std::optional<Json> stats);

  QString trigger_;
  std::optional<qint64> asleep_;
  QDateTime startedAt_;
  std::optional<std::int64_t> nudgesAtStart_;
  std::optional<std::int64_t> reassertsAtStart_;
  std::optional<std::int64_t> linkDropsAtStart_;
  bool statusChanged_ = false;
  bool finished_ = false;
  std::optional<Snapshot> snapshot_;
};

}  // namespace tolvan::app
