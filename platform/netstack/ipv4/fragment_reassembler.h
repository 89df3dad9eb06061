#pragma once

// Reassembly of IPv4 and IPv6 fragments with bounded memory. Datagrams in
// progress are found by (source, destination, protocol, id) in a keyed
// hash map, so a flood of fragments costs each lookup the same. At most
// `maxBytes` are held over all datagrams, counted as the memory they take
// (bookkeeping included): a piece that would pass it is refused and its
// datagram dropped, so that a flood cannot push out datagrams already in
// progress. Each datagram holds at most 65535 bytes of payload and is
// dropped after `timeout`. Overlapping fragments, and fragments beyond the
// end the last fragment sets, drop the whole datagram (RFC 5722, RFC 8200).

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/netstack/stack/address.h"
#include "platform/netstack/stack/keyed_hash.h"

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

  FragmentReassembler(size_t maxBytes, std::chrono::milliseconds timeout,
                      const HashKey& hashKey = HashKey::random());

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
    size_t bytes = 0;               // memory counted for it
    uint32_t received = 0;          // payload bytes held
  };
  using Order = std::list<Pending>;  // oldest first: deadlines only grow
  struct KeyHash {
    HashKey key;
    size_t operator()(const Key& k) const;
  };
  void evict_(Order::iterator it);
  void expire_(Clock::time_point now);

  const size_t maxBytes_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;  // guards everything below; held for O(1) work per fragment
  Order pending_;
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace tolvan::netstack
