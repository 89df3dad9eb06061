/*
 * Holds two settings shared by all threads, the wait deadline and the stranded-wait handler, and
 * words the error of an overrun wait. A wait reads the deadline as it starts to block, so a change
 * leaves running waits alone.
 */
#include "platform/async/wait.h"

#include <atomic>
#include <string>

namespace tolvan::async {

namespace {
// Milliseconds, or -1 for none.
std::atomic<long long> deadlineMs{-1};

std::atomic<StrandedWaitHandler> strandedHandler{nullptr};
}  // namespace

WaitDeadlineError::WaitDeadlineError(std::chrono::milliseconds limit, const WaitSite& where,
                                     bool stranded)
    : std::runtime_error(
          "waitFor at " + std::string(where.file) + ":" + std::to_string(where.line) +
          ": the task it waited for had not ended after " + std::to_string(limit.count()) + " ms" +
          (stranded ? ", nor " + std::to_string(limit.count()) + " ms later: it has still not ended"
                    : " (it ended within as long again)")),
      stranded_(stranded) {}

StrandedWaitHandler setStrandedWaitHandler(StrandedWaitHandler handler) {
  return strandedHandler.exchange(handler);
}

void reportStrandedWait(const WaitDeadlineError& error) {
  // One load serves both test and call, so a concurrent swap to nullptr cannot slip between them.
  if (const StrandedWaitHandler handler = strandedHandler.load()) handler(error);
}

void setWaitDeadline(std::optional<std::chrono::milliseconds> limit) {
  // Since only negatives mean none, a limit of 0 stays a real deadline.
  deadlineMs.store(limit ? limit->count() : -1, std::memory_order_relaxed);
}

std::optional<std::chrono::milliseconds> waitDeadline() {
  const long long ms = deadlineMs.load(std::memory_order_relaxed);
  if (ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace tolvan::async
