#pragma once

// The long waits of the tunnel's recovery: a silent node's grace before its
// tunnel counts as lost, a start's wait for its first carrier, the
// supervisor's restart of a tunnel without carriers and the window's check
// of a long reconnect. A user gets them as written; the outage roads set
// TOLVAN_RECOVERY_TIME_SCALE in the service's and the window's environment
// to cross them in a fraction of the wall time. The redial pacing is never
// scaled: it is what those roads measure.

#include <chrono>

namespace orvix {

inline constexpr const char* kRecoveryTimeScaleVariable = "TOLVAN_RECOVERY_TIME_SCALE";

// The factor `text` names: a number in (0, 1]; 1 for none and for any other text.
double parseRecoveryTimeScale(const char* text);

// This process's factor, read from its environment the first time it is asked.
double recoveryTimeScale();

// `wait` times `scale`, never under a millisecond.
std::chrono::milliseconds scaledWait(std::chrono::milliseconds wait, double scale);

// `wait` times this process's factor.
std::chrono::milliseconds recoveryTime(std::chrono::milliseconds wait);

}  // namespace orvix
