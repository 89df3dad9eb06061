// Selective acknowledgement as the connection uses it: the blocks we send
// for out-of-order data, the scoreboard fed from the peer's blocks, and the
// data in flight that recovery counts (RFC 2018, RFC 6675).

#include <algorithm>

#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

size_t TcpEndpoint::oooMemoryLimit_() const {
  // A quarter of the receive buffer, and room for a couple of full segments
  // even in the smallest buffer.
  return std::max(rcvBufCap_ / 4, 2 * (size_t{mss_} + SegmentQueue::kPieceOverhead));
}

void TcpEndpoint::fillReceiverSack_(header::TcpOptions& o) const {
  const size_t max = o.hasTimestamp ? 3 : 4;
  o.sackCount = 0;
  for (const auto& b : ooo_.sackBlocks()) {
    if (o.sackCount >= max) break;
    o.sack[o.sackCount++] = {static_cast<uint32_t>(b.start), static_cast<uint32_t>(b.end)};
  }
}

void TcpEndpoint::updateScoreboard_(const header::TcpOptions& o) {
  std::array<SackScoreboard::Block, 4> blocks{};
  const size_t n = std::min<size_t>(o.sackCount, blocks.size());
  for (size_t i = 0; i < n; ++i) blocks[i] = {sndAbs_(o.sack[i].start), sndAbs_(o.sack[i].end)};
  scoreboard_.update({blocks.data(), n}, sndUna_, sndMax_);
}

bool TcpEndpoint::nextHole_(uint64_t& start, size_t& len) const {
  // Only data bytes are retransmitted here; the FIN has its own path.
  uint64_t s = 0, l = 0;
  if (!scoreboard_.nextHole(std::max(highRxt_, sndUna_), dataEnd_(), mss_, s, l)) return false;
  start = s;
  len = static_cast<size_t>(l);
  return true;
}

uint64_t TcpEndpoint::pipe_() const {
  uint64_t outstanding = sndNxt_ - sndUna_;
  outstanding -= std::min(outstanding, scoreboard_.sackedBelow(sndNxt_));
  // Holes below the highest SACK not yet retransmitted are deemed lost.
  if (inRecovery_ && sackOk_)
    outstanding -= std::min(outstanding, scoreboard_.lostBytes(std::max(highRxt_, sndUna_)));
  return outstanding;
}

}  // namespace tolvan::netstack::tcp
