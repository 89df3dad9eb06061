/*
 * Runs the checkout's one-shot callbacks on single-shot QTimers, held in a map by id so that a
 * pending one can be cancelled until it fires.
 */
#include "app/widgets/checkout/checkout_clock.h"

#include <QTimer>
#include <map>

namespace tolvan::app {
namespace {

class SystemClock final : public CheckoutClock {
 public:
  int schedule(Ms delay, std::function<void()> fn) override {
    const int id = ++next_;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, fn = std::move(fn)] {
      // Drops the entry before running fn, so fn may schedule again or cancel this id harmlessly;
      // deleteLater keeps the timer and this closure alive meanwhile.
      cancel(id);
      fn();
    });
    timers_[id] = timer;
    timer->start(delay);
    return id;
  }
  void cancel(int id) override {
    const auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->deleteLater();
    it->second->stop();
    timers_.erase(it);
  }

 private:
  int next_ = 0;
  std::map<int, QTimer*> timers_;
};

}  // namespace

CheckoutClock::Ms CheckoutClock::now() const {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch());
}

std::shared_ptr<CheckoutClock> CheckoutClock::system() {
  static const std::shared_ptr<CheckoutClock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tolvan::app
