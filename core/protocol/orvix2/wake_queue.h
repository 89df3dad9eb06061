#pragma once

// A wake-up queue of capacity 1: a signal never blocks, a second one while a
// token waits is dropped, and the woken task checks its condition again.
//
//   auto token = q.current();          // before looking at the condition
//   if (!ready) co_await waitAny(std::nullopt, token.get(), stop.get());
//   q.consume(token);

#include <memory>
#include <mutex>

#include "core/protocol/signal.h"

namespace orvix::orvix2 {

class wakeQueue {
 public:
  explicit wakeQueue(asio::any_io_executor ex)
      : ex_(std::move(ex)), sig_(protocol::Signal::make(ex_)) {}

  void signal() {
    std::lock_guard lk(mu_);
    sig_->fire();
  }
  // The signal that carries the next token.
  std::shared_ptr<protocol::Signal> current() {
    std::lock_guard lk(mu_);
    return sig_;
  }
  // Takes the token `seen` carried, when it is still the queue's.
  void consume(const std::shared_ptr<protocol::Signal>& seen) {
    std::lock_guard lk(mu_);
    if (sig_ == seen && sig_->fired()) sig_ = protocol::Signal::make(ex_);
  }

 private:
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::shared_ptr<protocol::Signal> sig_;
};

}  // namespace orvix::orvix2
