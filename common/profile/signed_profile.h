#pragma once

// What the window and the core both know of the signed profile: the line in
// front of every signed payload, the size limits of the envelope and its
// parts, and the RFC 3339 time form its dates are written in.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace orvix::protocol {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The fixed line in front of every signed payload; the signing service puts
// the same line in front.
inline constexpr std::string_view kProfileSignatureContext = "tolvan-orvix-profile-v1\n";
static_assert(kProfileSignatureContext.size() == 24);

inline constexpr size_t kMaxEnvelopeSize = 16 * 1024 * 1024;
inline constexpr size_t kMaxPayloadSize = 32 * 1024;
inline constexpr size_t kMaxRoutingSize = 8 * 1024 * 1024;

// RFC 3339 date-time text, for example 2026-12-15T04:00:00.5+01:00.
Result<Time> ParseRFC3339(std::string_view text);
std::string FormatRFC3339(Time time);

}  // namespace orvix::protocol
