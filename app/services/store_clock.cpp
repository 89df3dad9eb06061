/*
 * Supplies real and hand-moved time behind one interface. The system clock keeps a single-shot
 * QTimer per id until it fires or is cancelled, while the manual clock runs callbacks only inside
 * advance().
 */
#include "app/services/store_clock.h"

#include <QTimer>

namespace tolvan::services {

async::Task<> StoreClock::sleep(Ms delay) {
  if (delay.count() <= 0) co_return;
  auto done = async::Completer<>::create();
  schedule(delay, [done] { done->complete(); });
  co_await *done;
}

namespace {
class SystemStoreClock final : public StoreClock {
 public:
  QDateTime now() const override { return QDateTime::currentDateTime(); }
  int schedule(Ms delay, std::function<void()> fn) override {
    const int id = next_++;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timers_[id] = timer;
    QObject::connect(timer, &QTimer::timeout, [this, id, timer, fn = std::move(fn)] {
      // Forgotten before the callback runs, so fn may schedule again, and cancelling its own id
      // does nothing. deleteLater is needed because the timer is still emitting its signal.
      timers_.erase(id);
      timer->deleteLater();
      fn();
    });
    timer->start(delay);
    return id;
  }
  void cancel(int id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }

 private:
  int next_ = 1;
  std::map<int, QTimer*> timers_;
};
}  // namespace

std::shared_ptr<StoreClock> StoreClock::system() {
  static auto clock = std::make_shared<SystemStoreClock>();
  return clock;
}

int ManualStoreClock::schedule(Ms delay, std::function<void()> fn) {
  scheduled.push_back(delay);
  const int id = next_++;
  timers_[id] = {now_.addMSecs(delay.count()), std::move(fn)};
  return id;
}

// Searches afresh after each callback, since fn may add or cancel timers. For advance(100), a
// timer due at 30 that schedules another 50 ms fires at 30, the new one at 80, and time ends at
// 100. Equal due times fire in id order.
void ManualStoreClock::advance(Ms by) {
  const QDateTime end = now_.addMSecs(by.count());
  while (true) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= end && (due == timers_.end() || it->second.due < due->second.due))
        due = it;
    }
    if (due == timers_.end()) break;
    if (due->second.due > now_) now_ = due->second.due;
    auto fn = std::move(due->second.fn);
    timers_.erase(due);
    fn();
  }
  now_ = end;
}

}  // namespace tolvan::services
