#include "core/context/duration_text.h"

#include <cstdint>

namespace orvix {

std::string durationText(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  const std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  // A whole part and up to `digits` fractional digits, trailing zeros cut.
  const auto fixed = [](std::uint64_t v, std::uint64_t unit, int digits) {
    std::string text = std::to_string(v / unit);
    std::string frac = std::to_string(v % unit + unit).substr(1, static_cast<std::size_t>(digits));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? text : text + "." + frac;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + fixed(u, 1000000, 6) + "ms";
  const std::uint64_t secNanos = 1000000000ull;
  const std::uint64_t hours = u / (3600 * secNanos);
  const std::uint64_t minutes = u / (60 * secNanos) % 60;
  const std::string seconds = fixed(u % (60 * secNanos), secNanos, 9) + "s";
  if (hours > 0)
    return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + seconds;
}

}  // namespace orvix
