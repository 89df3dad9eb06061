#pragma once

// The engine controller: at most one running value and at most one start in
// progress. A second start is refused with ErrBusy (after calling that start's
// own cancel, so its start operation never leaks); a stop cancels a start that
// has not finished, and a value that such a start still produced is stopped at
// once and never becomes current.
//
// `T` supplies `void Stop()`, callable more than once and from any thread.
// The controller's lock is held only to read and change its fields: starts,
// cancels and stops run outside it, so Snapshot() never waits.

#include <functional>
#include <memory>
#include <mutex>

#include "common/error/error.h"
#include "core/context/context.h"
#include "core/lifecycle/scope_exit.h"

namespace orvix::lifecycle {

// "orvix: already running or stopping": the refusal of a start.
const Error& ErrBusy();

template <class T>
class Controller {
 public:
  using Value = std::shared_ptr<T>;
  using StartFn = std::function<Result<Value>()>;

  struct SnapshotResult {
    Value value;  // null without a current value
    bool running = false;
    bool starting = false;
  };

  // Runs `start` unless a value is current, a start is pending or a stop is
  // stopping the former value. Blocks for the whole start. A start that
  // throws is cancelled and leaves the controller idle; the exception goes on
  // to the caller.
  Result<Value> Start(std::function<void()> cancel, const StartFn& start) {
    auto attempt = std::make_shared<Attempt>();
    attempt->cancel = cancel;
    {
      std::unique_lock lock(mu_);
      if (current_ || pending_ || stopping_) {
        lock.unlock();
        if (cancel) {
          cancel();
        }
        return Result<Value>::Fail(ErrBusy());
      }
      pending_ = attempt;
    }
    ScopeExit settle([&] {
      std::lock_guard lock(mu_);
      if (pending_ == attempt) {
        pending_.reset();
      }
    });
    Result<Value> result = [&] {
      try {
        return start();
      } catch (...) {
        if (cancel) {
          cancel();
        }
        throw;
      }
    }();
    std::unique_lock lock(mu_);
    if (!result.ok() || attempt->canceled) {
      bool canceled = attempt->canceled;
      lock.unlock();
      if (result.ok() && result.value()) {
        result.value()->Stop();
      }
      if (cancel) {
        cancel();
      }
      return Result<Value>::Fail(canceled ? ErrCanceled() : result.error());
    }
    current_ = result.value();
    pending_.reset();
    return result;
  }

  // Cancels the pending start, if any, and stops the current value, if any.
  void Stop() {
    std::function<void()> cancelPending;
    Value former;
    {
      std::lock_guard lock(mu_);
      if (pending_) {
        pending_->canceled = true;
        cancelPending = pending_->cancel;
      }
      former = std::move(current_);
      current_.reset();
      if (former) {
        stopping_ = true;
      }
    }
    ScopeExit settle([&] {
      if (former) {
        std::lock_guard lock(mu_);
        stopping_ = false;
      }
    });
    if (cancelPending) {
      cancelPending();
    }
    if (former) {
      former->Stop();
    }
  }

  SnapshotResult Snapshot() const {
    std::lock_guard lock(mu_);
    if (current_) {
      return {current_, true, false};
    }
    return {nullptr, false, pending_ != nullptr && !pending_->canceled};
  }

 private:
  struct Attempt {
    std::function<void()> cancel;
    bool canceled = false;  // under mu_
  };

  mutable std::mutex mu_;
  Value current_;
  std::shared_ptr<Attempt> pending_;
  bool stopping_ = false;
};

}  // namespace orvix::lifecycle
