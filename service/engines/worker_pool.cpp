#include "service/engines/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvan::service {

namespace {

struct Waiting {
  std::function<void()> task;
  WorkerPool::Origin origin;
};

}  // namespace

struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Waiting> queue;
  size_t threads = 0;
  size_t idle = 0;
  // Threads inside a task now.
  size_t busy = 0;
  bool stopping = false;

  // How many queued tasks a thread takes without waiting: one per started
  // thread that runs nothing, one per thread still to start.
  size_t capacity(size_t max) const { return (threads - busy) + (max - std::min(max, threads)); }
  size_t takenSoon(size_t max) const { return std::min(queue.size(), capacity(max)); }
};

namespace {

void runWorker(const std::shared_ptr<WorkerPool::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->work.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->idle;
    if (shared->queue.empty()) {
      --shared->threads;
      return;
    }
    auto task = std::move(shared->queue.front().task);
    shared->queue.pop_front();
    ++shared->busy;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    --shared->busy;
  }
}

}  // namespace

WorkerPool::WorkerPool(size_t threads) : WorkerPool(threads, Bounds{}) {}

WorkerPool::WorkerPool(size_t threads, Bounds bounds)
    : shared_(std::make_shared<Shared>()), max_(threads), bounds_(bounds) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
}

WorkerPool::Posted WorkerPool::post(std::function<void()> task, Origin origin) {
  std::unique_lock lock(shared_->mutex);
  // Only what no thread takes at once waits, and only that is bounded.
  const size_t capacity = shared_->capacity(max_);
  if (shared_->queue.size() >= capacity) {
    const auto first = shared_->queue.begin() + static_cast<std::ptrdiff_t>(capacity);
    const size_t ofUser =
        static_cast<size_t>(std::count_if(first, shared_->queue.end(), [&](const Waiting& w) {
          return w.origin.user == origin.user;
        }));
    if (shared_->queue.size() - capacity + 1 > bounds_.waiting ||
        ofUser >= bounds_.waitingPerUser) {
      lock.unlock();
      return Posted::busy;
    }
  }
  shared_->queue.push_back({std::move(task), origin});
  if (shared_->queue.size() > shared_->threads - shared_->busy && shared_->threads < max_) {
    try {
      std::thread(runWorker, shared_).detach();
      ++shared_->threads;
    } catch (const std::system_error&) {
      if (shared_->threads == 0) {
        auto unrun = std::move(shared_->queue.back().task);
        shared_->queue.pop_back();
        lock.unlock();
        return Posted::failed;
      }
    }
  }
  lock.unlock();
  shared_->work.notify_one();
  return Posted::queued;
}

size_t WorkerPool::dropWaiting(std::optional<uint64_t> window) {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    auto& queue = shared_->queue;
    // Those a thread is about to take are running work already.
    for (auto it = queue.begin() + static_cast<std::ptrdiff_t>(shared_->takenSoon(max_));
         it != queue.end();) {
      if (!window || it->origin.window == window) {
        dropped.push_back(std::move(it->task));
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, outside the lock: a task's end may post more work.
  const size_t n = dropped.size();
  dropped.clear();
  return n;
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

size_t WorkerPool::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

}  // namespace tolvan::service
