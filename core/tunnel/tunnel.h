#pragma once

// What the host's engine sees of a running tunnel and what it hands to one:
// the packet writer into the adapter (the socket protector is in
// socket_protector.h).

#include <cstdint>
#include <span>
#include <string>

#include "common/error/error.h"
#include "core/quality/quality_reply.h"
#include "core/tunnel/carrier_outages.h"
#include "core/tunnel/socket_protector.h"
#include "platform/tun/packet_batch.h"

namespace orvix::tunnel {

// The host's writer into the adapter. A batch is records of a 16-bit
// big-endian length L (1…65535) and L bytes of one IP packet.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Error WritePacket(std::span<const std::uint8_t> packet) = 0;
  virtual Error WritePackets(std::span<const std::uint8_t> batch) = 0;
  // Segmentation offload: a writer that can hands the adapter TCP packets
  // beyond the MTU, to be cut into `segment`-byte segments on the way (one
  // write for what would take dozens), each checksummed there: such a
  // packet's own TCP checksum is left unfilled. Without it the tunnel sends
  // no TCP packet beyond the MTU.
  virtual bool SegmentsTCP() const { return false; }
  virtual Error WriteTCPSegments(std::span<const std::uint8_t> packet, std::uint16_t segment);
};

// The per-connection tunnel. Carriers, LastError and the rest of the quality
// source come from Source.
class Tunnel : public quality::Source {
 public:
  virtual void Stop() = 0;
  virtual bool Alive() const = 0;
  // One inbound batch from the adapter.
  virtual Error WritePacketBatch(std::span<const std::uint8_t> batch) = 0;
  // The same as the adapter session hands it over, with its word on which
  // checksums need no check; framed as records for WritePacketBatch unless
  // the tunnel takes it as it is. Empty and over-long packets are skipped.
  virtual Error WriteAdapterBatch(const tolvan::tun::PacketBatch& batch);
  // The same from the reader of one queue of a multi-queue adapter: batches
  // of different queues may come at once, each queue's from one thread.
  // Queue 0 is WriteAdapterBatch's.
  virtual Error WriteQueueBatch(std::size_t queue, const tolvan::tun::PacketBatch& batch);
  // "ORVIX/1", "ORVIX/2" or "ORVIX/1+2", with the reason v2 is not in use.
  virtual std::string ProtocolName() const = 0;
  virtual Result<std::string> SetAppRoutes(const std::string& routes) = 0;
  virtual std::string AppRoutesStatus() const = 0;
  // The carrier pool's one-line status; empty without one.
  virtual std::string CarrierStatus() const { return ""; }
  // The last protocol violation of the node's side that the carriers met;
  // empty while the node behaved.
  virtual std::string PeerFault() const { return ""; }
  // Empty while the tunnel carries flows; else why it carries none.
  virtual std::string Health() const { return ""; }
  // The times its carriers were all lost at once, including outages that
  // have already ended.
  virtual CarrierOutages Outages() const { return {}; }
};

}  // namespace orvix::tunnel
