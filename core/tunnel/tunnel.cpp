/*
 * Frames each adapter batch as length-prefixed records in one buffer for WritePacketBatch; the
 * per-queue entry point ignores its queue number and takes the same path.
 */
#include "core/tunnel/tunnel.h"

#include <vector>

#include "core/tunnel/packet_batch.h"

namespace orvix::tunnel {

Error Tunnel::WriteAdapterBatch(const tolvan::tun::PacketBatch& batch) {
  std::vector<std::uint8_t> framed;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto packet = batch.packet(i);
    // 65535 is the largest length the 16-bit prefix can hold.
    if (!packet.empty() && packet.size() <= 65535) {
      appendBatchRecord(framed, packet);
    }
  }
  return WritePacketBatch(framed);
}

Error Tunnel::WriteQueueBatch(std::size_t, const tolvan::tun::PacketBatch& batch) {
  return WriteAdapterBatch(batch);
}

}  // namespace orvix::tunnel
