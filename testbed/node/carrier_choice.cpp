#include "testbed/node/carrier_choice.h"

#include <algorithm>
#include <limits>

namespace tolvan::node::orvix2 {

namespace {
constexpr int64_t kCapFloor = 512 * 1024;
constexpr int64_t kCapCeiling = 16 * 1024 * 1024;
constexpr std::chrono::nanoseconds kQueueAllowance = std::chrono::milliseconds(50);
}  // namespace

int64_t inflightCap(double rateBps, std::chrono::nanoseconds minRtt) {
  if (rateBps <= 0) return std::numeric_limits<int64_t>::max();
  const double seconds = std::chrono::duration<double>(minRtt + kQueueAllowance).count();
  return std::clamp(static_cast<int64_t>(2 * rateBps * seconds), kCapFloor, kCapCeiling);
}

int pickHome(std::span<const LinkLoad> links) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(links.size()); ++i)
    if (links[i].usable && (best < 0 || links[i].homes < links[best].homes)) best = i;
  return best;
}

int placeChunks(std::span<const LinkLoad> links, int home, int64_t n) {
  const auto room = [&](const LinkLoad& l) {
    return l.cap == std::numeric_limits<int64_t>::max() ? l.cap : l.cap - l.inflight - n;
  };
  if (room(links[home]) >= 0) return home;
  int best = home;
  for (int i = 0; i < static_cast<int>(links.size()); ++i)
    if (i != home && links[i].usable && room(links[i]) >= 0 &&
        (best == home || room(links[i]) > room(links[best])))
      best = i;
  return best;
}

}  // namespace tolvan::node::orvix2
