/*
 * Works out the ladder stage, the length of the current segment and the bonus minutes from one
 * trial status; without a status the defaults stand: stage 0, no segment, 25 bonus minutes.
 */
#include "app/features/nopay/flow_c/nopay_c_ladder.h"

#include <cmath>

namespace tolvan::nopay {

NopayCLadder nopayCLadder(const std::optional<TrialStatus>& status, std::int64_t minutes) {
  NopayCLadder ladder;
  if (!status) return ladder;
  const std::int64_t first = minutes * 60;
  const std::int64_t bonusS = status->capS - first;
  if (bonusS > 0) ladder.bonusMinutes = std::llround(double(bonusS) / 60.0);
  auto positive = [](std::int64_t s) -> std::optional<std::int64_t> {
    if (s > 0) return s;
    return std::nullopt;
  };
  if (status->sessionNo >= 2) {
    ladder.ladderStage = 2;
    ladder.segmentSeconds = positive(status->allowedS);
  } else if (status->bonusGranted) {
    // Here allowedS spans both segments, so the first comes off: 10 minutes and 2100 s allowed
    // leave 1500 s.
    ladder.ladderStage = 2;
    ladder.segmentSeconds = positive(status->allowedS - first);
  } else if (!status->connectedAt) {
    ladder.ladderStage = 0;
  } else {
    ladder.ladderStage = 1;
    ladder.segmentSeconds = positive(status->allowedS);
  }
  return ladder;
}

}  // namespace tolvan::nopay
