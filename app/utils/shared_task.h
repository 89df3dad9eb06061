#pragma once

// A started task whose one result many coroutines may await (a Task itself
// is awaited once). Copies share the same run.
//
//   SharedTask<bool> probe(checkHealth(base));
//   bool a = co_await probe.get();   // and elsewhere, the same result
//
// Void results use std::monostate.

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan {

template <typename T>
class SharedTask {
  struct State {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::shared_ptr<async::Completer<>>> waiters;
  };

 public:
  SharedTask() = default;
  explicit SharedTask(async::Task<T> task) : state_(std::make_shared<State>()) {
    async::detach(drive(std::move(task), state_));
  }

  bool valid() const { return state_ != nullptr; }
  bool isDone() const { return state_ && state_->done; }
  bool operator==(const SharedTask& other) const { return state_ == other.state_; }

  async::Task<T> get() const {
    auto s = state_;
    if (!s->done) {
      auto c = async::Completer<>::create();
      s->waiters.push_back(c);
      co_await *c;
    }
    if (s->error) std::rethrow_exception(s->error);
    co_return *s->value;
  }

 private:
  static async::Task<void> drive(async::Task<T> task, std::shared_ptr<State> s) {
    try {
      s->value.emplace(co_await std::move(task));
    } catch (...) {
      s->error = std::current_exception();
    }
    s->done = true;
    auto waiters = std::move(s->waiters);
    for (auto& w : waiters) w->complete();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tolvan
