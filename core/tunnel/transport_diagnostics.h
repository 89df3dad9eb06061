#pragma once

// Why a flow's dial failed, in thirteen reasons, and the per-reason counts a
// tunnel keeps of them; the tunnel's fixed TCP memory-policy record and the
// core's own memory statistics, for its metrics.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace orvix::tunnel {

inline constexpr std::size_t kDialReasonCount = 13;
enum DialReason : std::size_t {
  DialTimeout = 0,
  DialCanceled = 1,
  DialRefused = 2,
  DialPolicy = 3,
  DialExpired = 4,
  DialRevoked = 5,
  DialLimit = 6,
  DialDNS = 7,
  DialCarrier = 8,
  DialUnreachable = 9,
  DialProtocol = 10,
  DialInternal = 11,
  DialOther = 12,
};
std::string_view dialReasonName(std::size_t reason);
std::size_t dialFailureReason(const Error& error);

// Failed dials by reason, for TCP and UDP flows.
struct DialFailures {
  std::array<std::atomic<std::uint64_t>, kDialReasonCount> tcp{};
  std::array<std::atomic<std::uint64_t>, kDialReasonCount> udp{};
};

// The TCP memory policy is off in this system: every figure is 0 but the
// configured fixed output reserve.
std::string tcpPolicySnapshot(std::uint64_t configuredOutputFixed);

// The process's memory as its allocator and kernel report it. Figures the
// allocator has no counterpart for (collections, released heap) are 0.
struct runtimeMemorySnapshot {
  std::uint64_t managedBytes = 0;      // heap mapped from the system
  std::uint64_t heapObjectsBytes = 0;  // heap bytes in use
  std::uint64_t heapFreeBytes = 0;     // free heap bytes still held
  std::uint64_t heapReleasedBytes = 0;
  std::uint64_t stackBytes = 0;  // the threads' stacks
  std::uint64_t limitBytes = 0;  // the address-space limit
  std::uint64_t gcCycles = 0;
  double gcCPUSeconds = 0;
  std::uint64_t gcLimiterCycle = 0;
  std::int64_t tasks = 1;  // live threads, at least 1
  std::uint64_t osReleases = 0;
  std::string JSON() const;
};
runtimeMemorySnapshot readRuntimeMemory();

}  // namespace orvix::tunnel
