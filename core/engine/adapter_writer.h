#pragma once

// The writer that carries packets from the tunnel into the adapter. Single
// packets and segmented ones may be written from several threads at once
// (the adapter takes concurrent writes); batches are serialised. close()
// waits for the writes in progress and refuses all later ones with
// "orvix: adapter is closed".

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/tunnel/tunnel.h"
#include "platform/tun/tun.h"

namespace orvix::engine {

class adapterWriter : public tunnel::PacketWriter {
 public:
  explicit adapterWriter(tolvan::tun::Session* session) : session_(session) {}

  Error WritePacket(std::span<const std::uint8_t> packet) override;
  // Writes every packet of the batch before a malformed record, then fails
  // with "orvix: malformed packet batch".
  Error WritePackets(std::span<const std::uint8_t> batch) override;
  // As the session can (an adapter with offload).
  bool SegmentsTCP() const override;
  Error WriteTCPSegments(std::span<const std::uint8_t> packet, std::uint16_t segment) override;
  void close();
  // Moves the writer to a new session of the same adapter.
  void setSession(tolvan::tun::Session* session);

 private:
  Error sendLocked(std::size_t count);

  // Shared by the writes, exclusive for batches (which reuse scratch_) and
  // for changes of the session.
  mutable std::shared_mutex mu_;
  tolvan::tun::Session* session_;
  bool closed_ = false;
  std::vector<std::vector<std::uint8_t>> scratch_;  // reused packet copies
};

const Error& ErrMalformedBatch();

}  // namespace orvix::engine
