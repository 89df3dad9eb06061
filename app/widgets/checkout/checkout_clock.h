#pragma once

// The timers of the checkout's components: one-shot callbacks after a delay,
// on the Qt event loop in the app and on a clock a test moves by hand.

#include <chrono>
#include <functional>
#include <memory>

namespace tolvan::app {

class CheckoutClock {
 public:
  using Ms = std::chrono::milliseconds;
  virtual ~CheckoutClock() = default;
  // Runs `fn` once after `delay`; the returned id cancels it.
  virtual int schedule(Ms delay, std::function<void()> fn) = 0;
  virtual void cancel(int id) = 0;
  // Time on this clock (the event loop's: a steady clock).
  virtual Ms now() const;

  // The event loop's timers.
  static std::shared_ptr<CheckoutClock> system();
};

}  // namespace tolvan::app
