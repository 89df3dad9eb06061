#pragma once

// The restart lease: lets the engine's stop cancel a restart in progress and
// wait until that restart has wound down.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace orvix::lifecycle {

class RestartAttempt {
 public:
  // `cancel` cancels the restart's start operation.
  explicit RestartAttempt(std::function<void()> cancel);

  void Cancel();
  // Raises `finished` the first time; later calls do nothing.
  void Finish();
  // Blocks until Finish has been called.
  void Wait();

 private:
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable finishedSignal_;
  bool finished_ = false;
};

std::shared_ptr<RestartAttempt> NewRestartAttempt(std::function<void()> cancel);

}  // namespace orvix::lifecycle
