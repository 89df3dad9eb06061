#pragma once

// Credit flow control of a v2 session, when both ends list "credit": the
// receiver grants every stream an absolute byte offset it may be sent up to
// (its edge) and the whole session one over all data streams together; both
// travel in every fAck2. The sender never sends past either edge. The
// control stream has a fixed reserve of its own and is not counted in the
// session edge.
//
// The state lives in the session (`Session::credit`) and is changed under
// the session lock, except the atomics, which readers and writers touch
// without it. Both ends derive the same starting edges from the negotiated
// limits, so data flows before the first grant.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/protocol/orvix2/carrier.h"
#include "core/protocol/orvix2/errors.h"

namespace orvix::orvix2 {

class stream;

inline constexpr int64_t initialWindow = 65536;
inline constexpr int64_t pendingSlack = 65536;
inline constexpr int64_t creditSplitMin = 4096;
inline constexpr nanos creditProbeFirst = 500 * kMilli;
inline constexpr nanos creditProbeMax = 4 * kSecond;
inline constexpr size_t zombieLimit = 4096;
inline constexpr nanos activeWithin = 500 * kMilli;
inline constexpr nanos readRateWindow = 250 * kMilli;
inline constexpr nanos readerLagAge = 20 * kMilli;
inline constexpr nanos reopenRepeat = 200 * kMilli;

// "orvix2: too many streams awaiting final credit settlement"
extern const Error errCreditSettlement;

// A stream that left the session before the peer's final byte count came;
// its late chunks are still counted against the session edge.
struct zombie {
  uint64_t rcvd = 0;
  uint64_t edge = 0;
  uint32_t recvNext = 0;
  std::set<uint32_t> seen;
  nanos at = 0;
};

// The bytes this side sent on a stream that ended before its FIN was
// acknowledged, for the peer's settlement (cFinal).
struct finalMsg {
  uint32_t id = 0;
  uint64_t n = 0;
  friend bool operator==(const finalMsg&, const finalMsg&) = default;
};

// Lets the session edge follow twice the measured bandwidth-delay product
// while the rate stays below 2 MiB/s (only with Config::ReceiveBDP).
struct receiveQueueController {
  nanos at = 0, started = 0, peakAt = 0;
  uint64_t bytes = 0;
  double rate = 0, peak = 0;
  int64_t network = 0;
  nanos probeAt = 0, probeAfter = 0;
  double probeRate = 0;
};

// What the bulk streams being received may hold between them while
// interactive traffic is recent, as one coupled set: three times the
// session's delivery rate over the shortest round trip and a 30 ms queue.
// The node then keeps no carrier's queue long. Its answers come by the
// carrier its sender keeps clear of bulk, so no queue needs holding
// shorter: at twice, the bulk moved a fifth less for answers no faster.
// 0 (no limit) while the rate or the round trip is not known.
int64_t coupledReceiveBudget(double rate, nanos minRtt);

// The session's delivery rate, sampled every 200 ms; 0 (not known) until a
// sample, and again after a second without a look.
struct receiveRateMeter {
  nanos at = 0;
  uint64_t bytes = 0;
  double rate = 0;
  void update(nanos now, uint64_t received);
};

struct sessionCredit {
  bool on = false;
  int64_t initialCredit = initialWindow;
  int64_t ctrlReserve = 0;
  int64_t dataBudget = 0;
  // Sender.
  uint64_t cSent = 0, cEdge = 0;
  // Receiver.
  uint64_t sRcvd = 0, sEdgeAdv = 0;
  int64_t grantedOut = 0, idleOut = 0;
  std::atomic<int64_t> heldData{0}, relSinceSAdv{0}, lastSOut{0}, activeRecv{0};
  // Of the active streams, those held to a trickle on the quiet carrier.
  std::atomic<int64_t> quietRecv{0};
  std::map<uint32_t, zombie> zombies;
  std::deque<uint32_t> zombieOrder;
  std::vector<finalMsg> finals;
  std::map<uint32_t, std::weak_ptr<stream>> starved;
  Error err;
  receiveQueueController rq;
  receiveRateMeter inRate;

  // Mode, reserve, budget and the first session edges, from the limits.
  void init(bool enabled, int64_t streamWindow, int64_t connectionWindow);
  // Received data bytes the receiver has committed to: held unread plus
  // granted beyond the initial windows (less what idle streams hold).
  int64_t committed() const;
};

// The session credit that streams past their first window leave to new
// flows.
inline int64_t newFlowCredit(const sessionCredit& cr) {
  return std::min(cr.initialCredit, cr.dataBudget / 16);
}

// Extends a 64-bit edge by the signed 32-bit difference of a wire edge,
// only forwards; true when it grew.
bool advanceEdge(uint64_t& edge, uint32_t wire);

}  // namespace orvix::orvix2
