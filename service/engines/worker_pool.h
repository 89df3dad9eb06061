#pragma once

// A fixed number of threads that run queued work in the order it came. The
// threads start as work arrives (none while nothing was asked) and then wait
// for more; they are detached, so work that a shutdown had to abandon never
// holds up the process's exit, and a pool destroyed with work running lets
// that work end on its own.
//
// The queue is bounded: each user may have a few tasks waiting and all
// users together a small number, past which post() answers busy. A window's
// waiting tasks can be dropped when it goes, and all of them at a shutdown;
// a dropped task is destroyed unrun, on the thread that dropped it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tolvan::service {

class WorkerPool {
 public:
  // Whose task it is: the user it counts against, the window that asked.
  struct Origin {
    std::optional<uint64_t> user;
    std::optional<uint64_t> window;
  };
  struct Bounds {
    size_t waitingPerUser = 4;
    size_t waiting = 32;
  };
  enum class Posted { queued, busy, failed };

  explicit WorkerPool(size_t threads);
  WorkerPool(size_t threads, Bounds bounds);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`: busy past the bounds, failed when no thread runs and none
  // could be started; `task` is destroyed unrun then.
  Posted post(std::function<void()> task, Origin origin = {});
  // Drops the waiting tasks of `window` (all waiting tasks when none); how many.
  size_t dropWaiting(std::optional<uint64_t> window);
  // Threads started so far, and tasks waiting for one.
  size_t threads() const;
  size_t waiting() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  size_t max_;
  Bounds bounds_;
};

}  // namespace tolvan::service
