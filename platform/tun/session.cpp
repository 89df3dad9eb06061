/*
 * Gives sessions a default batch receive, through one vector per packet, and a refusal of
 * segmented sends.
 */
#include "platform/tun/tun.h"

#include <cerrno>

namespace tolvan::tun {

size_t Session::receiveBatch(PacketBatch& batch, size_t max) {
  std::vector<std::vector<uint8_t>> packets;
  const size_t n = receivePackets(packets, max);
  // Appended as unverified, so checksums still need checking.
  for (const auto& p : packets) batch.append(p);
  return n;
}

TunResult Session::sendSegmented(std::span<const uint8_t>, uint16_t) {
  return {EOPNOTSUPP, "segmentation offload unavailable"};
}

}  // namespace tolvan::tun
