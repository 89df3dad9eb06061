#pragma once

// Generic receive offload for one inbound batch: consecutive in-order TCP
// segments of one flow (same ACK, window and options; only ACK/PSH set) are
// coalesced into one larger segment before the stack sees them. Nothing is
// held past flush(), which the owner calls at the end of each batch.
// Each segment's checksum is checked before it is merged, so merged packets
// are delivered as verified. Not thread-safe: one batch at a time.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tolvan::netstack {

class Gro {
 public:
  using Deliver = std::function<void(std::span<const uint8_t> packet, bool checksumVerified)>;
  explicit Gro(Deliver deliver, size_t maxSegments = 64) : deliver_(std::move(deliver)), maxSegments_(maxSegments) {}

  // Copies the packet. `checksumVerified`: the adapter vouches for the
  // transport checksum (offload), so it is not checked again.
  void enqueue(std::span<const uint8_t> packet, bool checksumVerified = false);
  // Keeps only a reference: the bytes must stay valid until flush().
  void enqueueBorrowed(std::span<const uint8_t> packet, bool checksumVerified = false);
  void flush();
  uint64_t merged() const { return merged_; }

 private:
  struct Held {
    std::vector<uint8_t> bytes;         // owned copy, once merged or when not borrowed
    std::span<const uint8_t> borrowed;  // else the caller's bytes
    std::span<const uint8_t> view() const {
      return bytes.empty() ? borrowed : std::span<const uint8_t>(bytes);
    }
    bool verified = false;
    bool open = false;  // more segments may join
    bool v6 = false;
    size_t ipHeader = 0, tcpHeader = 0;
    uint32_t nextSeq = 0;
    size_t segments = 1;
  };
  bool tryMerge_(Held& h, std::span<const uint8_t> p, size_t ipHl, size_t tcpHl);
  void add_(std::span<const uint8_t> packet, bool checksumVerified, bool borrow);

  Deliver deliver_;
  const size_t maxSegments_;
  std::vector<Held> held_;
  uint64_t merged_ = 0;
};

}  // namespace tolvan::netstack
