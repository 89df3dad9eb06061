#pragma once

// A stopwatch the test moves and a scheduler whose timers fire when the test
// advances it: the trial's time-driven parts run without waiting. And a
// transport that counts its requests in flight.

#include <map>

#include "app/features/nopay/api/nopay_http.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "tests/app/services/support/manual_telemetry_clock.h"

namespace tolvan::nopay::fakes {

struct FakeTime {
  Micros mono{1'000'000};
  QDateTime wall = QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0), Qt::UTC);
  NopayClock::Stopwatch stopwatch() {
    return [this] { return mono; };
  }
  NopayClock::WallClock wallClock() {
    return [this] { return wall; };
  }
};

class FakeScheduler : public NopayScheduler {
 public:
  explicit FakeScheduler(FakeTime& time) : time_(time) {}

  struct Timer {
    Micros due;
    std::chrono::milliseconds period{0};  // 0: once
    std::function<void()> action;
    bool cancelled = false;
  };
  class Handle : public NopayCancel {
   public:
    explicit Handle(std::shared_ptr<Timer> t) : timer_(std::move(t)) {}
    void cancel() override { timer_->cancelled = true; }

   private:
    std::shared_ptr<Timer> timer_;
  };

  std::shared_ptr<NopayCancel> periodic(std::chrono::milliseconds period,
                                        std::function<void()> action) override {
    return add(period, period, std::move(action));
  }
  std::shared_ptr<NopayCancel> once(std::chrono::milliseconds delay,
                                    std::function<void()> action) override {
    return add(delay, std::chrono::milliseconds(0), std::move(action));
  }

  // Moves time on, firing every timer that falls due on the way, in order.
  void advance(std::chrono::milliseconds by) {
    const Micros end = time_.mono + Micros(by);
    for (;;) {
      std::shared_ptr<Timer> next;
      for (auto& t : timers_)
        if (!t->cancelled && t->due <= end && (!next || t->due < next->due)) next = t;
      if (!next) break;
      time_.mono = next->due;
      if (next->period.count() > 0)
        next->due += Micros(next->period);
      else
        next->cancelled = true;
      next->action();
    }
    time_.mono = end;
    std::erase_if(timers_, [](const auto& t) { return t->cancelled; });
  }
  // The delay of the one pending one-shot timer, or none.
  std::optional<std::chrono::milliseconds> pendingOnce() const {
    for (auto& t : timers_)
      if (!t->cancelled && t->period.count() == 0)
        return std::chrono::duration_cast<std::chrono::milliseconds>(t->due - time_.mono);
    return std::nullopt;
  }

 private:
  std::shared_ptr<NopayCancel> add(std::chrono::milliseconds delay,
                                   std::chrono::milliseconds period, std::function<void()> action) {
    auto t = std::make_shared<Timer>(Timer{time_.mono + Micros(delay), period, std::move(action)});
    timers_.push_back(t);
    return std::make_shared<Handle>(t);
  }
  FakeTime& time_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

// The real transport. A case ends once every request it started has ended,
// the late losers of a race or a lookup included: one that reached a server
// in the next case would meet what that case set up.
struct CountingHttp : NopayHttp {
  NopayHttp& real;
  int inFlight = 0;
  explicit CountingHttp(NopayHttp& r) : real(r) {}
  // A case that stops half-way still lets its requests end before they are freed.
  ~CountingHttp() override { settle(); }
  async::Task<NopayHttpResponse> send(NopayHttpRequest request) override {
    ++inFlight;
    struct Leaving {
      int& count;
      ~Leaving() { --count; }
    } leaving{inFlight};
    co_return co_await real.send(std::move(request));
  }
  bool settle() {
    return tolvan::testing::spinUntil([this] { return inFlight == 0; });
  }
};

}  // namespace tolvan::nopay::fakes
