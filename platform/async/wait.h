#pragma once

// Blocks on a task by running a nested event loop until it ends: for tests
// and for the few synchronous edges (start-up, shutdown). App code co_awaits.

#include <QEventLoop>

#include "platform/async/task.h"

namespace tolvan::async {

template <typename T>
T waitFor(Task<T> task) {
  if (!task.isReady()) {
    QEventLoop loop;
    auto quitWhenReady = [](Task<T>& t, QEventLoop& l) -> Task<> {
      co_await t.whenReady();
      l.quit();
    }(task, loop);
    if (!task.isReady()) loop.exec();
  }
  return std::move(task).result();
}

}  // namespace tolvan::async
