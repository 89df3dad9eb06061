#include "testbed/node/carrier_choice.h"

#include <algorithm>
#include <limits>

namespace tolvan::node::orvix2 {

namespace {
constexpr int64_t kCapFloor = 512 * 1024;
constexpr int64_t kCapCeiling = 16 * 1024 * 1024;
constexpr std::chrono::nanoseconds kQueueAllowance = std::chrono::milliseconds(50);
constexpr int kReserveFrom = 4;
}  // namespace

int64_t inflightCap(double rateBps, std::chrono::nanoseconds minRtt) {
  if (rateBps <= 0) return std::numeric_limits<int64_t>::max();
  const double seconds = std::chrono::duration<double>(minRtt + kQueueAllowance).count();
  return std::clamp(static_cast<int64_t>(2 * rateBps * seconds), kCapFloor, kCapCeiling);
}

int pickHome(std::span<const LinkLoad> links) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(links.size()); ++i)
    if (links[i].usable && !links[i].reserved && (best < 0 || links[i].homes < links[best].homes))
      best = i;
  return best;
}

int pickReserved(std::span<const LinkLoad> links, int keep) {
  const auto usable =
      std::count_if(links.begin(), links.end(), [](const LinkLoad& l) { return l.usable; });
  if (usable < kReserveFrom) return -1;
  const auto free = [&](int i) { return links[i].usable && links[i].homes == 0; };
  if (keep >= 0 && keep < static_cast<int>(links.size()) && free(keep)) return keep;
  int best = -1;
  for (int i = 0; i < static_cast<int>(links.size()); ++i)
    if (free(i) && (best < 0 || links[i].inflight + links[i].queued <
                                    links[best].inflight + links[best].queued))
      best = i;
  return best;
}

bool queueRoom(const LinkLoad& link, int64_t n) {
  return link.queueCap <= 0 || link.queued == 0 || link.queued + n <= link.queueCap / 2;
}

namespace {
int64_t flightRoom(const LinkLoad& l, int64_t n) {
  return l.cap == std::numeric_limits<int64_t>::max() ? l.cap : l.cap - l.inflight - n;
}
}  // namespace

bool fits(const LinkLoad& link, int64_t n) {
  return flightRoom(link, n) >= 0 && queueRoom(link, n);
}

int placeChunks(std::span<const LinkLoad> links, int home, int64_t n) {
  const auto room = [&](const LinkLoad& l) { return flightRoom(l, n); };
  if (fits(links[home], n)) return home;
  int best = home;
  for (int i = 0; i < static_cast<int>(links.size()); ++i)
    if (i != home && links[i].usable && !links[i].reserved && fits(links[i], n) &&
        (best == home || room(links[i]) > room(links[best]) ||
         (room(links[i]) == room(links[best]) && links[i].queued < links[best].queued)))
      best = i;
  return best;
}

}  // namespace tolvan::node::orvix2
