#pragma once

// The blocked events as the exports read them: the live blocked history's
// log, "[]" while no lease is live.

#include <string>

namespace orvix::tunnel {

// JSON array of the live blocked events, newest first.
std::string BlockedEvents();
// Clears the live log.
void ClearBlockedEvents();

}  // namespace orvix::tunnel
