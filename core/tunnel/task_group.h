#pragma once

// Tasks that run on threads of their own for an owner that must outlive
// them: the owner's destructor waits for every one of them.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvix::tunnel {

class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  void spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    try {
      std::thread([this, task = std::move(task)]() mutable {
        task();
        // What the task holds goes before the owner may end.
        task = nullptr;
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the task is lost, but the owner can still end.
      finished();
    }
  }
  // Until every task has returned.
  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // under mu_
};

}  // namespace orvix::tunnel
