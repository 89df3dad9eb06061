#pragma once

// SYN cookies: a SYN-ACK whose sequence number proves, when the peer's ACK
// returns it, that the peer saw our answer, so that nothing is kept for a
// SYN while the half-open table is busy. The ISS is a keyed hash of the
// 4-tuple, the peer's ISN, a coarse time counter and the index of the MSS
// we answered, with its low bits replaced by that index.
//
//   SynCookies cookies;
//   uint32_t iss = cookies.make(id, syn.seq, mss, now);   // SYN-ACK's seq
//   auto mss = cookies.check(id, ack.seq - 1, ack.ack - 1, now);
//
// A cookie is good for one to two periods of the counter (kPeriod). Window
// scale, SACK and timestamps have nowhere to live in it: a cookie SYN-ACK
// offers none of them, so neither side uses them on that connection.
// Thread-safe: the key is fixed at construction.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/netstack/stack/keyed_hash.h"
#include "platform/netstack/stack/stack.h"

namespace tolvan::netstack::tcp {

class SynCookies {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{64};
  // The MSS values a cookie can carry: the largest not above the peer's is
  // answered.
  static constexpr uint16_t kMss[] = {536, 1220, 1360, 1400, 1440, 1460, 8960};

  explicit SynCookies(const HashKey& key = HashKey::random()) : key_(key) {}

  // The MSS that make() will encode for a peer that offered `peerMss`.
  static uint16_t encodableMss(uint16_t peerMss);
  uint32_t make(const TransportEndpointId& id, uint32_t peerIsn, uint16_t peerMss,
                Clock::time_point now) const;
  // The MSS that `cookie` carries when it was made for `id` and `peerIsn`
  // within the last two periods; nothing when it was not.
  std::optional<uint16_t> check(const TransportEndpointId& id, uint32_t peerIsn, uint32_t cookie,
                                Clock::time_point now) const;

 private:
  static constexpr uint32_t kIndexBits = 3;
  uint32_t hash_(const TransportEndpointId& id, uint32_t peerIsn, uint64_t period,
                 uint32_t index) const;
  HashKey key_;
};

}  // namespace tolvan::netstack::tcp
