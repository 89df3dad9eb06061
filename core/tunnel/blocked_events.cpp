#include "core/tunnel/blocked_events.h"

#include "core/tunnel/blocked_history.h"

namespace orvix::tunnel {

std::string BlockedEvents() {
  return splitBlockedHistory().liveJSON().value_or("[]");
}

void ClearBlockedEvents() {
  splitBlockedHistory().clearLive();
}

}  // namespace orvix::tunnel
