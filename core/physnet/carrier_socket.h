#pragma once

// The physical dialer's steps on each carrier socket before it connects
// (keep-alive and the binding to the physical interface, then the segment
// size and user time-out), and the kernel's TCP state that health checks
// read from a connected carrier.

#include <cstdint>
#include <optional>

#include "core/tunnel/tunnel.h"

namespace orvix::physnet {

// The carrier's TCP keep-alive: idle 15 s, then every 5 s, 3 probes.
inline constexpr int CarrierKeepAliveIdleSeconds = 15;
inline constexpr int CarrierKeepAliveIntervalSeconds = 5;
inline constexpr int CarrierKeepAliveProbes = 3;
inline constexpr int CarrierMaxSegment = 1220;
// How long sent data may stay unacknowledged before the kernel drops the
// connection: Linux's counterpart of a maximum retransmission time.
inline constexpr unsigned CarrierUserTimeoutMs = 30000;

// Keep-alive on (errors are ignored), then `Protect` for `destination`; no
// protector counts as protected. False when the protector refused the
// socket: the dial must then fail without connecting.
bool protectCarrierSocket(int socket, const sockaddr& destination,
                          tunnel::SocketProtector* protector);

// The service's socket mark, which its DNS confinement lets through to the
// local network's DNS servers; errors are ignored.
void markServiceSocket(int socket);

// Maximum segment and user time-out; errors are ignored.
void tuneCarrierSocket(int socket);

struct CarrierTcpInfo {
  std::uint8_t state = 0;  // TCP_ESTABLISHED, …
  std::uint32_t rttUs = 0;
  std::uint32_t rttVarUs = 0;
  std::uint32_t minRttUs = 0;
  std::uint32_t unacked = 0;
  std::uint32_t lost = 0;
  std::uint32_t retransmits = 0;  // of the current unacknowledged segment
  std::uint32_t backoff = 0;      // the retransmission timer's current backoff
  std::uint32_t rtoUs = 0;
  std::uint32_t totalRetrans = 0;
  std::uint32_t sendCwnd = 0;
  std::uint32_t mss = 0;
  std::uint64_t bytesAcked = 0;
  std::uint64_t bytesReceived = 0;
  std::uint32_t lastReceiveMs = 0;  // since data was last received
};

// TCP_INFO of a TCP socket; none when it cannot be read.
std::optional<CarrierTcpInfo> readTcpInfo(int socket);

// What waits in a TCP socket: bytes received that the program has not read,
// and bytes it wrote that the peer has not acknowledged.
struct CarrierQueues {
  int unread = 0;
  int unacked = 0;
};
std::optional<CarrierQueues> readSocketQueues(int socket);

}  // namespace orvix::physnet
