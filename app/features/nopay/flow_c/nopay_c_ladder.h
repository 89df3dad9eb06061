#pragma once

// Where a flow C test stands on its ladder of two segments: not started,
// the first, or the second (bonus) one.

#include <cstdint>
#include <optional>

#include "app/features/nopay/state/trial_status.h"

namespace tolvan::nopay {

struct NopayCLadder {
  int ladderStage = 0;  // 0 not started, 1 first segment, 2 second segment
  std::optional<std::int64_t> segmentSeconds;
  std::int64_t bonusMinutes = 25;
  bool operator==(const NopayCLadder&) const = default;
};

NopayCLadder nopayCLadder(const std::optional<TrialStatus>& status, std::int64_t minutes);

}  // namespace tolvan::nopay
