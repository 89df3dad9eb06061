#pragma once

// The packet batch both sides of the adapter use: records of a 16-bit
// big-endian length L (1…65535) and L bytes of one IP packet, back to back,
// ending with the buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvix::tunnel {

// Calls `deliver(packet)` for every record before the first malformed one
// (fewer than 2 bytes left, a zero length, or fewer than L bytes left).
// True when the whole batch was well-formed.
template <class Deliver>
bool forEachBatchRecord(std::span<const std::uint8_t> batch, Deliver&& deliver) {
  std::size_t at = 0;
  while (at < batch.size()) {
    if (batch.size() - at < 2) {
      return false;
    }
    const std::size_t length = (std::size_t{batch[at]} << 8) | batch[at + 1];
    if (length == 0 || length > batch.size() - at - 2) {
      return false;
    }
    deliver(batch.subspan(at + 2, length));
    at += 2 + length;
  }
  return true;
}

// Frames one packet (1…65535 bytes) onto the end of `batch`.
inline void appendBatchRecord(std::vector<std::uint8_t>& batch,
                              std::span<const std::uint8_t> packet) {
  batch.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
  batch.push_back(static_cast<std::uint8_t>(packet.size()));
  batch.insert(batch.end(), packet.begin(), packet.end());
}

}  // namespace orvix::tunnel
