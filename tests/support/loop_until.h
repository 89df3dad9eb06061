#pragma once

// Waiting on this thread's Qt event loop for a state that the loop's own work
// reaches (a reply, a timer): the loop runs until `done` holds or the
// deadline passes, and the answer is whether it holds.
//
//   ASSERT_TRUE(loopUntil([&] { return !requests().empty(); }));

#include <QEventLoop>
#include <QTimer>
#include <chrono>

#include "tests/support/wait_until.h"

namespace tolvan::test {

template <class Done>
bool loopUntil(Done&& done, std::chrono::milliseconds deadline = kEventDeadline) {
  if (done()) return true;
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  look.start(5);
  QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

}  // namespace tolvan::test
