#include "core/tunnel/blocked_events.h"

#include <mutex>
#include <vector>

namespace orvix::tunnel {
namespace {

// Process-wide log of blocked events, each kept as its JSON object text.
// Nothing records into it until the split dialer exists.
struct BlockedLog {
  std::mutex mu;
  std::vector<std::string> events;  // newest last
};

BlockedLog& blockedLog() {
  static BlockedLog log;
  return log;
}

}  // namespace

std::string BlockedEvents() {
  BlockedLog& log = blockedLog();
  std::lock_guard lock(log.mu);
  std::string out = "[";
  for (auto it = log.events.rbegin(); it != log.events.rend(); ++it) {
    if (out.size() > 1) {
      out.push_back(',');
    }
    out.append(*it);
  }
  out.push_back(']');
  return out;
}

void ClearBlockedEvents() {
  BlockedLog& log = blockedLog();
  std::lock_guard lock(log.mu);
  log.events.clear();
}

}  // namespace orvix::tunnel
