/*
 * Reports failures of detached tasks and resumes waiting coroutines through the event loop of the
 * thread they waited on.
 */
#include "platform/async/task.h"

#include <QDebug>
#include <QMetaObject>
#include <QThread>

#include "platform/async/completer.h"

namespace tolvan::async {

namespace detail {

void logDetachedFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qWarning("[async] a task nobody awaited failed: %s", e.what());
  } catch (...) {
    qWarning("[async] a task nobody awaited failed with a non-standard exception");
  }
}

QObject* threadContext() {
  thread_local std::unique_ptr<QObject> context = std::make_unique<QObject>();
  return context.get();
}

// The queued connection defers the resumption even on the same thread, so the coroutine does not
// run inside its caller's stack.
void resumeLater(QObject* context, std::coroutine_handle<> handle) {
  QMetaObject::invokeMethod(
      context, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

}  // namespace detail

}  // namespace tolvan::async
