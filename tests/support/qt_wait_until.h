#pragma once

// Waiting in Qt's event loop for a state that its events, another thread or
// another process reach. Between checks the thread sleeps in the event loop
// until an event comes or a short timer fires (1 ms, doubling to 16 ms), so
// that an event is seen at once and a state set elsewhere within a few
// milliseconds: asking processEvents again at once, with nothing pending,
// kept a core busy for the whole wait.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>

namespace tolvan::test {

// Handles what is pending, or sleeps until an event or `most` has passed.
inline void waitForEvents(std::chrono::milliseconds most) {
  QTimer wake;
  wake.setSingleShot(true);
  wake.setTimerType(Qt::PreciseTimer);
  wake.start(most);
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Runs the event loop until `done` holds; false once `limit` has passed
// without it.
template <class Done>
bool runEventsUntil(Done&& done, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const QDeadlineTimer deadline(limit);
  auto pause = 1ms;
  while (!done()) {
    if (deadline.hasExpired()) return done();
    waitForEvents(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
  return true;
}

}  // namespace tolvan::test
