#pragma once

// Why a flow's dial failed, in thirteen reasons, and the per-reason counts a
// tunnel keeps of them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/context/error.h"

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

}  // namespace orvix::tunnel
