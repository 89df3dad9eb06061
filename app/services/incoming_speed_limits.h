#pragma once

// The speed limits that owners set on the shares given to this account,
// by share id; the home list shows them under a friend's service.

#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/models/service_share.h"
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

  // Reads the incoming shares; a failed read keeps what is known, an
  // answer for an account that is gone meanwhile is dropped.
  async::Task<> load();
  // The limit the owner set for the service: its entry when the share
  // limits by service, else the share's own; none for an unknown share.
  std::optional<models::SpeedLimitValue> of(std::int64_t shareId,
                                            const std::string& serviceId) const;
  // Forgets every share (sign-out, account switch).
  void clear();
  void setForTesting(Shares shares);

 private:
  Shares shares_;
  int loadSeq_ = 0;
};

// "↓ 10 · ↑ 5 Mbit/s": the given rates in Mbit/s, then the speed unit;
// the unlimited text when neither is given.
QString speedLimitValueText(std::optional<std::int64_t> downloadKbps,
                            std::optional<std::int64_t> uploadKbps);

}  // namespace tolvan::services
