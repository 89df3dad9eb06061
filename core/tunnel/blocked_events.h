#pragma once

// The blocked events that the split dialer records, as the exports read them:
// the log of the running tunnel, "[]" while none runs.

#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/tunnel/split_block.h"

namespace orvix::tunnel {

// A new log that is the live one until `tunnel` ends.
std::shared_ptr<blockedLog> liveBlockedLog(const Context& tunnel);

// JSON array of the live blocked events, newest first; "[]" when there are
// none or no tunnel runs.
std::string BlockedEvents();
// Clears the live log.
void ClearBlockedEvents();

}  // namespace orvix::tunnel
