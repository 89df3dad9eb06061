#include "platform/netstack/tcp/syn_cookie.h"

#include <iterator>

namespace tolvan::netstack::tcp {

namespace {
uint64_t periodOf(SynCookies::Clock::time_point now) {
  return static_cast<uint64_t>(now.time_since_epoch() / SynCookies::kPeriod);
}

uint32_t millisOf(SynCookies::Clock::time_point now) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

constexpr uint32_t kOptionMask = (1u << SynCookies::kOptionBits) - 1;
constexpr uint32_t kSackBit = 1u << 4;

// The TSval's option bits for `o` (timestamps on).
uint32_t optionBits(const SynCookies::Options& o) {
  return (o.windowScale ? *o.windowScale : SynCookies::kNoScale) | (o.sack ? kSackBit : 0);
}

// What the hash covers beside the MSS index: the option bits, and whether
// there are any, so that an echo stripped or forged fails the cookie.
uint32_t codeOf(uint32_t index, std::optional<uint32_t> bits) {
  return index | (bits ? (0x100u | (*bits << 3)) : 0u);
}
}  // namespace

uint16_t SynCookies::encodableMss(uint16_t peerMss) {
  uint16_t best = kMss[0];
  for (uint16_t m : kMss)
    if (m <= peerMss) best = m;
  return best;
}

SynCookies::Options SynCookies::encodable(const Options& offered) {
  Options o;
  o.mss = encodableMss(offered.mss);
  if (!offered.timestamps) return o;
  o.timestamps = true;
  o.sack = offered.sack;
  if (offered.windowScale) o.windowScale = std::min<uint8_t>(*offered.windowScale, 14);
  return o;
}

uint32_t SynCookies::hash_(const TransportEndpointId& id, uint32_t peerIsn, uint64_t period,
                           uint32_t code) const {
  KeyedHash h(key_);
  h.add(id.localAddress.bytes()).add(id.localPort).add(id.remoteAddress.bytes()).add(id.remotePort);
  h.add(peerIsn).add(static_cast<uint32_t>(period)).add(static_cast<uint32_t>(period >> 32));
  h.add(code);
  return static_cast<uint32_t>(h.finish());
}

uint32_t SynCookies::tsOffset(const TransportEndpointId& id) const {
  KeyedHash h(key_);
  h.add(uint32_t{0x74736f66});  // apart from every cookie's input
  h.add(id.localAddress.bytes()).add(id.localPort).add(id.remoteAddress.bytes()).add(id.remotePort);
  return static_cast<uint32_t>(h.finish());
}

SynCookies::Cookie SynCookies::make(const TransportEndpointId& id, uint32_t peerIsn,
                                    const Options& offered, Clock::time_point now) const {
  const Options o = encodable(offered);
  uint32_t index = 0;
  while (kMss[index] != o.mss) ++index;
  Cookie c;
  std::optional<uint32_t> bits;
  if (o.timestamps) {
    bits = optionBits(o);
    const uint32_t ts = millisOf(now) + tsOffset(id);
    uint32_t tsVal = (ts & ~kOptionMask) | *bits;
    // Never ahead of the clock the connection's later segments carry.
    if (static_cast<int32_t>(tsVal - ts) > 0) tsVal -= kOptionMask + 1;
    c.tsVal = tsVal;
  }
  const uint32_t mask = (1u << kIndexBits) - 1;
  c.iss = (hash_(id, peerIsn, periodOf(now), codeOf(index, bits)) & ~mask) | index;
  return c;
}

std::optional<SynCookies::Options> SynCookies::check(const TransportEndpointId& id,
                                                     uint32_t peerIsn, uint32_t cookie,
                                                     std::optional<uint32_t> tsEcr,
                                                     Clock::time_point now) const {
  const uint32_t mask = (1u << kIndexBits) - 1;
  const uint32_t index = cookie & mask;
  if (index >= std::size(kMss)) return std::nullopt;
  std::optional<uint32_t> bits;
  if (tsEcr) bits = *tsEcr & kOptionMask;
  const uint32_t code = codeOf(index, bits);
  const uint64_t period = periodOf(now);
  bool good = false;
  for (uint64_t age = 0; age < 2 && age <= period && !good; ++age)
    good = (hash_(id, peerIsn, period - age, code) & ~mask) == (cookie & ~mask);
  if (!good) return std::nullopt;
  Options o;
  o.mss = kMss[index];
  if (!bits) return o;
  const uint8_t scale = static_cast<uint8_t>(*bits & 0xf);
  o.timestamps = true;
  o.sack = (*bits & kSackBit) != 0;
  if (scale != kNoScale) o.windowScale = scale;
  return o;
}

}  // namespace tolvan::netstack::tcp
