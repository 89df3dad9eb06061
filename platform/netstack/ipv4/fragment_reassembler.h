#pragma once

// Reassembly of IPv4 and IPv6 fragments with bounded memory: at most
// `maxBytes` held over all packets in progress (the oldest is evicted first),
// each packet at most 65535 bytes of payload, and each dropped after
// `timeout`. Overlapping fragments drop the whole packet (RFC 5722).

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/netstack/stack/address.h"

namespace tolvan::netstack {

class FragmentReassembler {
 public:
  using Clock = std::chrono::steady_clock;
  struct Key {
    Address src, dst;
    uint32_t id = 0;
    uint8_t protocol = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  FragmentReassembler(size_t maxBytes, std::chrono::milliseconds timeout);

  // Adds one fragment's payload. `header` is the unfragmentable part that
  // the reassembled packet starts with (taken from the first fragment).
  // Returns the reassembled payload (and the header) once complete.
  struct Done {
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
  };
  std::optional<Done> add(const Key& key, uint16_t offset, bool more,
                          std::span<const uint8_t> payload, std::span<const uint8_t> header,
                          Clock::time_point now = Clock::now());
  size_t bytesHeld() const;
  size_t packetsHeld() const;
  uint64_t dropped() const;

 private:
  struct Pending {
    Key key;
    Clock::time_point deadline;
    std::map<uint16_t, std::vector<uint8_t>> pieces;  // by offset
    std::vector<uint8_t> header;
    std::optional<uint32_t> total;  // known once the last fragment came
    size_t bytes = 0;
  };
  void evict_(std::list<Pending>::iterator it);
  void expire_(Clock::time_point now);

  const size_t maxBytes_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;  // guards everything below; fragments are rare
  std::list<Pending> pending_;  // oldest first
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace tolvan::netstack
