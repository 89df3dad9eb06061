/*
 * Keeps the queue, the counters and the stop flag in one state that the pool and its detached
 * workers own together, so a worker can outlast the pool. The state's mutex guards all of its
 * fields. post queues a task and starts a thread when the idle ones are too few; the destructor
 * only raises the flag and wakes the workers.
 */
#include "runner/bridge/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tolvan::runner {

struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

namespace {

void runWorker(const std::shared_ptr<WorkerPool::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->work.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->idle;
    // Reached with an empty queue only when stopping, so tasks already queued still run before the
    // workers leave.
    if (shared->queue.empty()) {
      --shared->threads;
      return;
    }
    auto task = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    task();
    // Destroys what the task captured while the mutex is free, since a captured object's
    // destructor may itself post.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace

WorkerPool::WorkerPool(size_t threads) : shared_(std::make_shared<Shared>()), max_(threads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
}

bool WorkerPool::post(std::function<void()> task) {
  std::unique_lock lock(shared_->mutex);
  shared_->queue.push_back(std::move(task));
  // A woken worker counts as idle until it has the mutex again, hence the comparison with the
  // queue: one idle worker and two queued tasks start another thread.
  if (shared_->queue.size() > shared_->idle && shared_->threads < max_) {
    try {
      std::thread(runWorker, shared_).detach();
      // The new thread needs the mutex held here, so it cannot touch the counters before it is
      // counted.
      ++shared_->threads;
    } catch (const std::system_error&) {
      // With another thread alive the task stays queued for it. Otherwise nobody would run it, and
      // it is still the last entry, as the mutex was held throughout.
      if (shared_->threads == 0) {
        shared_->queue.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  shared_->work.notify_one();
  return true;
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace tolvan::runner
