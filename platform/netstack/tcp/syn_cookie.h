#pragma once

// SYN cookies: a SYN-ACK whose sequence number proves, when the peer's ACK
// returns it, that the peer saw our answer, so that nothing is kept for a
// SYN while the half-open table is busy. The ISS is a keyed hash of the
// 4-tuple, the peer's ISN, a coarse time counter, the index of the MSS we
// answered and the options the timestamp carries, with its low bits
// replaced by that index.
//
// When the peer offered timestamps, the SYN-ACK's TSval carries the rest
// of what the handshake settled, in its low kOptionBits bits: the peer's
// window scale (kNoScale when it offered none) and SACK-permitted. The
// peer echoes that TSval in its ACK, so the options come back with the
// cookie and the connection keeps them for its life. TSval runs on the
// connection's own timestamp clock (tsOffset()), a little behind it, so
// that the endpoint's later TSvals never go back. Without timestamps the
// cookie carries the MSS only.
//
//   SynCookies cookies;
//   auto made = cookies.make(id, syn.seq, offered, now);  // SYN-ACK's seq, TSval
//   auto got = cookies.check(id, ack.seq - 1, ack.ack - 1, ackTsEcr, now);
//
// A cookie is good for one to two periods of the counter (kPeriod).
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
  static constexpr uint32_t kOptionBits = 5;  // TSval: scale (4 bits), SACK
  static constexpr uint8_t kNoScale = 15;

  // What the peer's SYN offered that we take: its MSS, and its window scale
  // and SACK, which a cookie keeps only along with timestamps.
  struct Options {
    uint16_t mss = 536;
    std::optional<uint8_t> windowScale;  // the peer's shift, at most 14
    bool sack = false;
    bool timestamps = false;
    friend bool operator==(const Options&, const Options&) = default;
  };
  struct Cookie {
    uint32_t iss = 0;
    std::optional<uint32_t> tsVal;  // with timestamps only
  };

  explicit SynCookies(const HashKey& key = HashKey::random()) : key_(key) {}

  // The MSS that make() will encode for a peer that offered `peerMss`.
  static uint16_t encodableMss(uint16_t peerMss);
  // The options a cookie answering `offered` carries back: the MSS as
  // encodableMss(), the rest only with timestamps.
  static Options encodable(const Options& offered);
  Cookie make(const TransportEndpointId& id, uint32_t peerIsn, const Options& offered,
              Clock::time_point now) const;
  // The options `cookie` carries when it was made for `id` and `peerIsn`
  // within the last two periods; `tsEcr` is the ACK's timestamp echo, if it
  // has one. Nothing when the cookie, or the echo's option bits, were not
  // made so.
  std::optional<Options> check(const TransportEndpointId& id, uint32_t peerIsn, uint32_t cookie,
                               std::optional<uint32_t> tsEcr, Clock::time_point now) const;
  // The offset of `id`'s timestamp clock from the milliseconds of Clock:
  // the endpoint of a cookie connection runs its timestamps on it.
  uint32_t tsOffset(const TransportEndpointId& id) const;

 private:
  static constexpr uint32_t kIndexBits = 3;
  uint32_t hash_(const TransportEndpointId& id, uint32_t peerIsn, uint64_t period,
                 uint32_t code) const;
  HashKey key_;
};

}  // namespace tolvan::netstack::tcp
