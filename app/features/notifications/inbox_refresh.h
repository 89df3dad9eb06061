#pragma once

// One fetch of a feed at a time: callers during a run join it, and a forced
// call during a run makes the step run once more after the current pass.

#include <memory>

#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::app {

class InboxRefresh {
 public:
  using Step = std::function<async::Task<>()>;

  async::Task<> run(Step step, bool force) {
    if (!running_.valid() || running_.isDone()) {
      running_ = SharedTask<std::monostate>(loop(std::move(step), state_));
    } else if (force) {
      state_->rerun = true;
    }
    const SharedTask<std::monostate> joined = running_;
    co_await joined.get();
  }

 private:
  struct State {
    bool rerun = false;
  };
  static async::Task<std::monostate> loop(Step step, std::shared_ptr<State> state) {
    while (true) {
      state->rerun = false;
      co_await step();
      if (!state->rerun) break;
    }
    co_return std::monostate{};
  }
  SharedTask<std::monostate> running_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tolvan::app
