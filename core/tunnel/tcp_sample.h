#pragma once

// The kernel's TCP statistics of a carrier socket, and the judgement the
// pool's health task makes from them. Kept apart from the pool so that the
// kernel's own TCP header can be read here.

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvix::tunnel {

inline constexpr std::chrono::milliseconds kernelLossHold{300};
inline constexpr std::chrono::milliseconds kernelClearHold{300};
inline constexpr int carrierMaxSegment = 1220;
inline constexpr int carrierUserTimeoutMS = 30000;

// One reading of the kernel's TCP statistics of a carrier socket.
struct tcpSample {
  std::uint32_t backoff = 0;
  std::uint64_t retrans = 0;
  std::uint64_t rtoEpisodes = 0;
  std::uint64_t inflight = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t ackedBytes = 0;
  std::uint32_t rttMS = 0;
  std::uint32_t rtoMS = 0;
};
// Reads TCP_INFO of a socket; nullopt when the call fails.
std::optional<tcpSample> readTCPSample(int fd);
// Sets the carrier socket's segment size and retransmission limit; errors
// are ignored.
void tuneCarrierSocket(int fd);

// The kernel's word on one TCP connection: stalled after retransmissions
// without progress for a hold, clear again after progress.
struct kernelJudge {
  bool seen = false;
  tcpSample prev, last;
  bool stalled = false;
  std::chrono::steady_clock::time_point lossAt{}, lastProgress{};
  bool lossPending = false;
  bool update(const tcpSample& s, std::chrono::steady_clock::time_point now);
};

}  // namespace orvix::tunnel
