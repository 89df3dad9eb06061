#pragma once

// Socket options of every carrier connection made by the physical dialer.

namespace orvix::tunnel {

inline constexpr int kCarrierSegment = 1220;             // bytes
inline constexpr unsigned kCarrierRetransmitMs = 30000;  // TCP user time-out

// Sets the maximum segment size and the time a carrier may go without an
// acknowledgement; errors are ignored.
void tuneCarrierSocket(int socket);

}  // namespace orvix::tunnel
