#pragma once

// Blocks on a task by running a nested event loop until it ends: for tests
// and for the few synchronous edges (start-up, shutdown). App code co_awaits.
//
// A program may set a deadline for every wait (the tests do): a task that has
// not ended by then fails the wait with WaitDeadlineError, which names where
// the wait was asked, rather than hanging the program. The task is not
// stopped; it runs on and its late result is dropped. Without a deadline (the
// app's own start-up and shutdown) a wait lasts as long as its task.

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "platform/async/task.h"

namespace tolvan::async {

// Where a wait was asked. std::source_location is missing under clang 14 with
// this standard library (the sanitizer builds), so the call site is taken
// with the builtins both compilers have.
struct WaitSite {
  const char* file;
  unsigned line;
  static constexpr WaitSite current(const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE()) {
    return {file, line};
  }
};

class WaitDeadlineError : public std::runtime_error {
 public:
  WaitDeadlineError(std::chrono::milliseconds limit, const WaitSite& where);
};

// The deadline of every later waitFor in this copy of the library; nullopt
// for none.
void setWaitDeadline(std::optional<std::chrono::milliseconds> limit);
std::optional<std::chrono::milliseconds> waitDeadline();

template <typename T>
T waitFor(Task<T> task, WaitSite where = WaitSite::current()) {
  if (!task.isReady()) {
    QEventLoop loop;
    // The guard stays with the task if the deadline ends this wait first.
    auto quitWhenReady = [](Task<T>& t, QPointer<QEventLoop> l) -> Task<> {
      co_await t.whenReady();
      if (l) l->quit();
    }(task, QPointer<QEventLoop>(&loop));
    const std::optional<std::chrono::milliseconds> limit = waitDeadline();
    QTimer deadline;
    if (limit) {
      deadline.setSingleShot(true);
      QObject::connect(&deadline, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
      deadline.start(*limit);
    }
    if (!task.isReady() && loop.exec() != 0 && !task.isReady()) {
      throw WaitDeadlineError(*limit, where);
    }
  }
  return std::move(task).result();
}

}  // namespace tolvan::async
