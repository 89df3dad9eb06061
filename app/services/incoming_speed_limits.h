#pragma once

// The speed limits that owners set on the shares given to this account,
// by share id; the home list shows them under a friend's service.

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/models/service_share.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

class IncomingSpeedLimits {
 public:
  using Shares = std::map<std::int64_t, models::IncomingShare>;
  static IncomingSpeedLimits& instance();

  // Raised whenever the known limits change.
  ValueNotifier<int> limits{0};
  const Shares& shares() const { return shares_; }

  // Reads the incoming shares at most every 300 s, one read at a time (a
  // second caller waits for the same read); a failed read keeps what is
  // known and lets the next call try again, an answer for an account that
  // is gone meanwhile is dropped. Does nothing while signed out or off.
  async::Task<> refresh();
  // Keeps the shares that carry a limit and restarts the 300 s throttle.
  void take(const std::vector<models::IncomingShare>& shares);
  static inline bool enabled = true;
  static constexpr std::chrono::seconds kReloadAfter{300};
  // The clock of the throttle (tests move it).
  static inline std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // The limit the owner set for the service: its entry when the share
  // limits by service, else the share's own; none for an unknown share.
  std::optional<models::SpeedLimitValue> of(std::int64_t shareId,
                                            const std::string& serviceId) const;
  // Forgets every share and the load time; runs at every account change,
  // so that no account sees another's limits.
  void clear();
  void setForTesting(Shares shares);

 private:
  IncomingSpeedLimits();
  async::Task<std::monostate> load_();

  Shares shares_;
  int loadSeq_ = 0;
  std::optional<std::chrono::steady_clock::time_point> loadedAt_;
  std::optional<SharedTask<std::monostate>> pending_;
};

// "↓ 10 · ↑ 5 Mbit/s": the given rates in Mbit/s, then the speed unit;
// the unlimited text when neither is given.
QString speedLimitValueText(std::optional<std::int64_t> downloadKbps,
                            std::optional<std::int64_t> uploadKbps);

}  // namespace tolvan::services
