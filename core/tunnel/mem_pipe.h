#pragma once

// An in-memory connected pair of byte streams: what one end writes, the
// other reads. Locally answered flows (the DNS-over-TCP relay, the block
// page) hand one end to the flow and serve the other. Reads wait for data,
// the peer's close or their deadline; Close ends both directions.

#include <memory>
#include <utility>

#include "core/tunnel/conn.h"

namespace orvix::tunnel {

std::pair<ConnPtr, ConnPtr> newMemPipe();

}  // namespace orvix::tunnel
