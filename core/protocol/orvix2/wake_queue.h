#pragma once

// A wake-up queue of capacity 1: a signal never blocks, a second one while a
// token waits is dropped, and the woken task checks its condition again.
//
//   auto token = q.current();          // before looking at the condition
//   if (!ready) co_await waitAny(std::nullopt, token.get(), stop.get());
//   q.consume(token);

#include <functional>
#include <memory>
#include <mutex>

#include "core/protocol/signal.h"

namespace orvix::orvix2 {

class wakeQueue {
 public:
  explicit wakeQueue(asio::any_io_executor ex)
      : ex_(std::move(ex)), sig_(protocol::Signal::make(ex_)) {}

  void signal() {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lk(mu_);
      sig_->fire();
      hook = hook_;
    }
    if (hook) (*hook)();
  }
  // Called after every signal, outside the queue's lock and maybe under
  // the session's: it must only hand the work on. Null stops it.
  void setHook(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    hook_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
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
  std::shared_ptr<const std::function<void()>> hook_;
};

}  // namespace orvix::orvix2
