#pragma once

// Time of the store side: the wall clock and one-shot timers, on the event
// loop in the app and moved by hand in tests (ManualStoreClock).

#include <QDateTime>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "platform/async/completer.h"
#include "platform/async/task.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

class StoreClock {
 public:
  using Ms = std::chrono::milliseconds;
  virtual ~StoreClock() = default;
  virtual QDateTime now() const = 0;
  // Runs `fn` once after `delay`; the id cancels it.
  virtual int schedule(Ms delay, std::function<void()> fn) = 0;
  virtual void cancel(int id) = 0;

  async::Task<> sleep(Ms delay);
  // The task's result, or async::TimeoutError once `limit` passes first; the task runs on.
  template <typename T>
  async::Task<T> within(async::Task<T> task, Ms limit);

  static std::shared_ptr<StoreClock> system();
};

class ManualStoreClock final : public StoreClock {
 public:
  explicit ManualStoreClock(QDateTime start) : now_(std::move(start)) {}
  QDateTime now() const override { return now_; }
  int schedule(Ms delay, std::function<void()> fn) override;
  void cancel(int id) override { timers_.erase(id); }
  // Moves time on, firing what falls due in order.
  void advance(Ms by);
  void setNow(QDateTime now) { now_ = std::move(now); }
  int pending() const { return int(timers_.size()); }
  // The delays scheduled so far, in order.
  std::vector<Ms> scheduled;

 private:
  struct Timer {
    QDateTime due;
    std::function<void()> fn;
  };
  QDateTime now_;
  int next_ = 1;
  std::map<int, Timer> timers_;
};

template <typename T>
async::Task<T> StoreClock::within(async::Task<T> task, Ms limit) {
  auto done = async::Completer<T>::create();
  const int id =
      schedule(limit, [done, limit] { done->fail(std::make_exception_ptr(async::TimeoutError(limit))); });
  async::detach(async::detail::forwardTo(std::move(task), done));
  try {
    if constexpr (std::is_void_v<T>) {
      co_await *done;
      cancel(id);
      co_return;
    } else {
      T value = co_await *done;
      cancel(id);
      co_return value;
    }
  } catch (...) {
    cancel(id);
    throw;
  }
}

}  // namespace tolvan::services
