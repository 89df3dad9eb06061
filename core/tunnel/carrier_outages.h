#pragma once

#include <cstdint>
#include <string>

namespace orvix::tunnel {

// How many times every carrier of a tunnel was lost at once, and its
// carrier status at the last such moment. A look at the carrier count now
// and then misses an outage that ended between two looks; this keeps it.
struct CarrierOutages {
  std::uint64_t count = 0;
  std::string status;
};

}  // namespace orvix::tunnel
