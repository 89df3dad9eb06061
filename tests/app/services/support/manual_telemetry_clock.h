#pragma once

// The telemetry pipeline's clock, driven by hand: `advance` moves time and
// fires the timers that fall due, in order; `live()` counts armed timers.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/services/trial_offer_analytics.h"
#include "tests/support/qt_wait_until.h"

namespace tolvan::testing {

class ManualTelemetryClock {
 public:
  struct Timer {
    std::int64_t due = 0;
    std::int64_t delay = 0;
    std::function<void()> fn;
    bool live = true;
  };

  ManualTelemetryClock() {
    services::TrialOfferAnalytics::clock() = services::TelemetryClock{
        [this] { return now; },
        [this](std::chrono::milliseconds delay, std::function<void()> fn) {
          auto t =
              std::make_shared<Timer>(Timer{now + delay.count(), delay.count(), std::move(fn)});
          timers_.push_back(t);
          return services::TelemetryClock::Cancel([t] { t->live = false; });
        }};
  }
  ~ManualTelemetryClock() {
    services::TrialOfferAnalytics::clock() = services::TelemetryClock::system();
  }

  void advance(std::chrono::milliseconds by) {
    const std::int64_t target = now + by.count();
    for (;;) {
      std::shared_ptr<Timer> next;
      for (const auto& t : timers_)
        if (t->live && t->due <= target && (!next || t->due < next->due)) next = t;
      if (!next) break;
      now = next->due;
      next->live = false;
      next->fn();
    }
    now = target;
  }
  int live() const {
    int n = 0;
    for (const auto& t : timers_) n += t->live;
    return n;
  }
  // The delays of the armed timers.
  std::vector<std::int64_t> armed() const {
    std::vector<std::int64_t> out;
    for (const auto& t : timers_)
      if (t->live) out.push_back(t->delay);
    return out;
  }

  std::int64_t now = 1'800'000'000'000;  // a fixed epoch time

 private:
  std::vector<std::shared_ptr<Timer>> timers_;
};

// Runs the event loop until `done` holds, for at most `limit`.
inline bool spinUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return tolvan::test::runEventsUntil(done, limit);
}

}  // namespace tolvan::testing
