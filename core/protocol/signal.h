#pragma once

// Waiting on the core's I/O executor. A Signal is a one-shot broadcast: fire()
// wakes every coroutine waiting on it, now and later. State holders keep a
// current signal and replace it on every change ("release"), so a waiter
// takes the current one, drops its lock, waits and re-checks.
//
// fire() may be called from any thread; a wait happens on the waiter's own
// executor, which must be single-threaded (a strand or a one-thread context),
// and may span signals of other executors.

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context/context.h"

namespace orvix::protocol {

using Clock = std::chrono::steady_clock;

class Signal : public std::enable_shared_from_this<Signal> {
 public:
  static std::shared_ptr<Signal> make(asio::any_io_executor executor);
  // A signal that fires when `ctx` ends.
  static std::shared_ptr<Signal> whenDone(asio::any_io_executor executor, const Context& ctx);
  ~Signal();

  void fire();
  bool fired() const;
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  friend asio::awaitable<int> waitAny(std::optional<Clock::time_point> deadline, Signal* a,
                                      Signal* b, Signal* c, Signal* d);
  explicit Signal(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void add(const std::shared_ptr<asio::steady_timer>& waiter);

  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::weak_ptr<asio::steady_timer>> waiters_;
  std::optional<EndCallback> hook_;
};

// Waits until one of the signals (null ones are skipped) fires or the
// deadline passes; returns the index (0 to 3) of a fired signal, or -1 at the
// deadline. Must run on the signals' executor.
asio::awaitable<int> waitAny(std::optional<Clock::time_point> deadline, Signal* a,
                             Signal* b = nullptr, Signal* c = nullptr, Signal* d = nullptr);

// Sleeps for `d`, or less when `stop` fires; true when it fired.
asio::awaitable<bool> sleepFor(Signal& stop, Clock::duration d);

}  // namespace orvix::protocol
