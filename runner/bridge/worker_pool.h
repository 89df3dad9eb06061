#pragma once

// A fixed number of threads that run queued work in the order it came. The
// threads start as work arrives (none while nothing was asked) and then wait
// for more; they are detached, so work that a shutdown had to abandon never
// holds up the process's exit, and a pool destroyed with work running lets
// that work end on its own.

#include <cstddef>
#include <functional>
#include <memory>

namespace tolvan::runner {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when no thread runs and none could be started.
  bool post(std::function<void()> task);
  // Threads started so far.
  size_t threads() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  size_t max_;
};

}  // namespace tolvan::runner
