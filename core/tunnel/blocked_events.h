#pragma once

// The blocked events that the split dialer records, as the exports read them:
// the live blocked history when one is live, else the blocked log.

#include <string>

namespace orvix::tunnel {

// JSON array of the blocked events, newest first; "[]" when there are none.
std::string BlockedEvents();
// Clears the live blocked history and the blocked log.
void ClearBlockedEvents();

}  // namespace orvix::tunnel
