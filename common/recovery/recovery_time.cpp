/*
 * Shortens waits by a factor between 0 and 1 taken from an environment variable; without a usable
 * value they keep their length.
 */
#include "common/recovery/recovery_time.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orvix {

double parseRecoveryTimeScale(const char* text) {
  if (text == nullptr || *text == 0) return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // Trailing characters void the whole text, so "0.5x" gives 1.0, not 0.5.
  if (*end != 0 || !std::isfinite(scale) || scale <= 0 || scale > 1) return 1.0;
  return scale;
}

double recoveryTimeScale() {
  // Read once, at the first call; later changes to the environment have no effect.
  static const double scale = parseRecoveryTimeScale(std::getenv(kRecoveryTimeScaleVariable));
  return scale;
}

std::chrono::milliseconds scaledWait(std::chrono::milliseconds wait, double scale) {
  if (scale == 1.0) return wait;
  const auto scaled = std::chrono::milliseconds(std::llround(double(wait.count()) * scale));
  // At scale 0.1 a wait of 2 ms rounds to 0; the floor of 1 ms keeps it from vanishing.
  return std::max(scaled, std::chrono::milliseconds(1));
}

std::chrono::milliseconds recoveryTime(std::chrono::milliseconds wait) {
  return scaledWait(wait, recoveryTimeScale());
}

}  // namespace orvix
