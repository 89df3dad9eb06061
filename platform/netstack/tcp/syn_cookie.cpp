#include "platform/netstack/tcp/syn_cookie.h"

#include <iterator>

namespace tolvan::netstack::tcp {

namespace {
uint64_t periodOf(SynCookies::Clock::time_point now) {
  return static_cast<uint64_t>(now.time_since_epoch() / SynCookies::kPeriod);
}
}  // namespace

uint16_t SynCookies::encodableMss(uint16_t peerMss) {
  uint16_t best = kMss[0];
  for (uint16_t m : kMss)
    if (m <= peerMss) best = m;
  return best;
}

uint32_t SynCookies::hash_(const TransportEndpointId& id, uint32_t peerIsn, uint64_t period,
                           uint32_t index) const {
  KeyedHash h(key_);
  h.add(id.localAddress.bytes()).add(id.localPort).add(id.remoteAddress.bytes()).add(id.remotePort);
  h.add(peerIsn).add(static_cast<uint32_t>(period)).add(static_cast<uint32_t>(period >> 32));
  h.add(index);
  return static_cast<uint32_t>(h.finish());
}

uint32_t SynCookies::make(const TransportEndpointId& id, uint32_t peerIsn, uint16_t peerMss,
                          Clock::time_point now) const {
  const uint16_t mss = encodableMss(peerMss);
  uint32_t index = 0;
  while (kMss[index] != mss) ++index;
  const uint32_t mask = (1u << kIndexBits) - 1;
  return (hash_(id, peerIsn, periodOf(now), index) & ~mask) | index;
}

std::optional<uint16_t> SynCookies::check(const TransportEndpointId& id, uint32_t peerIsn,
                                          uint32_t cookie, Clock::time_point now) const {
  const uint32_t mask = (1u << kIndexBits) - 1;
  const uint32_t index = cookie & mask;
  if (index >= std::size(kMss)) return std::nullopt;
  const uint64_t period = periodOf(now);
  for (uint64_t age = 0; age < 2 && age <= period; ++age)
    if ((hash_(id, peerIsn, period - age, index) & ~mask) == (cookie & ~mask)) return kMss[index];
  return std::nullopt;
}

}  // namespace tolvan::netstack::tcp
