#pragma once

#include <cstdint>
#include <optional>

namespace orvix::orvix2 {

// Bytes the kernel has received on a TCP socket so far; none when it cannot
// say.
std::optional<uint64_t> tcpBytesReceived(int fd);

}  // namespace orvix::orvix2
