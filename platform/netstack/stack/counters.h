#pragma once

// TCP and interface counters. Raised with relaxed atomics on the packet path
// and read without a lock, so a snapshot is not one instant.

#include <atomic>
#include <cstdint>

namespace tolvan::netstack {

struct TcpCounters {
  std::atomic<uint64_t> passiveOpens{0};
  std::atomic<uint64_t> currentEstablished{0};
  std::atomic<uint64_t> segmentsReceived{0};
  std::atomic<uint64_t> segmentsSent{0};
  std::atomic<uint64_t> retransmits{0};
  std::atomic<uint64_t> timeouts{0};  // retransmission time-outs
  std::atomic<uint64_t> resetsSent{0};
  std::atomic<uint64_t> resetsReceived{0};
  std::atomic<uint64_t> establishedResets{0};
  std::atomic<uint64_t> checksumErrors{0};
  std::atomic<uint64_t> invalidSegments{0};
  std::atomic<uint64_t> forwardMaxInFlightDrop{0};
  std::atomic<uint64_t> handshakeTimeouts{0};  // half-open connections dropped for their age
  std::atomic<uint64_t> fastRetransmits{0};
  std::atomic<uint64_t> synCookiesSent{0};
  std::atomic<uint64_t> synCookiesAccepted{0};  // handshakes completed on a cookie
};

struct NicCounters {
  std::atomic<uint64_t> rxPackets{0};
  std::atomic<uint64_t> txPackets{0};
  std::atomic<uint64_t> txDrops{0};  // outbound packets the link refused (queue full)
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> notAddressed{0};  // dropped: not for us and not promiscuous
  std::atomic<uint64_t> udpNoPort{0};
  std::atomic<uint64_t> fragmentsDropped{0};
  std::atomic<uint64_t> icmpRateLimited{0};  // ICMP errors not sent: over the rate limit
  std::atomic<uint64_t> notUnicast{0};       // dropped: from, or TCP to, no single host
  std::atomic<uint64_t> mtuTooSmall{0};      // dropped: IPv6 on a link below its minimum MTU
  TcpCounters tcp;
};

inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace tolvan::netstack
