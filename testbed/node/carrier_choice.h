#pragma once

// Where the node's sender puts a flow's chunks: all on the flow's home
// carrier while it has room, so that they arrive in order, and on another
// carrier only when the home holds as much in flight as its rate and round
// trip call for (a lossy or slow path) or its queue into sshd backs up (the
// carrier's sshd cannot keep up: one sshd process encrypts each carrier),
// as the client's sender does. While interactive traffic is recent, one
// carrier without homes is kept for it, as the client's sender keeps one:
// it takes no homes and no spilled chunks, so the answers of a user's clicks
// wait behind no bulk queue and no bulk loss.

#include <chrono>
#include <cstdint>
#include <span>

namespace tolvan::node::orvix2 {

// What the sender knows of one carrier when it places chunks.
struct LinkLoad {
  bool usable = true;     // live, not retired, not a held standby
  int64_t inflight = 0;   // bytes sent on it and not yet acknowledged
  int64_t cap = 0;        // what it may hold in flight (inflightCap)
  uint32_t homes = 0;     // flows whose home it is
  int64_t queued = 0;     // bytes written to it that its sshd has not taken yet
  int64_t queueCap = 0;   // what its queue holds in all; 0: unknown, never full
  bool reserved = false;  // kept for interactive traffic
};

// Whether `n` more bytes fit the carrier's queue: a queue more than half
// full means the carrier's sshd is behind the node, and more bytes would
// only wait there. An empty queue takes any.
bool queueRoom(const LinkLoad& link, int64_t n);

// Whether `n` more bytes fit the carrier's flight and its queue: where a
// flow's home takes them.
bool fits(const LinkLoad& link, int64_t n);

// What a carrier may hold in flight: about two of its bandwidth-delay
// products, with room for the queues of sshd and the pipes; no limit while
// it has no rate yet.
int64_t inflightCap(double rateBps, std::chrono::nanoseconds minRtt);

// The home of a flow that has none: the usable, unreserved carrier with the
// fewest homes, the earliest on ties; -1 when none is.
int pickHome(std::span<const LinkLoad> links);

// The carrier kept for interactive traffic among at least four usable ones:
// `keep` (the one kept before, -1 for none) while it is usable and has no
// homes, else the usable carrier without homes with the least in flight and
// queued, the earliest on ties; -1 when none has no homes.
int pickReserved(std::span<const LinkLoad> links, int keep);

// The carrier for `n` more bytes of a flow homed on the usable `home`: the
// home while they fit its flight and its queue, else the usable carrier
// with the most room for them in flight (the shortest queue on ties) among
// the unreserved ones whose queue has room, else the home still (the flow waits behind its own
// queue, in order).
int placeChunks(std::span<const LinkLoad> links, int home, int64_t n);

}  // namespace tolvan::node::orvix2
