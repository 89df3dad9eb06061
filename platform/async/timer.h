#pragma once

// Timers whose callbacks keep the zone they were started in (zone.h).

#include <QTimer>
#include <chrono>

#include "platform/async/completer.h"
#include "platform/async/task.h"
#include "platform/async/zone.h"

namespace tolvan::async {

// Runs `fn` once after `delay` on `context`'s thread, unless `context` is gone by then.
template <typename Fn>
void singleShot(std::chrono::milliseconds delay, QObject* context, Fn fn) {
  QTimer::singleShot(delay, context, bindToZone(std::move(fn)));
}

// Runs `fn` every `interval` while the returned timer (owned by `context`) runs.
// The zone is the one current when periodic() is called.
template <typename Fn>
QTimer* periodic(std::chrono::milliseconds interval, QObject* context, Fn fn) {
  auto* timer = new QTimer(context);
  QObject::connect(timer, &QTimer::timeout, context, bindToZone(std::move(fn)));
  timer->start(interval);
  return timer;
}

// Resumes the awaiting coroutine once `d` has passed, on this thread's loop.
inline Task<> delay(std::chrono::milliseconds d) {
  auto done = Completer<>::create();
  QTimer::singleShot(d, [done] { done->complete(); });
  co_await *done;
}

}  // namespace tolvan::async
