#include "core/tunnel/blocked_events.h"

#include <mutex>

namespace orvix::tunnel {
namespace {

struct liveLog {
  std::mutex mu;
  std::shared_ptr<blockedLog> log;
};

liveLog& live() {
  static liveLog l;
  return l;
}

}  // namespace

std::shared_ptr<blockedLog> liveBlockedLog(const Context& tunnel) {
  auto log = std::make_shared<blockedLog>();
  {
    std::lock_guard lock(live().mu);
    live().log = log;
  }
  std::weak_ptr<blockedLog> weak = log;
  tunnel.AfterEnd([weak] {
    std::lock_guard lock(live().mu);
    if (live().log == weak.lock()) live().log.reset();
  });
  return log;
}

std::string BlockedEvents() {
  std::lock_guard lock(live().mu);
  return live().log ? live().log->json() : "[]";
}

void ClearBlockedEvents() {
  std::lock_guard lock(live().mu);
  if (live().log) live().log->clear();
}

}  // namespace orvix::tunnel
