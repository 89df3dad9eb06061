#pragma once

// Blocks on a task by running a nested event loop until it ends: for tests
// and for the few synchronous edges (start-up, shutdown). App code co_awaits.
//
// A program may set a deadline for every wait (the tests do): a task that has
// not ended by then fails the wait with WaitDeadlineError, which names where
// the wait was asked, rather than hanging the program. A task cannot be
// stopped from outside, and it still holds references into what its waiter
// owns (a test's locals and fixture), which die once the error is thrown: so
// the wait first runs the event loop for as long again for the task to end.
// If it still has not, the program's stranded-wait handler hears of it (the
// tests stop there, before a later case runs beside it); without a handler
// the error is thrown and the task runs on, its late result dropped. Without
// a deadline (the app's own start-up and shutdown) a wait lasts as long as
// its task.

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
  // `stranded`: the task had not ended either a further `limit` later.
  WaitDeadlineError(std::chrono::milliseconds limit, const WaitSite& where, bool stranded = false);
  bool stranded() const { return stranded_; }

 private:
  bool stranded_;
};

// The deadline of every later waitFor in this copy of the library; nullopt
// for none.
void setWaitDeadline(std::optional<std::chrono::milliseconds> limit);
std::optional<std::chrono::milliseconds> waitDeadline();

// Called with the error of a wait whose task outlived its deadline twice,
// before the error is thrown; nullptr for none. Returns the one it replaces.
using StrandedWaitHandler = void (*)(const WaitDeadlineError&);
StrandedWaitHandler setStrandedWaitHandler(StrandedWaitHandler handler);
void reportStrandedWait(const WaitDeadlineError& error);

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
      // Failed already; what the task reaches must outlive it, so it is let end first.
      deadline.start(*limit);
      const bool ended = loop.exec() == 0 || task.isReady();
      const WaitDeadlineError error(*limit, where, !ended);
      if (!ended) reportStrandedWait(error);
      throw error;
    }
  }
  return std::move(task).result();
}

}  // namespace tolvan::async
