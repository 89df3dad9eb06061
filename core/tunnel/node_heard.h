#pragma once

// How recently a tunnel's carriers heard from the node: the time of the
// last frame any of them read after its handshake, the last round trip they
// measured and how often an idle carrier asks the node for an answer. A
// healthy tunnel hears from its node at least once per ask, busy or idle; a
// silence much longer than that means the carriers carry nothing, whatever
// else still answers. Handshakes do not count: a node that completes them and
// then carries nothing is silent.
//
//   heardMemory memory;
//   auto newest = memory.fold(reading);  // the newest of all readings so far

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace orvix::tunnel {

struct nodeHeard {
  std::optional<std::chrono::steady_clock::time_point> at;  // none: nothing yet
  std::chrono::nanoseconds rtt{0};                          // 0 while none was measured
  std::chrono::nanoseconds idleProbe{0};                    // 0 when unknown
};

// The newer reading, with the longer of the two cadences (a tunnel whose
// carriers ask at different rates is judged by the slowest), and the older
// one's round trip when the newer measured none.
inline std::optional<nodeHeard> newerHeard(const std::optional<nodeHeard>& a,
                                           const std::optional<nodeHeard>& b) {
  if (!a) return b;
  if (!b) return a;
  const bool aNewer = a->at && (!b->at || *a->at >= *b->at);
  nodeHeard out = aNewer ? *a : *b;
  const nodeHeard& other = aNewer ? *b : *a;
  out.idleProbe = std::max(a->idleProbe, b->idleProbe);
  if (out.rtt.count() == 0) out.rtt = other.rtt;
  return out;
}

// The newest reading folded in so far: what carriers that have since ended
// last heard is kept, so a silence counts from the node's last word.
class heardMemory {
 public:
  std::optional<nodeHeard> fold(const std::optional<nodeHeard>& reading) {
    std::lock_guard lock(mu_);
    newest_ = newerHeard(newest_, reading);
    return newest_;
  }

 private:
  std::mutex mu_;
  std::optional<nodeHeard> newest_;
};

}  // namespace orvix::tunnel
