#pragma once

// The connection manager's clock moved by hand: time passes only when a test
// says so, while backends answer in real time.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <functional>
#include <map>

#include "app/services/my_vpn/my_vpn.h"
#include "tests/support/qt_wait_until.h"

namespace tolvan::testing {

struct HandClock {
  std::chrono::milliseconds now{1'000'000};
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers;
  app::VpnClock saved;

  HandClock() {
    saved = app::MyVPN::clock();
    app::MyVPN::clock() = app::VpnClock{
        [this] { return now; },
        [this](std::chrono::milliseconds d, std::function<void()> fn) {
          timers.emplace(now + d, std::move(fn));
        }};
  }
  ~HandClock() { app::MyVPN::clock() = saved; }
  HandClock(const HandClock&) = delete;
  HandClock& operator=(const HandClock&) = delete;
  // Runs every timer due within `by`, in order, with the events each one causes.
  void advance(std::chrono::milliseconds by) {
    const std::chrono::milliseconds until = now + by;
    while (!timers.empty() && timers.begin()->first <= until) {
      auto it = timers.begin();
      now = std::max(now, it->first);
      auto fn = std::move(it->second);
      timers.erase(it);
      fn();
      QCoreApplication::processEvents();
    }
    now = until;
  }
};

// Runs the event loop until `test` holds; false after `limitMs`.
inline bool waitUntil(const std::function<bool()>& test, int limitMs = 20'000) {
  return tolvan::test::runEventsUntil(test, std::chrono::milliseconds(limitMs));
}

}  // namespace tolvan::testing
