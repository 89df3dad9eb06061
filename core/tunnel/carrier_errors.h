#pragma once

// Carrier errors on their way to the app: what a retry may cure is wrapped
// as "ORVIX_RETRY_NETWORK:" and a category word (1 to 32 of a-z, 0-9 and
// "_", the form the app matches); the cause stays reachable, so its kind and
// protocol code are still read through the wrap.

#include <string>

#include "common/error/error.h"

namespace orvix::tunnel {

inline constexpr const char* kRetryNetworkPrefix = "ORVIX_RETRY_NETWORK:";

// "timeout", "canceled", "closed", "protocol_<code>", "refused" (the dial
// turned away), "socket" or "ssh_setup".
// A frame or state the rules refuse counts as code 1 (a protocol error),
// not as a failed SSH set-up.
std::string carrierCategory(const Error& error);

// Codes 4 to 6 (denied, expired, revoked) pass unchanged: no retry cures
// them. Every other error becomes retryable with its category.
Error carrierError(const Error& error);
// Why protocol v2 is not carrying the tunnel.
std::string orvix2Reason(const Error& error);

}  // namespace orvix::tunnel
